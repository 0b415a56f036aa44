// Termios lines of the vehicle links and the bulk receive loop they share.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/serial.h"
#include "vehicle/bus_frame.h"

// Opens DEVICE_PATH (unmapped) read-write, non-blocking, without becoming the
// controlling terminal, discards unread input and applies the line settings:
// 38400 8N1, raw, receiver on, modem lines ignored, VMIN 0 / VTIME 5 s.
// Returns the descriptor (> 0) or -1 with errno set.
int serial_line_open(const char* device_path);

// One step of a receiver: waits up to 2 s for input on the line and reads what
// is there in one call (at most 256 bytes) into the assembler. Silence or a
// failed read ends any partial frame. A closed line sleeps 1 s.
void serial_rx_step(plat::SerialPort& line, FrameAssembler& framer);

// Names the calling thread (visible in /proc, used by the benchmarks).
void name_this_thread(const char* name);

#include <condition_variable>
#include <mutex>

#include "core/dev_opencpu.h"
#include "core/ring_fifo.h"
#include "core/wake_count.h"

// The ring that carries validated frames from a line's receiver thread to its
// handler thread. A frame goes in whole or not at all. Every push wakes the
// handler, which waits until the ring holds bytes (checked under the ring's
// mutex; pushes are counted, so a push between its check and its wait is
// never missed): a frame is handled as soon as it is framed, and an idle line
// costs the handler no wake-ups at all.
class LineRing {
 public:
  LineRing(uint8_t* storage, uint32_t size) : storage_(storage), size_(size) {
    ring_fifo_init(&fifo_, storage_, size_);
  }
  void reset();
  // False (and nothing stored) when the frame does not fit.
  bool push(const uint8_t* frame, int len);
  // Waits until the ring holds bytes and pops up to CAP of them.
  int wait_and_pop(uint8_t* out, int cap);
  int pop(uint8_t* out, int cap);
  int size();
  std::mutex& mutex() { return mutex_; }
  // Logs a frame the ring could not take: the first at once, then at most one
  // summary line a second (receiver thread only).
  void log_drop(const char* site, int len);

 private:
  int pop_locked(uint8_t* out, int cap);

  uint8_t* storage_;
  uint32_t size_;
  RingFifo fifo_{};
  std::mutex mutex_;
  tk::WakeCount& ready_ = *new tk::WakeCount;  // one post per push; outlives the threads
  unsigned dropped_ = 0;                       // receiver only: drops not yet logged
  long long last_drop_log_ms_ = -1000000;
};

// The handler thread of a line: takes what the receiver put into RING (into
// BATCH, CAP bytes), frames it afresh at every wake-up (SITE names the log
// lines) and hands each frame to the handler registered in HANDLER.
[[noreturn]] void line_handle_loop(LineRing& ring, uint8_t* batch, int cap, const char* site,
                                   const std::atomic<line_recv_fn>& handler);

// One request at a time on a line, and the hand-over of its answer by the
// line's handler thread: the requester registers the awaited message id,
// writes its frame and waits; the handler of that id copies the answer in and
// wakes it. The answer is handed over under one mutex, so a fast answer is
// never missed, and only the first matching frame of a request is taken.
class LineRequest {
 public:
  static constexpr int kAnswerMax = 256;  // the line's answer buffer
  using WriteFn = int (*)(const uint8_t* bytes, int len);
  // WRITE sends a request and returns the bytes written. WRITE_FAILED is the
  // line's log text for a short write ("%d/%s ..."); SENT_CAPTION, when not
  // null, the caption of the dump of a request that went out.
  LineRequest(WriteFn write, const char* write_failed, const char* sent_caption)
      : write_(write), write_failed_(write_failed), sent_caption_(sent_caption) {}
  // Sends REQUEST and waits WAIT_MS for the frame carrying AWAITED_ID; returns
  // its length (data length + 10, at most 256) copied into ANSWER, or 0. NAME
  // names the operation in the log lines.
  int run(const char* name, uint16_t awaited_id, const uint8_t* request, int len, int wait_ms,
          uint8_t* answer);
  // The awaited id (0 when none).
  uint16_t tag() const { return tag_.load(); }
  // Called by a handler: takes FRAME as the answer when it carries the awaited id.
  void handover(const uint8_t* frame, int len);
  // Holds off other requests (the request mutex); both return 0.
  int lock() {
    one_.lock();
    return 0;
  }
  int unlock() {
    one_.unlock();
    return 0;
  }

 private:
  WriteFn write_;
  const char* write_failed_;
  const char* sent_caption_;
  std::mutex one_;                                                // one request at a time
  std::mutex resp_;                                               // the answer and its flag
  std::condition_variable& cond_ = *new std::condition_variable;  // outlives the threads
  std::atomic<uint16_t> tag_{0};
  bool answered_ = false;
  uint8_t buf_[kAnswerMax] = {};
};
