// The BLE DFU host: sends the images of a DFU package (a ZIP file with
// manifest.json, init packets and images) to the BLE chip's bootloader over
// SLIP on a serial port, checking a CRC-32 after every object.
#pragma once

#include <cstdint>

#include "update/dfu_uart.h"

struct dfu_param_t {
  uart_drv_t* p_uart;
  const char* p_pkg_file;  // device path of the package
};

// DFU request opcodes.
enum DfuOpcode : uint8_t {
  kDfuOpCreate = 0x01,
  kDfuOpSetPrn = 0x02,
  kDfuOpCrc = 0x03,
  kDfuOpExecute = 0x04,
  kDfuOpSelect = 0x06,
  kDfuOpGetMtu = 0x07,
  kDfuOpWrite = 0x08,
  kDfuOpPing = 0x09,
  kDfuOpResponse = 0x60,
};
enum DfuObjectType : uint8_t { kDfuObjCommand = 1, kDfuObjData = 2 };

constexpr int kDfuBufSize = 128;         // send and response buffers
constexpr long kDfuEntryMax = 1L << 20;  // largest init packet or image read from a package
constexpr long kDfuManifestMax = 16384;

// Sends the whole package on the open port; 0 on success, non-zero on failure.
int dfu_send_package(dfu_param_t* param);

// Protocol steps: 0 on success, 1 on failure, 2 for a CRC or offset mismatch.
int dfu_serial_open(uart_drv_t* port);
int dfu_serial_close(uart_drv_t* port);
int dfu_serial_send_init_packet(uart_drv_t* port, const uint8_t* bytes, uint32_t len);
int dfu_serial_send_firmware(uart_drv_t* port, const uint8_t* bytes, uint32_t len);
int dfu_serial_ping(uart_drv_t* port, uint8_t id);
int dfu_serial_select_obj(uart_drv_t* port, uint8_t type, uint32_t* max_size, uint32_t* offset,
                          uint32_t* crc);
int dfu_serial_create_obj(uart_drv_t* port, uint8_t type, uint32_t size);
int dfu_serial_execute_obj(uart_drv_t* port);
int dfu_serial_stream_data_crc(uart_drv_t* port, const uint8_t* bytes, uint32_t len,
                               uint32_t offset, uint32_t* crc);
int dfu_serial_send(uart_drv_t* port, const uint8_t* bytes, int len);
// Receives one response to OPCODE into RSP (128 bytes) and validates it.
int dfu_serial_get_rsp(uart_drv_t* port, uint8_t opcode, uint8_t* rsp, int* len);

// Validates a response to OPCODE: 0x60, the opcode, result code 1. Otherwise
// logs "Invalid response!" or "Bad result code (0x%X)!" and returns 1.
int dfu_check_response(uint8_t opcode, const uint8_t* rsp, int len);
// Data bytes per write packet for a reported MTU: ((MTU - 1) / 2) - 1, with the
// MTU clamped so that a write packet (opcode and data) never exceeds the
// 128-byte SLIP encode limit; 0 when the MTU is below 5.
int dfu_write_data_max(uint16_t mtu);
// The MTU the last session reported (0 before any).
uint16_t dfu_current_mtu();
void dfu_set_mtu_for_test(uint16_t mtu);

// The pause between the images of a two-image package: sleeps 5 s, returns 0.
int delay_connect();
// Test hook: replaces the pause (null restores the 5 s sleep).
void dfu_set_delay_for_test(int (*fn)());
