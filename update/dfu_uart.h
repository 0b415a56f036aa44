// Serial port and SLIP framing of the BLE DFU host.
#pragma once

#include <cstdint>

constexpr int kSlipEncodeMax = 128;  // bytes encoded at a time
constexpr int kSlipEncodedMax = 2 * kSlipEncodeMax + 1;
constexpr int kSlipRxBufSize = 257;  // raw receive buffer of one packet
constexpr int kDfuPortNameMax = 14;

// SLIP encoding: 0xC0 -> 0xDB 0xDC, 0xDB -> 0xDB 0xDD, one 0xC0 ends the packet
// (none in front). Returns the encoded length, or -1 when LEN exceeds 128 or
// OUT (capacity CAP) is too small.
int slip_encode(const uint8_t* in, int len, uint8_t* out, int cap);

enum class SlipStatus { kIncomplete, kComplete, kInvalid, kTooLong };
// Decodes the bytes received so far, IN[0..N), from the start. A first byte
// 0xC0 is an empty packet; otherwise the packet ends at the first 0xC0 after
// data. 0xDB 0xDC gives 0xC0, 0xDB 0xDD gives 0xDB, 0xDC and 0xDD alone are
// themselves; any other byte after 0xDB (a second 0xDB, or the end 0xC0) makes
// the packet invalid. A packet longer than CAP decoded bytes is kTooLong
// (nothing is written beyond CAP). On kComplete *OUT_LEN holds its length.
SlipStatus slip_decode(const uint8_t* in, int n, uint8_t* out, int cap, int* out_len);

// The serial port of a DFU run: the port name below /dev and its descriptor.
struct uart_drv_t {
  const char* p_PortName;
  int tty_fd;
};

// "/dev/" + the port name (at most 14 characters, no '/'), blocking, with the
// line settings at mcu_baud. 0 on success, 1 on failure (logged).
int uart_drv_open(uart_drv_t* port);
int uart_drv_close(uart_drv_t* port);
// Writes every byte and waits until they are transmitted; 0 or 1.
int uart_drv_send(uart_drv_t* port, const uint8_t* bytes, int len);
// One read of up to CAP bytes (the port's 5 s read time-out applies); 0 or 1.
int uart_drv_receive(uart_drv_t* port, uint8_t* out, int cap, int* got);

int uart_slip_open(uart_drv_t* port);
int uart_slip_close(uart_drv_t* port);
// One SLIP packet out; 0 or 1.
int uart_slip_send(uart_drv_t* port, const uint8_t* bytes, int len);
// One SLIP packet in (decoded into OUT, capacity CAP); 0 or 1 (logged).
int uart_slip_receive(uart_drv_t* port, uint8_t* out, int cap, int* out_len);
// As uart_slip_receive, but a read time-out before any byte arrived returns -1
// and logs nothing (an answer that may rightly never come).
int uart_slip_receive_or_silence(uart_drv_t* port, uint8_t* out, int cap, int* out_len);
