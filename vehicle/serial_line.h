// Termios lines of the vehicle links and the bulk receive loop they share.
#pragma once

#include <atomic>
#include <cstdint>

#include "vehicle/bus_frame.h"

// Opens DEVICE_PATH (unmapped) read-write, non-blocking, without becoming the
// controlling terminal, discards unread input and applies the line settings:
// 38400 8N1, raw, receiver on, modem lines ignored, VMIN 0 / VTIME 5 s.
// Returns the descriptor (> 0) or -1 with errno set.
int serial_line_open(const char* device_path);

// Writes all LEN bytes, waiting at most about a second for a full output
// queue to drain; returns the number of bytes written.
int serial_line_write(int fd, const uint8_t* bytes, int len);

// One step of a receiver: waits up to 2 s for input on FD and reads what is
// there in one call (at most 256 bytes) into the assembler. Silence or a
// failed read ends any partial frame. A closed line (FD <= 0) sleeps 1 s.
void serial_rx_step(const std::atomic<int>& fd, FrameAssembler& framer);

// Names the calling thread (visible in /proc, used by the benchmarks).
void name_this_thread(const char* name);
