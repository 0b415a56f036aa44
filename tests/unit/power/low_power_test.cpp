// The low-battery power-off: the supervision seconds without main battery, the
// ready-to-sleep frame on the MCU line, the gates, and the power-off itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cloud/ota.h"
#include "core/config.h"
#include "platform/paths.h"
#include "power_fixture.h"

using pt::Bytes;

namespace {

// 02 07 06 2C F4 02 00 | 2C 01 (300) | CRC-16/IBM-3740 of bytes 1..8, low first | 03
const Bytes kReadyToSleep300 = {0x02, 0x07, 0x06, 0x2C, 0xF4, 0x02,
                                0x00, 0x2C, 0x01, 0x7A, 0x61, 0x03};
// The board's reply: the same message back to the service.
const Bytes kReadyToSleepReply = {0x02, 0x06, 0x07, 0x2C, 0xF4, 0x02,
                                  0x00, 0x2C, 0x01, 0xC8, 0x9E, 0x03};

class LowPower : public pt::PowerTest {
 protected:
  void seconds(int n, bool main_battery) {
    for (int i = 0; i < n; ++i) {
      vstate::set_main_battery_status(main_battery ? 1 : 0);
      check_lowPower();
    }
  }
  // Ready-to-sleep frames the board receives within MS.
  std::vector<Bytes> ready_frames(int ms) {
    std::vector<Bytes> out;
    for (auto& f : vt::frames_for(mcu.master(), ms))
      if (vt::id_of(f) == 0xF42C) out.push_back(f);
    return out;
  }
};

TEST_F(LowPower, TheSixtyFirstSecondWithoutMainBatteryDecides) {
  const struct {
    const char* name;
    int threshold;
    std::vector<std::pair<int, bool>> timeline;  // (seconds, main battery present)
    bool sends;
  } cases[] = {
      {"threshold 0 disables", 0, {{200, false}}, false},
      {"60 s without: not yet", 300, {{60, false}}, false},
      {"60 s without, 1 s back, 60 s without", 300, {{60, false}, {1, true}, {60, false}}, false},
      {"back, then 61 s without", 300, {{30, false}, {1, true}, {61, false}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(set_lowpower_threshold(c.threshold), 1);
    seconds(1, true);  // a fresh count
    for (const auto& step : c.timeline) seconds(step.first, step.second);
    std::vector<Bytes> got = ready_frames(500);
    if (!c.sends) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], kReadyToSleep300) << c.name;
  }
  // Nobody answers: two more tries, 2 s apart, then the decision is free again.
  EXPECT_EQ(get_lowPower_status(), 1);
  std::vector<Bytes> retries = ready_frames(5000);
  EXPECT_EQ(retries.size(), 2u);
  EXPECT_TRUE(eventually([] { return get_lowPower_status() == 0; }, 3000));
  EXPECT_EQ(sandbox.read("/run/platform-events.jsonl").find("at+Poweroff"), std::string::npos);
}

TEST_F(LowPower, NoPowerOffWhileAFirmwareUpdateRuns) {
  ASSERT_EQ(set_lowpower_threshold(300), 1);
  set_ota_mode(1);
  seconds(61, false);
  EXPECT_TRUE(ready_frames(1000).empty());
  EXPECT_TRUE(eventually([] { return get_lowPower_status() == 0; }, 2000));
  EXPECT_NE(log_text().find("power-off deferred: a firmware update is in progress"),
            std::string::npos);
  set_ota_mode(0);
  seconds(61, false);  // the next minute decides again
  std::vector<Bytes> got = ready_frames(1000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], kReadyToSleep300);
  // Nobody answers: the asking task ends after its tries (before the next case's lines).
  EXPECT_TRUE(eventually([] { return get_lowPower_status() == 0; }, 20000));
}

// The whole power-off in a process of its own (it ends with the power-off
// status): the test plays the board and answers the ready-to-sleep frame. The
// process is a new start of this binary (a death test of the "threadsafe"
// style), not a fork: a fork of a process whose earlier cases left the link
// threads running would have none of them. It works on this test's lines and
// sandbox, whose root it finds in kParentRoot.
class PowerOff : public testsupport::SandboxTest {};

constexpr const char* kParentRoot = "IOT_TEST_POWER_OFF_ROOT";

// In the new process: the sandbox of the parent, the line brought up, 61
// supervision seconds without main battery; only the power-off ends it.
void power_off_in(const std::string& root, const std::string& own_root) {
  if (own_root != root) {
    std::string rm = "rm -rf '" + own_root + "'";  // this process's own, unused sandbox
    if (std::system(rm.c_str()) != 0) ::_exit(13);
    ::setenv("IOT_ROOT", root.c_str(), 1);
    plat::reload_root();
    if (::chdir(root.c_str()) != 0) ::_exit(14);
  }
  if (iniFileLoad(kIniPath) != 1) ::_exit(10);
  set_factory_mode(1);  // no polls on the line
  opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
  if (init_mcu_usart() != 1) ::_exit(11);
  for (int i = 0; i < 61; ++i) {
    vstate::set_main_battery_status(0);
    check_lowPower();
  }
  ::sleep(120);
  ::_exit(12);  // no power-off came
}

TEST_F(PowerOff, AnsweredReadyToSleepPowersTheModuleOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv(kParentRoot);
  const bool parent = inherited == nullptr;
  const std::string root = parent ? sandbox.root() : inherited;
  testsupport::PtyPair mcu, lock;
  Bytes got;
  std::atomic<bool> asked{false};
  std::thread board;
  if (parent) {
    mcu.link_as(sandbox, "/dev/ttyHSL2");
    lock.link_as(sandbox, "/dev/ttyHSL1");
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\nLowPowerThreshold=300\nWorkingMode=1\n");
    ::setenv(kParentRoot, root.c_str(), 1);
    board = std::thread([&] {
      asked = vt::wait_frame(mcu.master(), 0xF42C, &got, 60000);
      if (asked) mcu.write(kReadyToSleepReply.data(), kReadyToSleepReply.size());
    });
  }
  EXPECT_EXIT(power_off_in(root, sandbox.root()), ::testing::ExitedWithCode(87), "");
  ::unsetenv(kParentRoot);
  board.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(got, kReadyToSleep300);
  EXPECT_NE(sandbox.read("/run/platform-events.jsonl").find("\"cmd\":\"at+Poweroff\\r\\n\""),
            std::string::npos);
}

// Wake-lock and autosleep nodes: the written bytes and the failure texts.
class Nodes : public pt::PowerTest {};

TEST_F(Nodes, WakeLockBlocksAndFailureTexts) {
  const int len = static_cast<int>(std::strlen("LPM_LOCK_KEY")) + 1;
  EXPECT_EQ(Qv_wakelock_create("LPM_LOCK_KEY", len), 1);
  EXPECT_EQ(sandbox.read("/sys/power/wake_lock"),
            std::string("LPM_LOCK_KEY 1000\0\0\0\0\0\0\0", 24));
  EXPECT_EQ(Qv_wakelock_unlock("LPM_LOCK_KEY", len), 1);
  EXPECT_EQ(sandbox.read("/sys/power/wake_unlock"),
            std::string("LPM_LOCK_KEY\0\0\0\0\0\0\0\0\0\0\0\0", 24));
  EXPECT_EQ(Qv_autosleep_enable(), 1);
  EXPECT_EQ(sandbox.read("/sys/power/autosleep"), "mem");

  const struct {
    const char* node;
    int (*write)();
    const char* text;
  } missing[] = {
      {"/sys/power/wake_lock", [] { return Qv_wakelock_create("LPM_LOCK_KEY", 13); },
       "Sysfs node '/sys/power/wake_lock' does not exist!"},
      {"/sys/power/wake_lock", [] { return Qv_wakelock_lock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_lock does not exist!"},
      {"/sys/power/wake_unlock", [] { return Qv_wakelock_unlock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_unlock does not exist!"},
      {"/sys/power/autosleep", [] { return Qv_autosleep_disable(); },
       "Sysfs node '/sys/power/autosleep' does not exist!"},
  };
  for (const auto& m : missing) {
    std::remove(sandbox.path(m.node).c_str());
    EXPECT_EQ(m.write(), 0) << m.node;
    EXPECT_NE(log_text().find(m.text), std::string::npos) << m.text;
    sandbox.write(m.node, "");
  }
}

}  // namespace
