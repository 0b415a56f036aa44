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

// How long a receiver waits for its handler to make room in a full ring before
// the frame is dropped (a handler busy with a settings write falls behind a line
// that runs at full speed; the line's buffers hold the bytes meanwhile).
constexpr int kRingWaitMs = 2000;

// Names the calling thread (visible in /proc, used by the benchmarks).
void name_this_thread(const char* name);

// The log a line's peer can cause: its receiver and handler threads charge the
// line's budget of this many bytes a minute (the parked bike's busiest line,
// the lock line with its poll, writes about 50 KiB a minute).
constexpr unsigned kLineLogBudget = 128 * 1024;
// The calling thread (a receiver or handler of the line NAME, "HSL1" ...)
// charges that line's log budget.
void charge_line_log(const char* name);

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
  // The receivers' push: when the handler is behind and the ring is full, waits up
  // to WAIT_MS for it to make room, so that a burst at line speed is held in the
  // line's own buffers instead of being lost. False (nothing stored) when there is
  // still no room then, or when the frame can never fit.
  bool push_waiting(const uint8_t* frame, int len, int wait_ms);
  // Waits until the ring holds bytes and pops up to CAP of them.
  int wait_and_pop(uint8_t* out, int cap);
  int pop(uint8_t* out, int cap);
  int size();
  std::mutex& mutex() { return mutex_; }
  // Logs a frame the ring could not take: the first at once, then at most one
  // summary line a second (receiver thread only).
  void log_drop(const char* site, int len);
  // Frames counted from the start: pushed into the ring so far, and the number
  // of the frame the handler thread is handing out now (the first frame is 1).
  // A frame numbered at most pushed() taken at some moment was whole in the
  // ring, that is received, before that moment.
  uint64_t pushed() const { return pushed_.load(); }
  uint64_t delivering() const { return delivering_.load(); }
  void count_delivery() { delivering_.fetch_add(1); }

 private:
  int pop_locked(uint8_t* out, int cap);

  uint8_t* storage_;
  uint32_t size_;
  RingFifo fifo_{};
  std::mutex mutex_;
  tk::WakeCount& ready_ = *new tk::WakeCount;  // one post per push; outlives the threads
  std::condition_variable& room_ = *new std::condition_variable;  // a pop made room
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> delivering_{0};
  unsigned dropped_ = 0;  // receiver only: drops not yet logged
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
  // RING, when given, is the line's receive ring: a frame received whole before
  // a strict request was written is never taken as its answer (it is left over
  // from an earlier request, or was never one).
  LineRequest(WriteFn write, const char* write_failed, const char* sent_caption,
              const LineRing* ring = nullptr)
      : write_(write), write_failed_(write_failed), sent_caption_(sent_caption), ring_(ring) {}
  // Sends REQUEST and waits WAIT_MS for the frame carrying AWAITED_ID; returns
  // its length (data length + 10, at most 256) copied into ANSWER, or 0. NAME
  // names the operation in the log lines. A strict request (FROM not negative)
  // takes only an answer from FROM to TO that the line's handler thread hands
  // over after the request was written.
  int run(const char* name, uint16_t awaited_id, const uint8_t* request, int len, int wait_ms,
          uint8_t* answer, int from = -1, int to = -1);
  // Waits until no frame carrying AWAITED_ID from FROM to TO was handed over
  // for QUIET_MS in a row (each one starts the quiet time again), sending
  // nothing: 1 when the line fell quiet, 0 when it did not within MAX_MS.
  int quiet(uint16_t awaited_id, int from, int to, int quiet_ms, int max_ms);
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
  const LineRing* ring_;
  uint64_t since_ = 0;  // frames received before the request was written (under resp_)
  int from_ = -1, to_ = -1;
  std::mutex one_;                                                // one request at a time
  std::mutex resp_;                                               // the answer and its flag
  std::condition_variable& cond_ = *new std::condition_variable;  // outlives the threads
  std::atomic<uint16_t> tag_{0};
  bool answered_ = false;
  uint8_t buf_[kAnswerMax] = {};
};
