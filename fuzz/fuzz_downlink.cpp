// The cloud downlink queue: a message (topic and hex text) goes through the
// receive handler into a slot and from there through the dispatcher to the
// command, extra-data or battery handlers, with command records of every
// CmdId. The bike and modem are stand-ins answering at once; what the service
// publishes is taken by the device table and checked to be hex text. Accepted
// server switches restart the module, so their text goes through the parser
// alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/downlink.h"
#include "cloud/peers.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "core/hex_text.h"
#include "fuzz/fuzz_sandbox.h"

namespace {
constexpr uint16_t kCmdIds[] = {1, 2, 3, 4, 1001, 1002, 1003, 1004, 1005, 1006};
constexpr uint16_t kSwitchServersId = 1004;

int check_post(const char* topic, const char* text, int len) {
  if (!topic || std::strlen(topic) >= 128 || len < 0) std::abort();
  for (int i = 0; i < len; ++i)
    if (!std::strchr("0123456789ABCDEFabcdef", text[i])) std::abort();
  return 1;
}

void setup() {
  fuzzkit::sandbox_root();
  fuzzkit::sandbox_write("/iot/conf/iot.ini",
                         "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\n"
                         "MqttUserName=bike\nMqttUserPass=pass\nWorkingMode=1\n"
                         "ReportingInterval=3600\nTidyDataInterval=30\n"
                         "BatteryReportInterval=3600\n");
  if (init_iotconfig() != 1) std::abort();
  static DeviceOps ops;
  std::memset(&ops, 0, sizeof ops);
  ops.mqtt_post = check_post;
  dev_opencpu_register(&ops);
  static cloudpeer::PeerHooks hooks;
  std::memset(&hooks, 0, sizeof hooks);
  hooks.imei = [](char* out, int cap) {
    std::snprintf(out, static_cast<size_t>(cap), "861234567890123");
    return static_cast<int>(std::strlen(out));
  };
  hooks.iccid = [](char* out, int cap) {
    std::snprintf(out, static_cast<size_t>(cap), "89860000000000000000");
    return static_cast<int>(std::strlen(out));
  };
  hooks.lte_data_up = [] { return 1; };
  hooks.lte_release = [] {};
  hooks.airplane = [](int) {};
  hooks.gps_fix = [](PositionValues*) { return 0; };
  hooks.bike_on = [] { return 1; };
  hooks.motor_lock = [](uint8_t, uint8_t, uint16_t* flag) {
    *flag = 1;
    return 1;
  };
  hooks.light = [](uint8_t, uint8_t, uint16_t* flag) {
    *flag = 1;
    return 1;
  };
  hooks.battery_detail = [](int slot, uint8_t* d) {
    std::memset(d, 0xFF, kBatteryDetailLen);
    d[7] = static_cast<uint8_t>(slot);
    return 1;
  };
  hooks.factory_mode = [] { return 0; };
  cloudpeer::set_hooks(&hooks);
  cloud_dispatch_hold(true);  // this thread dispatches, not the queue's own
  if (init_pelta_handle() != 1) std::abort();
}

// True when TEXT decodes to a server switch the parser accepts (its body is
// stored reversed); only texts it refuses go on through the queue.
bool would_switch(const std::string& text) {
  if (text.size() > 2 * kRecordMax) return false;
  uint8_t rec[kRecordMax + 1] = {};
  int len = at_chars_to_hex(text.data(), rec, static_cast<int>(text.size()));
  if (len < kCmdHeaderLen || get_u16(rec, 9) != kSwitchServersId) return false;
  int n = std::min<int>(get_u16(rec, 11), len - kCmdHeaderLen);
  std::string body(reinterpret_cast<const char*>(rec + kCmdHeaderLen), static_cast<size_t>(n));
  std::string reversed(body.rbegin(), body.rend());
  SwitchServers out;
  return handle_mqtt_info(reinterpret_cast<const uint8_t*>(reversed.c_str()), n, &out) == 1;
}

std::string to_hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t mode = in.byte();
  uint8_t which = in.byte();
  std::string id = in.text(40);
  std::string rec = in.rest();
  uint16_t cmd = which % 11 < 10 ? kCmdIds[which % 11] : static_cast<uint16_t>(which << 8 | mode);
  if (rec.size() >= 11) {
    rec[9] = static_cast<char>(cmd & 0xFF);
    rec[10] = static_cast<char>(cmd >> 8);
  }
  static const char* kinds[] = {"cmd", "extra_data", "battery"};
  std::string topic = "pt/ebike/devices/861234567890123/";
  int kind = (mode & 3) % 3;
  topic += kinds[kind];
  topic += "/request/" + id;
  if (topic.find("ota") != std::string::npos) return 0;  // downloads are not for here
  std::string text = (mode & 4) ? rec : to_hex(rec);     // raw: the hex decoder on any text
  if (kind == 0 && would_switch(text)) return 0;
  dev_yun_recv_handler(topic.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<int>(text.size()));
  cloud_dispatch_hold(false);
  handle_cloud_recv_task();
  cloud_dispatch_hold(true);
  return 0;
}
