/*
 * Frames packets in SLIP and moves them over a serial port for the BLE DFU host. Outgoing bytes
 * are encoded into a stack buffer, written in full and drained. Incoming bytes pile up in a raw
 * buffer that is decoded again from its start after each read until an end byte closes the packet.
 * The port struct carries the descriptor between calls, and a tty_fd of 0 or less means closed, so
 * open has to succeed before send or receive can.
 */
#include "update/dfu_uart.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/io.h"
#include "platform/serial.h"
#include "update/dfu_log.h"
#include "update/peers.h"

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;

}  // namespace

// The end byte needs room as well: {0x01, 0xC0} becomes 01 DB DC C0, so CAP must be at least 4.
// After -1, OUT may already hold part of the packet.
int slip_encode(const uint8_t* in, int len, uint8_t* out, int cap) {
  if ((!in && len > 0) || len < 0 || len > kSlipEncodeMax || !out) return -1;
  int n = 0;
  for (int i = 0; i < len; ++i) {
    uint8_t b = in[i];
    bool esc = b == kEnd || b == kEsc;
    if (n + (esc ? 2 : 1) > cap) return -1;
    if (b == kEnd) {
      out[n++] = kEsc;
      out[n++] = kEscEnd;
    } else if (b == kEsc) {
      out[n++] = kEsc;
      out[n++] = kEscEsc;
    } else {
      out[n++] = b;
    }
  }
  if (n + 1 > cap) return -1;
  out[n++] = kEnd;
  return n;
}

SlipStatus slip_decode(const uint8_t* in, int n, uint8_t* out, int cap, int* out_len) {
  if (!in || n <= 0) return SlipStatus::kIncomplete;
  if (in[0] == kEnd) {
    if (out_len) *out_len = 0;
    return SlipStatus::kComplete;
  }
  int len = 0;
  // Starts false on each call because decoding restarts at IN[0]. If a read ends on 0xDB the
  // result is kIncomplete, and the next call sees the 0xDB again together with its partner.
  bool escaped = false;
  for (int i = 0; i < n; ++i) {
    uint8_t b = in[i];
    uint8_t v = b;
    if (escaped) {
      if (b == kEscEnd)
        v = kEnd;
      else if (b == kEscEsc)
        v = kEsc;
      else
        return SlipStatus::kInvalid;  // a second escape, the end, or an unknown escape
      escaped = false;
    } else if (b == kEnd) {
      if (out_len) *out_len = len;
      return SlipStatus::kComplete;
    } else if (b == kEsc) {
      escaped = true;
      continue;
    }
    // Tested only when a byte is to be stored, so a packet of exactly CAP bytes still completes.
    // With CAP 2, 01 02 C0 is complete and 01 02 03 is too long.
    if (len >= cap) return SlipStatus::kTooLong;
    out[len++] = v;
  }
  return SlipStatus::kIncomplete;
}

int uart_drv_open(uart_drv_t* port) {
  if (!port || !port->p_PortName || !*port->p_PortName ||
      std::strlen(port->p_PortName) > kDfuPortNameMax || std::strchr(port->p_PortName, '/')) {
    logger_error("Invalid TTY port!");
    return 1;
  }
  std::string dev = std::string("/dev/") + port->p_PortName;
  int fd = plat::serial_open(dev.c_str(), updatepeer::mcu_baud(), false);
  if (fd < 0 || !::isatty(fd)) {
    if (fd >= 0) ::close(fd);
    logger_error("Cannot open TTY port!");
    return 1;
  }
  port->tty_fd = fd;
  return 0;
}

// Closing a port that is not open succeeds. The descriptor is cleared before close, so a repeated
// call cannot close a number reused elsewhere.
int uart_drv_close(uart_drv_t* port) {
  if (!port || port->tty_fd <= 0) return 0;
  int fd = port->tty_fd;
  port->tty_fd = 0;
  if (::close(fd) != 0) {
    logger_error("Cannot close TTY port!");
    return 1;
  }
  return 0;
}

int uart_drv_send(uart_drv_t* port, const uint8_t* bytes, int len) {
  if (!port || port->tty_fd <= 0 || !bytes || len < 0 ||
      !plat::write_all(port->tty_fd, bytes, static_cast<size_t>(len))) {
    logger_error("Cannot write TTY port!");
    return 1;
  }
  if (::tcdrain(port->tty_fd) != 0) {
    logger_error("Cannot drain TTY TX buffer!");
    return 1;
  }
  return 0;
}

int uart_drv_receive(uart_drv_t* port, uint8_t* out, int cap, int* got) {
  if (got) *got = 0;
  if (!port || port->tty_fd <= 0 || !out || cap <= 0) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  ssize_t n;
  // A signal may interrupt the blocking read before data arrives; that is retried, not reported as
  // a failure.
  do {
    n = ::read(port->tty_fd, out, static_cast<size_t>(cap));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  // Zero bytes still count as success here; slip_receive decides whether silence is an error.
  if (got) *got = static_cast<int>(n);
  return 0;
}

int uart_slip_open(uart_drv_t* port) { return uart_drv_open(port); }

int uart_slip_close(uart_drv_t* port) { return uart_drv_close(port); }

int uart_slip_send(uart_drv_t* port, const uint8_t* bytes, int len) {
  uint8_t encoded[kSlipEncodedMax];
  int n = slip_encode(bytes, len, encoded, sizeof encoded);
  if (n < 0) {
    logger_error("Cannot encode SLIP!");
    return 1;
  }
  return uart_drv_send(port, encoded, n);
}

namespace {
// One SLIP packet; SILENCE_OK: a read time-out before the first byte returns
// -1 without a log line.
int slip_receive(uart_drv_t* port, uint8_t* out, int cap, int* out_len, bool silence_ok) {
  uint8_t rx[kSlipRxBufSize];
  int have = 0;
  if (out_len) *out_len = 0;
  for (;;) {
    // Also keeps the capacity passed to the next read above zero.
    if (have >= static_cast<int>(sizeof rx)) {
      logger_error("UART buffer overflow!");
      return 1;
    }
    int got = 0;
    if (uart_drv_receive(port, rx + have, static_cast<int>(sizeof rx) - have, &got) != 0) return 1;
    if (got == 0) {
      // Silence after a partial packet is an error even with SILENCE_OK.
      if (silence_ok && have == 0) return -1;
      logger_error("Read no data from UART!");
      return 1;
    }
    have += got;
    int len = 0;
    switch (slip_decode(rx, have, out, cap, &len)) {
      case SlipStatus::kComplete:
        if (out_len) *out_len = len;
        return 0;
      case SlipStatus::kIncomplete:
        // Continues the outer for loop, which appends the next read behind the bytes already held.
        continue;
      case SlipStatus::kTooLong:
        logger_error("Invalid response!");
        logger_error("Response longer than %d bytes refused.", cap);
        return 1;
      case SlipStatus::kInvalid:
        logger_error("Invalid SLIP packet!");
        return 1;
    }
  }
}
}  // namespace

int uart_slip_receive(uart_drv_t* port, uint8_t* out, int cap, int* out_len) {
  return slip_receive(port, out, cap, out_len, false);
}

int uart_slip_receive_or_silence(uart_drv_t* port, uint8_t* out, int cap, int* out_len) {
  return slip_receive(port, out, cap, out_len, true);
}
