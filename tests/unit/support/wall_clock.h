// A step of this process's wall clock, for tests of what a clock step does to
// waits and durations (support/clock/wall_clock.cpp, built into the binaries
// tests/CMakeLists.txt names). Such a binary gets its own clock_gettime,
// time and gettimeofday, which add an offset to CLOCK_REALTIME; the machine's
// clock is never touched. The kernel keeps the true time, so a deadline taken
// on the wall clock while the offset is +N and waited on after the offset went
// back to 0 behaves exactly as a wait across a real step back of N seconds.
#pragma once

#include <cstdint>

namespace testsupport {

// Sets the offset of CLOCK_REALTIME as this process reads it (seconds; 0: true time).
void set_wall_clock_offset(int64_t seconds);
int64_t wall_clock_offset();

// Resets the offset when the scope ends.
struct WallClockOffset {
  explicit WallClockOffset(int64_t seconds) { set_wall_clock_offset(seconds); }
  ~WallClockOffset() { set_wall_clock_offset(0); }
  WallClockOffset(const WallClockOffset&) = delete;
  WallClockOffset& operator=(const WallClockOffset&) = delete;
};

}  // namespace testsupport
