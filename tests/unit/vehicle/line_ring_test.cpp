// The ring between a line's receiver and its handler when the handler falls behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "vehicle/serial_line.h"

namespace {

TEST(LineRing, AFullRingTakesTheFrameOnceTheHandlerMakesRoom) {
  // Static like the service's own rings: a ring's wake-up objects are made to
  // outlive the threads that wait on it and are never freed.
  static uint8_t storage[32];  // holds 31 bytes
  static LineRing ring(storage, sizeof storage);
  uint8_t first[20], second[20];
  for (int i = 0; i < 20; ++i) {
    first[i] = static_cast<uint8_t>(i);
    second[i] = static_cast<uint8_t>(0x80 + i);
  }
  ASSERT_TRUE(ring.push(first, sizeof first));
  EXPECT_FALSE(ring.push(second, sizeof second));             // full: a plain push drops it
  EXPECT_FALSE(ring.push_waiting(second, sizeof second, 0));  // and so does a zero wait
  uint8_t huge[40] = {};
  EXPECT_FALSE(ring.push_waiting(huge, sizeof huge, 60000));  // can never fit: refused at once

  uint8_t got_first[32] = {};
  int n_first = 0;
  std::thread handler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // busy with a settings write
    n_first = ring.wait_and_pop(got_first, sizeof got_first);
  });
  EXPECT_TRUE(ring.push_waiting(second, sizeof second, 60000));
  handler.join();
  ASSERT_EQ(n_first, 20);
  EXPECT_EQ(0, std::memcmp(got_first, first, sizeof first));
  uint8_t got_second[32] = {};
  ASSERT_EQ(ring.pop(got_second, sizeof got_second), 20);
  EXPECT_EQ(0, std::memcmp(got_second, second, sizeof second));
}

}  // namespace
