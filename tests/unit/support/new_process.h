// Runs a case's body in a new start of this test binary, for what a process
// does once (a start-up that launches its threads for good): the binary run
// whole or shuffled holds the state of every earlier case, a fork of it lacks
// their threads. A death test of the "threadsafe" style execs the binary again
// (through the emulator in a cross build) and runs only this case there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace testsupport {

// BODY's failures are printed by the new process (on this process's output)
// and end it with status 1, which fails the case here.
inline void run_in_new_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the case failed in its new process (its messages are above)";
}

}  // namespace testsupport
