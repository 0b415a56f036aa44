/*
 * Applies a short list of settings in order and rolls back on the first refusal. The old values
 * are all read before anything is written, so each entry already written can be restored. The
 * broker change is a list of two to four entries handed to the same routine.
 */
#include "core/broker_settings.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"

namespace {
constexpr int kChangeMax = 8;
}  // namespace

int store_settings(const SettingWrite* writes, int n, const char* what) {
  if (!writes || n <= 0 || n > kChangeMax) return 0;
  struct Saved {
    char value[kIniValueMax + 1];
    bool present;  // the key had a value before
  } saved[kChangeMax];
  for (int i = 0; i < n; ++i)
    saved[i].present =
        iniGetString(kIniSection, writes[i].key, saved[i].value, sizeof saved[i].value, "") == 1;

  int done = 0;
  // done ends as the index of the failed write: if the third of four fails it is 2, and entries 0
  // and 1 are put back.
  for (; done < n; ++done) {
    const SettingWrite& w = writes[done];
    int rc = w.set_text ? w.set_text(w.text) : w.set_number ? w.set_number(w.number) : 0;
    if (rc != 1) break;
  }
  if (done < n) {
    mlog(LOG_ERROR, "%s: %s not stored, the previous values are kept\n", what, writes[done].key);
    for (int i = 0; i < done; ++i) {
      // A null value deletes the key; one that was present but empty also reads as absent and is
      // removed.
      if (iniSetString(kIniSection, writes[i].key, saved[i].present ? saved[i].value : nullptr) !=
          1)
        mlog(LOG_ERROR, "%s: %s could not be put back\n", what, writes[i].key);
    }
  }
  for (Saved& s : saved) std::memset(s.value, 0, sizeof s.value);  // old passwords among them
  return done == n ? 1 : 0;
}

int store_broker_settings(const char* host, int port, const char* user, const char* pass) {
  if (!host) return 0;
  SettingWrite writes[4] = {{"MqttHost", set_domain_name, host, nullptr, 0},
                            {"MqttPort", nullptr, nullptr, set_port_number, port}};
  int n = 2;
  if (user) writes[n++] = {"MqttUserName", set_user_name, user, nullptr, 0};
  if (pass) writes[n++] = {"MqttUserPass", set_user_pass, pass, nullptr, 0};
  return store_settings(writes, n, "broker settings");
}
