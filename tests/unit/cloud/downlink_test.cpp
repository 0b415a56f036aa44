// The downlink queue, routing, commands and their responses, the server-switch
// parser and the identity and battery requests.
#include "cloud/downlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cloud/ota.h"
#include "cloud_fixture.h"
#include "support/file_limit.h"

namespace {

using cloudtest::cmd_request;
using cloudtest::hex;
using cloudtest::Outbox;
using cloudtest::peers;
using cloudtest::response_topic;
using cloudtest::topic;
using Bytes = std::vector<uint8_t>;

class Downlink : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(init_pelta_handle(), 1);
  }
  void TearDown() override {
    cloud_dispatch_hold(false);  // a case that held the dispatcher lets it go
    CloudTest::TearDown();
  }
  int send(const std::string& t, const std::string& payload) {
    return dev_yun_recv_handler(t.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                                static_cast<int>(payload.size()));
  }
  int send_cmd(const std::string& id, uint16_t cmd, const Bytes& body, int announced = -1) {
    return send(topic("cmd", id), hex(cmd_request(cmd, body, announced)));
  }
  // Sends a diagnosis echo as a marker and waits for its answer and for EXPECT
  // other messages. The dispatcher takes queue slots in slot order, so a marker
  // in a freed early slot can overtake what was queued before it: tests that
  // expect answers say how many.
  // Returns what was published since the last drain, the marker left out.
  std::vector<cloudtest::Published> drain(size_t expect = 0) {
    std::string marker = "marker" + std::to_string(++markers_);
    std::string marker_topic = response_topic("cmd", marker);
    send_cmd(marker, 1001, {0x4D});
    Outbox::get().wait_topic(marker_topic);
    auto all = Outbox::get().wait(expect + 1);
    Outbox::get().clear();
    std::vector<cloudtest::Published> rest;
    bool seen = false;
    for (auto& p : all) {
      if (p.topic == marker_topic) {
        seen = true;
      } else {
        rest.push_back(p);
      }
    }
    EXPECT_TRUE(seen) << "no answer to " << marker;
    return rest;
  }
  // The published message answering request ID, or null.
  static const cloudtest::Published* answer_to(const std::vector<cloudtest::Published>& all,
                                               const std::string& id) {
    for (const auto& p : all)
      if (p.topic.size() > id.size() &&
          p.topic.compare(p.topic.size() - id.size() - 1, std::string::npos, "/" + id) == 0)
        return &p;
    return nullptr;
  }
  int markers_ = 0;
};

// Response body bytes of a published command response text.
std::string resp_body(const cloudtest::Published& p) { return p.text.substr(26); }

TEST_F(Downlink, CommandsAnswerWithResultAndStoreSettings) {
  struct Case {
    const char* id;
    uint16_t cmd;
    Bytes body;
    const char* key;       // setting written, or null
    const char* value;     // its new value
    const char* response;  // whole response text
  } cases[] = {
      {"c1002", 1002, {0x2C, 0x01}, "ReportingInterval", "300", "0103000F0A0B0C0D06EA0302000100"},
      {"c1003", 1003, {0x05, 0x00}, "TidyDataInterval", "5", "0103000F0A0B0C0D06EB0302000100"},
      {"c1005", 1005, {0x10, 0x00}, "LowPowerThreshold", "16", "0103000F0A0B0C0D06ED0302000100"},
      // A one-byte body: the value's high byte reads 0, the answer is one byte.
      {"c1006", 1006, {0x0A}, "BatteryReportInterval", "10", "0103000F0A0B0C0D06EE03010001"},
      // A longer body: the result and zero fill, never stray bytes.
      {"c1002b",
       1002,
       {0x58, 0x02, 0x77, 0x66},
       "ReportingInterval",
       "600",
       "0103000F0A0B0C0D06EA03040001000000"},
      {"echo",
       1001,
       {0x01, 0x02, 0x03},
       nullptr,
       nullptr,
       "0103000F0A0B0C0D06E90303000102"
       "03"},
  };
  for (const Case& c : cases) {
    size_t before = Outbox::get().all().size();
    ASSERT_EQ(send_cmd(c.id, c.cmd, c.body), 1);
    auto all = Outbox::get().wait(before + 1);
    ASSERT_EQ(all.size(), before + 1) << c.id;
    EXPECT_EQ(all.back().topic, response_topic("cmd", c.id));
    EXPECT_EQ(all.back().text, c.response) << c.id;
    if (c.key) {
      EXPECT_EQ(ini(c.key), c.value) << c.id;
    }
  }
}

// A setting the store could not keep is answered 0, not 1.
TEST_F(Downlink, IntervalCommandsAnswerZeroWhenTheSettingIsNotStored) {
  struct Case {
    const char* id;
    uint16_t cmd;
    Bytes body;
    const char* body_hex;  // the answer's body
  } cases[] = {
      {"i1002", 1002, {0x2C, 0x01}, "0000"},      // always written
      {"i1003same", 1003, {0x1E, 0x00}, "0100"},  // already 30: nothing to store
      {"i1003", 1003, {0x05, 0x00}, "0000"},
      {"i1005", 1005, {0x10, 0x00}, "0000"},
      {"i1006", 1006, {0x0A}, "00"},  // a one-byte body: one byte back
  };
  const std::string before = sandbox.read("/iot/conf/iot.ini");
  std::vector<cloudtest::Published> got;
  {
    testsupport::FileSizeLimit full(0);  // no file can grow: the store cannot write
    for (const Case& c : cases) send_cmd(c.id, c.cmd, c.body);
    got = drain(sizeof cases / sizeof cases[0]);
  }
  for (const Case& c : cases) {
    const cloudtest::Published* p = answer_to(got, c.id);
    ASSERT_NE(p, nullptr) << c.id;
    EXPECT_EQ(resp_body(*p), c.body_hex) << c.id;
  }
  EXPECT_EQ(sandbox.read("/iot/conf/iot.ini"), before);
}

// Holding the dispatcher returns only once it is parked: the message it is
// handling is finished (answered) first. A death test of the "fast" style
// forks right after the hold; a dispatcher still running then would leave its
// locks taken in the copy, which would wait on them for ever.
struct SlowLock {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& entered() {
    static bool b = false;
    return b;
  }
  static bool& released() {
    static bool b = false;
    return b;
  }
  static int hook(uint8_t, uint8_t, uint16_t* flag) {
    std::unique_lock<std::mutex> lk(mu());
    entered() = true;
    cv().notify_all();
    cv().wait(lk, [] { return released(); });
    *flag = 1;
    return 1;
  }
};

TEST_F(Downlink, HoldReturnsOnceTheMessageBeingHandledIsAnswered) {
  SlowLock::entered() = false;
  SlowLock::released() = false;
  hooks_.motor_lock = SlowLock::hook;
  send_cmd("slow", 2, {0x01, 0x00});
  {
    std::unique_lock<std::mutex> lk(SlowLock::mu());
    ASSERT_TRUE(SlowLock::cv().wait_for(lk, std::chrono::seconds(30), [] {
      return SlowLock::entered();
    })) << "the dispatcher never reached the bike";
  }
  std::vector<cloudtest::Published> at_hold;
  bool holding = false;
  std::thread holder([&] {
    {
      std::lock_guard<std::mutex> lk(SlowLock::mu());
      holding = true;
    }
    SlowLock::cv().notify_all();
    cloud_dispatch_hold(true);
    at_hold = Outbox::get().all();  // what was answered when the hold took effect
  });
  {
    // The hold asked for, the bike answers: only then may the hold take effect.
    std::unique_lock<std::mutex> lk(SlowLock::mu());
    SlowLock::cv().wait(lk, [&] { return holding; });
    SlowLock::released() = true;
  }
  SlowLock::cv().notify_all();
  holder.join();
  EXPECT_NE(answer_to(at_hold, "slow"), nullptr)
      << "the hold returned while the dispatcher was still handling a message";
  cloud_dispatch_hold(false);
  drain(1);
}

TEST_F(Downlink, BikeCommandsReportWhatTheBikeConfirmed) {
  peers().lock_flag = 1;
  send_cmd("lock1", 2, {0x01, 0x00});
  auto got = drain(1);
  peers().lock_flag = 0;
  send_cmd("lock2", 2, {0x00, 0x00});
  send_cmd("light", 3, {0x01, 0x00});
  send_cmd("power", 1, {0x01, 0x00});  // bike power is not available: failure
  auto more = drain(3);
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_EQ(got.size(), 4u);
  const struct {
    const char* id;
    const char* body;
  } expected[] = {{"lock1", "0100"}, {"lock2", "0000"}, {"light", "0100"}, {"power", "0000"}};
  for (const auto& e : expected) {
    const cloudtest::Published* p = answer_to(got, e.id);
    ASSERT_NE(p, nullptr) << e.id;
    EXPECT_EQ(p->topic, response_topic("cmd", e.id));
    EXPECT_EQ(resp_body(*p), e.body) << e.id;
  }
  ASSERT_EQ(peers().lock_calls.size(), 2u);
  EXPECT_EQ(peers().lock_calls[0], std::make_pair(uint8_t{1}, uint8_t{0}));
  ASSERT_EQ(peers().light_calls.size(), 1u);
}

TEST_F(Downlink, RequestsWithoutAnswer) {
  const std::string id32(32, 'x');
  send_cmd("speaker", 4, {0x01, 0x00});      // no handler
  send_cmd("seven", 7, {0x01, 0x00});        // unknown command
  send_cmd("empty", 1002, {});               // no body
  send_cmd("short", 1002, {0x2C, 0x01}, 5);  // announces more than it carries
  send_cmd(id32, 1002, {0x2C, 0x01});        // identifier too long
  send("pt/ebike/devices/1/cmd/reply/9", hex(cmd_request(1002, {0x2C, 0x01})));  // no "request"
  send(topic("cmd", "odd"), "0103000F0");  // undecodable: CmdId 0
  auto got = drain();
  EXPECT_TRUE(got.empty()) << got.size() << " unexpected: " << (got.empty() ? "" : got[0].topic);
  EXPECT_EQ(ini("ReportingInterval"), "3600");  // nothing was cut into another value
}

TEST_F(Downlink, ImeiFailureSilencesBikeCommandsNotIntervals) {
  peers().imei = "12345";
  send_cmd("lock", 2, {0x01, 0x00});
  send_cmd("tidy", 1003, {0x07, 0x00});
  send_cmd("report", 1002, {0x08, 0x00});
  // The dispatcher takes slots in slot order, not arrival order: compare as a set.
  // The lock command came first, so it was handled (unanswered) before both.
  auto all = Outbox::get().wait(2);
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> ids;
  for (const auto& p : all) ids.insert(p.topic.substr(p.topic.rfind('/') + 1));
  EXPECT_EQ(ids, (std::set<std::string>{"tidy", "report"}));
  EXPECT_EQ(ini("TidyDataInterval"), "7");
  EXPECT_EQ(ini("ReportingInterval"), "8");
  peers().imei = cloudtest::kImei;
}

// Twenty slots and a bounded number waiting for one while the dispatcher is
// busy; a message beyond them is dropped and counted, the rest are handled in
// the order they arrived, and the waiting list is empty again afterwards.
TEST_F(Downlink, QueueHoldsTwentyAndABoundedNumberWaitingAndDropsTheRest) {
  const int kept = kCloudSlots + kCloudWaitingMax;
  unsigned long dropped_before = cloud_queue_counts().dropped;
  cloud_dispatch_hold(true);
  for (int i = 1; i <= kept + 5; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "q%d", i);
    int rc = send_cmd(id, 1002, {static_cast<uint8_t>(i), 0x00});
    EXPECT_EQ(rc, i <= kept ? 1 : 0) << i;
  }
  CloudQueueCounts c = cloud_queue_counts();
  EXPECT_EQ(c.ready, kCloudSlots);
  EXPECT_EQ(c.waiting, kCloudWaitingMax);
  EXPECT_EQ(c.dropped - dropped_before, 5u);
  cloud_dispatch_hold(false);
  auto all = Outbox::get().wait(static_cast<size_t>(kept));
  ASSERT_EQ(all.size(), static_cast<size_t>(kept));
  for (int i = 1; i <= kept; ++i)
    EXPECT_EQ(all[static_cast<size_t>(i - 1)].topic,
              response_topic("cmd", "q" + std::to_string(i)));
  EXPECT_EQ(ini("ReportingInterval"), std::to_string(kept));
  EXPECT_EQ(drain(kept).size(), static_cast<size_t>(kept));  // nothing else came
  EXPECT_EQ(cloud_queue_counts().waiting, 0);
  EXPECT_EQ(send_cmd("q-after", 1002, {0x21, 0x00}), 1);  // room again
  auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, response_topic("cmd", "q-after"));
}

// Messages are handled in the order they arrived, whichever slots they took.
TEST_F(Downlink, DispatchFollowsArrivalNotSlotNumber) {
  cloud_dispatch_hold(true);
  CloudBuffer* first = get_new_cloudbuf();  // slot 0 busy for a moment
  ASSERT_NE(first, nullptr);
  send_cmd("a", 1001, {0x0A});  // slot 1
  send_cmd("b", 1001, {0x0B});  // slot 2
  free_new_cloudbuf(first);
  send_cmd("c", 1001, {0x0C});  // slot 0, arrived last
  cloud_dispatch_hold(false);
  auto got = drain(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, response_topic("cmd", "a"));
  EXPECT_EQ(got[1].topic, response_topic("cmd", "b"));
  EXPECT_EQ(got[2].topic, response_topic("cmd", "c"));
}

TEST_F(Downlink, RoutingPrefersExtraDataThenBatteryThenCmd) {
  peers().battery_number = 1;
  // A command whose id holds the word battery goes to the battery handler.
  send(topic("cmd", "battery7"), hex(cmd_request(1002, {0x2C, 0x01})));
  send("pt/ebike/devices/1/battery/extra_data/request/e1", hex(Bytes(8, 0)));
  auto got = drain(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, response_topic("battery", "battery7"));
  EXPECT_EQ(got[1].topic, response_topic("extra_data", "e1"));
  EXPECT_EQ(ini("ReportingInterval"), "3600");
}

TEST_F(Downlink, BatteryRequestAnswersPerBattery) {
  const Bytes req = {0x01, 0x03, 0x00, 0x0F, 0x21, 0x22, 0x23, 0x24};
  peers().battery_number = 0;
  send(topic("battery", "b0"), hex(req));
  EXPECT_TRUE(drain().empty());
  peers().battery_number = 2;
  send(topic("battery", "b2"), hex(req));
  auto got = drain(2);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].topic, response_topic("battery", "b2"));
    ASSERT_EQ(got[i].text.size(), 168u);
    const char* expected = i == 0 ? "0100212223240501" : "0100212223241502";
    EXPECT_EQ(got[i].text.substr(0, 16), expected);
  }
}

TEST_F(Downlink, ExtraDataRequestWithBikeOff) {
  peers().bike_on = 0;
  send(topic("extra_data", "x1"), hex({0x01, 0x03, 0x00, 0x0F, 0x31, 0x32, 0x33, 0x34}));
  auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string& t = got[0].text;
  ASSERT_EQ(t.size(), 408u);
  EXPECT_EQ(t.substr(0, 20), "0103000F31323334C200");
  EXPECT_EQ(t.substr(36, 20), "89860112345678901230");   // ICCID bytes
  EXPECT_EQ(t.substr(104, 12), "514265783230");          // "QBex20"
  EXPECT_EQ(t.substr(116, 208), std::string(208, 'F'));  // display and controller
  EXPECT_EQ(t.substr(340, 20), "4F524445522D30303031");  // "ORDER-0001"
  EXPECT_EQ(t.substr(402, 4), "280A");                   // capacity 2600
  peers().iccid = "1234";                                // fewer than 5 characters: no answer
  send(topic("extra_data", "x2"), hex({0x01, 0x03, 0x00, 0x0F, 0, 0, 0, 0}));
  EXPECT_TRUE(drain().empty());
  peers().iccid = "8986011234567890123";
}

// ---- server switch ---------------------------------------------------------------

struct SwitchCase {
  std::string text;
  int rc;
  const char* host;
  int port;
  const char* user;  // null: unchanged
  const char* pass;  // null: unchanged
};

TEST(SwitchServersParse, Table) {
  const std::string long_user(32, 'u');
  const std::string long_pass(32, 'p');
  const std::string p31(31, 'p');
  SwitchCase cases[] = {
      {"broker.example.com:1883,bike,secret", 1, "broker.example.com", 1883, "bike", "secret"},
      {"broker.example.com:8883", 1, "broker.example.com", 8883, nullptr, nullptr},
      {"broker.example.com:1883,bike", 1, "broker.example.com", 1883, nullptr, nullptr},
      {"h:1883,bike,pass,extra", 1, "h", 1883, "bike", nullptr},  // third comma: password kept
      {"no-colon-here", 0, "", 0, nullptr, nullptr},
      {"ho*st:1883", 0, "", 0, nullptr, nullptr},  // stop character before the colon
      {std::string(63, 'h') + ":1883", 0, "", 0, nullptr, nullptr},  // colon beyond position 63
      {"h:1,u," + p31, 1, "h", 1, "u", p31.c_str()},
      {"h:1," + long_user + ",p", -1, "", 0, nullptr, nullptr},
      {"h:1,u," + long_pass, -1, "", 0, nullptr, nullptr},
      {"h:99999,u,p", -1, "", 0, nullptr, nullptr},  // port beyond 16 bits
      {"h:0", -1, "", 0, nullptr, nullptr},
      {"h:port,u,p", -1, "", 0, nullptr, nullptr},
      {":1883,u,p", -1, "", 0, nullptr, nullptr},
      {"h/x:1883", -1, "", 0, nullptr, nullptr},
      {"h:1883,,p", -1, "", 0, nullptr, nullptr},
      // The port is all digits up to its end.
      {"host:1883abc", -1, "", 0, nullptr, nullptr},
      {"host:18a3", -1, "", 0, nullptr, nullptr},
      {std::string("host:18\0"
                   "83",
                   9),
       -1, "", 0, nullptr, nullptr},
      {"host:18 83,u,p", -1, "", 0, nullptr, nullptr},
  };
  for (const SwitchCase& c : cases) {
    SwitchServers s;
    int rc = handle_mqtt_info(reinterpret_cast<const uint8_t*>(c.text.data()),
                              static_cast<int>(c.text.size()), &s);
    ASSERT_EQ(rc, c.rc) << c.text;
    if (rc != 1) continue;
    EXPECT_STREQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.has_user, c.user != nullptr) << c.text;
    if (c.user) {
      EXPECT_STREQ(s.user, c.user) << c.text;
    }
    EXPECT_EQ(s.has_pass, c.pass != nullptr) << c.text;
    if (c.pass) {
      EXPECT_STREQ(s.pass, c.pass) << c.text;
    }
  }
}

Bytes reversed(const std::string& s) { return Bytes(s.rbegin(), s.rend()); }

class SwitchServersCmd : public Downlink {
 protected:
  std::string events() { return sandbox.read("/run/platform-events.jsonl"); }
  void expect_old_broker(const std::string& what) {
    EXPECT_EQ(ini("MqttHost"), "127.0.0.1") << what;
    EXPECT_EQ(ini("MqttPort"), "1883") << what;
    EXPECT_EQ(ini("MqttUserName"), "bike") << what;
    EXPECT_EQ(ini("MqttUserPass"), "old-pass") << what;
  }
  // Sends each text as a switch (ids PREFIX1 ...): each is answered with the
  // 2-byte result 00 00 and leaves the broker settings as they were.
  void expect_refused(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : texts) {
      std::string id = prefix + std::to_string(++n);
      send_cmd(id, 1004, reversed(t));
      auto got = drain(1);
      const cloudtest::Published* p = answer_to(got, id);
      ASSERT_NE(p, nullptr) << t;
      EXPECT_EQ(p->topic, response_topic("cmd", id));
      EXPECT_EQ(p->text, "0103000F0A0B0C0D06EC0302000000") << t;  // 2-byte result 00 00
      expect_old_broker(t);
    }
  }
};

// The accepted switch stores the settings, answers 01 00 and restarts.
TEST_F(SwitchServersCmd, StoresAnswersAndRestarts) {
  // The child is a fork: it handles the request on its own thread of control
  // while the parent's dispatcher is held, and shares the sandbox files.
  GTEST_FLAG_SET(death_test_style, "fast");
  cloud_dispatch_hold(true);
  EXPECT_EXIT(
      {
        ops_.mqtt_post = [](const char* t, const char* text, int len) {
          std::fprintf(stderr, "PUBLISHED %s %.*s\n", t, len, text);
          return 1;
        };
        send_cmd("sw", 1004, reversed("broker.example.com:1884,rider,n3w-pass"));
        cloud_dispatch_hold(false);
        handle_cloud_recv_task();
        std::exit(0);
      },
      testing::ExitedWithCode(86),
      "PUBLISHED pt/ebike/devices/861234567890123/cmd/response/sw 0103000F0A0B0C0D06EC03020001"
      "00");
  cloud_dispatch_hold(false);  // this process's dispatcher serves the next cases again
  EXPECT_EQ(ini("MqttHost"), "broker.example.com");
  EXPECT_EQ(ini("MqttPort"), "1884");
  EXPECT_EQ(ini("MqttUserName"), "rider");
  EXPECT_EQ(ini("MqttUserPass"), "n3w-pass");
  EXPECT_NE(events().find("reboot"), std::string::npos) << events();
}

// Whatever the text fails on, the answer is the 2-byte result 00 00, nothing
// is stored and the module keeps running.
TEST_F(SwitchServersCmd, RefusedSwitchAnswersZeroStoresNothingAndStays) {
  expect_refused(
      {
          "broker.example.com",                // no colon
          "h:1883,u," + std::string(40, 'p'),  // password too long
          "h.example:1883abc",                 // port with letters after it
          "h.example:18a3,rider,pw",           // letters inside the port
          std::string("h.example:18\0"
                      "83",
                      14),      // a zero byte inside the port
          "h/x:1883,rider,pw",  // a host that would change the URI
      },
      "r");
  EXPECT_EQ(events().find("reboot"), std::string::npos) << events();
}

// The host is written, the port then fails: the host is put back, the answer
// is 00 00 and the module stays up.
TEST_F(SwitchServersCmd, FailedWritePutsThePreviousBrokerBack) {
  struct stat st {};
  ASSERT_EQ(stat(sandbox.path("/iot/conf/iot.ini").c_str(), &st), 0);
  std::vector<cloudtest::Published> got;
  {
    // A host of the same length fits the file as it is; the longer port does not.
    testsupport::FileSizeLimit full(static_cast<rlim_t>(st.st_size));
    send_cmd("w1", 1004, reversed("127.0.0.2:18830,rider,n3w-pass"));
    got = drain(1);
  }
  const cloudtest::Published* p = answer_to(got, "w1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text, "0103000F0A0B0C0D06EC0302000000");
  expect_old_broker("port write failed");
  EXPECT_EQ(events().find("reboot"), std::string::npos) << events();
}

// Without a readable IMEI no answer can go out, so the module does not restart.
TEST_F(SwitchServersCmd, NoAnswerNoRestart) {
  peers().imei = "12345";
  send_cmd("quiet", 1004, reversed("broker.example.com:1884,rider,n3w-pass"));
  send_cmd("after", 1002, {0x2C, 0x01});  // answered even without the IMEI, after the switch
  // Published with what was read as the IMEI.
  auto all = Outbox::get().wait_topic("pt/ebike/devices/12345/cmd/response/after");
  peers().imei = cloudtest::kImei;
  EXPECT_EQ(answer_to(all, "quiet"), nullptr);
  EXPECT_NE(answer_to(all, "after"), nullptr);
  EXPECT_EQ(events().find("reboot"), std::string::npos) << events();
}

// A switch body holds a password: when its slot is freed nothing of it is left.
TEST_F(SwitchServersCmd, TheBodyLeavesNoTraceInTheQueue) {
  const std::string secret = "Zq9-s3cret-77";
  send_cmd("t1", 1004, reversed("h.example:1883abc,rider," + secret));  // refused
  send_cmd("t2", 1004, reversed("h/x:1883,rider," + secret));           // refused
  drain(2);
  const std::string rev(secret.rbegin(), secret.rend());
  for (int i = 0; i < kCloudSlots; ++i) {
    CloudBuffer b;
    cloud_slot_copy(i, &b);
    std::string bytes(reinterpret_cast<const char*>(&b), sizeof b);
    EXPECT_EQ(bytes.find(rev), std::string::npos) << "slot " << i;
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "slot " << i;
  }
}

// Values the settings store would read back differently (a comment sign cuts
// them, blanks and quotes are taken off) are refused by its setters; the
// switch then keeps the previous broker, answers 00 00 and does not restart.
TEST_F(SwitchServersCmd, ValuesThatWouldReadBackDifferentlyAreRefused) {
  expect_refused(
      {
          "broker.example.com:1884,rider,pa;ss#1", "broker.example.com:1884,rider,pa#ss",
          "broker.example.com:1884,ri;der,pw", "broker.example.com:1884,rider, lead",
          "broker.example.com:1884,rider,trail ", "broker.example.com:1884,rider,\"quoted\"",
          "broker.example.com:1884,'rider',pw",
          std::string(55, 'h') + ":1884,rider,pw",  // "MqttHost=" and 55 characters: 64
      },
      "v");
  EXPECT_EQ(events().find("reboot"), std::string::npos) << events();
}

// A firmware server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);  // the kernel completes the connects; nothing is read or sent
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Downlink, CommandsAreAnsweredWhileAnOtaJobRuns) {
  ota_mode_reset();
  SilentServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/fw.hex";
  Bytes rec = {
      0x01, 0x03, 0x00, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x03, static_cast<uint8_t>(url.size()), 0x00};
  rec.insert(rec.end(), url.rbegin(), url.rend());
  Outbox::get().clear();
  ASSERT_EQ(send(topic("ota", "fw1"), hex(rec)), 1);
  // The job runs: three attempts of a server that never answers take seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!get_ota_mode() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(get_ota_mode(), 1);
  auto t0 = std::chrono::steady_clock::now();
  send_cmd("during", 1001, {0x5A});
  auto got = Outbox::get().wait_topic(response_topic("cmd", "during"), 20000);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(answer_to(got, "during"), nullptr);
  EXPECT_LT(s, 2.0) << "the command waited for the OTA job";
  EXPECT_EQ(answer_to(got, "fw1"), nullptr) << "the job had ended already";
  // A second request while the job runs is answered 0 at once.
  ASSERT_EQ(send(topic("ota", "fw2"), hex(rec)), 1);
  got = Outbox::get().wait_topic(response_topic("ota", "fw2"), 5000);
  ASSERT_NE(answer_to(got, "fw2"), nullptr);
  EXPECT_EQ(answer_to(got, "fw2")->text, "0103000F0A0B0C0D030000");
  ASSERT_EQ(ota_job_wait_idle(60000), 1);
  got = Outbox::get().all();
  ASSERT_NE(answer_to(got, "fw1"), nullptr);
  EXPECT_EQ(answer_to(got, "fw1")->text, "0103000F0A0B0C0D030000");
  EXPECT_EQ(get_ota_mode(), 0);
}

}  // namespace

namespace {

// ---- a request is executed at most once ---------------------------------------------

// The same request (identifier and bytes) delivered again, as the broker does
// with a retained request at every subscription or with a re-delivery: run
// once, answered every time with the same answer. The same identifier with
// other bytes is another request.
TEST_F(Downlink, RepeatedRequestRunsOnceAndIsAnsweredEachTime) {
  peers().lock_calls.clear();
  peers().lock_flag = 1;
  std::string lock = hex(cmd_request(2, {0x01, 0x00}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(topic("cmd", "lk1"), lock), 1);
  auto got = drain(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& p : got) {
    EXPECT_EQ(p.topic, response_topic("cmd", "lk1"));
    EXPECT_EQ(p.text, "0103000F0A0B0C0D06020002000100");
  }
  EXPECT_EQ(peers().lock_calls.size(), 1u);
  send(topic("cmd", "lk1"), hex(cmd_request(2, {0x00, 0x00})));  // same id, other bytes
  EXPECT_EQ(drain(1).size(), 1u);
  EXPECT_EQ(peers().lock_calls.size(), 2u);
  // Settings commands as well: an interval set by a request is not set again
  // by its copy after the rider changed it meanwhile.
  send(topic("cmd", "iv"), hex(cmd_request(1002, {0x2C, 0x01})));
  EXPECT_EQ(drain(1).size(), 1u);
  set_mqtt_report_interval(900);
  send(topic("cmd", "iv"), hex(cmd_request(1002, {0x2C, 0x01})));
  got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "0103000F0A0B0C0D06EA0302000100");
  EXPECT_EQ(ini("ReportingInterval"), "900");
}

// A switch restarts the module; the broker offers the same (retained) switch
// to the new process: it is answered again but neither stored nor followed by
// another restart.
TEST_F(SwitchServersCmd, RetainedSwitchRunsOnceAcrossTheRestartItCauses) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string text = "broker.example.com:1884,rider,n3w-pass";
  cloud_dispatch_hold(true);
  EXPECT_EXIT(
      {
        send_cmd("sw", 1004, reversed(text));
        cloud_dispatch_hold(false);
        handle_cloud_recv_task();
        std::exit(0);
      },
      testing::ExitedWithCode(86), "");
  cloud_dispatch_hold(false);
  ASSERT_EQ(ini("MqttHost"), "broker.example.com");
  std::string before = events();
  ASSERT_NE(before.find("reboot"), std::string::npos) << before;
  // The new process: what it remembers comes from the file.
  cloud_requests_load();
  iniSetString(kIniSection, "MqttHost", "127.0.0.9");  // a later change it must keep
  BrokerTrialStatus trial_before;
  broker_trial_load();
  broker_trial_status(&trial_before);
  send_cmd("sw", 1004, reversed(text));
  auto got = drain(1);
  const cloudtest::Published* p = answer_to(got, "sw");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text, "0103000F0A0B0C0D06EC0302000100");  // the answer of the run: 01 00
  EXPECT_EQ(ini("MqttHost"), "127.0.0.9");
  EXPECT_EQ(events(), before) << "restarted again";
  BrokerTrialStatus trial_after;
  broker_trial_status(&trial_after);
  EXPECT_EQ(trial_after.serial, trial_before.serial) << "a new trial began";
  // The file stays small however many switches come.
  for (int i = 0; i < 30; ++i) {
    std::string id = "r" + std::to_string(i);
    send_cmd(id, 1004, reversed("no colon " + id));  // refused: 00 00, no restart
    drain(1);
  }
  EXPECT_LE(sandbox.read("/iot/conf/requests.done").size(), 8u * 200u);
}

}  // namespace

namespace {

// A retained request stays on the broker for as long as the cloud leaves it
// there and is offered again at every subscription, however many other
// requests came in between: it still runs only once.
TEST_F(Downlink, RetainedRequestStaysHandledAfterManyOtherRequests) {
  const std::string iv = hex(cmd_request(1002, {0x2C, 0x01}));  // 300 s
  auto offer = [&] {  // as the broker offers it at a subscription: marked retained
    const std::string t = topic("cmd", "retained-iv");
    return dev_yun_recv_message(t.c_str(), reinterpret_cast<const uint8_t*>(iv.data()),
                                static_cast<int>(iv.size()), 1);
  };
  offer();
  ASSERT_EQ(drain(1).size(), 1u);
  ASSERT_EQ(ini("ReportingInterval"), "300");
  set_mqtt_report_interval(900);  // the rider's later change
  for (int i = 0; i < 80; ++i) {
    send_cmd("d" + std::to_string(i), 1001, {0x01});  // ordinary requests of a day
    drain(1);
  }
  offer();  // the next subscription offers it again
  auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ini("ReportingInterval"), "900") << "the retained request ran a second time";
}

// A request re-delivered (its answer lost with a cut connection) after more
// newer requests than the queue can hold still runs only once.
TEST_F(Downlink, RedeliveredRequestAfterAFullQueueOfNewerOnesRunsOnce) {
  const int newer = kCloudSlots + kCloudWaitingMax;
  send_cmd("redelivered-iv", 1002, {0x2C, 0x01});  // 300 s
  ASSERT_EQ(drain(1).size(), 1u);
  ASSERT_EQ(ini("ReportingInterval"), "300");
  set_mqtt_report_interval(900);  // the rider's later change
  for (int i = 0; i < newer; i += 10) {
    for (int k = i; k < i + 10; ++k) send_cmd("n" + std::to_string(k), 1001, {0x01});
    drain(10);  // (adds one request of its own)
  }
  send_cmd("redelivered-iv", 1002, {0x2C, 0x01});  // re-delivered, DUP
  ASSERT_EQ(drain(1).size(), 1u);
  EXPECT_EQ(ini("ReportingInterval"), "900") << "the re-delivered request ran a second time";
}

}  // namespace

namespace {

// A switch that arrives while an OTA job downloads (or hands an image over)
// does not restart the module under the job: it waits for the job's end or is
// refused, and the job's request gets its answer.
TEST_F(SwitchServersCmd, SwitchDuringAnOtaJobDoesNotRestartUnderTheJob) {
  // The case runs in a new start of the binary (a restart or the job's thread
  // stays there): the job starts a thread, which a fork of this process with
  // its dispatcher thread cannot do under qemu-arm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentServer server;  // the job's download hangs on it for seconds
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/fw.hex";
  Bytes rec = {
      0x01, 0x03, 0x00, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x03, static_cast<uint8_t>(url.size()), 0x00};
  rec.insert(rec.end(), url.rbegin(), url.rend());
  cloud_dispatch_hold(true);
  EXPECT_EXIT(
      {
        send(topic("ota", "fw1"), hex(rec));
        send_cmd("sw", 1004, reversed("broker.example.com:1884,rider,n3w-pass"));
        cloud_dispatch_hold(false);  // the dispatcher thread takes both, in order
        // Refused as a refused switch is: answered 00 00, the settings unchanged.
        auto got = Outbox::get().wait_topic(response_topic("cmd", "sw"), 60000);
        if (get_ota_mode() != 1) _exit(3);  // the job ended before the switch: no case
        const cloudtest::Published* p = answer_to(got, "sw");
        if (!p || resp_body(*p) != "0000") _exit(4);
        if (ini("MqttHost") == "broker.example.com") _exit(5);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  cloud_dispatch_hold(false);
}

}  // namespace

namespace {

// An OTA request offered again (retained, or re-delivered) after its job ended
// is not run again, and the cloud gets the job's answer again, as for commands.
TEST_F(Downlink, RepeatedOtaRequestGetsItsAnswerAgain) {
  ota_mode_reset();
  const std::string url = "http://127.0.0.1/fw.hex";  // no port: refused, answered 0
  Bytes rec = {
      0x01, 0x03, 0x00, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x03, static_cast<uint8_t>(url.size()), 0x00};
  rec.insert(rec.end(), url.rbegin(), url.rend());
  Outbox::get().clear();
  ASSERT_EQ(send(topic("ota", "o1"), hex(rec)), 1);
  auto got = Outbox::get().wait_topic(response_topic("ota", "o1"), 10000);
  ASSERT_NE(answer_to(got, "o1"), nullptr);
  EXPECT_EQ(answer_to(got, "o1")->text, "0103000F0A0B0C0D030000");
  ASSERT_EQ(ota_job_wait_idle(10000), 1);
  Outbox::get().clear();
  ASSERT_EQ(send(topic("ota", "o1"), hex(rec)), 1);  // offered again
  got = drain(1);
  const cloudtest::Published* p = answer_to(got, "o1");
  ASSERT_NE(p, nullptr) << "the repeated OTA request got no answer";
  EXPECT_EQ(p->text, "0103000F0A0B0C0D030000");
}

}  // namespace
