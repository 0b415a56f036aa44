// Power nodes of the sim backend: node writes in the sandbox, the simulated
// kernel's suspend (autosleep and wake locks), suspend points, GPIO export.
#include "platform/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace {

// Writes to the simulated power nodes through plat::sysfs_write and judges the result by its
// return code, by plat::suspended() and by the events recorded in the sandbox. Each test starts
// from a reset power state and four empty node files, which have to exist first because a write to
// a missing node is refused and does not create it. One test blocks a second thread in
// suspend_point and lets it go by taking a wake lock from the main thread.
class PlatformPower : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    plat::power_reset_for_test();
    for (const char* n : {"/sys/power/wake_lock", "/sys/power/wake_unlock", "/sys/power/autosleep",
                          "/sys/class/gpio/export"})
      sandbox.write(n, "");
  }
  // "suspend"/"resume" actions recorded so far, in order, joined by blanks.
  std::string transitions() const {
    std::string events = sandbox.read("/run/platform-events.jsonl"), out;
    for (size_t at = 0; (at = events.find("\"action\":\"", at)) != std::string::npos;) {
      // The text searched for is 10 characters long, so this moves from the match to the first
      // character of the value, and the next search starts behind the match just handled.
      at += 10;
      std::string action = events.substr(at, events.find('"', at) - at);
      if (action == "suspend" || action == "resume") out += (out.empty() ? "" : " ") + action;
    }
    return out;
  }
};

TEST_F(PlatformPower, SuspendedWhileAutosleepIsMemAndNoWakeLockIsHeld) {
  const struct {
    const char* node;
    std::string text;
    int suspended;
  } steps[] = {
      {"/sys/power/wake_lock", "KEEP", 0},
      {"/sys/power/autosleep", "mem", 0},  // a lock holds the system up
      {"/sys/power/wake_unlock", "KEEP", 1},
      {"/sys/power/wake_lock", std::string("KEEP\0\0\0\0", 8), 0},  // zero bytes end the text
      {"/sys/power/autosleep", "off", 0},
      {"/sys/power/wake_unlock", "KEEP", 0},
      {"/sys/power/wake_lock", "SHORT 1000", 0},  // 1 µs: gone at once
      {"/sys/power/autosleep", "mem\n", 1},
  };
  for (const auto& s : steps) {
    // The steps build on one another, so a failed write ends the test. The explicit size carries
    // the four zero bytes of the second KEEP lock into the write.
    ASSERT_EQ(plat::sysfs_write(s.node, s.text.data(), s.text.size()), plat::kSysfsOk) << s.node;
    EXPECT_EQ(plat::suspended(), s.suspended) << s.node << " " << s.text;
  }
  // Only changes are recorded: suspended goes 0 to 1 at the third step, back to 0 at the fourth
  // and to 1 at the last. Steps that leave the state as it was add nothing.
  EXPECT_EQ(transitions(), "suspend resume suspend");
  EXPECT_EQ(sandbox.read("/sys/power/autosleep"), "mem\n");  // the node holds the last write
}

TEST_F(PlatformPower, SuspendPointWaitsUntilTheSystemResumes) {
  plat::sysfs_write("/sys/power/autosleep", "mem");
  ASSERT_EQ(plat::suspended(), 1);
  std::atomic<bool> passed{false};
  std::thread t([&] {
    plat::suspend_point();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(passed.load());
  plat::sysfs_write("/sys/power/wake_lock", "LPM_LOCK_KEY");
  for (int i = 0; i < 300 && !passed.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must not be an ASSERT: returning before the join would destroy a joinable thread, which
  // terminates the whole test program.
  EXPECT_TRUE(passed.load());
  t.join();
  plat::suspend_point();  // awake: returns at once
}

TEST_F(PlatformPower, MissingNodesAreNotCreated) {
  EXPECT_EQ(plat::sysfs_write("/sys/devices/virtual/android_usb/android0/dusb", "0"),
            plat::kSysfsMissing);
  EXPECT_FALSE(sandbox.exists("/sys/devices/virtual/android_usb/android0/dusb"));
  EXPECT_FALSE(plat::sysfs_exists("/sys/devices/virtual/android_usb/android0/dusb"));
}

TEST_F(PlatformPower, ExportingAPinMakesItsNodes) {
  ASSERT_EQ(plat::sysfs_write("/sys/class/gpio/export", "7"), plat::kSysfsOk);
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio7/direction"), "in");
  EXPECT_EQ(plat::sysfs_write("/sys/class/gpio/gpio7/direction", "out"), plat::kSysfsOk);
  EXPECT_EQ(plat::sysfs_write("/sys/class/gpio/gpio7/value", "1"), plat::kSysfsOk);
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio7/value"), "1");
  EXPECT_EQ(plat::sysfs_write("/sys/class/gpio/export", "7"), plat::kSysfsOk);  // again: kept
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio7/direction"), "out");
  EXPECT_FALSE(sandbox.exists("/sys/class/gpio/gpio8"));
}

}  // namespace
