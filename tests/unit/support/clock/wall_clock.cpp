#include "support/wall_clock.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<int64_t> g_offset{0};

// The C library's own functions (time64 names where a 32-bit build has them).
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
constexpr const char* kClockGettime = "__clock_gettime64";
#else
constexpr const char* kClockGettime = "clock_gettime";
#endif

using clock_gettime_fn = int (*)(clockid_t, struct timespec*);

clock_gettime_fn real_clock_gettime() {
  static std::atomic<clock_gettime_fn> fn{nullptr};
  clock_gettime_fn f = fn.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, kClockGettime));
    fn.store(f, std::memory_order_release);
  }
  return f;
}

bool is_realtime(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

}  // namespace

namespace testsupport {

void set_wall_clock_offset(int64_t seconds) { g_offset.store(seconds); }
int64_t wall_clock_offset() { return g_offset.load(); }

}  // namespace testsupport

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  clock_gettime_fn f = real_clock_gettime();
  if (!f) return -1;
  int rc = f(id, ts);
  if (rc == 0 && is_realtime(id)) ts->tv_sec += static_cast<time_t>(g_offset.load());
  return rc;
}

time_t time(time_t* out) noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void*) noexcept {
  struct timespec ts {};
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  return rc;
}

}  // extern "C"
