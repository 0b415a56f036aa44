// Helpers of the sensing tests: NMEA sentences with their checksum (as a
// receiver would send them) and a controllable clock and bike for the peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "sensing/peers.h"

namespace sensingtest {

// "$" + BODY + "*" + the two checksum digits a receiver appends.
inline std::string nmea(const std::string& body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", x & 0xFF);
  return "$" + body + tail;
}

struct World {
  time_t now = 1000;  // the wall clock
  // The boot-time clock (read by the location client's thread too).
  std::atomic<int64_t> mono_ms{1000000};
  int bike_on = 0;
  int motor_locked = 0;
  int main_battery = 1;
  std::string
      events;  // "kind/event;" per host event, "E<code>;" per cloud event, "L;" / "U;" moving lock
};

inline World& world() {
  static World w;
  return w;
}

// Both clocks at second S (as long as nobody steps the wall clock).
inline void at(time_t s) {
  world().now = s;
  world().mono_ms = static_cast<int64_t>(s) * 1000;
}
inline void advance_ms(int64_t ms) {
  world().mono_ms += ms;
  world().now = static_cast<time_t>(world().mono_ms.load() / 1000);
}

inline void install_world() {
  static const sensingpeer::PeerHooks hooks = {
      [] { return world().bike_on; },
      [] { return world().motor_locked; },
      [] { return 0; },
      [](int code) {
        world().events += "E" + std::to_string(code) + ";";
        return 1;
      },
      [] { return world().main_battery; },
      [](const char* kind, const char* event) {
        world().events += std::string(kind) + "/" + event + ";";
        return 1;
      },
      [] { world().events += "L;"; },
      [] { world().events += "U;"; },
      [] { return world().now; },
      [] { return world().mono_ms.load(); },
  };
  World& w = world();
  w.now = 1000;
  w.mono_ms = 1000000;
  w.bike_on = 0;
  w.motor_locked = 0;
  w.main_battery = 1;
  w.events.clear();
  sensingpeer::set_hooks(&hooks);
}

}  // namespace sensingtest
