// Log channels, hex dumps, hour files, retention, emergency clean-up and
// directory packing, in a fresh sandbox root with a fake clock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/zip_archive.h"
#include "support/sandbox.h"

namespace {

// Drives the two log channels, mlog for IOT and orvel_log for SDK, against real files and checks
// what lands in the hour file or on the captured console. Everything hangs on g_now: the log reads
// it through fake_now, and hour_file derives from it the path that the log should have written.
// Cases therefore move time by assigning g_now and then log a line or run a clean-up. Clock,
// channel settings and budgets are process-wide and outlive a case, so the fixture or the case
// itself has to put them back.
time_t g_now = 0;
time_t fake_now() { return g_now; }

// Takes calendar values as people write them and shifts them to what struct tm counts: years from
// 1900 and months from 0. The -1 in tm_isdst leaves it to mktime to find out whether daylight
// saving applies on that date, which the Berlin case depends on.
time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Device path of the hour file for time T.
std::string hour_file(time_t t) {
  // The path uses local time, as local_time does, so the two agree in whatever zone the test runs.
  // The fixture's start time gives /iot/log/20240310/12.log.
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "/iot/log/%04d%02d%02d/%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour);
  return buf;
}

// getline drops the newline but keeps a carriage return, and a last line without an end still
// counts as a line. Empty text gives an empty vector, so a missing line shows up in the size.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Fixture that gives each case the same start time and puts both channels back afterwards. SetUp
// configures neither channel, so a case that wants file output must call mLogInit for IOT and
// iot_log_init for SDK itself.
class LogTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // The retention cases name their directories relative to this date: 10 March 2024 is today,
    // and 20240307 is the oldest day they expect to stay.
    g_now = local_time(2024, 3, 10, 12, 0, 0);
    log_set_clock_for_test(fake_now);
  }
  void TearDown() override {
    log_set_clock_for_test(nullptr);
    // These two calls restore the state that the load-time case expects to find: IOT errors on the
    // console and SDK off. Without them that case would depend on the order in which the tests
    // run.
    mLogInit(LOG_ERROR, LOG_OUT_CONSOLE);
    iot_log_init(LOG_ERROR, LOG_OUT_OFF);
  }
  // A failing ASSERT leaves just this helper, not the test that called it, so the test goes on
  // after a directory could not be made.
  void mkdir_dev(const std::string& dev) { ASSERT_EQ(1, iot_mkdirs(dev.c_str())) << dev; }
  // The result of unlink is ignored because the file need not exist, for example before the first
  // row of a table or after a console row.
  void clear_hour_file() {
    ::unlink(sandbox.path(hour_file(g_now)).c_str());
    log_reopen_hour_files();  // same fake second: the writer would not notice yet
  }
};

TEST_F(LogTest, LoadTimeDefaultsIotErrorsOnConsoleSdkOff) {
  testing::internal::CaptureStdout();
  // No init call comes first, on purpose: the case checks the settings that hold before anyone
  // configures the channels. An error passes on IOT, while a debug line and the whole SDK channel
  // stay silent.
  EXPECT_EQ(1, mlog(LOG_ERROR, "boot %d\n", 1));
  EXPECT_EQ(0, mlog(LOG_DEBUG, "hidden\n"));
  EXPECT_EQ(0, orvel_log(LOG_ERROR, "sdk hidden\n"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("IOT-ERROR-" + std::to_string(g_now) + "- boot 1\n", out);
  EXPECT_FALSE(sandbox.exists(hour_file(g_now)));
}

// Level and output gating, prefixes and return values of both channels.
TEST_F(LogTest, GatingAndPrefixes) {
  // Beyond 32 bits where time_t holds it (the prefix carries 64-bit seconds);
  // the last second of a 32-bit time_t (armhf) elsewhere.
  g_now = sizeof(time_t) > 4 ? static_cast<time_t>(4300000000LL) : static_cast<time_t>(INT32_MAX);
  const std::string secs = std::to_string(g_now);
  struct Row {
    bool sdk;
    int chan_level, output, msg_level;
    const char* prefix;  // null: nothing written
  };
  // The channel level is an inclusive limit: level 1 lets messages 0 and 1 through and stops 2.
  // Messages 0, 1 and 2 carry the names ERROR, DEBUG and TRACE; a higher one has no name, so
  // message 3 on a level 9 channel starts with just IOT- and the seconds.
  const Row rows[] = {
      {false, 1, LOG_OUT_FILE, 2, nullptr},
      {false, 1, LOG_OUT_FILE, 1, "IOT-DEBUG-"},
      {false, 2, LOG_OUT_FILE, 0, "IOT-ERROR-"},
      {false, 2, LOG_OUT_FILE, 2, "IOT-TRACE-"},
      {false, 9, LOG_OUT_FILE, 3, "IOT-"},
      {false, 2, LOG_OUT_OFF, 0, nullptr},
      {false, 2, LOG_OUT_CONSOLE, 1, "IOT-DEBUG-"},
      {false, 2, 7, 0, "IOT-ERROR-"},  // any type but 0 and 2 is the console
      {false, 0, LOG_OUT_CONSOLE, 1, nullptr},
      {true, 1, LOG_OUT_FILE, 2, nullptr},
      {true, 1, LOG_OUT_FILE, 1, "SDK-DEBUG-"},
      {true, 2, LOG_OUT_FILE, 0, "SDK-ERROR-"},
      {true, 2, LOG_OUT_CONSOLE, 2, "SDK-TRACE-"},
      {true, 5, LOG_OUT_CONSOLE, 4, "SDK-"},
      {true, 2, LOG_OUT_OFF, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.sdk ? "SDK" : "IOT") << " level " << r.chan_level
                                    << " output " << r.output << " msg " << r.msg_level);
    // All rows share one g_now and therefore one hour file. Without this the text of earlier rows
    // would still be there and the exact comparison below would fail.
    clear_hour_file();
    if (r.sdk)
      iot_log_init(r.chan_level, r.output);
    else
      mLogInit(r.chan_level, r.output);
    testing::internal::CaptureStdout();
    int rc = r.sdk ? orvel_log(r.msg_level, "x=%d %s\n", 42, "ok")
                   : mlog(r.msg_level, "x=%d %s\n", 42, "ok");
    std::string console = testing::internal::GetCapturedStdout();
    std::string file = sandbox.read(hour_file(g_now));
    std::string expect = r.prefix ? std::string(r.prefix) + secs + "- x=42 ok\n" : "";
    // The return values differ by channel: mlog reports 1 for a line it wrote and 0 for a
    // suppressed one, while orvel_log returns 0 in both cases. An SDK row can therefore be judged
    // by its output alone.
    EXPECT_EQ(r.sdk ? 0 : (r.prefix ? 1 : 0), rc);
    // Both sinks are compared in every row, so a line that went to the wrong place, or to both,
    // fails as well.
    EXPECT_EQ(r.output == LOG_OUT_FILE ? expect : "", file);
    EXPECT_EQ(r.output == LOG_OUT_FILE ? "" : expect, console);
  }
}

TEST_F(LogTest, LongLineIsCutButKeepsPrefixAndLineEnd) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  std::string big(5000, 'a');
  EXPECT_EQ(1, mlog(LOG_ERROR, "%s\n", big.c_str()));
  // The second line shows that the cut one kept its line end. Had the newline been lost, both
  // would run together and the count would be 1.
  EXPECT_EQ(1, mlog(LOG_ERROR, "next\n"));
  auto lines = split_lines(sandbox.read(hour_file(g_now)));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("IOT-ERROR-", 0));
  // The prefix takes 22 characters: 10 for IOT-ERROR-, 10 digits of seconds and 2 for the dash and
  // blank. That leaves room for 2024 of the 5000 letters.
  EXPECT_EQ(2046u, lines[0].size());  // 2 KiB buffer: 2047 bytes with the line end
  EXPECT_EQ("IOT-ERROR-" + std::to_string(g_now) + "- next", lines[1]);
}

TEST_F(LogTest, UnopenableHourFileLosesLineAndReportsZero) {
  // A plain file takes the place of the log directory, so no day directory can be created below
  // it. Unlike removed permissions, this also stops a process that runs as root.
  ASSERT_EQ(0, ::rmdir(sandbox.path("/iot/log").c_str()));
  sandbox.write("/iot/log", "not a directory");
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  EXPECT_EQ(0, mlog(LOG_ERROR, "lost\n"));
  EXPECT_EQ(0, mlogHex(LOG_ERROR, "ab", 2));
  EXPECT_EQ("not a directory", sandbox.read("/iot/log"));
}

// The first byte is 0, so the result has to be passed on with its length; as a C string it would
// look empty.
std::string bytes_0_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// File and console dumps differ in layout, hence two sets of constants. The file uses the shorter
// rule and two extra blanks after each group of eight bytes, the console the longer rule and three
// extra blanks.
const std::string kD31 = "-------------------------------\r\n";
const std::string kD35 = "-----------------------------------\r\n";
const std::string kRow16File = "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\n";
const std::string kRow16Console = "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f    \r\n";

// Host paths of this process's open descriptors of device path DEV.
int open_descriptors_of(const testsupport::Sandbox& sb, const std::string& dev) {
  // Counts by reading the links in /proc/self/fd. A removed file is not counted, because Linux
  // then appends a deleted mark to the link target and the exact comparison fails. If the
  // directory cannot be opened, the count is 0.
  int n = 0;
  std::string want = sb.path(dev);
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = d ? readdir(d) : nullptr) {
    char target[1024];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    // readlink does not terminate what it writes, which is why the call above leaves one byte of
    // the buffer free. The entries for the directory itself and its parent are no links and were
    // skipped before this.
    target[len] = 0;
    if (want == target) ++n;
  }
  if (d) closedir(d);
  return n;
}

TEST_F(LogTest, HourFileStaysOpenUntilTheHourChangesOrItIsRemoved) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  const time_t t0 = g_now;
  ASSERT_EQ(1, mlog(LOG_DEBUG, "one\n"));
  orvel_log(LOG_DEBUG, "two\n");
  // Each channel holds the hour file: the next line is one write, no open.
  EXPECT_EQ(2, open_descriptors_of(sandbox, hour_file(t0)));
  ASSERT_EQ(1, mlog(LOG_DEBUG, "three\n"));
  EXPECT_EQ(2, open_descriptors_of(sandbox, hour_file(t0)));

  // The next hour: the old file is let go.
  g_now = t0 + 3600;
  ASSERT_EQ(1, mlog(LOG_DEBUG, "next hour\n"));
  orvel_log(LOG_DEBUG, "next hour sdk\n");
  // Both channels have written in the new hour by now. A count of 1 would mean that one of them
  // still holds the old file beside the new one.
  EXPECT_EQ(0, open_descriptors_of(sandbox, hour_file(t0)));
  EXPECT_EQ(2, open_descriptors_of(sandbox, hour_file(g_now)));
  // The order one, two, three shows that both channels append to the same file, although each has
  // a descriptor of its own.
  EXPECT_EQ(split_lines(sandbox.read(hour_file(t0))),
            (std::vector<std::string>{"IOT-DEBUG-" + std::to_string(t0) + "- one",
                                      "SDK-DEBUG-" + std::to_string(t0) + "- two",
                                      "IOT-DEBUG-" + std::to_string(t0) + "- three"}));

  // The log's own clean-up removes the day: the very next line opens a new file.
  force_clean_log();
  ASSERT_FALSE(sandbox.exists(hour_file(g_now)));
  ASSERT_EQ(1, mlog(LOG_DEBUG, "after clean-up\n"));
  EXPECT_NE(std::string::npos, sandbox.read(hour_file(g_now)).find("- after clean-up\n"));

  // Removed by someone else: noticed within a second.
  ASSERT_EQ(0, std::system(("rm -rf '" + sandbox.path("/iot/log") + "'/*").c_str()));
  // The step of one second is needed: within the same fake second the writer would not look at the
  // file again and would go on writing to the removed one.
  g_now += 1;
  ASSERT_EQ(1, mlog(LOG_DEBUG, "after rm\n"));
  orvel_log(LOG_DEBUG, "sdk after rm\n");
  EXPECT_EQ(split_lines(sandbox.read(hour_file(g_now))),
            (std::vector<std::string>{"IOT-DEBUG-" + std::to_string(g_now) + "- after rm",
                                      "SDK-DEBUG-" + std::to_string(g_now) + "- sdk after rm"}));
  EXPECT_EQ(2, open_descriptors_of(sandbox, hour_file(g_now)));
}

// Descriptors of this process that hold a removed file below the sandbox.
std::vector<std::string> held_deleted(const testsupport::Sandbox& sb) {
  // Complements open_descriptors_of: it finds files that are gone by name but still open, whose
  // disk blocks the system cannot free yet. An unreadable /proc gives an empty list.
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    char link[600];
    std::string fd = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    std::string target(link);
    // Linux marks the link target of a removed file as deleted. The check for the sandbox root
    // leaves out other removed files that the process may have open.
    if (target.rfind(sb.root(), 0) == 0 && target.find("(deleted)") != std::string::npos)
      out.push_back(target);
  }
  ::closedir(d);
  return out;
}

// The emergency clean-up must free the space: a quiet channel that keeps the
// removed hour file open keeps its blocks allocated.
TEST_F(LogTest, EveryChannelLetsGoOfARemovedHourFileAtOnce) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  ASSERT_EQ(1, mlog(LOG_DEBUG, "iot line\n"));
  orvel_log(LOG_DEBUG, "sdk line\n");
  // The baseline has to be empty, otherwise a descriptor found later could not be blamed on the
  // removal.
  ASSERT_TRUE(held_deleted(sandbox).empty());
  // The log's own clean-up: no line written afterwards on either channel.
  force_clean_log();
  ASSERT_FALSE(sandbox.exists(hour_file(g_now)));
  EXPECT_EQ(std::vector<std::string>{}, held_deleted(sandbox)) << "after force_clean_log";

  // Removed by someone else: the next line of one channel, a second later,
  // lets the quiet other channel go as well.
  ASSERT_EQ(1, mlog(LOG_DEBUG, "iot again\n"));
  orvel_log(LOG_DEBUG, "sdk again\n");
  ASSERT_EQ(0, std::system(("rm -rf '" + sandbox.path("/iot/log") + "'/*").c_str()));
  g_now += 1;
  ASSERT_EQ(1, mlog(LOG_DEBUG, "iot only\n"));
  EXPECT_EQ(std::vector<std::string>{}, held_deleted(sandbox)) << "after an outside removal";
}

// A thread that charges a budget writes at most the budget in a minute, says
// once that it is spent and counts the rest; other threads are not affected.
TEST_F(LogTest, LogBudgetBoundsWhatOneSourceWrites) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  // Budgets are kept by name beyond the life of a thread, so counts are cleared before the case
  // and again at its end.
  log_budget_reset_for_test();
  const std::string payload(80, 'x');
  // A budget applies to the thread that asks for it. The flood therefore gets its own thread, and
  // the main thread can show afterwards that it still writes freely.
  std::thread flood([&] {
    log_budget_this_thread("test-line", 2000);
    // A flood line takes 105 to 107 bytes: 22 of prefix, 80 of payload, a blank, the number and
    // the line end. At most 18 of the 200 fit into 2000 bytes, and the dumps that follow find the
    // budget spent.
    for (int i = 0; i < 200; ++i) mlog(LOG_DEBUG, "%s %d\n", payload.c_str(), i);
    uint8_t frame[64] = {0x02};
    for (int i = 0; i < 50; ++i) mlogHexCaption(LOG_DEBUG, "dump", frame, sizeof frame);
    // an error line still has the reserve
    EXPECT_EQ(1, mlog(LOG_ERROR, "error after the flood\n"));
    log_budget_this_thread(nullptr, 0);
  });
  flood.join();
  ASSERT_EQ(1, mlog(LOG_DEBUG, "unbudgeted line\n"));
  const std::string text = sandbox.read(hour_file(g_now));
  size_t flood_bytes = 0, spent_lines = 0;
  for (const std::string& line : split_lines(text)) {
    // The 1 stands for the newline that split_lines removed; the budget is measured against the
    // bytes in the file.
    if (line.find(payload) != std::string::npos) flood_bytes += line.size() + 1;
    if (line.find("log budget of test-line spent (2000 bytes a minute)") != std::string::npos)
      ++spent_lines;
  }
  EXPECT_LE(flood_bytes, 2000u);
  // The lower bound guards against a budget that cuts off far too early: more than 1000 bytes
  // means at least 10 flood lines got through.
  EXPECT_GT(flood_bytes, 1000u);
  EXPECT_EQ(1u, spent_lines) << text;
  EXPECT_EQ(std::string::npos, text.find("- dump[64]")) << "dumps past the budget are counted";
  EXPECT_NE(std::string::npos, text.find("- unbudgeted line\n"));
  EXPECT_NE(std::string::npos, text.find("IOT-ERROR-" + std::to_string(g_now) +
                                         "- error after the flood\n"));
  unsigned long long lines = 0, bytes = 0;
  // The totals are looked up by name and can still be read although the thread that caused them
  // has ended.
  ASSERT_EQ(1, log_budget_totals("test-line", &lines, &bytes));
  // The flood has just 200 lines, so a total above 200 is out of reach unless dropped dumps are
  // counted too.
  EXPECT_GT(lines, 200u);  // most of the 200 lines and all 50 dumps
  // A dumped byte takes three characters, two digits and a blank, so 50 dumps of 64 bytes alone
  // account for 9600.
  EXPECT_GT(bytes, 50u * 64u * 3u);
  log_budget_reset_for_test();
}

TEST_F(LogTest, HexDumpLayoutFileAndConsole) {
  struct Row {
    bool sdk;
    int output;
    int len;
    std::string expect;
  };
  // Length 0 gives the two rules with nothing between. A full row of 16 is followed by an empty
  // line, since the row end and the dump end are written separately, and byte 17 starts a second
  // row with 10. On the console the SDK channel puts one more line end in front.
  const std::vector<Row> rows = {
      {false, LOG_OUT_FILE, 0, kD31 + kD31},
      {false, LOG_OUT_FILE, 16, kD31 + kRow16File + "\r\n" + kD31},
      {false, LOG_OUT_FILE, 17, kD31 + kRow16File + "10 \r\n" + kD31},
      {true, LOG_OUT_FILE, 17, kD31 + kRow16File + "10 \r\n" + kD31},
      {false, LOG_OUT_CONSOLE, 0, kD35 + kD35},
      {false, LOG_OUT_CONSOLE, 16, kD35 + kRow16Console + "\r\n" + kD35},
      {false, LOG_OUT_CONSOLE, 17, kD35 + kRow16Console + "10 \r\n" + kD35},
      {true, LOG_OUT_CONSOLE, 0, "\r\n" + kD35 + kD35},
      {true, LOG_OUT_CONSOLE, 17, "\r\n" + kD35 + kRow16Console + "10 \r\n" + kD35},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << (r.sdk ? "SDK" : "IOT") << " output " << r.output << " len " << r.len);
    clear_hour_file();
    // Both channels get the row's output, so the function under test is the one thing that differs
    // between an IOT and an SDK row.
    mLogInit(LOG_TRACE, r.output);
    iot_log_init(LOG_TRACE, r.output);
    std::string data = bytes_0_to(r.len);
    testing::internal::CaptureStdout();
    int rc = r.sdk ? orvel_logHex(LOG_DEBUG, data.data(), r.len)
                   : mlogHex(LOG_DEBUG, data.data(), r.len);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.sdk ? 0 : 1, rc);
    if (r.output == LOG_OUT_FILE) {
      EXPECT_EQ(r.expect, sandbox.read(hour_file(g_now)));
      EXPECT_EQ("", console);
    } else {
      EXPECT_EQ(r.expect, console);
    }
  }
  mLogInit(LOG_ERROR, LOG_OUT_CONSOLE);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, mlogHex(LOG_DEBUG, "a", 1));  // above the channel level
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(LogTest, ConsoleTraceHeaders) {
  // A fixed round time lets the expected header below be written out as a literal.
  g_now = 1700000000;
  std::string data = bytes_0_to(2);
  testing::internal::CaptureStdout();
  dhex("rx", data.data(), 2);
  display_hex("tx", data.data(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // dhex puts the seconds into its header, display_hex does not. The second call has length 0, so
  // its header is followed directly by the closing rule.
  EXPECT_EQ("\r\n-[1700000000l[----------rx------------------------\r\n00 01 \r\n" + kD35 +
                "\r\n-----------tx------------------------\r\n" + kD35,
            out);

  testing::internal::CaptureStdout();
  dmsg("a %d\n", 1);
  display_msg("b\n");
  auto lines = split_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(2u, lines.size());
  struct tm tm;
  localtime_r(&g_now, &tm);
  char head[32];
  std::snprintf(head, sizeof head, "%02d/%02d %02d:%02d:%02d.", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The line is checked in two parts, the time at its start and the message further on. What
  // stands between them is left open.
  EXPECT_EQ(0u, lines[0].rfind(head, 0)) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("- a 1")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(": b")) << lines[1];
}

TEST_F(LogTest, DayChangeSwitchesDirectoryAndDayHelpers) {
  ::umask(0);
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  // The two times are just two seconds apart but fall into different hours, days and months, so
  // the writer must change both directory and file between two lines.
  time_t before = local_time(2024, 5, 31, 23, 59, 59);
  time_t after = local_time(2024, 6, 1, 0, 0, 1);
  g_now = before;
  EXPECT_EQ(1, mlog(LOG_DEBUG, "last\n"));
  g_now = after;
  EXPECT_EQ(1, mlog(LOG_DEBUG, "first\n"));
  EXPECT_EQ("IOT-DEBUG-" + std::to_string(before) + "- last\n",
            sandbox.read("/iot/log/20240531/23.log"));
  EXPECT_EQ("IOT-DEBUG-" + std::to_string(after) + "- first\n",
            sandbox.read("/iot/log/20240601/00.log"));
  struct stat st;
  ASSERT_EQ(0, ::stat(sandbox.path("/iot/log/20240601").c_str(), &st));
  // The test clears the umask at its start because the system takes those bits away from a new
  // directory's mode. With the common 022 this would read 0755 whatever the log asked for.
  EXPECT_EQ(0777u, st.st_mode & 0777u);

  char buf[64];
  // The helpers fill the caller's buffer and return a string, and the number counts days back from
  // g_now. Three days before 1 June is 29 May, so the count has to cross the month end.
  EXPECT_STREQ("/iot/log/20240601", iot_get_day_dir(buf, 0));
  EXPECT_STREQ("/iot/log/20240531", get_day_dir(buf, 1));
  EXPECT_STREQ("20240529", iot_get_day_date(buf, 3));
}

TEST_F(LogTest, MkdirsCreatesEveryComponentAndRefusesOverlongPaths) {
  EXPECT_EQ(1, mkdirs("/iot/a/b/c"));
  EXPECT_TRUE(sandbox.exists("/iot/a/b/c"));
  EXPECT_EQ(1, iot_mkdirs("/iot/a/b/c"));  // already there
  std::string longp = "/iot/" + std::string(600, 'x');
  EXPECT_EQ(0, iot_mkdirs(longp.c_str()));
  // A plain file in the middle of the path cannot hold a directory, so the call must report 0
  // instead of taking the existing name as good enough.
  sandbox.write("/iot/file", "x");
  EXPECT_EQ(0, iot_mkdirs("/iot/file/sub"));
}

TEST_F(LogTest, RetentionKeepsFourDaysByDatePrefix) {
  // Today and the three days before it stay. Just the leading eight digits count, so 20240309_bak
  // is judged as 9 March and 20240307x as 7 March.
  const char* keep[] = {"20240310", "20240309_bak", "20240308", "20240307x"};
  // The name test carries no date and is treated like an old day. The plain files written below
  // stay whatever they are called, because retention removes directories.
  const char* gone[] = {"20240306", "20230101", "test"};
  for (const char* d : keep) sandbox.write(std::string("/iot/log/") + d + "/00.log", "k");
  for (const char* d : gone) sandbox.write(std::string("/iot/log/") + d + "/00.log", "g");
  sandbox.write("/iot/log/iot_seg.txt", "crash");
  sandbox.write("/iot/log/20200101", "plain file with an old date");

  testing::internal::CaptureStdout();
  clean_dir_log();
  std::string out = testing::internal::GetCapturedStdout();
  for (const char* d : keep) EXPECT_TRUE(sandbox.exists(std::string("/iot/log/") + d)) << d;
  for (const char* d : gone) {
    EXPECT_FALSE(sandbox.exists(std::string("/iot/log/") + d)) << d;
    EXPECT_NE(std::string::npos, out.find(std::string(" delete file: ") + d + "\r\n")) << out;
  }
  EXPECT_EQ("crash", sandbox.read("/iot/log/iot_seg.txt"));
  EXPECT_TRUE(sandbox.exists("/iot/log/20200101"));
}

// The day after a spring-forward night has only 23 hours before it: 24 hours
// back from 00:30 is two dates back, yet yesterday's logs must stay.
TEST_F(LogTest, RetentionCountsCalendarDaysAcrossDaylightSaving) {
  // The pointer from getenv may become invalid once setenv runs, so the text is copied first.
  // Afterwards old_tz is used just to tell whether the variable was set at all.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  g_now = local_time(2024, 4, 1, 0, 30, 0);
  char buf[16];
  // In this zone 24 hours before 00:30 on 1 April is 23:30 on 30 March. Expecting 20240331 proves
  // that dates are counted, not seconds.
  EXPECT_STREQ("20240331", iot_get_day_date(buf, 1));
  EXPECT_STREQ("20240329", iot_get_day_date(buf, 3));
  for (const char* d : {"20240401", "20240331", "20240330", "20240329", "20240328"})
    sandbox.write(std::string("/iot/log/") + d + "/00.log", "x");
  testing::internal::CaptureStdout();
  clean_dir_log();
  testing::internal::GetCapturedStdout();
  for (const char* d : {"20240401", "20240331", "20240330", "20240329"})
    EXPECT_TRUE(sandbox.exists(std::string("/iot/log/") + d)) << d;
  EXPECT_FALSE(sandbox.exists("/iot/log/20240328"));
  // The checks above are EXPECTs, so a failed one still reaches this point and the zone does not
  // leak into later cases. A variable that was unset has to be unset again, as an empty TZ is not
  // the same thing.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The clock was a day or two fast and a re-sync stepped it back: the logs of
// the last hours carry dates after today and are the newest there are. A date
// far ahead (a forged decade) is still removed.
TEST_F(LogTest, RetentionKeepsTheNewestLogsAfterTheClockSteppedBack) {
  // The window reaches three days ahead as well as three back. With today at 10 March, 20240313 is
  // the last future date that stays and 20240314 the first that goes.
  const char* keep[] = {"20240310", "20240311", "20240313"};
  const char* gone[] = {"20240314", "20340310"};
  for (const char* d : keep) sandbox.write(std::string("/iot/log/") + d + "/00.log", "k");
  for (const char* d : gone) sandbox.write(std::string("/iot/log/") + d + "/00.log", "g");
  testing::internal::CaptureStdout();
  clean_dir_log();
  testing::internal::GetCapturedStdout();
  for (const char* d : keep) EXPECT_TRUE(sandbox.exists(std::string("/iot/log/") + d)) << d;
  for (const char* d : gone) EXPECT_FALSE(sandbox.exists(std::string("/iot/log/") + d)) << d;
}

TEST_F(LogTest, RetentionDoesNothingWhileClockIsUnset) {
  g_now = 1616223268;  // one second before the clock counts as set
  sandbox.write("/iot/log/19700101/00.log", "x");
  // With a valid clock this directory would be removed, as the retention case above shows. That it
  // stays proves the early return and not a lucky date.
  sandbox.write("/iot/log/test/00.log", "x");
  testing::internal::CaptureStdout();
  clean_dir_log();
  EXPECT_EQ("clean_dir_log Date error return\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(sandbox.exists("/iot/log/19700101/00.log"));
  EXPECT_TRUE(sandbox.exists("/iot/log/test/00.log"));
}

TEST_F(LogTest, ForceCleanRemovesSmallestNumberedDirectoryFirst) {
  // The later day is written first, so a clean-up that went by order of creation would pick the
  // wrong directory.
  sandbox.write("/iot/log/20230102/01.log", "b");
  sandbox.write("/iot/log/20230101/01.log", "a");
  // As a number 1 is the smallest name here. It must be passed over because it is a file, or the
  // clean-up would never get to the day directories.
  sandbox.write("/iot/log/1", "a plain file with a smaller number");
  testing::internal::CaptureStdout();
  force_clean_log();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sandbox.exists("/iot/log/20230101"));
  EXPECT_TRUE(sandbox.exists("/iot/log/20230102/01.log"));
  EXPECT_NE(std::string::npos, out.find("force_clean_log entry ...\n"));
  EXPECT_NE(std::string::npos, out.find("force_clean_log remove_id:/iot/log/20230101\n")) << out;

  testing::internal::CaptureStdout();
  // One call removes one directory. The first of these takes 20230102, and the second finds just
  // the plain file and must leave it alone.
  force_clean_log();
  force_clean_log();  // nothing left to remove
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sandbox.exists("/iot/log/20230102"));
  EXPECT_TRUE(sandbox.exists("/iot/log/1"));

  ASSERT_EQ(0, ::remove(sandbox.path("/iot/log/1").c_str()));
  // rmdir succeeds on an empty directory alone, so this also confirms that nothing else was left
  // behind. The next clean-up then meets a missing log directory.
  ASSERT_EQ(0, ::rmdir(sandbox.path("/iot/log").c_str()));
  testing::internal::CaptureStdout();
  force_clean_log();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("--no dir /iot/log\n"));
}

TEST_F(LogTest, RemoveFilesDeletesEntriesThenDirectory) {
  sandbox.write("/iot/log/old/00.log", "a");
  sandbox.write("/iot/log/old/01.log", "b");
  testing::internal::CaptureStdout();
  // Success is 0 here, unlike iot_mkdirs and the archive functions, which return 1.
  EXPECT_EQ(0, remove_files("/iot/log", "old"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sandbox.exists("/iot/log/old"));
  EXPECT_NE(std::string::npos, out.find("*** remove:/iot/log/old/00.log\n"));
  EXPECT_NE(std::string::npos, out.find("*** remove:/iot/log/old/01.log\n"));
  EXPECT_NE(std::string::npos, out.find("### remove:/iot/log/old\n"));

  // No recursion: a non-empty subdirectory keeps its parent, and that is reported.
  sandbox.write("/iot/log/deep/sub/x", "x");
  testing::internal::CaptureStdout();
  EXPECT_NE(0, remove_files("/iot/log", "deep"));
  EXPECT_NE(0, remove_files("/iot/log", "missing"));
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sandbox.exists("/iot/log/deep/sub/x"));
  EXPECT_NE(std::string::npos, out.find("remove file:"));
}

// Writers on both channels: every line in the hour file stays whole.
TEST_F(LogTest, ConcurrentWritersNeverSplitALine) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  const int kIot = 6, kIotLines = 300, kSdk = 2, kSdkLines = 25;
  // The padding makes lines long enough for a torn write to show. With the closing word it comes
  // to 184 characters, which fits the 255 that the scan below reads into rest.
  const std::string pad(180, '#');
  std::vector<std::thread> threads;
  for (int t = 0; t < kIot + kSdk; ++t) {
    threads.emplace_back([t, &pad] {
      bool sdk = t >= kIot;
      for (int i = 0; i < (sdk ? kSdkLines : kIotLines); ++i) {
        if (sdk)
          orvel_log(LOG_DEBUG, "w%d n%d %s end\n", t, i, pad.c_str());
        else
          mlog(LOG_DEBUG, "w%d n%d %s end\n", t, i, pad.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = split_lines(sandbox.read(hour_file(g_now)));
  // Six IOT threads with 300 lines and two SDK threads with 25 make 1850 lines. A split line would
  // raise the count, a lost or merged one would lower it.
  ASSERT_EQ(static_cast<size_t>(kIot * kIotLines + kSdk * kSdkLines), lines.size());
  std::set<std::string> seen;
  const std::string secs = std::to_string(g_now);
  for (const std::string& l : lines) {
    int t = -1, i = -1;
    char chan[4] = {};
    char rest[256] = {};
    // The seconds are scanned but not stored, so they do not count towards the result: 4 means
    // that channel, thread, line number and rest were all found.
    ASSERT_EQ(4, std::sscanf(l.c_str(), "%3[A-Z]-DEBUG-%*d- w%d n%d %255[^\n]", chan, &t, &i, rest))
        << l;
    // The scan would accept damaged text in the rest. The line is therefore built again from the
    // scanned numbers and compared as a whole, which also ties the channel to the thread number.
    EXPECT_EQ(std::string(t >= kIot ? "SDK" : "IOT") + "-DEBUG-" + secs + "- w" +
                  std::to_string(t) + " n" + std::to_string(i) + " " + pad + " end",
              l);
    // Each pair of thread and line number may appear once. Together with the exact count this
    // rules out a lost line hidden by a doubled one.
    EXPECT_TRUE(seen.insert(std::to_string(t) + "/" + std::to_string(i)).second) << l;
  }
}

// Writers on both channels (budgeted and not) while the emergency clean-up
// removes the hour files again and again: no descriptor is left behind or
// kept on a removed file, and every line written after the last clean-up is
// in the new hour file. IOT_LOG_SEED repeats a run (the seed is printed).
TEST_F(LogTest, WritersRacingTheCleanUpLeaveNoDescriptorBehind) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  log_budget_reset_for_test();
  // The count includes the two directory entries and the descriptor of the listing itself. That
  // does no harm, since it is compared with another count taken the same way.
  auto open_fds = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  const char* env = std::getenv("IOT_LOG_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10))
                            : static_cast<unsigned>(std::time(nullptr));
  std::printf("log clean-up race: seed %u (repeat: IOT_LOG_SEED=%u unit_core "
              "--gtest_filter='*WritersRacingTheCleanUp*')\n",
              seed, seed);
  ASSERT_EQ(1, mlog(LOG_DEBUG, "before\n"));
  orvel_log(LOG_DEBUG, "before\n");
  // Both channels have written by now, so the descriptors they normally hold are part of the base
  // and do not look like a leak later.
  const int base = open_fds();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t, &stop] {
      // Threads 0 and 2 write on a budget and threads 1 and 3 without one, so the clean-up races
      // with budgeted and plain writers alike. Thread 3 is the one on the SDK channel.
      if (t % 2 == 0) log_budget_this_thread(t == 0 ? "race-a" : "race-b", 4096);
      uint8_t frame[32] = {0x02, static_cast<uint8_t>(t)};
      for (int i = 0; !stop.load(); ++i) {
        if (t == 3)
          orvel_log(LOG_DEBUG, "w%d n%d\n", t, i);
        else if (i % 3 == 0)
          mlogHexCaption(LOG_DEBUG, "race", frame, sizeof frame);
        else
          mlog(i % 7 == 0 ? LOG_ERROR : LOG_DEBUG, "w%d n%d\n", t, i);
      }
      log_budget_this_thread(nullptr, 0);
    });
  }
  unsigned r = seed;
  for (int round = 0; round < 40; ++round) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same sequence of actions
    // everywhere. The choice below uses higher bits because the lowest bits of such a generator
    // repeat after a few steps. How the threads interleave still varies between runs.
    r = r * 1103515245u + 12345u;
    switch ((r >> 16) % 3) {
      case 0: force_clean_log(); break;
      case 1: log_reopen_hour_files(); break;
      // A pause of up to 1999 microseconds gives the writers time to open and fill the hour file
      // again before the next removal.
      default: std::this_thread::sleep_for(std::chrono::microseconds((r >> 8) % 2000)); break;
    }
  }
  // The order matters: the writers must have ended before the last clean-up, or one of them could
  // open a new hour file after it and disturb the counts.
  stop = true;
  for (auto& th : writers) th.join();
  force_clean_log();
  EXPECT_EQ(std::vector<std::string>{}, held_deleted(sandbox)) << "seed " << seed;
  // The bound is an upper one because after the clean-up the channels hold no hour file, so the
  // count may well be below the base.
  EXPECT_LE(open_fds(), base) << "seed " << seed;
  ASSERT_EQ(1, mlog(LOG_DEBUG, "after iot\n")) << "seed " << seed;
  orvel_log(LOG_DEBUG, "after sdk\n");
  const std::string text = sandbox.read(hour_file(g_now));
  EXPECT_NE(std::string::npos, text.find("- after iot\n")) << "seed " << seed;
  EXPECT_NE(std::string::npos, text.find("- after sdk\n")) << "seed " << seed;
  log_budget_reset_for_test();
}

TEST_F(LogTest, DirectoryPackingTakesAtMost64FilesAndLogsTheRest) {
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  std::set<std::string> all;
  for (int i = 0; i < 70; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.log", i);
    sandbox.write(std::string("/iot/log/pack/") + name, std::string("content ") + name);
    all.insert(name);
  }
  mkdir_dev("/iot/log/pack/subdir");  // subdirectories are not packed
  EXPECT_EQ(1, iot_dir_compresse("/iot/log/pack", "/iot/log/pack.zip"));

  iotzip::Archive* a = iotzip::zip_open("/iot/log/pack.zip", 0, 'r');
  ASSERT_NE(nullptr, a);
  // 70 files are offered and 64 are packed. The other 6 must turn up in the log, which is checked
  // further down.
  ASSERT_EQ(64, iotzip::zip_entries_total(a));
  std::set<std::string> packed;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0, iotzip::zip_entry_openbyindex(a, i));
    std::string name = iotzip::zip_entry_name(a);
    char buf[64];
    long n = iotzip::zip_entry_read(a, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The content repeats the file name, so an entry stored under the wrong name is noticed as
    // well.
    EXPECT_EQ("content " + name, std::string(buf, static_cast<size_t>(n)));
    packed.insert(name);
  }
  iotzip::zip_close(a);

  std::set<std::string> logged;
  int more = 0;
  for (const std::string& l : split_lines(sandbox.read(hour_file(g_now)))) {
    if (l.find("iot_dir_compresse search files more than 24") != std::string::npos) ++more;
    auto p = l.find("iot_dir_compresse file:");
    if (p != std::string::npos) logged.insert(l.substr(p + std::strlen("iot_dir_compresse file:")));
    // The channel is at trace level, yet the hour file may hold nothing but error lines: a packing
    // run that works adds no other messages.
    EXPECT_EQ(0u, l.rfind("SDK-ERROR-", 0)) << l;
  }
  EXPECT_EQ(6, more);
  EXPECT_EQ(6u, logged.size());
  std::set<std::string> both = packed;
  both.insert(logged.begin(), logged.end());
  // 64 packed and 6 logged names make up exactly the 70 created ones, so no file can be in both
  // groups and none is missing.
  EXPECT_EQ(all, both);  // each file either packed or named in the log

  // Round trip of the first entry through the exported extraction.
  a = iotzip::zip_open("/iot/log/pack.zip", 0, 'r');
  ASSERT_NE(nullptr, a);
  // No entry has been opened yet, so the name read here is that of the first one, which is also
  // the entry the extraction below writes out.
  std::string first = iotzip::zip_entry_name(a);
  iotzip::zip_close(a);
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, iot_zip_file_decompresse("/iot/log/pack.zip", "/iot/out.log"));
  EXPECT_EQ("read file success!\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("content " + first, sandbox.read("/iot/out.log"));
}

TEST_F(LogTest, DirectoryPackingRefusals) {
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  EXPECT_EQ(0, iot_dir_compresse("/iot/log/none", "/iot/log/x.zip"));
  // A directory that holds just a subdirectory has no files to pack, so it is refused like an
  // empty one and no archive is left behind.
  mkdir_dev("/iot/log/empty/sub");
  EXPECT_EQ(0, iot_dir_compresse("/iot/log/empty", "/iot/log/x.zip"));
  // This source could be packed. The refusal must therefore come from the target, whose directory
  // does not exist.
  sandbox.write("/iot/log/one/a.log", "a");
  EXPECT_EQ(0, iot_dir_compresse("/iot/log/one", "/iot/nodir/x.zip"));  // archive cannot be made
  EXPECT_FALSE(sandbox.exists("/iot/log/x.zip"));
  std::string log = sandbox.read(hour_file(g_now));
  EXPECT_NE(std::string::npos,
            log.find("SDK-DEBUG-" + std::to_string(g_now) + "- iot_dir_compresse/"));
  EXPECT_NE(std::string::npos, log.find("--no dir /iot/log/none\n"));
  EXPECT_NE(std::string::npos, log.find("/iot_dir_compresse no files compressed"));
  EXPECT_NE(std::string::npos, log.find("archive failed: /iot/nodir/x.zip"));
}

TEST_F(LogTest, SingleFileArchiveAndExtractionErrors) {
  sandbox.write("/iot/log/20240310/12.log", "hour file");
  // The buffer starts with other text, so the check below can tell that the function wrote the
  // archive name into it.
  char name[128] = "unchanged";
  EXPECT_EQ(1, iot_file_compresse("/iot/log/20240310/12.log", name));
  EXPECT_STREQ(".zip", name);
  ASSERT_TRUE(sandbox.exists(".zip"));  // in the working directory (the root)
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, iot_zip_file_decompresse(".zip", "/iot/back.log"));
  EXPECT_EQ("read file success!\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("hour file", sandbox.read("/iot/back.log"));

  sandbox.write("/iot/bad.zip", "this is not an archive");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, iot_zip_file_decompresse("/iot/missing.zip", "/iot/o"));
  EXPECT_EQ(0, iot_zip_file_decompresse("/iot/bad.zip", "/iot/o"));
  EXPECT_EQ(0, iot_zip_file_decompresse(".zip", "/iot/nodir/o"));
  // The three failures give two kinds of message. A missing archive and a file that is no archive
  // both fail on opening, while the last call opens a good archive and fails because the output
  // directory does not exist.
  EXPECT_EQ(
      "ERROR : Cannot open ZIP package file!\nERROR : Cannot open ZIP package file!\n"
      "ERROR : Cannot read file!\n",
      testing::internal::GetCapturedStdout());
  EXPECT_FALSE(sandbox.exists("/iot/o"));

  EXPECT_EQ(0, iot_file_compresse("/iot/log/missing.log", name));  // no success without a file
}

}  // namespace
