// Keep-alive and watchdog of the MCU on the BLE board: 9-byte caret frames
// on the MCU line (class 0xFF, command, big-endian value, CRC-16/ARC high
// byte first); no answer is awaited.
#pragma once

#include "core/export.h"

int ping_timer();        // keep-alive (0xFF, 60); 1
int ping_set_timeout();  // watchdog period (0xA0, 60); 1
int ping_enable();       // watchdog on (0xB1, 60); 1
int ping_disable();      // watchdog off (0xB0, 1); 1
int mcu_ping_init();     // period, 500 ms, on; 1
// Non-zero: watchdog on and two keep-alives; zero: watchdog off. 1.
int iot_ctl_mcu_watchdog(int on);
// One keep-alive while the watchdog is on; called by the host, not the service.
IOT_API int rp410_timer();
IOT_API int get_ping_status();
int init_rk410();  // start-up hook; 1
