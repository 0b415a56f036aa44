#include "power/peers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "cloud/mqtt_session.h"
#include "cloud/ota.h"
#include "cloud/reports.h"
#include "core/peer_hooks.h"
#include "core/sysutil.h"
#include "modem/lib/qv_api.h"
#include "modem/lib/qv_internal.h"
#include "modem/lte_manager.h"
#include "sensing/gps.h"
#include "update/update_claim.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/vehicle_state.h"

namespace powerpeer {

namespace {
std::atomic<const Hooks*> g_hooks{nullptr};
}  // namespace

// Keeps the pointer, not a copy: the table must outlive every call that may still go through it.
void set_hooks(const Hooks* hooks) { g_hooks = hooks; }

#define HOOK(name, ...) IOT_PEER_HOOK(g_hooks, name, __VA_ARGS__)

int mcu_request(uint16_t awaited_id, const uint8_t* request, int len, uint8_t* answer) {
  HOOK(mcu_request, awaited_id, request, len, answer);
  return request_mcu_data(awaited_id, request, len, 0, answer);
}

int lock_request(uint16_t awaited_id, const uint8_t* request, int len, int wait_s,
                 uint8_t* answer) {
  return request_lock_com(awaited_id, request, len, wait_s, answer);
}

void mcu_write(const uint8_t* bytes, int len) {
  HOOK(mcu_write, bytes, len);
  write_data_to_mcu(bytes, len);
}

int caret_build(uint8_t* out, int cap, uint8_t cmd, const uint8_t* payload, int n) {
  return caret_frame_build(out, cap, cmd, payload, n);
}

int frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                const uint8_t* data, int n) {
  return bus_frame_build(out, cap, target, source, id, data, n);
}

void set_system_power(uint8_t v) { ::set_system_power(v); }
uint8_t main_battery_status() {
  HOOK(main_battery_status);
  return get_iot_battery_info().main_battery_status;
}
int mcu_boot_mode() { return mcu_get_dfu_uart_status() ? 1 : 0; }

int post_event(int code) {
  HOOK(post_event, code);
  return post_iot_event_trigger_message(code);
}
void wait_published(int ms) { mqtt_wait_pending(ms); }

int cloud_subscribed() {
  HOOK(cloud_subscribed);
  return get_mqtt_status();
}

int publish_record(int timeout_ms) {
  HOOK(publish_record, timeout_ms);
  return post_iot_tidy_data_acked(timeout_ms);
}

int ota_running() {
  HOOK(ota_running);
  return get_ota_mode() ? 1 : 0;
}

const char* update_holder() {
  if (const char* what = update_claimed_by()) return what;
  return get_ota_mode() ? "firmware" : nullptr;
}

int link(int on) {
  HOOK(link, on);
  return lte_connect_ctl(on);
}

int flight_mode(int on) {
  HOOK(flight_mode, on);
  return on ? network_set_airplane_on() : network_set_airplane_off();
}

namespace {
std::atomic<void (*)(int)> g_wake_handler{nullptr};
void wake_event_arrived(e_qv_lpm_wakeup_type event) {
  // Loaded once, so the pointer that was tested is the one called, even if wake_events replaces it
  // meanwhile.
  if (auto h = g_wake_handler.load()) h(static_cast<int>(event));
}
}  // namespace

int wake_events(void (*handler)(int event)) {
  // Stored before QV_Lpm_Init, so an event that comes right after the registration already finds
  // its handler.
  g_wake_handler = handler;
  return QV_Lpm_Init(wake_event_arrived);
}

int wake_alarm(timer_t* id, void (*callback)(union sigval), int period_s) {
  HOOK(wake_alarm, id, callback, period_s);
  union sigval v;
  std::memset(&v, 0, sizeof v);
  return QV_Posix_Timer_Enable(id, callback, v, period_s, 1);
}

void wake_alarm_stop(timer_t id) { QV_Posix_Timer_Disable(id); }

const char* wake_event_text(int id, char* out, size_t cap) {
  return qv_lpm_wakeup_text(id, out, cap);
}

void gps_power(int on) {
  // One load for both test and call: a set_hooks(nullptr) in between cannot leave a null table
  // here.
  const Hooks* h = g_hooks.load();
  if (h && h->gps_power) {
    h->gps_power(on);
    return;
  }
  // gps_module_ctl starts the receiver for exactly 1 and stops it for other values, so a 2 has to
  // become 1 first.
  gps_module_ctl(on ? 1 : 0);
}

int gps_fix() {
  HOOK(gps_fix);
  // Just the result counts here, 1 from three satellites on; the record is dropped.
  GpsInfo info;
  std::memset(&info, 0xFF, sizeof info);
  return iot_get_gps_info(&info) == 1 ? 1 : 0;
}

int poweroff_now() {
  HOOK(poweroff_now);
  return poweroff_system_now();
}

time_t now() {
  HOOK(now);
  return std::time(nullptr);
}

long long uptime_s() {
  HOOK(uptime_s);
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

void pause_ms(int ms) {
  const Hooks* h = g_hooks.load();
  if (h && h->pause_ms) {
    h->pause_ms(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

#undef HOOK

}  // namespace powerpeer
