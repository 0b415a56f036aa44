// The once-a-minute limit of the NMEA input lines across a step of the wall
// clock: a step forward must not let the line repeat within the minute (nor a
// step back mute it for as long as the step). The step is of this process's
// CLOCK_REALTIME only (support/wall_clock).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "sensing/nmea.h"
#include "support/sandbox.h"
#include "support/wall_clock.h"

namespace {

class NmeaClockStep : public testsupport::SandboxTest {
 protected:
  void SetUp() override { mLogInit(LOG_DEBUG, LOG_OUT_FILE); }
  // How often the log files hold TEXT.
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.path("/iot/log"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string s = ss.str();
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    }
    return n;
  }
};

TEST_F(NmeaClockStep, ALongFieldIsLoggedAtMostOnceAMinuteAcrossAStepForward) {
  const std::string line = "NMEA field over 15 characters";
  char f[kNmeaFieldLen];
  const char* sentence = "$GPX,0123456789ABCDEFGHIJ,2*00";
  // Two long fields: the second is within the minute of a line (this one's or
  // an earlier case's), so at most these two lines say it once.
  get_offset_value_list(sentence, 1, f, nullptr, nullptr, nullptr);
  get_offset_value_list(sentence, 1, f, nullptr, nullptr, nullptr);
  const size_t before = logged(line);
  {
    testsupport::WallClockOffset step(86400);  // the clock steps a day forward
    get_offset_value_list(sentence, 1, f, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(logged(line), before) << "the line repeated within the minute after the step";
}

}  // namespace
