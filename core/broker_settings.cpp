#include "core/broker_settings.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"

namespace {

struct Saved {
  const char* key;
  char value[kIniValueMax + 1];
  bool present;  // the key had a value
  bool written;  // this change wrote it
};

int write_one(int i, const char* host, int port, const char* user, const char* pass) {
  switch (i) {
    case 0:
      return set_domain_name(host);
    case 1:
      return set_port_number(port);
    case 2:
      return set_user_name(user);
    default:
      return set_user_pass(pass);
  }
}

}  // namespace

int store_broker_settings(const char* host, int port, const char* user, const char* pass) {
  if (!host) return 0;
  Saved saved[4] = {{"MqttHost", {}, false, false},
                    {"MqttPort", {}, false, false},
                    {"MqttUserName", {}, false, false},
                    {"MqttUserPass", {}, false, false}};
  const bool wanted[4] = {true, true, user != nullptr, pass != nullptr};
  for (Saved& s : saved)
    s.present = iniGetString(kIniSection, s.key, s.value, sizeof s.value, "") == 1;

  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    if (!wanted[i]) continue;
    if (write_one(i, host, port, user, pass) == 1) {
      saved[i].written = true;
      continue;
    }
    ok = false;
    mlog(LOG_ERROR, "broker settings: %s not stored, the previous broker settings are kept\n",
         saved[i].key);
    // Put back what this change wrote (a key that was missing is removed).
    for (int j = 0; j < i; ++j) {
      if (!saved[j].written) continue;
      if (iniSetString(kIniSection, saved[j].key, saved[j].present ? saved[j].value : nullptr) != 1)
        mlog(LOG_ERROR, "broker settings: %s could not be put back\n", saved[j].key);
    }
  }
  std::memset(saved[3].value, 0, sizeof saved[3].value);  // the old password
  return ok ? 1 : 0;
}
