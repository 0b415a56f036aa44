// The MCU/BLE board line /dev/ttyHSL2.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"

int init_mcu_usart();
int mcu_bt_init();
int write_data_to_bluetooth(const uint8_t* bytes, int len);
int opencpu_bluetooth_recv_register(line_recv_fn handler);
int dev_bluetooth_recv_handler(const uint8_t* frame, int len);
int forward_date_lte2bt(const uint8_t* bytes, int len);
int disconnect_bt_device();
int reboot_bt_device();
void destroy_bt_mac_cond();
