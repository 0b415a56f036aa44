// The backup-battery sleep cycle as a table of (state, event -> actions, next
// state). The modem, GPS, cloud, clock and the MCU line are stand-ins that
// note what they are asked; the power nodes are the sandbox's, seen by the
// sim backend's kernel (suspend and resume are its records).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "cloud/ota.h"
#include "core/config.h"
#include "platform/actions.h"
#include "power/keepalive.h"
#include "power/peers.h"
#include "power_fixture.h"
#include "support/wall_clock.h"

namespace {

std::atomic<int> g_subscribed{0}, g_fix{0};
std::atomic<time_t> g_now{1700000000};

void note(const std::string& what) {
  plat::record_event("hook", "\"what\":" + plat::json_str(what));
}

const powerpeer::Hooks kHooks = {
    nullptr,
    [](const uint8_t* f, int len) {
      // Watchdog frames by their command byte.
      if (len != 9) return;
      switch (f[4]) {
        case 0xFF:
          note("ka");
          break;
        case 0xA0:
          note("period");
          break;
        case 0xB1:
          note("wdt1");
          break;
        case 0xB0:
          note("wdt0");
          break;
      }
    },
    [] { return g_subscribed.load(); },
    [](int on) {
      note(on ? "link1" : "link0");
      return 1;
    },
    [](int on) {
      note(on ? "flight1" : "flight0");
      return 1;
    },
    [](int on) { note(on ? "gps1" : "gps0"); },
    [] { return g_fix.load(); },
    [] { return g_now.load(); },
    [](int) {},
};

// One value of a recorded JSON line ("" when absent).
std::string field(const std::string& line, const char* name) {
  std::string key = std::string("\"") + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// The actions recorded so far, as short words in order.
std::string actions(const testsupport::Sandbox& sb) {
  std::string events = sb.read("/run/platform-events.jsonl"), out;
  size_t pos = 0;
  while (pos < events.size()) {
    size_t end = events.find('\n', pos);
    std::string line = events.substr(pos, end - pos);
    pos = end == std::string::npos ? events.size() : end + 1;
    std::string action = field(line, "action"), word;
    if (action == "hook") {
      word = field(line, "what");
    } else if (action == "suspend" || action == "resume") {
      word = action;
    } else if (action == "sysfs_write") {
      std::string path = field(line, "path"), value = field(line, "value");
      if (path == "/sys/power/wake_lock")
        word = value == "LPM_LOCK_KEY" ? "lock" : "create";
      else if (path == "/sys/power/wake_unlock")
        word = "unlock";
      else if (path == "/sys/power/autosleep")
        word = value;
      else
        word = path.substr(path.rfind('/') + 1) + value;
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

const uint8_t kOnBackup[6] = {0x6E, 0x0F, 0x00, 0x01, 0x00, 0x00};
const uint8_t kOnMain[6] = {0x6E, 0x0F, 0x00, 0x00, 0x00, 0x00};

class SleepCycle : public pt::PowerTest {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    powerpeer::set_hooks(&kHooks);
  }
  void TearDown() override {
    powerpeer::set_hooks(nullptr);
    set_ota_mode(0);
  }
  void clear_actions() { std::remove(sandbox.path("/run/platform-events.jsonl").c_str()); }
};

const char* const kSleep = "wdt0 flight1 unlock mem suspend dusb0 enable0";
const char* const kWake = "period wdt1 ka ka flight0 lock resume off gps1 link1";
const char* const kLeave = "flight0 lock resume off gps1 link1";

TEST_F(SleepCycle, StatesEventsActions) {
  const struct {
    const char* name;
    int state;    // 1: entered by a round at t0; 2: sent to sleep before
    bool backup;  // the host's record says: on the backup battery
    int subscribed, fix;
    int waited;  // seconds since the wait began (state 1)
    bool ota;
    const char* event;  // round, wake N, alarm, force
    std::string actions;
    int next;
    int sleeping;
  } rows[] = {
      {"main battery", 3, false, 0, 0, 0, false, "round", "", 3, 0},
      {"backup battery: the cycle begins in the same round", 3, true, 0, 0, 0, false, "round",
       "gps1 link1", 1, 0},
      {"begin", 0, true, 0, 0, 0, false, "round", "gps1 link1", 1, 0},
      {"waiting for the cloud", 1, true, 0, 0, 10, false, "round", "", 1, 0},
      {"cloud up, waiting for a position", 1, true, 1, 0, 10, false, "round", "", 1, 0},
      {"cloud and position: sleep", 1, true, 1, 1, 10, false, "round",
       std::string("link0 gps0 ") + kSleep, 2, 1},
      {"360 s are not too long", 1, true, 0, 0, 360, false, "round", "", 1, 0},
      {"361 s: sleep anyway", 1, true, 0, 0, 361, false, "round",
       std::string("link0 gps0 ") + kSleep, 2, 1},
      {"firmware update: no sleep", 1, true, 1, 1, 10, true, "round", "", 1, 0},
      {"awake while asleep: sleep again", 2, true, 0, 0, 0, false, "round",
       "wdt0 flight1 unlock mem dusb0 enable0", 2, 1},
      {"firmware update: not again", 2, true, 0, 0, 0, true, "round", "", 2, 1},
      {"main battery back while asleep", 2, false, 0, 0, 0, false, "round",
       std::string(kLeave) + " period wdt1 ka ka", 3, 0},
      {"new message does not wake", 2, true, 0, 0, 0, false, "wake 1", "", 2, 1},
      {"new call does not wake", 2, true, 0, 0, 0, false, "wake 2", "", 2, 1},
      {"call end does not wake", 2, true, 0, 0, 0, false, "wake 3", "", 2, 1},
      {"MCU pin (suspend) wakes", 2, true, 0, 0, 0, false, "wake 4", kWake, 0, 0},
      {"MCU pin (resume) wakes", 2, true, 0, 0, 0, false, "wake 5", kWake, 0, 0},
      {"RTC event wakes", 2, true, 0, 0, 0, false, "wake 6", kWake, 0, 0},
      {"unknown event", 2, true, 0, 0, 0, false, "wake 9", "", 2, 1},
      {"alarm wakes", 2, true, 0, 0, 0, false, "alarm", std::string(kLeave) + " period wdt1 ka ka",
       0, 0},
      {"alarm while waiting", 1, true, 0, 0, 10, false, "alarm", "gps1 link1 period wdt1 ka ka", 1,
       0},
      {"alarm on main battery", 3, false, 0, 0, 0, false, "alarm", "", 3, 0},
      {"forced wake", 2, true, 0, 0, 0, false, "force", kLeave, 0, 0},
  };
  const time_t t0 = 1700000000;
  for (const auto& r : rows) {
    plat::power_reset_for_test();
    for (int i = 0; i < 6; ++i) mBakBatInfo[i] = (r.backup ? kOnBackup : kOnMain)[i];
    g_subscribed = r.subscribed;
    g_fix = r.fix;
    g_now = t0;
    if (r.state == 1) {
      lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
      for (int i = 0; i < 6; ++i) mBakBatInfo[i] = kOnBackup[i];
      rp410_backup_battery_round();
      ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS) << r.name;
      for (int i = 0; i < 6; ++i) mBakBatInfo[i] = (r.backup ? kOnBackup : kOnMain)[i];
    } else if (r.state == 2) {
      lpm_reset_for_test(IOT_LPM_SLEEPING, 0, 0);
      goto_sleep();
      ASSERT_EQ(plat::suspended(), 1) << r.name;
    } else {
      lpm_reset_for_test(r.state, 0, 0);
    }
    set_ota_mode(r.ota ? 1 : 0);
    g_now = t0 + r.waited;
    clear_actions();
    const std::string ev = r.event;
    if (ev == "round")
      rp410_backup_battery_round();
    else if (ev == "alarm")
      posix_timer_hander(sigval{});
    else if (ev == "force")
      mcu_force_disable_sleeping();
    else
      qv_wakeup_hander(std::atoi(ev.c_str() + 5));
    EXPECT_EQ(actions(sandbox), r.actions) << r.name;
    EXPECT_EQ(get_lpm_status(), r.next) << r.name;
    EXPECT_EQ(get_sys_sleeping(), r.sleeping) << r.name;
    EXPECT_EQ(plat::suspended(), r.sleeping) << r.name;
  }
}

TEST_F(SleepCycle, DisabledCycleStaysOnMainBattery) {
  for (int i = 0; i < 6; ++i) mBakBatInfo[i] = kOnBackup[i];
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 1);  // alarm period too short
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  const uint8_t invalid[6] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00};  // no voltage: not valid
  for (int i = 0; i < 6; ++i) mBakBatInfo[i] = invalid[i];
  EXPECT_EQ(iot_check_main_battery_mode(), 1);
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_EQ(actions(sandbox), "");
}

TEST_F(SleepCycle, ClockSetDuringTheWaitRestartsItOnce) {
  for (int i = 0; i < 6; ++i) mBakBatInfo[i] = kOnBackup[i];
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
  g_now = 1000;  // 1970: network time has not set the clock yet
  rp410_backup_battery_round();
  g_now = 1700000000;  // set meanwhile: the 360 s begin now
  rp410_backup_battery_round();
  g_now = 1700000000 + 360;
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  g_now = 1700000000 + 361;
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_NE(log_text().find("IOT_LPM_WAITING_NET_GPS timeout, goto sleep"), std::string::npos);
}

// The wait for network and GPS before a sleep, on the service's own clock (no
// clock stand-in) across a step of the wall clock by a day: forward (network
// time mending a clock that was behind) must not end the 360 s wait at once;
// back must not start it again.
class SleepCycleClockStep : public SleepCycle {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    hooks_ = kHooks;
    hooks_.now = nullptr;
    powerpeer::set_hooks(&hooks_);
  }
  powerpeer::Hooks hooks_{};
};

TEST_F(SleepCycleClockStep, TheWaitIsNotCutShortByAStepOfTheWallClock) {
  for (int64_t step : {int64_t{86400}, int64_t{-86400}}) {
    SCOPED_TRACE(step);
    for (int i = 0; i < 6; ++i) mBakBatInfo[i] = kOnBackup[i];
    g_subscribed = 0;
    lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
    rp410_backup_battery_round();  // the wait begins
    ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
    {
      testsupport::WallClockOffset stepped(step);
      rp410_backup_battery_round();
      EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
    }
    EXPECT_EQ(log_text().find("IOT_LPM_WAITING_NET_GPS timeout, goto sleep"), std::string::npos);
  }
}

}  // namespace
