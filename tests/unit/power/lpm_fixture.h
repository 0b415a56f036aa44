// The low-power manager on the stand-in peers of lpm_hooks.h: each case starts
// from the main battery state with fresh stand-ins and leaves them so.
#pragma once

#include <gtest/gtest.h>

#include "lpm_hooks.h"
#include "power/keepalive.h"
#include "power_fixture.h"

namespace lh {

class LpmTest : public pt::PowerTest {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    reset();
    powerpeer::set_hooks(&hooks());
  }
  void TearDown() override {
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
    powerpeer::set_hooks(nullptr);
    reset();
  }
  void on_backup(bool backup) {
    set_record(backup ? kOnBackup : kOnMain);
    main_battery = backup ? 0 : 1;
  }
  // On the backup battery, the cycle waiting for cloud and position, awake
  // with its watchdog on.
  void waiting() {
    on_backup(true);
    lpm_reset_for_test(IOT_LPM_BEGIN, 0, 0);
    iot_ctl_mcu_watchdog(1);
    rp410_backup_battery_round();
    ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  }

  // The stand-ins' hooks, to put back after a case changed them.
  static const powerpeer::Hooks& hooks() {
    static const powerpeer::Hooks h = make_hooks();
    return h;
  }
};

}  // namespace lh
