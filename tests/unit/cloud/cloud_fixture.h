// Shared pieces of the cloud tests: a sandbox with settings, a device table
// whose publish slot records what the service sends, stand-ins for the modem
// and the bike, and request builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/downlink.h"
#include "cloud/peers.h"
#include "cloud/records.h"
#include "core/broker_settings.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "support/sandbox.h"

namespace cloudtest {

// Tests built on CloudTest run the service against a function table and a hook set that end in two
// process-wide objects: published messages go through capture_post() into Outbox, and the hooks
// read and record in Peers. SetUp() writes and loads the settings first, then registers the table
// and the hooks; TearDown() withdraws the hooks. Outbox has a lock, so a test can wait for
// messages another thread posts, while Peers has none. SetUp() resets neither object, so what a
// test changes there stays until something sets it again.
constexpr const char* kImei = "861234567890123";

struct Published {
  std::string topic;
  std::string text;
};

// What the publish slot of the test's device table received.
class Outbox {
 public:
  static Outbox& get() {
    static Outbox box;
    return box;
  }
  int post(const char* topic, const char* text, int len) {
    std::lock_guard<std::mutex> lk(mu_);
    // The text is copied by its length, so it needs no terminator and may hold zero bytes; a
    // negative length would turn into a huge size.
    items_.push_back({topic, std::string(text, static_cast<size_t>(len))});
    cv_.notify_all();
    return 1;
  }
  // Waits until at least N messages arrived; a copy of all of them.
  std::vector<Published> wait(size_t n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lk(mu_);
    // A timeout is not reported: the caller gets what is there, which may be fewer than n or more,
    // and has to check the size. Messages posted before the call count too, back to the last
    // clear().
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return items_.size() >= n; });
    return items_;
  }
  // Waits until a message on TOPIC arrived; a copy of all messages.
  std::vector<Published> wait_topic(const std::string& topic, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns at once when the topic is already in the list, so an id used twice needs a clear()
    // in between.
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
      for (const Published& p : items_)
        if (p.topic == topic) return true;
      return false;
    });
    return items_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
  }
  std::vector<Published> all() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> items_;
};

inline int capture_post(const char* topic, const char* text, int len) {
  return Outbox::get().post(topic, text, len);
}

// Stand-in peer state; the hooks read it.
struct Peers {
  std::string imei = kImei;
  std::string iccid = "8986011234567890123";
  int lte_up = 1;
  int lte_releases = 0;
  std::vector<int> airplane;
  int bike_on = 0;
  uint8_t battery_number = 0;
  uint16_t lock_flag = 1;
  std::vector<std::pair<uint8_t, uint8_t>> lock_calls;
  std::vector<std::pair<uint8_t, uint8_t>> light_calls;
  std::vector<uint16_t> error_codes;
  bool fix = false;
};

inline Peers& peers() {
  static Peers p;
  return p;
}

inline cloudpeer::PeerHooks make_hooks() {
  cloudpeer::PeerHooks h{};
  // The copy is cut to cap - 1 characters and strlen() reports what was stored, not the full
  // length. The 15 digits of kImei need a cap of at least 16.
  h.imei = [](char* out, int cap) {
    std::snprintf(out, static_cast<size_t>(cap), "%s", peers().imei.c_str());
    return static_cast<int>(std::strlen(out));
  };
  h.iccid = [](char* out, int cap) {
    std::snprintf(out, static_cast<size_t>(cap), "%s", peers().iccid.c_str());
    return static_cast<int>(std::strlen(out));
  };
  h.lte_data_up = [] { return peers().lte_up; };
  h.lte_release = [] { peers().lte_releases++; };
  h.airplane = [](int on) { peers().airplane.push_back(on); };
  h.gps_fix = [](PositionValues* p) {
    if (!peers().fix) return 0;
    p->lat_e6 = 1000000;
    p->lon_e6 = 2000000;
    p->altitude = 5;
    p->snr_sum = 99;
    return 1;
  };
  h.cellinfo = [](PositionValues* p) {
    p->mcc = 460;
    p->mnc = 0;
    p->cell_id = 0x1234;
    p->lac_id = 0x56;
  };
  h.csq = []() -> uint8_t { return 21; };
  h.mc_values = [](McValues* m) { *m = McValues{1234, 56, 0, 0, 0, 0, 0, 0}; };
  h.battery_values = [](BatteryValues* b) {
    std::memset(b, 0, sizeof *b);
    b->BatteryNumber = peers().battery_number;
    // The entries differ so that an answer shows which battery it was built from: the battery
    // request test expects 05 in its first answer and 15 in its second.
    b->soc_source[0] = 0x05;
    b->soc_source[1] = 0x15;
    b->soc_source[2] = 0x25;
  };
  // Hands out the oldest code and removes it; an empty queue reads as 0, so a queued 0 looks the
  // same as none.
  h.error_code_take = []() -> uint16_t {
    auto& q = peers().error_codes;
    if (q.empty()) return 0;
    uint16_t c = q.front();
    q.erase(q.begin());
    return c;
  };
  h.bike_on = [] { return peers().bike_on; };
  // The call itself succeeds whatever lock_flag holds, so a test can have the command delivered
  // and still not confirmed.
  h.motor_lock = [](uint8_t c0, uint8_t c1, uint16_t* flag) {
    peers().lock_calls.push_back({c0, c1});
    *flag = peers().lock_flag;
    return 1;
  };
  h.light = [](uint8_t c0, uint8_t c1, uint16_t* flag) {
    peers().light_calls.push_back({c0, c1});
    *flag = 1;
    return 1;
  };
  h.battery_detail = [](int slot, uint8_t* d) {
    std::memset(d, 0xFF, kBatteryDetailLen);
    d[7] = static_cast<uint8_t>(slot);
    return 1;
  };
  h.factory_mode = [] { return 0; };
  return h;
}

// Tests compare with these values: ReportingInterval still at 3600 proves a command was ignored,
// and TidyDataInterval 30 is the 0x1E one test sends as an unchanged value.
inline const char* kSettings =
    "[IotCfg]\n"
    "MqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=bike\nMqttUserPass=old-pass\n"
    "WorkingMode=1\nReportingInterval=3600\nTidyDataInterval=30\nBatteryReportInterval=3600\n"
    "LowPowerThreshold=0\nOrderNumber=ORDER-0001\nBackupBatteryModel=BK-01\n"
    "BackupBatteryCapacity=2600\n";

// A sandbox with settings loaded, the capturing device table and the stand-ins.
class CloudTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // The stand-ins and the outbox outlive a case: each starts from fresh ones.
    peers() = Peers();
    Outbox::get().clear();
    sandbox.write("iot/conf/iot.ini", settings());
    ASSERT_EQ(init_iotconfig(), 1);
    broker_trial_load();    // the trial state of this sandbox (none), not a previous case's
    cloud_requests_load();  // and the requests it handled (none)
    Outbox::get().clear();
    std::memset(&ops_, 0, sizeof ops_);
    ops_.mqtt_post = capture_post;
    dev_opencpu_unregister();  // a table of an earlier case is gone with it
    dev_opencpu_register(&ops_);
    peers() = Peers{};  // the stand-ins as a fresh case expects them
    hooks_ = make_hooks();
    cloudpeer::set_hooks(&hooks_);
  }
  void TearDown() override {
    cloudpeer::set_hooks(nullptr);
    dev_opencpu_unregister();  // the table is this case's member: the next case registers its own
  }
  virtual std::string settings() const { return kSettings; }

  // Loads the file again on each call, so the result is what was stored; a missing key gives an
  // empty string.
  std::string ini(const char* key) {
    char buf[64];
    iniFileLoad(kIniPath);
    iniGetString(kIniSection, key, buf, sizeof buf, "");
    return buf;
  }

  DeviceOps ops_;
  cloudpeer::PeerHooks hooks_;
};

inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A command request record: id 0A 0B 0C 0D, target 0x06, CMD, BODY (announced
// length ANNOUNCED, or the body's length when negative).
inline std::vector<uint8_t> cmd_request(uint16_t cmd, const std::vector<uint8_t>& body,
                                        int announced = -1) {
  // Only the length field follows announced; the body is appended whole. Command 1002 (0x03EA)
  // with body 2C 01 ends in EA 03 02 00 2C 01, and with announced 5 in EA 03 05 00 2C 01.
  int n = announced < 0 ? static_cast<int>(body.size()) : announced;
  std::vector<uint8_t> r = {0x01,
                            0x03,
                            0x00,
                            0x0F,
                            0x0A,
                            0x0B,
                            0x0C,
                            0x0D,
                            0x06,
                            static_cast<uint8_t>(cmd),
                            static_cast<uint8_t>(cmd >> 8),
                            static_cast<uint8_t>(n),
                            static_cast<uint8_t>(n >> 8)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

inline std::string topic(const char* kind, const std::string& id) {
  return std::string("pt/ebike/devices/") + kImei + "/" + kind + "/request/" + id;
}

inline std::string response_topic(const char* kind, const std::string& id) {
  return std::string("pt/ebike/devices/") + kImei + "/" + kind + "/response/" + id;
}

}  // namespace cloudtest
