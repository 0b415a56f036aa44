#include "vehicle/mcu_link.h"

#include "core/not_built.h"

int init_mcu_usart() { IOT_NOT_BUILT("init_mcu_usart"); return 0; }
int OpenMCUCom() { return 0; }
int CloseMCUCom() { return 1; }
int write_com(const uint8_t*, int) { return 0; }
int write_data_to_bluetooth(const uint8_t*, int) { return 1; }
int write_data_to_mcu(const uint8_t*, int) { return 1; }
int opencpu_bluetooth_recv_register(line_recv_fn) { return 0; }
int dev_bluetooth_recv_handler(const uint8_t*, int) { return 0; }
int post_BlePackageProtocol(const uint8_t*, int) { return 0; }
int post_Imei(const uint8_t*, int) { return 0; }
int downlink_app_frame(const uint8_t*, int) { return 0; }
int router_ble_data(const uint8_t*, int) { return 0; }
int local_OpenCPU_frame(const uint8_t*, int) { return 0; }
int request_mcu_data(uint16_t, const uint8_t*, int, int, uint8_t*) { return 0; }
int request_mcu_mutex_init() { return 0; }
int request_mcu_mutex_deinit() { return 0; }
int request_mcu_mutex_locked() { return 0; }
int request_mcu_mutex_unlock() { return 0; }
uint16_t get_request_mcu_cond_tag() { return 0; }
void mcu_request_handover(const uint8_t*, int) {}
int set_power_key_line(int) { return 0; }
int ble_read_thread_create() { return 0; }
int ble_read_thread_destroy() { return 0; }
int ble_recv_thread_create() { return 0; }
int ble_recv_thread_destroy() { return 0; }
int bt_msg_arrived_handle(const uint8_t*, int) { return 1; }
int init_bt_buf_items() { return 0; }
int bt_push_to_empty_buf(const uint8_t*, int) { return 0; }
int forward_date_lte2bt(const uint8_t*, int) { IOT_NOT_BUILT("forward_date_lte2bt"); return 0; }
int get_bt_mac_info_cmd() { return 0; }
int disconnect_bt_device() { IOT_NOT_BUILT("disconnect_bt_device"); return 0; }
int reboot_bt_device() { IOT_NOT_BUILT("reboot_bt_device"); return 0; }
int caret_frame_build(uint8_t*, int, uint8_t, const uint8_t*, int) { return 0; }
int handle_bt_mac_info(const uint8_t*, int) { return 0; }
int get_bt_mac_info(uint8_t*) { return 0; }
int get_bt_name_info() { return 1; }
int mcu_bt_init() { IOT_NOT_BUILT("mcu_bt_init"); return 0; }
int mcu_bt_deinit() { return 1; }
void destroy_bt_mac_cond() {}
uint8_t get_system_power() { return 3; }
void set_system_power(uint8_t) {}
int mcu_set_dfu_uart_status(int) { return 1; }
int mcu_get_dfu_uart_status() { return 0; }
