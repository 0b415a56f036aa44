// The cloud's server-switch text ("host:port[,user[,password]]", already in
// reading order) through its parser alone, in a heap buffer of exactly its
// length plus the zero byte that follows it: an accepted text gives a
// terminated host of host-name characters, a port of 1..65535 and terminated
// user and password fields. When the first byte says so, an accepted switch
// is stored as one change and must read back exactly, or (refused by the
// store) leave the broker settings as they were.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/downlink.h"
#include "core/broker_settings.h"
#include "core/config.h"
#include "fuzz/fuzz_sandbox.h"

namespace {
bool terminated(const char* p, size_t cap) { return std::memchr(p, '\0', cap) != nullptr; }

bool same(const MqttConf& a, const MqttConf& b) {
  return std::strcmp(a.hostip, b.hostip) == 0 && a.port == b.port &&
         std::strcmp(a.user_name, b.user_name) == 0 && std::strcmp(a.user_pass, b.user_pass) == 0;
}

void setup() {
  fuzzkit::sandbox_root();
  fuzzkit::sandbox_write("/iot/conf/iot.ini",
                         "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\n"
                         "MqttUserName=bike\nMqttUserPass=pass\n");
  if (init_iotconfig() != 1) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  size_t n = std::min<size_t>(size - 1, 1023);
  std::unique_ptr<uint8_t[]> text(new uint8_t[n + 1]);
  std::memcpy(text.get(), data + 1, n);
  text[n] = 0;
  SwitchServers s;
  int rc = handle_mqtt_info(text.get(), static_cast<int>(n), &s);
  if (rc < -1 || rc > 1) std::abort();
  if (rc != 1) return 0;
  if (!terminated(s.host, sizeof s.host) || !s.host[0]) std::abort();
  for (const char* h = s.host; *h; ++h)
    if (!std::isalnum(static_cast<unsigned char>(*h)) && !std::strchr(".-_", *h)) std::abort();
  if (s.port < 1 || s.port > 65535) std::abort();
  if (!terminated(s.user, sizeof s.user) || !terminated(s.pass, sizeof s.pass)) std::abort();
  if (s.has_user != (s.user[0] != 0) || s.has_pass != (s.pass[0] != 0)) std::abort();
  if (s.has_pass && !s.has_user) std::abort();
  if (!(mode & 1)) return 0;
  // Stored as one change: all of it reads back, or nothing changed.
  MqttConf before, after;
  get_mqttinfo(&before);
  int stored = store_broker_settings(s.host, s.port, s.has_user ? s.user : nullptr,
                                     s.has_pass ? s.pass : nullptr);
  get_mqttinfo(&after);
  if (stored == 1) {
    MqttConf want = before;
    std::snprintf(want.hostip, sizeof want.hostip, "%s", s.host);
    want.port = static_cast<uint16_t>(s.port);
    if (s.has_user) std::snprintf(want.user_name, sizeof want.user_name, "%s", s.user);
    if (s.has_pass) std::snprintf(want.user_pass, sizeof want.user_pass, "%s", s.pass);
    if (!same(after, want)) std::abort();
    if (init_iotconfig() != 1) std::abort();  // and from the file afresh
    get_mqttinfo(&after);
    if (!same(after, want)) std::abort();
  } else if (!same(after, before)) {
    std::abort();
  }
  return 0;
}
