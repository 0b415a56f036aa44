#include "vehicle/mcu_link.h"

#include "core/not_built.h"

int init_mcu_usart() { IOT_NOT_BUILT("init_mcu_usart"); return 0; }
int mcu_bt_init() { IOT_NOT_BUILT("mcu_bt_init"); return 0; }
int write_data_to_bluetooth(const uint8_t*, int) { return 0; }
int opencpu_bluetooth_recv_register(line_recv_fn) { return 0; }
int dev_bluetooth_recv_handler(const uint8_t*, int) { return 0; }
int forward_date_lte2bt(const uint8_t*, int) { IOT_NOT_BUILT("forward_date_lte2bt"); return 0; }
int disconnect_bt_device() { IOT_NOT_BUILT("disconnect_bt_device"); return 0; }
int reboot_bt_device() { IOT_NOT_BUILT("reboot_bt_device"); return 0; }
void destroy_bt_mac_cond() {}
