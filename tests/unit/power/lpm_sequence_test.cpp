// Seeded random sequences of the whole low-power manager on a simulated board
// and modem: main battery off and on, backup voltage changes, wake events 1 to
// 6, alarms, forced wakes, session up and down, fix or none, acknowledged or
// lost records, firmware updates, supervision minutes, delays and wall-clock
// jumps, the main battery coming or going while a wake's record is on its way
// or during the pause before sleep, some of them racing a cycle round and the
// host's keep-alives (rp410_timer on a thread of its own). After every step:
//   - awake (not sent to sleep): the watchdog is on; sent to sleep: it is
//     off and the last frame on the line switched it off;
//   - the sim kernel suspends only a module that was sent to sleep;
//   - the module is never sent to sleep without an armed alarm, nor while an
//     update runs;
//   - every wake cycle that ends in sleep delivered its record, unless the
//     wait for cloud and position ran out (more than 360 s);
//   - no power-off while an update runs;
//   - never sent to sleep while the main battery is present.
// IOT_LPM_SEEDS=N runs N seeds (default 150), IOT_LPM_SEED=S only seed S.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "lpm_hooks.h"
#include "power/keepalive.h"
#include "power_fixture.h"

namespace {

// What the stand-ins saw during a step (written from the cycle's threads).
std::mutex g_mu;
std::vector<std::string> g_violations;
std::atomic<bool> g_alarm_armed{true};
std::atomic<bool> g_acked{false};       // a record acknowledged since the cycle began
std::atomic<long long> g_cycle_begin{0};  // running time when the current wait began
// One-shot actions run inside the wake's record and at the pause before sleep.
std::atomic<void (*)()> g_during_record{nullptr};
std::atomic<void (*)()> g_during_pause{nullptr};

// The board's record and main-battery line (3950 mV on the backup battery).
void board_battery(bool main_battery, uint16_t voltage) {
  const uint8_t b[6] = {static_cast<uint8_t>(voltage), static_cast<uint8_t>(voltage >> 8), 0,
                        static_cast<uint8_t>(main_battery ? 0 : 1), 0, 0};
  lh::set_record(b);
  lh::main_battery = main_battery ? 1 : 0;
}
// The main battery back, the board raising its wake line (event 5), or not.
void main_back_with_event() {
  board_battery(true, 3950);
  qv_wakeup_hander(5);
}
void main_back_silent() { board_battery(true, 3950); }
void main_gone() { board_battery(false, 3950); }

void violation(const std::string& what) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_violations.push_back(what);
}

powerpeer::Hooks sequence_hooks() {
  powerpeer::Hooks h = lh::make_hooks();
  h.flight_mode = [](int on) {
    if (on != 1) return 1;
    // Sent to sleep now (sys_sleeping is set after the radio goes off): a new
    // sleep, not the repetition of one.
    if (get_sys_sleeping() == 0) {
      if (!g_alarm_armed) violation("sent to sleep without a usable alarm");
      if (lh::ota) violation("sent to sleep while an update runs");
      if (!g_acked && lh::up_s - g_cycle_begin <= 360)
        violation("sent to sleep before the wake's record was acknowledged");
      if (iot_check_main_battery_mode() == 1)
        violation("sent to sleep while the main battery is present");
    } else if (lh::ota) {
      violation("sent to sleep again while an update runs");
    }
    return 1;
  };
  h.publish_record = [](int) {
    if (auto f = g_during_record.exchange(nullptr)) f();
    int ok = lh::ack.load();
    if (ok) g_acked = true;
    return ok;
  };
  h.poweroff_now = [] {
    if (lh::ota) violation("powered off while an update runs");
    return 0;  // stays on: the sequence goes on
  };
  h.pause_ms = [](int ms) {
    if (ms == 1000)
      if (auto f = g_during_pause.exchange(nullptr)) f();
  };
  h.mcu_request = [](uint16_t, const uint8_t*, int, uint8_t*) { return 10; };  // the board answers
  return h;
}
const powerpeer::Hooks kHooks = sequence_hooks();

class LpmSequence : public pt::PowerTest {
 protected:
  void SetUp() override {
    pt::PowerTest::SetUp();
    lh::reset();
    powerpeer::set_hooks(&kHooks);
  }
  void TearDown() override {
    g_during_record = nullptr;
    g_during_pause = nullptr;
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
    powerpeer::set_hooks(nullptr);
    lh::reset();
    set_lowpower_threshold(0);
  }

  void set_record(bool main_battery, uint16_t voltage) { board_battery(main_battery, voltage); }

  // The state before a round: when it begins a wait, the wait's start.
  void round() {
    int before = get_lpm_status();
    rp410_backup_battery_round();
    if (before != IOT_LPM_WAITING_NET_GPS && get_lpm_status() == IOT_LPM_WAITING_NET_GPS) {
      g_cycle_begin = lh::up_s.load();
      g_acked = false;
    }
  }

  // A round while the host's thread sends its keep-alives.
  void round_with_host() {
    std::atomic<bool> stop{false};
    std::thread host([&] {
      while (!stop) {
        rp410_timer();
        std::this_thread::yield();
      }
    });
    round();
    stop = true;
    host.join();
  }

  static void wake(int what) {
    if (what <= 6)
      qv_wakeup_hander(what);
    else if (what == 7)
      posix_timer_hander(sigval{});
    else
      mcu_force_disable_sleeping();
  }

  void check(std::vector<std::string>* out) {
    bool sleeping = get_sys_sleeping() == 1;
    if (!sleeping && get_ping_status() != 1) out->push_back("awake with the watchdog off");
    if (sleeping && get_ping_status() != 0) out->push_back("asleep with the watchdog on");
    if (sleeping && lh::last_watchdog.load() != 0xB0)
      out->push_back("asleep, but the last watchdog frame did not switch it off");
    if (plat::suspended() == 1 && !sleeping) out->push_back("suspended but not sent to sleep");
    if (get_lowPower_status() != 0) out->push_back("a power-off decision still runs");
    std::lock_guard<std::mutex> lk(g_mu);
    out->insert(out->end(), g_violations.begin(), g_violations.end());
    g_violations.clear();
  }

  // One seed: its steps, or the first broken invariant with the steps so far.
  std::string run_seed(unsigned seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    plat::power_reset_for_test();
    for (const char* n : pt::kPowerNodes) sandbox.write(n, "");
    lh::reset();
    const bool alarm = pick(8) != 0;  // now and then the alarm could not be armed
    g_alarm_armed = alarm;
    g_acked = false;
    g_cycle_begin = lh::up_s.load();
    g_during_record = nullptr;
    g_during_pause = nullptr;
    set_record(true, 3950);
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, alarm ? 0 : 1);
    iot_ctl_mcu_watchdog(1);
    set_lowpower_threshold(pick(2) ? 300 : 0);
    std::string trail;
    for (int i = 0; i < steps; ++i) {
      std::string step;
      switch (pick(20)) {
        case 0:
          set_record(false, static_cast<uint16_t>(3400 + pick(800)));
          step = "battery off";
          break;
        case 1:
          set_record(true, static_cast<uint16_t>(3400 + pick(800)));
          step = "battery on";
          break;
        case 2: {
          // A backup voltage change; 0 makes the record invalid (counts as main).
          uint16_t v = pick(4) == 0 ? 0 : static_cast<uint16_t>(3000 + pick(1200));
          set_record(lh::main_battery.load() != 0, v);
          step = "voltage " + std::to_string(v);
          break;
        }
        case 3: {
          int ev = 1 + pick(9);  // 1..6 the modem's, 7 alarm, 8-9 forced wake
          wake(ev);
          step = ev <= 6 ? "wake " + std::to_string(ev) : ev == 7 ? "alarm" : "force";
          break;
        }
        case 4:
          lh::subscribed = !lh::subscribed;
          step = lh::subscribed ? "session up" : "session down";
          break;
        case 5:
          lh::fix = !lh::fix;
          step = lh::fix ? "fix" : "no fix";
          break;
        case 6:
          lh::ack = pick(3) != 0;
          step = lh::ack ? "broker acks" : "broker silent";
          break;
        case 7:
          lh::ota = !lh::ota;
          step = lh::ota ? "update on" : "update off";
          break;
        case 8: {
          int s = pick(3) == 0 ? 300 + pick(200) : pick(40);
          lh::now_s += s;
          lh::up_s += s;
          step = "delay " + std::to_string(s) + " s";
          break;
        }
        case 11: {
          // Network time sets the wall clock (forward or back); running time goes on.
          long long j = pick(2) ? 86400 : -86400;
          lh::now_s += static_cast<time_t>(j);
          step = "clock " + std::to_string(j) + " s";
          break;
        }
        case 12:
        case 13: {
          // The main battery comes (with or without event 5) or goes while the
          // wake's record is on its way or in the pause before sleep.
          const bool in_record = pick(2) != 0;
          const int kind = pick(3);
          void (*f)() = kind == 0 ? main_back_with_event : kind == 1 ? main_back_silent : main_gone;
          (in_record ? g_during_record : g_during_pause) = f;
          round();
          g_during_record = nullptr;
          g_during_pause = nullptr;
          step = std::string(kind == 2 ? "battery gone" : kind == 0 ? "battery back+5" : "battery back") +
                 (in_record ? " during record" : " during pause");
          break;
        }
        case 14:
          round_with_host();
          step = "round, host keep-alives";
          break;
        case 9: {
          // A supervision minute: 61 passes of the low-battery check (the
          // supervision loop does not run while the system is suspended).
          if (plat::suspended() == 1) {
            step = "minute asleep";
            break;
          }
          for (int k = 0; k < 61; ++k) check_lowPower();
          for (int k = 0; k < 500 && get_lowPower_status() != 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          step = "minute";
          break;
        }
        case 10: {
          // A wake racing a round, a few microseconds apart either way.
          int ev = 4 + pick(5);
          int lead_us = pick(200);
          bool wake_first = pick(2) != 0;
          std::thread t([&] {
            if (!wake_first) std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
            wake(ev);
          });
          if (wake_first) std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
          round();
          t.join();
          step = "race " + std::to_string(ev);
          break;
        }
        default:
          round();
          step = "round";
          break;
      }
      trail += (trail.empty() ? "" : ", ") + step;
      std::vector<std::string> broken;
      check(&broken);
      if (!broken.empty())
        return "step " + std::to_string(i) + ": " + broken[0] + "\n  steps: " + trail +
               "\n  state " + std::to_string(get_lpm_status()) + ", sleeping " +
               std::to_string(get_sys_sleeping()) + ", watchdog " +
               std::to_string(get_ping_status());
    }
    return "";
  }
};

TEST_F(LpmSequence, InvariantsHoldAfterEveryStep) {
  unsigned first = 1, count = 150;
  if (const char* s = std::getenv("IOT_LPM_SEEDS")) count = static_cast<unsigned>(std::atoi(s));
  if (const char* s = std::getenv("IOT_LPM_SEED")) {
    first = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    count = 1;
  }
  int failed = 0;
  for (unsigned seed = first; seed < first + count && failed < 3; ++seed) {
    std::string why = run_seed(seed, 80);
    if (why.empty()) continue;
    ++failed;
    ADD_FAILURE() << "seed " << seed << " " << why << "\n  repeat: IOT_LPM_SEED=" << seed
                  << " build/tests/unit_power --gtest_filter=LpmSequence.*";
  }
  std::printf("low-power sequences: seeds %u..%u, %d failed\n", first, first + count - 1, failed);
}

}  // namespace
