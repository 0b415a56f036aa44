// Stand-ins for the sleep cycle's peers (modem, GPS, cloud, clock, the MCU
// line) that note what they are asked in the platform's event record, so the
// actions of the cycle and those of the sim kernel (suspend, resume, node
// writes) read back in one order.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/actions.h"
#include "power/low_power.h"
#include "power/peers.h"
#include "support/sandbox.h"

namespace lh {

inline std::atomic<int> subscribed{0}, fix{0}, ack{1}, ota{0}, main_battery{1};
inline std::atomic<time_t> now_s{1700000000};  // the wall clock
inline std::atomic<long long> up_s{1000};       // running time (the monotonic clock)
// The MCU watchdog as the line shows it: last command byte (0 none).
inline std::atomic<int> last_watchdog{0};
// Called (when set) at the start of every pause, with its length.
inline std::atomic<void (*)(int)> on_pause{nullptr};
// Called (when set) when the radio is switched to flight mode (1) or back (0).
inline std::atomic<void (*)(int)> on_flight{nullptr};
inline std::atomic<int (*)()> on_poweroff{nullptr};
inline std::atomic<int (*)(int)> on_record{nullptr};

inline void note(const std::string& what) {
  plat::record_event("hook", "\"what\":" + plat::json_str(what));
}

inline powerpeer::Hooks make_hooks() {
  powerpeer::Hooks h{};
  h.mcu_request = [](uint16_t, const uint8_t*, int, uint8_t*) { return 0; };
  h.mcu_write = [](const uint8_t* f, int len) {
    // Watchdog frames by their command byte.
    if (len != 9) return;
    last_watchdog = f[4];
    switch (f[4]) {
      case 0xFF:
        note("ka");
        break;
      case 0xA0:
        note("period");
        break;
      case 0xB1:
        note("wdt1");
        break;
      case 0xB0:
        note("wdt0");
        break;
    }
  };
  h.cloud_subscribed = [] { return subscribed.load(); };
  h.link = [](int on) {
    note(on ? "link1" : "link0");
    return 1;
  };
  h.flight_mode = [](int on) {
    note(on ? "flight1" : "flight0");
    if (auto f = on_flight.load()) f(on);
    return 1;
  };
  h.gps_power = [](int on) { note(on ? "gps1" : "gps0"); };
  h.gps_fix = [] { return fix.load(); };
  h.now = [] { return now_s.load(); };
  h.uptime_s = [] { return up_s.load(); };
  h.pause_ms = [](int ms) {
    if (auto f = on_pause.load()) f(ms);
  };
  h.publish_record = [](int) {
    if (auto f = on_record.load()) return f(ack.load());
    note(ack.load() ? "record" : "record-lost");
    return ack.load();
  };
  h.wake_alarm = nullptr;
  h.ota_running = [] { return ota.load(); };
  h.main_battery_status = [] { return static_cast<uint8_t>(main_battery.load()); };
  h.post_event = [](int) { return 1; };
  h.poweroff_now = [] {
    if (auto f = on_poweroff.load()) return f();
    note("poweroff");
    return 0;
  };
  return h;
}

inline void reset() {
  subscribed = 0;
  fix = 0;
  ack = 1;
  ota = 0;
  main_battery = 1;
  now_s = 1700000000;
  up_s = 1000;
  last_watchdog = 0;
  on_pause = nullptr;
  on_flight = nullptr;
  on_poweroff = nullptr;
  on_record = nullptr;
}

// One value of a recorded JSON line ("" when absent).
inline std::string field(const std::string& line, const char* name) {
  std::string key = std::string("\"") + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// The actions recorded so far, as short words in order: the stand-ins' notes,
// suspend and resume, and the node writes (create, lock and unlock of
// LPM_LOCK_KEY, hold and release of a wake handler's own lock, mem, off, ...).
inline std::string actions(const testsupport::Sandbox& sb) {
  std::string events = sb.read("/run/platform-events.jsonl"), out;
  size_t pos = 0;
  while (pos < events.size()) {
    size_t end = events.find('\n', pos);
    std::string line = events.substr(pos, end - pos);
    pos = end == std::string::npos ? events.size() : end + 1;
    std::string action = field(line, "action"), word;
    if (action == "hook") {
      word = field(line, "what");
    } else if (action == "suspend" || action == "resume") {
      word = action;
    } else if (action == "sysfs_write") {
      std::string path = field(line, "path"), value = field(line, "value");
      if (path == "/sys/power/wake_lock")
        word = value == "LPM_LOCK_KEY" ? "lock" : value == "LPM_WAKE_KEY" ? "hold" : "create";
      else if (path == "/sys/power/wake_unlock")
        word = value == "LPM_WAKE_KEY" ? "release" : "unlock";
      else if (path == "/sys/power/autosleep")
        word = value;
      else
        word = path.substr(path.rfind('/') + 1) + value;
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The backup-battery record as the host writes it (byte by byte, atomically).
inline void set_record(const uint8_t b[6]) {
  for (int i = 0; i < 6; ++i) __atomic_store_n(&mBakBatInfo[i], b[i], __ATOMIC_RELAXED);
}

inline const uint8_t kOnBackup[6] = {0x6E, 0x0F, 0x00, 0x01, 0x00, 0x00};
inline const uint8_t kOnMain[6] = {0x6E, 0x0F, 0x00, 0x00, 0x00, 0x00};

}  // namespace lh
