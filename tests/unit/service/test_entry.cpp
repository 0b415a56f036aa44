// The host API, the device-operations table and the supervision loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/sysutil.h"
#include "service/entry.h"
#include "support/sandbox.h"

namespace {

TEST(EntryLibName, PrefixDecidesTheType) {
  struct Case {
    const char* path;
    int type;
  } cases[] = {
      {"/iot/lib/libIotSvr.so", 1},
      {"/iot/lib/libIotSvr.so.backup", 1},
      {"/iot/lib/libIotSvrEx.so", 2},
      {"/iot/lib/libIotSvrEx.so.1", 2},
      {"/usr/lib/libIotSvr.so", 0},
      {"/iot/lib/libIotSvr", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib_name_type_of(c.path), c.type) << (c.path ? c.path : "null");
}

TEST(EntryCallIotmain, NullPathEndsWithStatusZero) {
  EXPECT_EXIT(call_iotmain(nullptr), ::testing::ExitedWithCode(0), "");
}

TEST(EntryHostApi, VersionTexts) {
  struct Case {
    int type;
    int result;
    const char* text;
    size_t bytes;  // bytes written, terminator included
  } cases[] = {
      {1, 1, "pelta_v1.0.0", 13},
      {2, 1, "", 0},
      {3, 1, "iot_pelta_V1.2.2.1-2023.04.10", 30},
      {4, 1, "NA", 2},
      {5, 1, "NA", 2},
      {6, 1, "rk413_main_V1.0.0", 18},
      {7, 1, "NA", 3},
      {9, 1, "NA", 3},
      {0, 0, "", 0},
      {10, 0, "", 0},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(iot_get_ver(c.type, buf), c.result) << c.type;
    EXPECT_EQ(std::string(buf, c.bytes), std::string(c.text, c.bytes)) << c.type;
    size_t touched = 0;
    while (touched < sizeof buf && buf[touched] != '#') ++touched;
    EXPECT_EQ(touched, c.bytes) << "type " << c.type << " wrote the wrong number of bytes";
  }
}

TEST(EntryHostApi, PowerDomains) {
  EXPECT_EQ(iot_onoff_pwr(5, 1), 0);
  EXPECT_EQ(iot_onoff_pwr(0, 1), 1);
  EXPECT_EQ(iot_onoff_pwr(0, 7), 1);
  for (int d = 0; d < 12; ++d) EXPECT_EQ(iot_get_onoff_pwr(d), (d == 5 || d == 9) ? 1 : 0) << d;
}

class EntryCommands : public testsupport::SandboxTest {};

TEST_F(EntryCommands, NamedCommands) {
  EXPECT_EQ(execute_command(nullptr), 0);
  EXPECT_NE(execute_command("something else"), 0);
  EXPECT_EQ(get_app_init_success(), 0);
  EXPECT_NE(execute_command("app_init_success"), 0);
  EXPECT_EQ(get_app_init_success(), 1);
  EXPECT_NE(execute_command("set_imei_861234567890123"), 0);
  EXPECT_EQ(getimei(), 861234567890123LL);
}

TEST_F(EntryCommands, SetImeiWithoutDigitsReadsNothingBeyondTheText) {
  EXPECT_NE(execute_command("set_imei_1234"), 0);
  // A heap copy of exactly the text: reading past it would be caught by the sanitizers.
  for (const char* t : {"set_imei", "set_imei_"}) {
    size_t n = std::strlen(t) + 1;
    char* heap = new char[n];
    std::memcpy(heap, t, n);
    EXPECT_EQ(execute_command(heap), 0) << t;
    delete[] heap;
  }
  EXPECT_EQ(getimei(), 1234);
}

class EntrySupervision : public testsupport::SandboxTest {};

TEST_F(EntrySupervision, RetentionRunsAfter86400Passes) {
  entry_set_sleep_for_test([](unsigned) {});
  sandbox.write("/iot/log/20200101/00.log", "old\n");
  ASSERT_GT(std::time(nullptr), 1616223269);
  int counter = 1;
  for (int i = 0; i < 86399; ++i) counter = supervision_pass(counter);
  EXPECT_EQ(counter, 86400);
  EXPECT_TRUE(sandbox.exists("/iot/log/20200101"));
  counter = supervision_pass(counter);
  EXPECT_EQ(counter, 0);
  EXPECT_FALSE(sandbox.exists("/iot/log/20200101"));
  sandbox.write("/iot/log/20200102/00.log", "old\n");
  for (int i = 0; i < 86400; ++i) counter = supervision_pass(counter);
  EXPECT_TRUE(sandbox.exists("/iot/log/20200102")) << "the next run comes after 86,401 passes";
  counter = supervision_pass(counter);
  EXPECT_FALSE(sandbox.exists("/iot/log/20200102"));
}

class EntrySignals : public testsupport::SandboxTest {};

TEST_F(EntrySignals, Usr2SilencesBothChannels) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  EXPECT_EQ(mlog(LOG_ERROR, "before\n"), 1);
  init_platform_sig();
  raise(SIGUSR1);
  EXPECT_EQ(mlog(LOG_ERROR, "still on\n"), 1);
  raise(SIGUSR2);
  EXPECT_EQ(mlog(LOG_ERROR, "after\n"), 0);
  EXPECT_EQ(orvel_log(LOG_ERROR, "after\n"), 0);
  char day[600];
  iot_get_day_dir(day, 0);
  std::string all;
  for (int h = 0; h < 24; ++h) {
    char p[700];
    std::snprintf(p, sizeof p, "%s/%02d.log", day, h);
    all += sandbox.read(p);
  }
  EXPECT_NE(all.find("still on"), std::string::npos);
  EXPECT_EQ(all.find("after"), std::string::npos);
}

TEST(EntryCrash, SegvWritesTheCrashLog) {
  testsupport::Sandbox sb;
  EXPECT_EXIT(
      {
        init_platform_sig();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
  std::string text = sb.read("/iot/log/iot_seg.txt");
  EXPECT_NE(text.find("--- RK413.310T.v1.2.2.1.2023.11.21 ---"), std::string::npos);
  EXPECT_NE(text.find("--- sigsegv_handler ---entry---"), std::string::npos);
  EXPECT_NE(text.find("--- sigsegv_handler ---end---"), std::string::npos);
}

}  // namespace
