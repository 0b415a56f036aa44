// Wake events through the real FIFO of the sandbox, wake-capable timers and
// autosleep with the USB checks on sandbox sysfs files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "modem/lib/qv_api.h"
#include "support/sandbox.h"

namespace {

std::atomic<int> wake_calls{0};
std::atomic<int> wake_last{0};
void on_wake(e_qv_lpm_wakeup_type e) {
  wake_last = e;
  ++wake_calls;
}

std::atomic<int> fired{0};
void on_timer(union sigval v) { fired += v.sival_int; }

bool wait_until(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class Lpm : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    wake_calls = 0;
    wake_last = 0;
    fired = 0;
  }
};

// A SIGEV_THREAD timer fires on a helper thread that glibc starts itself,
// unseen by ThreadSanitizer: the first allocation there (glibc's, inside
// timer_helper_thread) faults in the TSan runtime before our callback runs.
// The tests whose timer fires are skipped in a TSan build (IOT_SANITIZE=thread).
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_A_TIMER_FIRES_UNDER_TSAN() \
  GTEST_SKIP() << "SIGEV_THREAD timers crash in glibc's helper thread under TSan"
#else
#define SKIP_WHEN_A_TIMER_FIRES_UNDER_TSAN() (void)0
#endif

}  // namespace

TEST_F(Lpm, WakeEventsFromTheFifo) {
  ASSERT_EQ(QV_Lpm_Init(on_wake), 0);
  int fd = ::open(sandbox.path("/tmp/wakemsgid_fifo").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "6", 1), 1);
  ASSERT_TRUE(wait_until([] { return wake_calls.load() == 1; }, 5000));
  EXPECT_EQ(wake_last.load(), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(fd, "9", 1), 1);  // out of range: nothing is called
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wake_calls.load(), 1);
  ASSERT_EQ(::write(fd, "4", 1), 1);
  ASSERT_TRUE(wait_until([] { return wake_calls.load() == 2; }, 5000));
  EXPECT_EQ(wake_last.load(), 4);
  ::close(fd);
}

TEST_F(Lpm, OneShotTimerFiresOnce) {
  SKIP_WHEN_A_TIMER_FIRES_UNDER_TSAN();
  timer_t t;
  union sigval v;
  v.sival_int = 1;
  ASSERT_EQ(QV_Posix_Timer_Enable(&t, on_timer, v, 1, 0), 0);
  ASSERT_TRUE(wait_until([] { return fired.load() == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(QV_Posix_Timer_Disable(t), 0);
}

// The simulated device never arms a wake alarm of the machine it runs on, and
// says that its timer wakes no suspended system.
std::string qv_log_text;
void qv_log_sink(int, const char* text) { qv_log_text += text; }

TEST_F(Lpm, SimulatedWakeTimerIsAnnouncedAndArmsNoAlarm) {
  SKIP_WHEN_A_TIMER_FIRES_UNDER_TSAN();
  QV_OL_Liblog_Level_Set(QV_OL_LOG_DEBUG, qv_log_sink);
  timer_t t;
  union sigval v;
  v.sival_int = 1;
  ASSERT_EQ(QV_Posix_Timer_Enable(&t, on_timer, v, 1, 0), 0);
  QV_OL_Liblog_Level_Set(QV_OL_LOG_NONE, nullptr);
  EXPECT_NE(qv_log_text.find("timer on the boot-time clock, it wakes no suspended system"),
            std::string::npos)
      << qv_log_text;
  std::string events = sandbox.read("/run/platform-events.jsonl");
  EXPECT_NE(events.find("\"action\":\"wake_timer\",\"clock\":\"boottime\",\"ok\":true"),
            std::string::npos)
      << events;
  ASSERT_TRUE(wait_until([] { return fired.load() == 1; }, 5000));
  EXPECT_EQ(QV_Posix_Timer_Disable(t), 0);
}

TEST_F(Lpm, PeriodicTimerRepeats) {
  SKIP_WHEN_A_TIMER_FIRES_UNDER_TSAN();
  timer_t t;
  union sigval v;
  v.sival_int = 1;
  ASSERT_EQ(QV_Posix_Timer_Enable(&t, on_timer, v, 1, 1), 0);
  ASSERT_TRUE(wait_until([] { return fired.load() >= 2; }, 6000));
  EXPECT_EQ(QV_Posix_Timer_Disable(t), 0);
}

TEST_F(Lpm, AutosleepReleasesTheUsbHoldThenWritesMem) {
  EXPECT_EQ(QV_Autosleep_Enable(), -1);  // no autosleep node
  sandbox.write("/sys/kernel/debug/wakeup_sources",
                "name active_count event_count wakeup_count expire_count active_since\n"
                "msm_otg 3 3 0 0 0 0\n");
  sandbox.write("/sys/devices/78d9000.usb/power_supply/usb/online", "0\n");
  sandbox.write("/sys/devices/virtual/android_usb/android0/dusb", "");
  sandbox.write("/sys/power/autosleep", "");
  EXPECT_EQ(QV_Autosleep_Enable(), 0);
  EXPECT_EQ(sandbox.read("/sys/power/autosleep"), "mem");
  EXPECT_EQ(sandbox.read("/sys/devices/virtual/android_usb/android0/dusb"), "0");
  std::string events = sandbox.read("/run/platform-events.jsonl");
  EXPECT_NE(events.find("android0/dusb\",\"value\":\"1\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"value\":\"mem\""), std::string::npos);
}
