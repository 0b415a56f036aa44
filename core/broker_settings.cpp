#include "core/broker_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/paths.h"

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
  return store_broker_switch(writes, n, "broker settings");
}

// ---- a new broker on trial ---------------------------------------------------------

namespace {

constexpr const char* kTrialFile = "/iot/conf/broker.trial";
constexpr int kTrialSecondsDefault = 600;
constexpr int kTrialRefusalsDefault = 3;
constexpr int kTickMaxSeconds = 5;  // a pass counts at most this much (a suspend is no trial)
constexpr int kSaveEverySeconds = 10;

// The broker keys a switch may change, with the setter that writes each back.
struct BrokerKey {
  const char* key;
  int (*set_text)(const char* value);
  int (*set_number)(int value);
};
const BrokerKey kBrokerKeys[] = {
    {"MqttHost", set_domain_name, nullptr},
    {"MqttPort", nullptr, set_port_number},
    {"MqttUserName", set_user_name, nullptr},
    {"MqttUserPass", set_user_pass, nullptr},
    {"MqttOfficialHost", set_official_domain_name, nullptr},
    {"MqttOfficialPort", nullptr, set_official_port_number},
};
constexpr int kBrokerKeyCount = sizeof kBrokerKeys / sizeof kBrokerKeys[0];

struct Trial {
  int state = kTrialNone;
  int serial = 0;
  int seconds = 0;
  int refusals = 0;
  int reason = 0;
  // A rollback the cloud has not heard of yet when a newer switch began its
  // trial: its event stays due (reason and restored port).
  int untold_reason = 0;
  int untold_port = 0;
  int saved_seconds = 0;  // as last written
  bool loaded = false;
  timespec last_tick{};  // monotonic; tv_sec 0: none yet
  long carry_ms = 0;     // counted, not yet a whole second
  struct Good {
    bool present;
    char value[kIniValueMax + 1];
  } good[kBrokerKeyCount];
};

std::mutex trial_mutex;
Trial trial;

void wipe_good(Trial* t) {
  for (auto& g : t->good) std::memset(&g, 0, sizeof g);
}

// Writes the state file (or removes it when no trial and no untold rollback).
bool save_locked() {
  std::string path = plat::path(kTrialFile);
  if (trial.state == kTrialNone && trial.untold_reason == 0) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      mlog(LOG_ERROR, "broker trial: %s not removed: %s\n", kTrialFile, std::strerror(errno));
      return false;
    }
    return true;
  }
  std::string text;
  char line[128];
  std::snprintf(line, sizeof line, "state=%d\nserial=%d\nseconds=%d\nrefusals=%d\nreason=%d\n",
                trial.state, trial.serial, trial.seconds, trial.refusals, trial.reason);
  text += line;
  if (trial.untold_reason != 0) {
    std::snprintf(line, sizeof line, "untold_reason=%d\nuntold_port=%d\n", trial.untold_reason,
                  trial.untold_port);
    text += line;
  }
  for (int i = 0; i < kBrokerKeyCount; ++i) {
    if (!trial.good[i].present) continue;
    text += "good.";
    text += kBrokerKeys[i].key;
    text += "=";
    text += trial.good[i].value;
    text += "\n";
  }
  AtomicFile f;
  bool ok = atomic_file_open(&f, kTrialFile, 0600) == 1 &&
            atomic_file_write(&f, text.data(), text.size()) == 1 &&
            atomic_file_commit(&f, nullptr, nullptr) == 1;
  if (!ok) {
    atomic_file_abort(&f);
    mlog(LOG_ERROR, "broker trial: %s not written\n", kTrialFile);
  }
  std::memset(&text[0], 0, text.size());  // the previous password
  trial.saved_seconds = trial.seconds;
  return ok;
}

void load_locked() {
  Trial fresh;
  wipe_good(&fresh);
  fresh.loaded = true;
  std::ifstream in(plat::path(kTrialFile));
  std::string line;
  while (in && std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.rfind("good.", 0) == 0) {
      for (int i = 0; i < kBrokerKeyCount; ++i) {
        if (key.compare(5, std::string::npos, kBrokerKeys[i].key) == 0 &&
            value.size() <= kIniValueMax) {
          fresh.good[i].present = true;
          std::memcpy(fresh.good[i].value, value.c_str(), value.size() + 1);
        }
      }
    } else {
      int v = std::atoi(value.c_str());
      if (key == "state") fresh.state = v;
      if (key == "serial") fresh.serial = v;
      if (key == "seconds") fresh.seconds = v;
      if (key == "refusals") fresh.refusals = v;
      if (key == "reason") fresh.reason = v;
      if (key == "untold_reason") fresh.untold_reason = v;
      if (key == "untold_port") fresh.untold_port = v;
    }
    std::memset(&line[0], 0, line.size());
  }
  if (fresh.state != kTrialRunning && fresh.state != kTrialRolledBack) fresh.state = kTrialNone;
  if (fresh.state == kTrialRunning && !fresh.good[0].present) {
    mlog(LOG_ERROR, "broker trial: %s holds no previous broker, trial ended\n", kTrialFile);
    fresh.state = kTrialNone;
  }
  fresh.saved_seconds = fresh.seconds;
  wipe_good(&trial);
  trial = fresh;
  wipe_good(&fresh);
  if (trial.state == kTrialRunning)
    mlog(LOG_ERROR, "broker trial: new broker settings on trial (%d s, %d refused logins so far)\n",
         trial.seconds, trial.refusals);
}

void ensure_loaded() {
  if (!trial.loaded) load_locked();
}

int good_port_locked() {
  for (int i = 0; i < kBrokerKeyCount; ++i)
    if (std::strcmp(kBrokerKeys[i].key, "MqttPort") == 0 && trial.good[i].present)
      return std::atoi(trial.good[i].value);
  return 0;
}

// Puts the last good copy back into the store and ends the trial with REASON.
void roll_back_locked(int reason, const char* why) {
  bool ok = true;
  for (int i = 0; i < kBrokerKeyCount; ++i) {
    const auto& g = trial.good[i];
    if (iniSetString(kIniSection, kBrokerKeys[i].key, g.present ? g.value : nullptr) != 1 &&
        g.present) {
      mlog(LOG_ERROR, "broker trial: %s could not be put back\n", kBrokerKeys[i].key);
      ok = false;
    }
  }
  const char* host = trial.good[0].present ? trial.good[0].value : "?";
  mlog(LOG_ERROR, "broker trial failed (%s): previous broker %s:%d %s\n", why, host,
       good_port_locked(), ok ? "restored" : "only partly restored");
  trial.state = kTrialRolledBack;
  trial.reason = reason;
  trial.last_tick = timespec{};
  save_locked();
}

}  // namespace

int store_broker_switch(const SettingWrite* writes, int n, const char* what) {
  if (!writes || n <= 0) return 0;
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  Trial before = trial;
  if (trial.state == kTrialRolledBack) {
    // The rollback's event has not been acknowledged: it stays due.
    trial.untold_reason = trial.reason;
    trial.untold_port = good_port_locked();
  }
  if (trial.state != kTrialRunning) {
    // The settings as they are now are the last good copy: the ones a session
    // was subscribed with, or the ones the bike came with.
    wipe_good(&trial);
    for (int i = 0; i < kBrokerKeyCount; ++i)
      trial.good[i].present = iniGetString(kIniSection, kBrokerKeys[i].key, trial.good[i].value,
                                           sizeof trial.good[i].value, "") == 1;
  }
  trial.state = kTrialRunning;
  trial.serial = before.serial + 1;
  trial.seconds = 0;
  trial.refusals = 0;
  trial.reason = 0;
  trial.last_tick = timespec{};
  // On disk first: a power cut in the middle of the change finds the trial
  // and so the way back.
  if (!save_locked()) {
    wipe_good(&trial);
    trial = before;
    wipe_good(&before);
    return 0;
  }
  int rc = store_settings(writes, n, what);
  if (rc != 1) {
    wipe_good(&trial);
    trial = before;
    save_locked();
  } else {
    mlog(LOG_ERROR, "%s: new broker settings on trial (previous broker %s:%d kept)\n", what,
         trial.good[0].present ? trial.good[0].value : "?", good_port_locked());
  }
  wipe_good(&before);
  return rc;
}

void broker_trial_status(BrokerTrialStatus* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  out->state = trial.state;
  out->serial = trial.serial;
  out->seconds = trial.seconds;
  out->refusals = trial.refusals;
  out->reason = trial.reason;
  out->good_port = good_port_locked();
}

void broker_trial_load() {
  std::lock_guard<std::mutex> lk(trial_mutex);
  load_locked();
}

int broker_trial_client_settings(MqttConf* conf, int* serial) {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  // Under the trial's lock: a switch cannot come between the two readings.
  if (serial) *serial = trial.state == kTrialRunning ? trial.serial : 0;
  return get_mqttinfo(conf);
}

int broker_trial_client() {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  return trial.state == kTrialRunning ? trial.serial : 0;
}

void broker_trial_subscribed(int serial) {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  if (serial == 0 || trial.state != kTrialRunning || serial != trial.serial) return;
  mlog(LOG_ERROR, "broker trial passed: subscribed after %d s, the new broker settings stay\n",
       trial.seconds);
  trial.state = kTrialNone;
  wipe_good(&trial);
  save_locked();
}

void broker_trial_refused(int serial, int code) {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  if (serial == 0 || trial.state != kTrialRunning || serial != trial.serial) return;
  ++trial.refusals;
  mlog(LOG_ERROR, "broker trial: login refused (code %d), %d of %d\n", code, trial.refusals,
       iniGetInt(kIniSection, "BrokerTrialRefusals", kTrialRefusalsDefault));
  save_locked();
}

int broker_trial_tick(int serial) {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  if (serial == 0 || trial.state != kTrialRunning || serial != trial.serial) return 0;
  int limit_s = iniGetInt(kIniSection, "BrokerTrialSeconds", kTrialSecondsDefault);
  int limit_n = iniGetInt(kIniSection, "BrokerTrialRefusals", kTrialRefusalsDefault);
  if (limit_s < 1) limit_s = kTrialSecondsDefault;
  if (limit_n < 1) limit_n = kTrialRefusalsDefault;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (trial.last_tick.tv_sec != 0) {
    long ms = (now.tv_sec - trial.last_tick.tv_sec) * 1000L +
              (now.tv_nsec - trial.last_tick.tv_nsec) / 1000000L;
    if (ms > kTickMaxSeconds * 1000L) ms = kTickMaxSeconds * 1000L;
    if (ms > 0) trial.carry_ms += ms;
    trial.seconds += static_cast<int>(trial.carry_ms / 1000);
    trial.carry_ms %= 1000;
  }
  trial.last_tick = now;
  if (trial.refusals >= limit_n) {
    char why[64];
    std::snprintf(why, sizeof why, "the broker refused the login %d times", trial.refusals);
    roll_back_locked(kTrialLoginRefused, why);
    return 1;
  }
  if (trial.seconds >= limit_s) {
    char why[64];
    std::snprintf(why, sizeof why, "no session within %d s", limit_s);
    roll_back_locked(kTrialTimedOut, why);
    return 1;
  }
  if (trial.seconds - trial.saved_seconds >= kSaveEverySeconds) save_locked();
  return 0;
}

int broker_trial_event(int* reason, int* port) {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  if (trial.state == kTrialRolledBack) {
    if (reason) *reason = trial.reason;
    if (port) *port = good_port_locked();
    return 1;
  }
  if (trial.untold_reason == 0) return 0;
  if (reason) *reason = trial.untold_reason;
  if (port) *port = trial.untold_port;
  return 1;
}

void broker_trial_event_sent() {
  std::lock_guard<std::mutex> lk(trial_mutex);
  ensure_loaded();
  if (trial.state != kTrialRolledBack && trial.untold_reason == 0) return;
  trial.untold_reason = 0;
  trial.untold_port = 0;
  if (trial.state == kTrialRolledBack) {
    trial.state = kTrialNone;
    wipe_good(&trial);
  }
  save_locked();
}
