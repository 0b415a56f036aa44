// The MCU/BLE board line /dev/ttyHSL2: the service's side of the BLE chip and
// the board's MCU, frame routing between the phone app and the bike bus, the
// BLE-chip poll and the BLE message queue for the host.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"
#include "core/export.h"

constexpr int kLineAnswerMax = 256;  // answer buffer of a request on a line
constexpr int kRelayFrameMax = 32;   // routing copies: frames of up to 22 data bytes
constexpr int kBtMsgMax = 47;        // one host message
constexpr int kBlePackageFrameMax = 255;
constexpr int kForwardPayloadMax = 200;

// Link start-up and the line itself.
int init_mcu_usart();
// Open (or reopen) and close the line. Both hold the line's write lock and wait
// until the receiver has left the old descriptor before it is closed.
int OpenMCUCom();
int CloseMCUCom();
int write_com(const uint8_t* bytes, int len);
int write_data_to_bluetooth(const uint8_t* bytes, int len);  // always 1
int write_data_to_mcu(const uint8_t* bytes, int len);        // always 1
int opencpu_bluetooth_recv_register(line_recv_fn handler);
int dev_bluetooth_recv_handler(const uint8_t* frame, int len);

// Phone-app delivery and routing.
int post_BlePackageProtocol(const uint8_t* frame, int len);  // 0
int post_Imei(const uint8_t* frame, int len);
int downlink_app_frame(const uint8_t* frame, int len);
int router_ble_data(const uint8_t* frame, int len);
// An answer of the BLE chip or the lock controller addressed to the dealer
// tool (a query the dealer line passed on): sent on the dealer line with the
// service as its source, as the app gets its answers. 1 when it went out.
int router_dealer_data(const uint8_t* frame, int len);
// A copy of FRAME (at most kRelayFrameMax bytes; a longer one is refused with a
// log line naming SITE) with source 0x06 and a new CRC, handed to SEND.
// 1 when sent.
int relay_as_service(const uint8_t* frame, int len, const char* site,
                     int (*send)(const uint8_t* bytes, int len));
// A query passed on to the BLE chip: target 0x07, the request's source and id,
// with the first two data bytes when WITH_DATA (no data otherwise).
void forward_to_ble_chip(const uint8_t* frame, int len, bool with_data);
// Frames addressed to the service (the app's and BLE chip's messages).
int local_OpenCPU_frame(const uint8_t* frame, int len);

// One request on this line: waits 2 s for the frame with AWAITED_ID; returns
// its length (data length + 10) copied into ANSWER (256 bytes), or 0.
int request_mcu_data(uint16_t awaited_id, const uint8_t* request, int len, int unused,
                     uint8_t* answer);
int request_mcu_mutex_init();
int request_mcu_mutex_deinit();
int request_mcu_mutex_locked();
int request_mcu_mutex_unlock();
// The awaited id of the pending request (0 when none) and the hand-over of a
// matching answer frame by the handlers.
uint16_t get_request_mcu_cond_tag();
void mcu_request_handover(const uint8_t* frame, int len);

// Key line to the BLE chip (0xF403).
int set_power_key_line(int flag);

// Threads.
int ble_read_thread_create();
int ble_read_thread_destroy();
int ble_recv_thread_create();
int ble_recv_thread_destroy();

// BLE message queue for the host.
IOT_API int bt_msg_arrived_handle(const uint8_t* bytes, int len);
int init_bt_buf_items();
int bt_push_to_empty_buf(const uint8_t* bytes, int len);

// MCU command frames ('^' frames).
int forward_date_lte2bt(const uint8_t* bytes, int len);  // 1 sent, 0 refused
int get_bt_mac_info_cmd();
int disconnect_bt_device();
int reboot_bt_device();
// Builds a caret frame; returns its total length or 0 when it does not fit.
int caret_frame_build(uint8_t* out, int cap, uint8_t cmd, const uint8_t* payload, int n);

// MAC address of the BLE chip.
IOT_API int handle_bt_mac_info(const uint8_t* frame, int len);
int get_bt_mac_info(uint8_t* out6);
int get_bt_name_info();
int mcu_bt_init();
int mcu_bt_deinit();
void destroy_bt_mac_cond();

// Bike power request in progress (ctl_system_power): 3 none, 2 power-on
// requested, 0 power-off requested.
uint8_t get_system_power();
void set_system_power(uint8_t v);

// Marks the line as taken by the MCU update (1) or given back (0); sleeps 1 s.
// While it is taken the BLE-chip poll rests.
int mcu_set_dfu_uart_status(int v);
int mcu_get_dfu_uart_status();
// The line speed the link was started with (38400).
int get_mcu_baud();
