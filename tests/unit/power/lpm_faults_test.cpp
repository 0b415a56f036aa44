// Sequences that once silenced the bike or left it without its watchdog: a
// wake's record, a forced wake followed by the main battery, a wake racing a
// decision to sleep, an alarm that cannot be armed, the wake lock's place,
// and the alarm period of BackupBatteryInterval.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "lpm_hooks.h"
#include "modem/lib/qv_api.h"
#include "power/keepalive.h"
#include "lpm_fixture.h"

namespace {

class LpmFaults : public lh::LpmTest {
 protected:
  void clear_actions() { std::remove(sandbox.path("/run/platform-events.jsonl").c_str()); }
  std::string actions() const { return lh::actions(sandbox); }
  // The module asleep after a cycle: state 2, watchdog off, suspended.
  void asleep() {
    on_backup(true);
    lpm_reset_for_test(IOT_LPM_SLEEPING, 0, 0);
    iot_ctl_mcu_watchdog(0);
    goto_sleep();
    ASSERT_EQ(plat::suspended(), 1);
  }
};

// A wake sleeps only once its tidy record was acknowledged; the success line
// follows the acknowledgement, never a record that was not.
TEST_F(LpmFaults, AWakeSleepsOnlyAfterItsRecordWasAcknowledged) {
  waiting();
  lh::subscribed = 1;
  lh::fix = 1;
  lh::ack = 0;  // the broker does not acknowledge
  clear_actions();
  for (int i = 0; i < 3; ++i) rp410_backup_battery_round();
  EXPECT_EQ(actions(), "record-lost record-lost record-lost");
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  EXPECT_EQ(get_sys_sleeping(), 0);
  EXPECT_EQ(log_text().find("LPW Submit success"), std::string::npos);
  lh::ack = 1;
  clear_actions();
  rp410_backup_battery_round();
  EXPECT_EQ(actions(), "record link0 gps0 wdt0 flight1 unlock mem suspend dusb0 enable0");
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_NE(log_text().find("LPW Submit success"), std::string::npos);
}

// Whenever the module is awake its watchdog is on: a forced wake, then the
// main battery back, leaves it on and fed.
TEST_F(LpmFaults, ForcedWakeThenMainBatteryKeepsTheWatchdogOn) {
  const struct {
    const char* name;
    int (*wake)();
  } wakes[] = {
      {"forced wake", [] { return mcu_force_disable_sleeping(); }},
      {"MCU pin", [] {
         qv_wakeup_hander(5);
         return 1;
       }},
      {"alarm", [] {
         posix_timer_hander(sigval{});
         return 1;
       }},
  };
  for (const auto& w : wakes) {
    asleep();
    w.wake();
    EXPECT_EQ(get_sys_sleeping(), 0) << w.name;
    EXPECT_EQ(get_ping_status(), 1) << w.name;
    on_backup(false);  // the main battery comes back
    rp410_backup_battery_round();
    EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY) << w.name;
    EXPECT_EQ(get_ping_status(), 1) << w.name;
    clear_actions();
    rp410_timer();
    EXPECT_EQ(actions(), "ka") << w.name;  // the host's keep-alive goes out
  }
}

// A wake that switches the watchdog on while the cycle decides to sleep: the
// two never interleave. Whatever the order, asleep means watchdog off (the
// last frame on the line is B0) and awake means on.
std::mutex g_pause_mu;
std::condition_variable g_pause_cv;
bool g_in_pause = false, g_release = false;

TEST_F(LpmFaults, AWakeAndADecisionToSleepNeverInterleave) {
  lh::on_pause = [](int ms) {
    if (ms != 500) return;  // the watchdog's switch-on pause
    std::unique_lock<std::mutex> lk(g_pause_mu);
    g_in_pause = true;
    g_pause_cv.notify_all();
    g_pause_cv.wait_for(lk, std::chrono::seconds(3), [] { return g_release; });
  };
  const struct {
    const char* name;
    bool from_sleep;  // else waiting, awake
    void (*wake)();
  } rows[] = {
      {"alarm while waiting", false, [] { posix_timer_hander(sigval{}); }},
      {"alarm while asleep", true, [] { posix_timer_hander(sigval{}); }},
      {"MCU pin while waiting", false, [] { qv_wakeup_hander(4); }},
      {"MCU pin while asleep", true, [] { qv_wakeup_hander(4); }},
      {"forced wake while waiting", false, [] { mcu_force_disable_sleeping(); }},
  };
  for (const auto& r : rows) {
    if (r.from_sleep)
      asleep();
    else
      waiting();
    lh::subscribed = 1;
    lh::fix = 1;
    {
      std::lock_guard<std::mutex> lk(g_pause_mu);
      g_in_pause = g_release = false;
    }
    std::atomic<bool> woke{false};
    std::thread handler([&] {
      r.wake();
      std::lock_guard<std::mutex> lk(g_pause_mu);
      woke = true;
      g_pause_cv.notify_all();
    });
    {
      // Until the handler pauses inside the watchdog switch (or is done).
      std::unique_lock<std::mutex> lk(g_pause_mu);
      g_pause_cv.wait_for(lk, std::chrono::seconds(3), [&] { return g_in_pause || woke; });
    }
    std::thread cycle([] {
      for (int i = 0; i < 2; ++i) rp410_backup_battery_round();  // begins again, then decides
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> lk(g_pause_mu);
      g_release = true;
      g_pause_cv.notify_all();
    }
    handler.join();
    cycle.join();
    if (get_sys_sleeping() == 1) {
      EXPECT_EQ(lh::last_watchdog.load(), 0xB0) << r.name;
      EXPECT_EQ(get_ping_status(), 0) << r.name;
    } else {
      EXPECT_EQ(get_ping_status(), 1) << r.name;
      EXPECT_NE(lh::last_watchdog.load(), 0xB0) << r.name;
    }
  }
}

// Without an alarm that can wake it, the module never sleeps on its backup
// battery: it would be unreachable until a pin event.
int g_alarm_period = -1;
int g_alarm_rc = 0;
timer_t g_real_timer;

TEST_F(LpmFaults, NoUsableAlarmNoSleep) {
  powerpeer::Hooks h = lh::make_hooks();
  h.wake_alarm = [](timer_t* id, void (*cb)(union sigval), int period) {
    g_alarm_period = period;
    if (g_alarm_rc != 0) return g_alarm_rc;
    // A real timer, so that the cycle's own disarming finds one.
    union sigval v {};
    int rc = QV_Posix_Timer_Enable(&g_real_timer, cb, v, period, 1);
    *id = g_real_timer;
    return rc;
  };
  powerpeer::set_hooks(&h);
  lh::subscribed = 1;
  lh::fix = 1;
  ASSERT_EQ(set_backupbattery_interval(200), 1);
  for (int rc : {-1, 0}) {
    on_backup(true);
    lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
    g_alarm_rc = rc;
    ASSERT_EQ(init_lpm(), 1);
    // The first round runs at once and leaves BEGIN either way.
    ASSERT_TRUE(eventually([] { return get_lpm_status() != IOT_LPM_BEGIN; }, 5000)) << rc;
    if (rc != 0) {
      EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
      EXPECT_NE(log_text().find("the wake alarm could not be armed"), std::string::npos);
    } else {
      EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
    }
  }
  lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
  EXPECT_EQ(plat::suspended(), 0);
  powerpeer::set_hooks(&hooks());
}

// On waking, the wake lock comes before anything else the wake does (with
// autosleep still on the kernel may suspend again in between).
TEST_F(LpmFaults, TheWakeLockComesFirst) {
  const struct {
    const char* name;
    void (*wake)();
  } wakes[] = {
      {"MCU pin suspend", [] { qv_wakeup_hander(4); }},
      {"MCU pin resume", [] { qv_wakeup_hander(5); }},
      {"RTC event", [] { qv_wakeup_hander(6); }},
      {"alarm", [] { posix_timer_hander(sigval{}); }},
      {"forced wake", [] { mcu_force_disable_sleeping(); }},
  };
  for (const auto& w : wakes) {
    asleep();
    clear_actions();
    w.wake();
    std::string a = actions();
    EXPECT_EQ(a.rfind("hold resume", 0), 0u) << w.name << ": " << a;
    EXPECT_LT(a.find(" lock "), a.find("flight0")) << w.name << ": " << a;
  }
  asleep();
  on_backup(false);  // the main battery back while asleep
  clear_actions();
  rp410_backup_battery_round();
  EXPECT_EQ(actions().rfind("lock resume", 0), 0u) << actions();
}

// BackupBatteryInterval counts minutes: the alarm's period is 60 s each, and
// the cycle without a period of more than 4 s does not run.
TEST_F(LpmFaults, AlarmPeriodIsTheIntervalInMinutes) {
  powerpeer::Hooks h = lh::make_hooks();
  h.wake_alarm = [](timer_t* id, void (*cb)(union sigval), int period) {
    g_alarm_period = period;
    union sigval v {};
    int rc = QV_Posix_Timer_Enable(&g_real_timer, cb, v, period, 1);
    *id = g_real_timer;
    return rc;
  };
  powerpeer::set_hooks(&h);
  on_backup(false);
  const struct {
    int minutes;
    int period;  // -1: no alarm
    const char* trace;
  } rows[] = {
      {200, 12000, "init_lpm *** mBackupBattery_interval:12000 \n"},
      {1, 60, "init_lpm *** mBackupBattery_interval:60 \n"},
      {30, 1800, "init_lpm *** mBackupBattery_interval:1800 \n"},
      {0, -1, "init_lpm *** mBackupBattery_interval:0 \n"},
      {-5, -1, "init_lpm *** mBackupBattery_interval:0 \n"},
      // At most a day: a larger value is capped, so there is always a timed wake.
      {1440, 86400, "init_lpm *** mBackupBattery_interval:86400 \n"},
      {1441, 86400, "init_lpm *** mBackupBattery_interval:86400 \n"},
      {40000000, 86400, "init_lpm *** mBackupBattery_interval:86400 \n"},
  };
  for (const auto& r : rows) {
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
    g_alarm_period = -1;
    ASSERT_EQ(set_backupbattery_interval(r.minutes), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init_lpm(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_alarm_period, r.period) << r.minutes;
    EXPECT_NE(out.find(r.trace), std::string::npos) << r.minutes << ": " << out;
    if (r.period == -1) {
      on_backup(true);
      lpm_reset_for_test(IOT_LPM_BEGIN, 0, 1);  // as init_lpm left it: no alarm
      rp410_backup_battery_round();
      EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY) << r.minutes;
      on_backup(false);
    }
  }
  lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
  powerpeer::set_hooks(&hooks());
}

}  // namespace
