// Low-power manager and board pins.
#pragma once

#include <cstdint>

void check_lowPower();
// Switches the bike's power (ON non-zero) through the key line; *FLAG 1 when confirmed.
int get_ctrl_ecu_info(uint8_t on, uint16_t* flag);
// Asks the MCU/BLE board to hold (STATE 1) or release (0) the key line; 1 when confirmed.
int notify_ble_reset_key_line(int state);
// 1 while the module runs from the main battery, 0 on the backup battery.
int iot_check_main_battery_mode();
int init_lte_gpio();
int init_can_gpio();
