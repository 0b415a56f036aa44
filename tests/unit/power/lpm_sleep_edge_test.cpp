// The edges of going to sleep: a kernel that refuses autosleep, and the
// host's keep-alives (its own thread) racing the watchdog's switch-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "lpm_hooks.h"
#include "power/keepalive.h"
#include "lpm_fixture.h"

namespace {

// Frames seen on the MCU line after the last switch-off (B0), from any thread.
std::atomic<int> g_after_off{0};
std::atomic<bool> g_off_seen{false};

class LpmSleepEdge : public lh::LpmTest {};

// The autosleep node cannot be written: the module is awake, so it is not
// counted as asleep, its watchdog is back on and its radio on; every later
// round tries again, and once the node takes the write the module sleeps.
TEST_F(LpmSleepEdge, AutosleepRefusedKeepsTheModuleAwakeWithItsWatchdog) {
  waiting();
  lh::subscribed = 1;
  lh::fix = 1;
  std::remove(sandbox.path("/sys/power/autosleep").c_str());
  for (int i = 0; i < 3; ++i) {
    rp410_backup_battery_round();
    EXPECT_EQ(plat::suspended(), 0) << i;
    EXPECT_EQ(get_sys_sleeping(), 0) << i;
    EXPECT_EQ(get_ping_status(), 1) << i;
    EXPECT_EQ(lh::last_watchdog.load(), 0xFF) << i;  // switched on again: B1 and keep-alives
  }
  EXPECT_NE(log_text().find("autosleep could not be switched on: staying awake"),
            std::string::npos);
  std::string acts = lh::actions(sandbox);
  EXPECT_EQ(acts.substr(acts.rfind("flight1")), "flight1 unlock lock flight0 period wdt1 ka ka") << acts;
  sandbox.write("/sys/power/autosleep", "");
  rp410_backup_battery_round();
  EXPECT_EQ(get_sys_sleeping(), 1);
  EXPECT_EQ(plat::suspended(), 1);
  EXPECT_EQ(get_ping_status(), 0);
}

// The host's keep-alive thread runs while the cycle goes to sleep: the last
// frame a sleeping module sent is the switch-off, never a keep-alive after it.
TEST_F(LpmSleepEdge, NoHostKeepAliveAfterTheSwitchOff) {
  powerpeer::Hooks h = lh::make_hooks();
  h.mcu_write = [](const uint8_t* f, int len) {
    if (len != 9) return;
    if (f[4] == 0xB0)
      g_off_seen = true;
    else if (f[4] == 0xFF && g_off_seen)
      ++g_after_off;
    else if (f[4] == 0xA0 || f[4] == 0xB1)
      g_off_seen = false;
  };
  powerpeer::set_hooks(&h);
  int hits = 0, slept = 0;
  for (int i = 0; i < 300; ++i) {
    waiting();
    lh::subscribed = 1;
    lh::fix = 1;
    g_off_seen = false;
    g_after_off = 0;
    std::atomic<bool> stop{false}, started{false};
    std::thread host([&] {
      while (!stop) {
        rp410_timer();
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    rp410_backup_battery_round();
    // A few more keep-alive attempts after the switch-off.
    for (int k = 0; k < 50; ++k) std::this_thread::yield();
    stop = true;
    host.join();
    if (get_sys_sleeping() == 1) ++slept;
    if (get_sys_sleeping() == 1 && g_after_off > 0) ++hits;
  }
  EXPECT_EQ(slept, 300);
  EXPECT_EQ(hits, 0) << "asleep with a keep-alive after the switch-off";
  powerpeer::set_hooks(&hooks());
}

}  // namespace
