/*
 * Carries bytes from a serial line to the registered frame handler and runs single requests that
 * wait for an answer. The receiver side feeds an assembler through serial_rx_step, and LineRing
 * takes frames over to line_handle_loop, which frames the bytes again and calls the handler.
 * LineRequest::run blocks its caller until a handler passes the matching frame to handover or the
 * time is up. The ring and the request each guard their shared state with their own mutex.
 */
#include "vehicle/serial_line.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.h"

int serial_line_open(const char* device_path) {
  return plat::serial_open(device_path, 38400, true);
}

void serial_rx_step(plat::SerialPort& line, FrameAssembler& framer) {
  uint8_t chunk[256];
  int n = line.receive(chunk, sizeof chunk, 2000);
  if (n > 0) {
    framer.feed(chunk, n);
    return;
  }
  // Nothing to read yet is not silence: the partial frame stays in the assembler for the next step
  // to complete.
  if (n == plat::SerialPort::kAgain) return;
  if (n == plat::SerialPort::kClosed) {
    // Bytes from before the close must not be joined to those read after a reopen.
    framer.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  framer.flush();  // 2 s of silence: a partial frame is dropped
  // A hung-up line reports readable forever; do not spin on it.
  if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Posts from earlier pushes stay counted; wait_and_pop copes because it checks the ring again
// after every wake-up.
void LineRing::reset() {
  std::lock_guard<std::mutex> g(mutex_);
  ring_fifo_init(&fifo_, storage_, size_);
}

bool LineRing::push(const uint8_t* frame, int len) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // One slot is held back: with a size of 256 and 200 bytes stored the room is 55, so a frame of
    // 56 is refused. Check and copy share one hold of the mutex, so the room cannot change in
    // between.
    uint32_t room = fifo_.size - 1 - get_ring_fifo_size(&fifo_);
    if (len < 0 || static_cast<uint32_t>(len) > room) return false;
    for (int i = 0; i < len; ++i) ring_fifo_push(&fifo_, frame[i]);
  }
  ready_.post();  // no system call while the handler is busy (nobody waits)
  return true;
}

// The caller holds mutex_. Popping stops at CAP even in the middle of a frame, so a batch buffer
// should hold all the ring can.
int LineRing::pop_locked(uint8_t* out, int cap) {
  int n = 0;
  uint8_t b;
  while (n < cap && ring_fifo_pop(&fifo_, &b) == 0) out[n++] = b;
  return n;
}

int LineRing::pop(uint8_t* out, int cap) {
  std::lock_guard<std::mutex> g(mutex_);
  return pop_locked(out, cap);
}

int LineRing::wait_and_pop(uint8_t* out, int cap) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!ring_fifo_isEmpty(&fifo_)) return pop_locked(out, cap);
    }
    // Posts of frames already taken are used up here without sleeping.
    ready_.wait();
  }
}

int LineRing::size() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(get_ring_fifo_size(&fifo_));
}

// Drops within a second of the last log line are only counted. If three follow a logged one within
// that second, the next drop after it logs 4 frames; without a further drop the count stays
// unlogged.
void LineRing::log_drop(const char* site, int len) {
  ++dropped_;
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  if (now - last_drop_log_ms_ < 1000) return;
  if (dropped_ == 1)
    mlog(LOG_ERROR, "%d/%s receive ring full, frame of %d bytes dropped\n", __LINE__, site, len);
  else
    mlog(LOG_ERROR, "%d/%s receive ring full, %u frames dropped\n", __LINE__, site, dropped_);
  dropped_ = 0;
  last_drop_log_ms_ = now;
}

namespace {
void deliver_to_handler(void* ctx, const uint8_t* frame, int len) {
  // Loaded anew for each frame, so a newly registered handler applies from the next frame on;
  // without one the frame is discarded.
  line_recv_fn cb = static_cast<const std::atomic<line_recv_fn>*>(ctx)->load();
  if (cb) cb(frame, len);
}
}  // namespace

void line_handle_loop(LineRing& ring, uint8_t* batch, int cap, const char* site,
                      const std::atomic<line_recv_fn>& handler) {
  void* ctx = const_cast<std::atomic<line_recv_fn>*>(&handler);
  for (;;) {
    int n = ring.wait_and_pop(batch, cap);
    if (n == 0) continue;
    FrameAssembler framer(site, deliver_to_handler, ctx);  // fresh per wake-up
    framer.feed(batch, n);
  }
}

// AWAITED_ID must not be 0, which handover reads as no request. A thread that holds lock() must
// not call this, since the request mutex is not recursive.
int LineRequest::run(const char* name, uint16_t id, const uint8_t* req, int len, int wait_ms,
                     uint8_t* answer) {
  std::lock_guard<std::mutex> one(one_);
  if (!req || !answer || len <= 0) {
    mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, name);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(resp_);
    answered_ = false;
    // Set before the write, so an answer that arrives before the wait begins is still accepted;
    // the wait then finds answered_ true and returns at once.
    tag_.store(id);
  }
  int result = 0;
  if (write_(req, len) < len) {
    mlog(LOG_ERROR, write_failed_, __LINE__, name);
  } else {
    if (sent_caption_) frame_dump(sent_caption_, req, len);
    std::unique_lock<std::mutex> g(resp_);
    if (!cond_.wait_for(g, std::chrono::milliseconds(wait_ms), [this] { return answered_; })) {
      mlog(LOG_DEBUG, "----%d/%s---wait cond faild----\n", __LINE__, name);
    } else {
      // The length comes from the stored frame itself: 12 data bytes give 22. The cap keeps the
      // copy inside both 256-byte buffers.
      int total = frame_data_len(buf_) + kFrameOverhead;
      if (total > kAnswerMax) total = kAnswerMax;
      std::memcpy(answer, buf_, static_cast<size_t>(total));
      result = total;
    }
  }
  {
    // Reached after a failed write and a timeout too. With the id cleared, a late answer is
    // ignored and cannot satisfy the next request.
    std::lock_guard<std::mutex> g(resp_);
    tag_.store(0);
    answered_ = false;
  }
  return result;
}

void LineRequest::handover(const uint8_t* frame, int len) {
  if (!frame || len <= 0) return;
  {
    std::lock_guard<std::mutex> g(resp_);
    uint16_t tag = tag_.load();
    if (tag == 0 || tag != frame_msg_id(frame) || answered_) return;
    std::memset(buf_, 0, sizeof buf_);
    std::memcpy(buf_, frame, static_cast<size_t>(len < kAnswerMax ? len : kAnswerMax));
    answered_ = true;
  }
  cond_.notify_all();
}
