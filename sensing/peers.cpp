#include "sensing/peers.h"

#include <time.h>

#include <atomic>

#include "cloud/reports.h"
#include "core/dev_opencpu.h"
#include "core/peer_hooks.h"
#include "power/low_power.h"
#include "vehicle/factory_line.h"
#include "vehicle/vehicle_state.h"

// Provided by the host process and resolved when the library is loaded; a
// host without them leaves them null.
extern "C" int set_varda_tk2_moving_lock(int v) __attribute__((weak));
extern "C" int set_varda_tk2_moving_unlock(int v) __attribute__((weak));

namespace sensingpeer {

namespace {
std::atomic<const PeerHooks*> g_hooks{nullptr};
}  // namespace

void set_hooks(const PeerHooks* hooks) { g_hooks = hooks; }

#define HOOK(name, ...) IOT_PEER_HOOK(g_hooks, name, __VA_ARGS__)

int bike_on() {
  HOOK(bike_on);
  return get_system_status() ? 1 : 0;
}

int motor_locked() {
  HOOK(motor_locked);
  return get_MotorLockStatus() == 1 ? 1 : 0;
}

int factory_mode() {
  HOOK(factory_mode);
  return get_factory_mode();
}

int post_event(int code) {
  HOOK(post_event, code);
  return post_iot_event_trigger_message(code);
}

int main_battery_mode() {
  HOOK(main_battery_mode);
  return iot_check_main_battery_mode();
}

int host_event(const char* kind, const char* event) {
  HOOK(host_event, kind, event);
  return cb_event_msg(kind, event);
}

// The host's functions are resolved at load time; a host without them is skipped.
void host_moving_lock() {
  HOOK(host_moving_lock);
  if (set_varda_tk2_moving_lock) set_varda_tk2_moving_lock(1);
}

void host_moving_unlock() {
  HOOK(host_moving_unlock);
  if (set_varda_tk2_moving_unlock) set_varda_tk2_moving_unlock(1);
}

time_t now() {
  HOOK(now);
  return std::time(nullptr);
}

int64_t mono_ms() {
  HOOK(mono_ms);
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace sensingpeer
