// Low-power manager: the low-battery power-off from the supervision loop, the
// backup-battery sleep cycle (init_lpm), the key line and bike power, and the
// board pins set at start-up.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/export.h"

// Backup-battery record the host fills; the service only reads it. A non-zero
// first 16-bit word marks it valid; byte 3 is 1 while the module runs from
// the backup battery.
extern "C" __attribute__((visibility("default"))) uint8_t mBakBatInfo[6];

// Sleep-cycle states (m_lpm).
constexpr int IOT_LPM_BEGIN = 0;
constexpr int IOT_LPM_WAITING_NET_GPS = 1;
constexpr int IOT_LPM_SLEEPING = 2;
constexpr int IOT_LPM_MAIN_BATTERY = 3;

// Low-battery power-off: one supervision second.
void check_lowPower();
int get_lowPower_status();
void set_lowPower_status(int v);
// Ready-to-sleep message (0xF42C with the threshold) to the BLE chip: 1 on a
// reply, 0 after 3 silent tries.
int notify_ble_ready_to_sleep(int threshold);

// Sleep cycle.
IOT_API int init_lpm();
IOT_API int get_lpm_status();
IOT_API int mcu_force_disable_sleeping();
// 1 unless the backup-battery record says the module runs from it (then 0).
int iot_check_main_battery_mode();
int goto_sleep();
int disable_sleep();
// A wake event of the modem's power manager: 1 new SMS, 2 new call, 3 call end,
// 4 MCU pin suspend, 5 MCU pin resume, 6 RTC alarm; 4 to 6 wake the module.
void qv_wakeup_hander(int event);
void posix_timer_hander(union sigval value);
// One round of the cycle thread (it runs one every 5 s).
void rp410_backup_battery_round();
int get_sys_sleeping();

// Wake lock and autosleep nodes: 1 on success, 0 otherwise. LEN is the
// name's length plus one.
int Qv_wakelock_create(const char* name, int len);
int Qv_wakelock_lock(const char* name, int len);
int Qv_wakelock_unlock(const char* name, int len);
int Qv_autosleep_enable();
int Qv_autosleep_disable();
int disable_usb();
int enable_usb();

// Asks the MCU/BLE board to hold (STATE 1) or release (0) the key line; 1 when
// confirmed, 0 after 5 tries.
int notify_ble_reset_key_line(int state);
// Switches the bike's power (ON non-zero) through the key line; *FLAG and the
// result are 1 when the bike reached the state and the key line was released.
int get_ctrl_ecu_info(uint8_t on, uint16_t* flag);

// Board pins at start-up.
int init_lte_gpio();
int init_can_gpio();

// Tests: the cycle's state as after loading the library.
void lpm_reset_for_test(int m_lpm, int sys_sleeping, int rtc_disabled);
