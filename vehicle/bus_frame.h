// BusFrame, the frame of every serial line: 0x02, target, source, 16-bit
// message id, 16-bit data length, data, CRC-16/IBM-3740 (low byte first), 0x03.
// Also the incremental framer shared by the receivers and handler threads.
#pragma once

#include <cstdint>

#include "core/log.h"

// BusAddress values.
constexpr uint8_t kAddrMotor = 0x01;
constexpr uint8_t kAddrAuth = 0x02;  // source address of the motor lock command
constexpr uint8_t kAddrDisplay = 0x03;
constexpr uint8_t kAddrApp = 0x04;
constexpr uint8_t kAddrBattery1 = 0x05;
constexpr uint8_t kAddrBattery2 = 0x15;
constexpr uint8_t kAddrBattery3 = 0x25;
constexpr uint8_t kAddrService = 0x06;
constexpr uint8_t kAddrBle = 0x07;
constexpr uint8_t kAddrLock = 0x08;
constexpr uint8_t kAddrDealerTool = 0x09;  // the dealer or factory test tool on HSL3
constexpr uint8_t kAddrBootloader = 0xAA;
constexpr uint8_t kAddrBroadcast = 0xFF;

constexpr uint8_t kFrameStart = 0x02;
constexpr uint8_t kFrameEnd = 0x03;
constexpr int kFrameOverhead = 10;                        // a frame is data length + 10 bytes
constexpr int kRxFrameMax = 64;                           // receive buffer of a line
constexpr int kRxDataMax = kRxFrameMax - kFrameOverhead;  // 54 data bytes

// Field readers of a frame (the caller guarantees at least 7 bytes).
inline uint8_t frame_target(const uint8_t* f) { return f[1]; }
inline uint8_t frame_source(const uint8_t* f) { return f[2]; }
inline uint16_t frame_msg_id(const uint8_t* f) { return static_cast<uint16_t>(f[3] | (f[4] << 8)); }
inline uint16_t frame_data_len(const uint8_t* f) {
  return static_cast<uint16_t>(f[5] | (f[6] << 8));
}
inline const uint8_t* frame_data(const uint8_t* f) { return f + 7; }
// Data bytes actually present in a frame of LEN bytes: the declared length,
// or less when the frame is shorter.
inline int frame_data_avail(const uint8_t* f, int len) {
  int n = frame_data_len(f);
  int room = len - kFrameOverhead;
  return n < room ? n : (room < 0 ? 0 : room);
}

// 1 when BYTES (TOTAL long) is a valid BusFrame, else 0 with a log line.
int check_pelta_msg_valid(const uint8_t* bytes, int total);

// Builds a frame into OUT (capacity CAP); returns its length, or 0 when it
// does not fit (nothing written beyond CAP).
int bus_frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                    const uint8_t* data, int n);
// Recomputes the CRC of a frame of TOTAL bytes in place (bytes 1 .. total-4).
void bus_frame_fix_crc(uint8_t* frame, int total);

// Incremental framer: hunts for 0x02, takes the total from the length field,
// validates with check_pelta_msg_valid. A frame declaring more than 54 data
// bytes is refused with a log line; after a refused or invalid frame the hunt
// resumes at the next start byte after the refused one, so a valid frame that
// follows garbage is never swallowed. Holds at most 64 bytes. A noisy line
// logs at most one refused or invalid frame a second, later lines counting
// the frames dropped in between.
class FrameAssembler {
 public:
  using Sink = void (*)(void* ctx, const uint8_t* frame, int len);
  // SITE is the operation name used in the log lines ("lte_uart_recv", ...).
  FrameAssembler(const char* site, Sink sink, void* ctx) : site_(site), sink_(sink), ctx_(ctx) {}
  void feed(const uint8_t* bytes, int n);
  // Silence on the line: frames still complete inside the buffer are
  // delivered, the unfinished rest is dropped.
  void flush();
  void reset() { len_ = 0; }
  int pending() const { return len_; }
  // Counters for tests and diagnostics.
  unsigned frames() const { return frames_; }
  unsigned invalid() const { return invalid_; }
  unsigned oversize() const { return oversize_; }

 private:
  void drain();
  void drop_front(int n);
  void note_dropped(bool oversize, int total);
  void log_dropped_count(unsigned count);
  const char* site_;
  Sink sink_;
  void* ctx_;
  uint8_t buf_[kRxFrameMax] = {};
  int len_ = 0;
  unsigned frames_ = 0, invalid_ = 0, oversize_ = 0;
  unsigned logged_invalid_ = 0, logged_oversize_ = 0;  // counts at the last noise line
  LogLimiter noise_log_;
};

// Hex dump of a frame with a caption into the IOT log (debug level), in the
// log's hex-dump form.
void frame_dump(const char* caption, const uint8_t* bytes, int len);
