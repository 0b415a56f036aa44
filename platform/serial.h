// Termios serial lines: opening a line with its settings, and the descriptor a
// line's writers and receiver threads share across close and reopen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

// Opens DEVICE_PATH (mapped into the root) read-write without becoming the
// controlling terminal, discards unread input and applies the line settings:
// 115200 baud when BAUD is 115200, otherwise 38400 (input speed following the
// output speed); 8N1, receiver on, modem lines ignored; raw input and output;
// VMIN 0 / VTIME 5 s. NONBLOCKING opens with O_NONBLOCK. Returns the
// descriptor (> 0, never 0: 0 means "closed" to the lines) or -1 with errno set.
int serial_open(const char* device_path, int baud, bool nonblocking);

// Writes all LEN bytes to FD, waiting at most about a second for a full
// output queue to drain; returns the number of bytes written (0 for FD <= 0).
int serial_write(int fd, const uint8_t* bytes, int len);

// A line's descriptor, shared by its writers and its receiver threads.
//
// Writes go through write(), which holds the line's lock. install() and
// close() take the same lock, wake a receiver that is waiting for input and
// wait until it has left the descriptor before the old descriptor is closed. Receivers read only
// through receive(), so a descriptor is never read or written after it was closed, even when its
// number has meanwhile been reused by another file.
class SerialPort {
 public:
  static constexpr int kClosed = -2;
  static constexpr int kAgain = -3;

  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Replaces the descriptor with FD (> 0, or 0 to close); the previous one is
  // closed once no receiver uses it. Takes the line's lock.
  void install(int fd);
  void close() { install(0); }
  // Under the line's lock: when open, discards unread input if FLUSH_INPUT, then writes
  // all LEN bytes; returns the number written (0 when closed).
  int write(const uint8_t* bytes, int len, bool flush_input = false);
  bool is_open();

  // Waits up to TIMEOUT_MS for input and reads at most CAP bytes into BUF.
  // Returns the number read (> 0), 0 when nothing came in time, kAgain when a
  // signal or a close interrupted the wait, -1 on a read error or hang-up
  // (errno set), kClosed when the line is closed.
  int receive(uint8_t* buf, int cap, int timeout_ms);

 private:
  std::mutex line_lock_;  // the line's lock: writes, install, close
  std::mutex use_mutex_;  // guards fd_ (for receivers), users_, wake_fd_
  std::condition_variable& left_ = *new std::condition_variable;  // outlives the threads
  int fd_ = 0;
  int users_ = 0;     // receivers inside receive() on fd_
  int wake_fd_ = -1;  // eventfd that interrupts a receiver's wait
};

}  // namespace plat
