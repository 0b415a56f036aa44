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

void charge_line_log(const char* name) { log_budget_this_thread(name, kLineLogBudget); }

void LineRing::reset() {
  std::lock_guard<std::mutex> g(mutex_);
  ring_fifo_init(&fifo_, storage_, size_);
  delivering_.store(pushed_.load());  // what was in the ring is gone
}

bool LineRing::push(const uint8_t* frame, int len) { return push_waiting(frame, len, 0); }

bool LineRing::push_waiting(const uint8_t* frame, int len, int wait_ms) {
  {
    std::unique_lock<std::mutex> g(mutex_);
    if (len < 0 || static_cast<uint32_t>(len) > fifo_.size - 1) return false;
    auto fits = [&] {
      return static_cast<uint32_t>(len) <= fifo_.size - 1 - get_ring_fifo_size(&fifo_);
    };
    if (!fits() && (wait_ms <= 0 || !room_.wait_for(g, std::chrono::milliseconds(wait_ms), fits)))
      return false;
    for (int i = 0; i < len; ++i) ring_fifo_push(&fifo_, frame[i]);
    pushed_.fetch_add(1);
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
  int n;
  {
    std::lock_guard<std::mutex> g(mutex_);
    n = pop_locked(out, cap);
  }
  if (n > 0) room_.notify_all();
  return n;
}

int LineRing::wait_and_pop(uint8_t* out, int cap) {
  for (;;) {
    int n = 0;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!ring_fifo_isEmpty(&fifo_)) n = pop_locked(out, cap);
    }
    if (n > 0) {
      room_.notify_all();  // a receiver waiting for room (no system call otherwise)
      return n;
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
struct Delivery {
  LineRing* ring;
  const std::atomic<line_recv_fn>* handler;
};
void deliver_to_handler(void* ctx, const uint8_t* frame, int len) {
  auto* d = static_cast<Delivery*>(ctx);
  d->ring->count_delivery();
  line_recv_fn cb = d->handler->load();
  if (cb) cb(frame, len);
}
}  // namespace

void line_handle_loop(LineRing& ring, uint8_t* batch, int cap, const char* site,
                      const std::atomic<line_recv_fn>& handler) {
  Delivery delivery{&ring, &handler};
  void* ctx = &delivery;
  for (;;) {
    int n = ring.wait_and_pop(batch, cap);
    if (n == 0) continue;
    FrameAssembler framer(site, deliver_to_handler, ctx);  // fresh per wake-up
    framer.feed(batch, n);
  }
}

int LineRequest::run(const char* name, uint16_t id, const uint8_t* req, int len, int wait_ms,
                     uint8_t* answer, int from, int to) {
  std::lock_guard<std::mutex> one(one_);
  if (!req || !answer || len <= 0) {
    mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, name);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(resp_);
    answered_ = false;
    since_ = ring_ ? ring_->pushed() : 0;
    from_ = from;
    to_ = to;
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
      int total = frame_data_len(buf_) + kFrameOverhead;
      if (total > kAnswerMax) total = kAnswerMax;
      std::memcpy(answer, buf_, static_cast<size_t>(total));
      result = total;
    }
  }
  {
    std::lock_guard<std::mutex> g(resp_);
    tag_.store(0);
    answered_ = false;
  }
  return result;
}

int LineRequest::quiet(uint16_t id, int from, int to, int quiet_ms, int max_ms) {
  std::lock_guard<std::mutex> one(one_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  int fell_quiet = 0;
  std::unique_lock<std::mutex> g(resp_);
  answered_ = false;
  since_ = ring_ ? ring_->pushed() : 0;
  from_ = from;
  to_ = to;
  tag_.store(id);
  int strays = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!cond_.wait_for(g, std::chrono::milliseconds(quiet_ms), [this] { return answered_; })) {
      fell_quiet = 1;
      break;
    }
    answered_ = false;  // a stray answer: dropped, and the quiet time starts again
    ++strays;
  }
  tag_.store(0);
  answered_ = false;
  if (strays > 0)
    mlog(LOG_DEBUG, "%d/%s %d stray answer(s) of %#x dropped\n", __LINE__, __func__, strays, id);
  return fell_quiet;
}

void LineRequest::handover(const uint8_t* frame, int len) {
  if (!frame || len <= 0) return;
  {
    std::lock_guard<std::mutex> g(resp_);
    uint16_t tag = tag_.load();
    if (tag == 0 || tag != frame_msg_id(frame) || answered_) return;
    if (from_ >= 0) {  // a strict request: only a fresh answer from the device asked
      if (len < kFrameOverhead || frame_source(frame) != from_ || frame_target(frame) != to_)
        return;
      if (ring_ && ring_->delivering() <= since_) return;  // received before the request
    }
    std::memset(buf_, 0, sizeof buf_);
    std::memcpy(buf_, frame, static_cast<size_t>(len < kAnswerMax ? len : kAnswerMax));
    answered_ = true;
  }
  cond_.notify_all();
}
