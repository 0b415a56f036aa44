// What the GNSS engine and the motion sensors take from the other subsystems
// (vehicle state, factory line, cloud reports, power, the host), in one place.
#pragma once

#include <cstdint>
#include <ctime>

namespace sensingpeer {

// Vehicle state and the dealer line.
int bike_on();       // 1 while the bike is switched on
int motor_locked();  // 1 while the motor is locked
int factory_mode();  // 1 while the factory test mode runs

// Cloud link: publishes event record CODE (1 tilt, 2 movement while locked).
int post_event(int code);

// Power: 1 while the module runs from the main battery.
int main_battery_mode();

// Host process: the event callback and the two moving-lock functions.
int host_event(const char* kind, const char* event);
void host_moving_lock();
void host_moving_unlock();

// The wall clock (the time the forced GNSS invalidation reports).
time_t now();
// Milliseconds of a clock that never steps and goes on while the module
// sleeps (boot time): every duration is measured on it (alarm time limits,
// event spacing, the forced invalidation, the age of a GNSS fix).
int64_t mono_ms();

// Replacements for single peers (unit tests); a null member keeps the real one.
struct PeerHooks {
  int (*bike_on)();
  int (*motor_locked)();
  int (*factory_mode)();
  int (*post_event)(int code);
  int (*main_battery_mode)();
  int (*host_event)(const char* kind, const char* event);
  void (*host_moving_lock)();
  void (*host_moving_unlock)();
  time_t (*now)();
  int64_t (*mono_ms)();
};
void set_hooks(const PeerHooks* hooks);

}  // namespace sensingpeer
