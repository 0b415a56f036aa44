// Randomised back-off for the session's reconnects and rebuilds.
//
// A fleet dropped by the same broker fault must not come back in step: every
// wait is drawn at random ("full jitter") between a floor and a window that
// doubles with each attempt up to a cap. The window starts small, so one bike
// alone is back a few seconds after its broker is. A session that stays
// healthy for a while resets the growth. Times are milliseconds on a clock the
// caller passes in, so the class holds no clock and no global state.
#pragma once

#include <cstdint>

struct BackoffParams {
  int floor_ms = 1000;           // no attempt sooner than this after the decision
  int first_window_ms = 5000;    // upper end of the first wait
  int cap_ms = 60000;            // no wait longer than this
  int healthy_reset_ms = 30000;  // a session healthy this long resets the growth
};

class ReconnectBackoff {
 public:
  ReconnectBackoff(uint64_t seed, BackoffParams p = BackoffParams());

  // The wait before the next attempt, in [floor, window(attempt)]; counts the attempt.
  int next_delay_ms();
  // Upper end of the wait of the next attempt (for logs and tests).
  int window_ms() const;
  int attempts() const { return attempts_; }

  // The session was seen healthy at NOW_MS / unhealthy: a healthy stretch of
  // healthy_reset_ms or more resets the growth.
  void note_healthy(int64_t now_ms);
  void note_unhealthy() { healthy_since_ms_ = -1; }
  void reset() { attempts_ = 0; }
  // The wait last drawn was cancelled before its attempt was made (the link
  // went, or the session came back by itself): it does not widen the window.
  void cancel_wait() {
    if (attempts_ > 0) --attempts_;
  }

  const BackoffParams& params() const { return p_; }

 private:
  uint64_t next_random();

  BackoffParams p_;
  uint64_t state_;
  int attempts_ = 0;
  int64_t healthy_since_ms_ = -1;
};

// A seed for this device: its IMEI mixed with bytes from /dev/urandom (and the
// clock when that cannot be read), never the same for two bikes or two runs.
uint64_t backoff_device_seed(const char* imei);
