// What the cloud link reads from and asks of the other subsystems (modem,
// vehicle, positioning, power, update), gathered in one place and turned into
// the plain value records of cloud/records.h. cloud/peers.cpp is the one file
// of cloud/ that includes other subsystems' headers.
#pragma once

#include <cstdint>

#include "cloud/records.h"

namespace cloudpeer {

// Modem.
int imei(char* out, int cap);  // characters read (0 when unknown); OUT terminated
int iccid(char* out, int cap);
// The IMEI for a topic: 1, or 0 with the line "IMEI get failed" when it is
// shorter than 10 characters (OUT then holds what was read).
int topic_imei(char* out, int cap);
uint8_t csq();
void cellinfo(PositionValues* pos);  // fills mcc/mnc/cell_id/lac_id (-1 unknown)
int lte_data_up();                   // 1 when the data link is up
void lte_release();
void airplane_on();
void airplane_off();
void dial_mqtt_success();
uint8_t module_version();
int online_status();              // 1 when the session is up and subscribed (reachability check)
void set_sysboot_code(int code);  // the boot code bits of the time service

// Positioning: 1 with a fix (position fields filled), 0 without.
int gps_fix(PositionValues* pos);
uint8_t alarm_bits();
void clear_alarm_bits();

// Vehicle state.
int factory_mode();
void net_led_on();
void mc_values(McValues* out);
void battery_values(BatteryValues* out);
uint16_t backup_voltage();
uint8_t status_bits();
uint16_t error_code_take();  // oldest queued error code, 0 when none
int bike_on();

// Bike commands: 1 when the exchange ran; *FLAG 1 when the bike confirmed.
int motor_lock(uint8_t c0, uint8_t c1, uint16_t* flag);
int light(uint8_t c0, uint8_t c1, uint16_t* flag);
int bike_power(uint8_t on, uint16_t* flag);

// On-demand identity reads into V (fields left 0xFF when unread).
void extra_motor(ExtraValues* v);
void extra_display(ExtraValues* v);
void extra_gd(ExtraValues* v);
void extra_ble(ExtraValues* v);
// All registers of battery SLOT (1..3) into an 84-byte BatteryDetail; 0 for another slot.
int battery_detail(int slot, uint8_t detail[kBatteryDetailLen]);

// Module self-update: the system backup after an update; 2 on success.
int system_backup();
// Tells the log when the host went back to the previous library at this start.
void report_rollback();
// 1 once the running library proved itself, or when it is not on trial.
int library_proven();
// The first subscribed session of this process, marked for the host (self-update).
void session_proven();

// Firmware hand-overs of the OTA jobs: 1 when the target runs the new image.
int update_motor(int selector);  // 1 the CW40 controller, else the C20
int update_display();
int update_gd32();
// The module's own update from an OTA request (restarts the module on success).
void update_module(const char* id, const uint8_t* rec, int len);

// Replacements for single peers (unit tests stand in for a modem or a bike that
// is not there); a null member keeps the real peer. Pass null to restore all.
struct PeerHooks {
  int (*imei)(char* out, int cap);
  int (*iccid)(char* out, int cap);
  int (*lte_data_up)();
  void (*lte_release)();
  void (*airplane)(int on);
  int (*gps_fix)(PositionValues* pos);
  void (*cellinfo)(PositionValues* pos);
  uint8_t (*csq)();
  void (*mc_values)(McValues* out);
  void (*battery_values)(BatteryValues* out);
  uint16_t (*error_code_take)();
  int (*bike_on)();
  int (*motor_lock)(uint8_t c0, uint8_t c1, uint16_t* flag);
  int (*light)(uint8_t c0, uint8_t c1, uint16_t* flag);
  int (*battery_detail)(int slot, uint8_t* detail);
  int (*factory_mode)();
};
void set_hooks(const PeerHooks* hooks);

}  // namespace cloudpeer
