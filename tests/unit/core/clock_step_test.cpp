// Waits of the thread kit across a step of the wall clock: a step back of N s
// must not stretch an unsignalled wait by N s, a step forward must not cut it
// short. The step is of this process's CLOCK_REALTIME only (support/wall_clock).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/thread_kit.h"
#include "support/wall_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

// True once thread TID of this process sleeps in the kernel (state S).
bool sleeping(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

struct Case {
  const char* what;
  int64_t before;  // wall-clock offset while the wait starts
  bool seconds;    // Thread_wait_cond (s) or Thread_wait_ms_cond (ms)
};

// The wall clock is BEFORE off when the wait begins and is stepped to the true
// time while the waiter sleeps: +30 is a step back of 30 s, -30 one forward.
TEST(ClockStep, KitWaitsLastTheirTimeOutAcrossAWallClockStep) {
  const Case cases[] = {
      {"seconds, step back 30 s", 30, true},
      {"seconds, step forward 30 s", -30, true},
      {"milliseconds, step back 30 s", 30, false},
      {"milliseconds, step forward 30 s", -30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -1;
    tk::Cond* cond = tk::Thread_create_cond(&rc);
    ASSERT_EQ(rc, 0);
    std::atomic<long> tid{0};
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    Clock::duration took{};
    testsupport::WallClockOffset step(c.before);
    std::thread waiter([&] {
      tid = static_cast<long>(syscall(SYS_gettid));
      Clock::time_point t0 = Clock::now();
      result = c.seconds ? tk::Thread_wait_cond(cond, 1) : tk::Thread_wait_ms_cond(cond, 1000);
      took = Clock::now() - t0;
      done = true;
    });
    Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (!done && (tid == 0 || !sleeping(tid)) && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testsupport::set_wall_clock_offset(0);  // the step
    // A 1 s wait: ends well before the 30 s the step would add.
    while (!done && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ended = done;
    while (!done) {  // release a stretched waiter so the case can end
      tk::Thread_signal_cond(cond);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    tk::Thread_destroy_cond(cond);
    EXPECT_TRUE(ended) << "the wait was stretched by the step";
    if (!ended) continue;
    EXPECT_EQ(result.load(), ETIMEDOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE(ms, 990) << "the wait was cut short by the step";
    EXPECT_LT(ms, 9000);
  }
}

}  // namespace
