// Linked into every unit-test binary of a build whose programs run under an
// emulator. Death tests of the "threadsafe" style start the test binary again
// with execv(); a binary of another processor cannot start natively, so the
// child is started through the same emulator command as the parent.
// IOT_TEST_EMULATOR: that command, its words separated by '|'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> emulator_words() {
  std::vector<std::string> words;
  const std::string cmd = IOT_TEST_EMULATOR;
  size_t start = 0;
  for (;;) {
    size_t bar = cmd.find('|', start);
    words.push_back(cmd.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return words;
}

// Runs once the command line is parsed, before the first test.
class EmulatedReexec : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    std::vector<std::string> argv = emulator_words();
    for (const std::string& a : ::testing::internal::GetArgvs()) argv.push_back(a);
    ::testing::internal::SetInjectableArgvs(argv);
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EmulatedReexec);
  return true;
}();

}  // namespace
