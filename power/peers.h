// What the power manager takes from the other subsystems (vehicle links,
// cloud link, modem, positioning), in one place. Unit tests may stand in for
// single peers through set_hooks; everything else goes to the real one.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace powerpeer {

// Vehicle links: the MCU/BLE board line and the lock controller line.
// One request and its answer (data length + 10 copied into ANSWER, 256
// bytes), 0 when none came in time (2 s on the MCU line, WAIT_S on the other).
int mcu_request(uint16_t awaited_id, const uint8_t* request, int len, uint8_t* answer);
int lock_request(uint16_t awaited_id, const uint8_t* request, int len, int wait_s, uint8_t* answer);
void mcu_write(const uint8_t* bytes, int len);  // a caret frame, no answer awaited
// Builds a caret frame into OUT; its total length, or 0 when it does not fit.
int caret_build(uint8_t* out, int cap, uint8_t cmd, const uint8_t* payload, int n);
// Builds a bus frame into OUT; its length, or 0 when it does not fit.
int frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                const uint8_t* data, int n);
void set_system_power(uint8_t v);
uint8_t main_battery_status();  // iot_battery's main_battery_status (0: absent)
int mcu_boot_mode();            // 1 while the MCU line is taken by a boot-mode update

// Cloud link.
int post_event(int code);     // event record; 1 accepted by the session
void wait_published(int ms);  // until what was handed to the session is delivered
int cloud_subscribed();       // 1 while the session is subscribed
// A tidy record, waiting at most TIMEOUT_MS for the broker's acknowledgement
// of it: 1 when acknowledged.
int publish_record(int timeout_ms);
int ota_running();            // 1 while a firmware update runs
// The update that holds the module's update claim or an OTA claim (a short
// name for the log), or null when none runs. Not hooked: the real claims.
const char* update_holder();

// Modem.
int link(int on);         // data link requested up (1) or released (0)
int flight_mode(int on);  // radio off (1) or on (0)
// Wake events of the modem's power manager (1..6) to HANDLER; 0 or -1.
int wake_events(void (*handler)(int event));
// A periodic alarm that wakes the system, CALLBACK on a new thread each time; 0 or -1.
int wake_alarm(timer_t* id, void (*callback)(union sigval), int period_s);
void wake_alarm_stop(timer_t id);
// The trace line of a wake event, formatted into OUT.
const char* wake_event_text(int id, char* out, size_t cap);

// Positioning.
void gps_power(int on);
int gps_fix();  // 1 with a position

// The module's power and the clock.
int poweroff_now();
time_t now();           // the wall clock (time of day)
long long uptime_s();   // seconds of running time, sleep included: for durations
void pause_ms(int ms);

// Stand-ins for single peers (unit tests); a null member keeps the real peer.
// Pass null to restore all.
struct Hooks {
  int (*mcu_request)(uint16_t awaited_id, const uint8_t* request, int len, uint8_t* answer);
  void (*mcu_write)(const uint8_t* bytes, int len);
  int (*cloud_subscribed)();
  int (*link)(int on);
  int (*flight_mode)(int on);
  void (*gps_power)(int on);
  int (*gps_fix)();
  time_t (*now)();
  void (*pause_ms)(int ms);
  int (*publish_record)(int timeout_ms);
  int (*wake_alarm)(timer_t* id, void (*callback)(union sigval), int period_s);
  int (*ota_running)();
  uint8_t (*main_battery_status)();
  int (*post_event)(int code);
  int (*poweroff_now)();
  long long (*uptime_s)();
};
void set_hooks(const Hooks* hooks);

}  // namespace powerpeer
