// Sequences around the end of a wake: the main battery coming back while the
// wake's record is on its way, and network time setting the clock forward
// during the wait for cloud and position.
#include <gtest/gtest.h>

#include "lpm_hooks.h"
#include "power/keepalive.h"
#include "lpm_fixture.h"

namespace {

class LpmWakeEnd : public lh::LpmTest {};

// The board reports the main battery back (and raises its wake line, event
// 5) while the wake's record is being acknowledged or during the pause before
// the link goes off: the module stays awake and leaves the cycle.
void main_battery_back() {
  lh::set_record(lh::kOnMain);
  lh::main_battery = 1;
  qv_wakeup_hander(5);
}

TEST_F(LpmWakeEnd, MainBatteryBackWhileTheWakeReportsKeepsTheModuleAwake) {
  const struct {
    const char* name;
    bool during_record;  // else during the 1 s pause
  } rows[] = {{"during the record", true}, {"during the pause", false}};
  for (const auto& r : rows) {
    waiting();
    lh::subscribed = 1;
    lh::fix = 1;
    if (r.during_record)
      lh::on_record = [](int ack) {
        main_battery_back();
        return ack;
      };
    else
      lh::on_pause = [](int ms) {
        if (ms == 1000) main_battery_back();
      };
    rp410_backup_battery_round();
    lh::on_record = nullptr;
    lh::on_pause = nullptr;
    EXPECT_EQ(get_sys_sleeping(), 0) << r.name;
    EXPECT_EQ(plat::suspended(), 0) << r.name;
    EXPECT_EQ(get_ping_status(), 1) << r.name;
  }
}

// The wait for cloud and position lasts 360 s of the module's running time:
// network time setting the clock a day forward 5 s into the wait does not
// end it (without a session, nothing would have been reported).
TEST_F(LpmWakeEnd, ClockSetForwardDoesNotEndTheWait) {
  waiting();
  lh::subscribed = 0;
  lh::up_s += 5;
  lh::now_s += 5;
  rp410_backup_battery_round();
  ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  lh::now_s += 86400;
  rp410_backup_battery_round();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  EXPECT_EQ(get_sys_sleeping(), 0);
}

}  // namespace
