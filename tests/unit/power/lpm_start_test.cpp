// init_lpm with its cycle thread, the wake FIFO and the alarm (one start per
// process: each test case runs in a new process of its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/config.h"
#include "platform/power.h"
#include "lpm_hooks.h"
#include "power/peers.h"
#include "power_fixture.h"
#include "support/new_process.h"

namespace {

// Atomic because the link hook bumps it while the test body polls it from its own thread.
std::atomic<int> g_link_calls{0};

powerpeer::Hooks start_hooks() {
  powerpeer::Hooks h = lh::make_hooks();
  h.cloud_subscribed = [] { return 1; };  // the cloud is up
  h.gps_fix = [] { return 1; };           // and a position is there
  h.now = nullptr;
  h.uptime_s = nullptr;
  h.link = [](int) {
    ++g_link_calls;
    return 1;
  };
  return h;
}
const powerpeer::Hooks kHooks = start_hooks();

const uint8_t kOnBackup[6] = {0x6E, 0x0F, 0x00, 0x01, 0x00, 0x00};

class LpmStart : public pt::PowerTest {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    lh::reset();
    g_link_calls = 0;
    powerpeer::set_hooks(&kHooks);
    lh::set_record(kOnBackup);
  }
  void TearDown() override {
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);  // the cycle thread ends
    powerpeer::set_hooks(nullptr);
  }
  std::string events() const { return sandbox.read("/run/platform-events.jsonl"); }
};

TEST_F(LpmStart, SleepsAfterReportingAndWakesOnAFifoEvent) {
  testsupport::run_in_new_process([&] {
    ASSERT_EQ(set_backupbattery_interval(200), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_lpm(), 1);
    // Cloud and position are both reported present, so the cycle can report and sleep without
    // sitting out its 360 s wait.
    ASSERT_TRUE(eventually([] { return get_lpm_status() == IOT_LPM_SLEEPING; }, 12000));
    std::string out = testing::internal::GetCapturedStdout();
    // The interval is printed multiplied by 60: 200 becomes 12000.
    EXPECT_NE(out.find("init_lpm *** mBackupBattery_interval:12000 \n"), std::string::npos) << out;
    EXPECT_NE(events().find("\"action\":\"wake_timer\""), std::string::npos);
    EXPECT_NE(events().find("\"value\":\"LPM_LOCK_KEY 1000\""), std::string::npos);
    ASSERT_TRUE(eventually([] { return plat::suspended() == 1; }, 3000));

    // A non-blocking open for writing fails on a FIFO that has no reader, so a valid descriptor
    // also shows that the service is listening.
    int fd = ::open(sandbox.path("/tmp/wakemsgid_fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "2", 1), 1);  // a call: stays asleep
    ::usleep(500 * 1000);
    EXPECT_EQ(plat::suspended(), 1);
    // Going to sleep has already used the link hook, so only a rise above this count shows that
    // the wake brought the link up again.
    int links = g_link_calls.load();
    ASSERT_EQ(::write(fd, "5", 1), 1);
    ::close(fd);
    EXPECT_TRUE(eventually([] { return plat::suspended() == 0; }, 5000));
    EXPECT_TRUE(eventually([&] { return g_link_calls.load() > links; }, 5000));
    EXPECT_NE(get_lpm_status(), IOT_LPM_SLEEPING);
  });
}

TEST_F(LpmStart, NoAlarmPeriodNoCycle) {
  testsupport::run_in_new_process([&] {
    // The record from SetUp still says backup battery, so the zero interval alone must keep the
    // cycle on main battery, although init_lpm reports success.
    ASSERT_EQ(set_backupbattery_interval(0), 1);
    EXPECT_EQ(init_lpm(), 1);
    ::usleep(1500 * 1000);  // the first round runs at once
    EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
    EXPECT_EQ(g_link_calls.load(), 0);
    EXPECT_EQ(events().find("\"action\":\"wake_timer\""), std::string::npos);
  });
}

}  // namespace
