// The MCU's boot mode on the MCU line: takes the line from the MCU link, asks
// the MCU application to restart into its bootloader, confirms the bootloader
// answers, hands the line to the BLE DFU host and gives it back afterwards.
#pragma once

#include <cstdint>

#include "core/export.h"

constexpr int kDfuRecvBufSize = 64;

// The whole update of the BLE board: boot-mode switch (3 attempts), then the
// DFU host on PORT_NAME (below /dev) with the package at PACKAGE_PATH (a
// device path). Returns the DFU result (0 success). The MCU link has its
// line back when this returns, whatever the outcome.
IOT_API int uart_mcu_update(const char* port_name, const char* package_path);

// The boot-mode switch; 1 when the bootloader answered, else 0.
int switch_mcu_to_boot();

// The boot-mode port on /dev/ttyHSL2 (hDfuCom) and its receive thread.
int OpenDfuCom(int speed);  // 1, or 0 with a log line
int CloseDfuCom();          // 1
// 0 when the port is closed; otherwise the number of bytes written.
int write_dfucom(const uint8_t* bytes, int len);
// Waits up to SECONDS for a byte; 1 when one was read, else 0.
int read_dfu_byte(uint8_t* out, int seconds);
// One request and its answer (complete after 1 s of silence; waits 2 s in
// all); returns the answer length copied into ANSWER (64 bytes), 0 on failure.
int request_dfu_data(const uint8_t* bytes, int len, uint8_t* answer);
void* dfu_uart_recv_loop(void* arg);
// Starts the receive thread for the port as it is open now.
int dfu_recv_thread_start();

// The probes: 1 when the answer was accepted, 0 otherwise.
int check_mcu_app_version();
int call_mcu_switch_to_boot();
int check_mcu_boot_mode();
int reset_dfu_boot_to_app();
