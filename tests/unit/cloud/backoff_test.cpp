// The reconnect back-off: every wait within its bounds, bikes with different
// seeds dropped at the same instant spread their attempts, the window grows
// to the cap, and a healthy session resets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cloud/reconnect_backoff.h"

namespace {

// The seed of this run: IOT_SEED when set, otherwise a fresh one; printed so a
// failure can be repeated.
uint64_t run_seed() {
  static uint64_t seed = [] {
    const char* env = std::getenv("IOT_SEED");
    uint64_t s = env ? std::strtoull(env, nullptr, 0) : std::random_device{}();
    std::printf(
        "[ seed     ] IOT_SEED=%llu (repeat: IOT_SEED=%llu unit_cloud "
        "--gtest_filter='Backoff*')\n",
        static_cast<unsigned long long>(s), static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// Upper ends of the waits of attempts 1, 2, ... with the default parameters
// (1 s floor, first window 5 s, doubling, 60 s cap), written out.
const int kWindowsMs[] = {5000, 10000, 20000, 40000, 60000, 60000, 60000, 60000};

TEST(Backoff, EveryWaitWithinFloorAndItsWindow) {
  uint64_t base = run_seed();
  for (uint64_t k = 0; k < 500; ++k) {
    ReconnectBackoff b(base + k);
    for (size_t n = 0; n < sizeof kWindowsMs / sizeof kWindowsMs[0]; ++n) {
      EXPECT_EQ(b.window_ms(), kWindowsMs[n]) << "attempt " << n + 1;
      int d = b.next_delay_ms();
      ASSERT_GE(d, 1000) << "seed " << base + k << " attempt " << n + 1;
      ASSERT_LE(d, kWindowsMs[n]) << "seed " << base + k << " attempt " << n + 1;
    }
  }
  // Long outages: the window stays at the cap.
  ReconnectBackoff b(base);
  for (int n = 0; n < 5000; ++n) ASSERT_LE(b.next_delay_ms(), 60000);
  EXPECT_EQ(b.window_ms(), 60000);
}

// Other parameters keep their bounds too (a first window above the cap, a
// floor above the first window, all zero as the session tests use).
TEST(Backoff, ParametersOutOfOrderAreBounded) {
  struct Case {
    BackoffParams p;
    int lo, first_hi, cap;
  } cases[] = {
      {{1000, 90000, 60000, 30000}, 1000, 60000, 60000},
      {{3000, 2000, 60000, 30000}, 3000, 3000, 60000},
      {{0, 0, 0, 30000}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ReconnectBackoff b(run_seed(), c.p);
    EXPECT_EQ(b.window_ms(), c.first_hi);
    int d = b.next_delay_ms();
    EXPECT_GE(d, c.lo);
    EXPECT_LE(d, c.first_hi);
    for (int n = 0; n < 50; ++n) {
      d = b.next_delay_ms();
      EXPECT_GE(d, c.lo);
      EXPECT_LE(d, c.cap);
    }
  }
}

// 200 bikes dropped at the same instant, each with its own seed: their
// attempts are not in step. Lockstep would put all 200 first attempts in one
// second; uniform over 1..5 s puts about 50 in each of four seconds.
TEST(Backoff, BikesDroppedTogetherSpreadTheirAttempts) {
  const int kBikes = 200;
  uint64_t base = run_seed();
  std::vector<ReconnectBackoff> bikes;
  for (int i = 0; i < kBikes; ++i) bikes.emplace_back(base * 1000003u + static_cast<uint64_t>(i));
  std::vector<int64_t> at(kBikes, 0);  // each bike's attempt time, the broker staying down
  for (int attempt = 1; attempt <= 6; ++attempt) {
    std::map<int64_t, int> per_second;
    for (int i = 0; i < kBikes; ++i) {
      at[i] += bikes[i].next_delay_ms();
      ++per_second[at[i] / 1000];
    }
    int peak = 0;
    for (auto& kv : per_second) peak = std::max(peak, kv.second);
    int64_t first = *std::min_element(at.begin(), at.end());
    int64_t last = *std::max_element(at.begin(), at.end());
    std::printf("[ spread   ] attempt %d: %lld..%lld ms, at most %d of %d in one second\n", attempt,
                static_cast<long long>(first), static_cast<long long>(last), peak, kBikes);
    EXPECT_LE(peak, kBikes * 45 / 100) << "attempt " << attempt << ", seed " << base;
    EXPECT_GE(last - first, kWindowsMs[0] - 1000 - 1000) << "attempt " << attempt;
  }
  // The first attempts cover the whole first window: some in its first
  // second, some in its last.
  std::vector<ReconnectBackoff> again;
  int early = 0, late = 0;
  for (int i = 0; i < kBikes; ++i) {
    ReconnectBackoff b(base * 7919u + static_cast<uint64_t>(i));
    int d = b.next_delay_ms();
    early += d < 2000;
    late += d >= 4000;
  }
  EXPECT_GE(early, 10) << "seed " << base;
  EXPECT_GE(late, 10) << "seed " << base;
}

// Device seeds: the IMEI and fresh random bytes, so two bikes differ and one
// bike differs from one start to the next.
TEST(Backoff, DeviceSeedsDifferPerBikeAndPerStart) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 100; ++i) {
    std::string imei = "8612345678" + std::to_string(10000 + i);
    seeds.insert(backoff_device_seed(imei.c_str()));
    seeds.insert(backoff_device_seed(imei.c_str()));
  }
  seeds.insert(backoff_device_seed(""));
  seeds.insert(backoff_device_seed(nullptr));
  EXPECT_EQ(seeds.size(), 202u);
  // Bikes seeded so, dropped together, do not draw the same first wait.
  std::set<int> firsts;
  for (int i = 0; i < 50; ++i) {
    ReconnectBackoff b(backoff_device_seed("861234567890123"));
    firsts.insert(b.next_delay_ms());
  }
  EXPECT_GT(firsts.size(), 40u);
}

// The same seed draws the same waits (a printed seed repeats a run).
TEST(Backoff, SameSeedSameWaits) {
  ReconnectBackoff a(run_seed()), b(run_seed());
  for (int n = 0; n < 20; ++n) EXPECT_EQ(a.next_delay_ms(), b.next_delay_ms());
}

// The window doubles with each attempt: over many seeds the waits of attempt
// n reach close to its window and no further, and their mean grows.
TEST(Backoff, WindowGrowsToTheCap) {
  uint64_t base = run_seed();
  const int kSeeds = 2000;
  std::vector<int> lo(8, 1 << 30), hi(8, 0);
  std::vector<double> mean(8, 0);
  for (int k = 0; k < kSeeds; ++k) {
    ReconnectBackoff b(base + 31u * static_cast<uint64_t>(k));
    for (int n = 0; n < 8; ++n) {
      int d = b.next_delay_ms();
      lo[n] = std::min(lo[n], d);
      hi[n] = std::max(hi[n], d);
      mean[n] += d / double(kSeeds);
    }
  }
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n + 1) + ", seed " + std::to_string(base));
    EXPECT_LT(lo[n], 1000 + kWindowsMs[n] / 20);
    EXPECT_GT(hi[n], kWindowsMs[n] - kWindowsMs[n] / 20);
    // uniform over floor..window: the mean is their middle, within 5 %
    double mid = (1000 + kWindowsMs[n]) / 2.0;
    EXPECT_NEAR(mean[n], mid, mid * 0.05);
  }
}

// A session healthy for 30 s resets the growth; a shorter one, or one broken
// by an unhealthy pass, does not.
TEST(Backoff, HealthySessionResetsTheGrowth) {
  ReconnectBackoff b(run_seed());
  for (int n = 0; n < 4; ++n) b.next_delay_ms();
  EXPECT_EQ(b.window_ms(), 60000);

  b.note_healthy(100000);
  b.note_healthy(129999);
  EXPECT_EQ(b.window_ms(), 60000) << "healthy 29.999 s";
  b.note_unhealthy();
  b.note_healthy(131000);
  b.note_healthy(160000);
  EXPECT_EQ(b.window_ms(), 60000) << "the stretch began again at 131 s";
  b.note_healthy(161000);
  EXPECT_EQ(b.window_ms(), 5000) << "healthy 30 s";
  EXPECT_EQ(b.attempts(), 0);
  int d = b.next_delay_ms();
  EXPECT_GE(d, 1000);
  EXPECT_LE(d, 5000);

  // A session that flaps (healthy a few seconds each time) keeps growing.
  ReconnectBackoff f(run_seed());
  int64_t t = 0;
  for (int n = 0; n < 5; ++n) {
    t += f.next_delay_ms();
    f.note_healthy(t);
    f.note_healthy(t + 5000);
    f.note_unhealthy();
    t += 5000;
  }
  EXPECT_EQ(f.window_ms(), 60000);
}

// A wait cancelled before its attempt (the link went meanwhile) gives the
// attempt back: the next wait is drawn from the same window.
TEST(Backoff, CancelledWaitDoesNotWidenTheWindow) {
  ReconnectBackoff b(run_seed());
  b.next_delay_ms();
  EXPECT_EQ(b.window_ms(), 10000);
  for (int n = 0; n < 10; ++n) {
    b.next_delay_ms();
    b.cancel_wait();
  }
  EXPECT_EQ(b.window_ms(), 10000) << "ten cancelled waits";
  EXPECT_EQ(b.attempts(), 1);
  b.cancel_wait();
  b.cancel_wait();
  EXPECT_EQ(b.window_ms(), 5000) << "never below the first window";
}

}  // namespace
