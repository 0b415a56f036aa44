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
#include "lpm_hooks.h"
#include "power/peers.h"
#include "power_fixture.h"
#include "support/wall_clock.h"

namespace {

using lh::kOnBackup;
using lh::kOnMain;

const powerpeer::Hooks kHooks = lh::make_hooks();

class SleepCycle : public pt::PowerTest {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    lh::reset();
    powerpeer::set_hooks(&kHooks);
  }
  void TearDown() override {
    powerpeer::set_hooks(nullptr);
    set_ota_mode(0);
    lh::reset();
  }
  std::string actions() const { return lh::actions(sandbox); }
  void clear_actions() { std::remove(sandbox.path("/run/platform-events.jsonl").c_str()); }
};

const std::string kSleep = "wdt0 flight1 unlock mem suspend dusb0 enable0";
// Leaving sleep: the wake lock before anything else, then the radio, autosleep
// off, the watchdog on, GPS and link.
const std::string kLeave = "lock resume flight0 off period wdt1 ka ka gps1 link1";
// A wake handler holds the system from its first step to its last.
const std::string kWake = "hold resume lock flight0 off period wdt1 ka ka gps1 link1 release";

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
      {"cloud and position: the record, then sleep", 1, true, 1, 1, 10, false, "round",
       "record link0 gps0 " + kSleep, 2, 1},
      {"record not acknowledged: awake, tried again", 1, true, 1, 1, 10, false, "round:lost",
       "record-lost", 1, 0},
      {"360 s are not too long", 1, true, 0, 0, 360, false, "round", "", 1, 0},
      {"361 s: sleep anyway", 1, true, 0, 0, 361, false, "round", "link0 gps0 " + kSleep, 2, 1},
      {"361 s, cloud without position: the record with the cell, then sleep", 1, true, 1, 0,
       361, false, "round", "record link0 gps0 " + kSleep, 2, 1},
      {"361 s, record lost: sleep anyway", 1, true, 1, 0, 361, false, "round:lost",
       "record-lost link0 gps0 " + kSleep, 2, 1},
      {"firmware update: no sleep", 1, true, 1, 1, 10, true, "round", "", 1, 0},
      {"awake while asleep: sleep again", 2, true, 0, 0, 0, false, "round",
       "wdt0 flight1 unlock mem dusb0 enable0", 2, 1},
      {"firmware update: not again", 2, true, 0, 0, 0, true, "round", "", 2, 1},
      {"main battery back while asleep", 2, false, 0, 0, 0, false, "round", kLeave, 3, 0},
      {"new message does not wake", 2, true, 0, 0, 0, false, "wake 1", "", 2, 1},
      {"new call does not wake", 2, true, 0, 0, 0, false, "wake 2", "", 2, 1},
      {"call end does not wake", 2, true, 0, 0, 0, false, "wake 3", "", 2, 1},
      {"MCU pin (suspend) wakes", 2, true, 0, 0, 0, false, "wake 4", kWake, 0, 0},
      {"MCU pin (resume) wakes", 2, true, 0, 0, 0, false, "wake 5", kWake, 0, 0},
      {"RTC event wakes", 2, true, 0, 0, 0, false, "wake 6", kWake, 0, 0},
      {"unknown event", 2, true, 0, 0, 0, false, "wake 9", "", 2, 1},
      {"alarm wakes", 2, true, 0, 0, 0, false, "alarm", kWake, 0, 0},
      {"alarm while waiting", 1, true, 0, 0, 10, false, "alarm", "hold gps1 link1 release", 1, 0},
      {"alarm on main battery", 3, false, 0, 0, 0, false, "alarm", "hold release", 3, 0},
      {"forced wake", 2, true, 0, 0, 0, false, "force", kWake, 0, 0},
      {"forced wake while awake", 1, true, 0, 0, 10, false, "force", "hold gps1 link1 release", 0,
       0},
  };
  const time_t t0 = 1700000000;
  for (const auto& r : rows) {
    plat::power_reset_for_test();
    lh::set_record(r.backup ? kOnBackup : kOnMain);
    lh::subscribed = r.subscribed;
    lh::fix = r.fix;
    lh::ack = 1;
    lh::up_s = t0;
    // The watchdog as the state has it: on while awake, off once asleep.
    iot_ctl_mcu_watchdog(r.state == 2 ? 0 : 1);
    if (r.state == 1) {
      lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
      lh::set_record(kOnBackup);
      rp410_backup_battery_round();
      ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS) << r.name;
      lh::set_record(r.backup ? kOnBackup : kOnMain);
    } else if (r.state == 2) {
      lpm_reset_for_test(IOT_LPM_SLEEPING, 0, 0);
      goto_sleep();
      ASSERT_EQ(plat::suspended(), 1) << r.name;
    } else {
      lpm_reset_for_test(r.state, 0, 0);
    }
    lh::ota = r.ota ? 1 : 0;
    lh::up_s = t0 + r.waited;
    clear_actions();
    const std::string ev = r.event;
    if (ev == "round:lost") {
      lh::ack = 0;
      rp410_backup_battery_round();
    } else if (ev == "round")
      rp410_backup_battery_round();
    else if (ev == "alarm")
      posix_timer_hander(sigval{});
    else if (ev == "force")
      mcu_force_disable_sleeping();
    else
      qv_wakeup_hander(std::atoi(ev.c_str() + 5));
    EXPECT_EQ(actions(), r.actions) << r.name;
    EXPECT_EQ(get_ping_status(), r.sleeping ? 0 : 1) << r.name;
    EXPECT_EQ(get_lpm_status(), r.next) << r.name;
    EXPECT_EQ(get_sys_sleeping(), r.sleeping) << r.name;
    EXPECT_EQ(plat::suspended(), r.sleeping) << r.name;
  }
}

TEST_F(SleepCycle, DisabledCycleStaysOnMainBattery) {
  iot_ctl_mcu_watchdog(1);  // awake, as after loading
  clear_actions();
  lh::set_record(kOnBackup);
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 1);  // alarm period too short
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  const uint8_t invalid[6] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00};  // no voltage: not valid
  lh::set_record(invalid);
  EXPECT_EQ(iot_check_main_battery_mode(), 1);
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_EQ(actions(), "");
}

// The wait counts running time: network time setting the clock from 1970
// (or back) neither restarts nor ends it; 361 s of running time end it.
TEST_F(SleepCycle, ClockSetDuringTheWaitDoesNotMoveIt) {
  lh::set_record(kOnBackup);
  lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
  lh::now_s = 1000;  // 1970: network time has not set the clock yet
  lh::up_s = 50;
  rp410_backup_battery_round();
  lh::now_s = 1700000000;  // set meanwhile
  lh::up_s = 50 + 200;
  rp410_backup_battery_round();
  lh::now_s = 1000;  // and back
  lh::up_s = 50 + 360;
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  lh::up_s = 50 + 361;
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
    lh::reset();
    hooks_ = kHooks;
    hooks_.now = nullptr;
    powerpeer::set_hooks(&hooks_);
  }
  powerpeer::Hooks hooks_{};
};

TEST_F(SleepCycleClockStep, TheWaitIsNotCutShortByAStepOfTheWallClock) {
  for (int64_t step : {int64_t{86400}, int64_t{-86400}}) {
    SCOPED_TRACE(step);
    lh::set_record(kOnBackup);
    lh::subscribed = 0;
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
