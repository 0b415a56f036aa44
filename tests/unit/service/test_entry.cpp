// The host API, the device-operations table and the supervision loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "platform/actions.h"
#include "service/entry.h"
#include "support/new_process.h"
#include "support/sandbox.h"

namespace {

// The directory and the ".so" belong to the prefix, and whatever follows is ignored. The two
// prefixes cannot both match, as they part right after "libIotSvr".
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

// The call ends the whole process, so it runs in the child that EXPECT_EXIT starts.
TEST(EntryCallIotmain, NullPathEndsWithStatusZero) {
  EXPECT_EXIT(call_iotmain(nullptr), ::testing::ExitedWithCode(0), "");
}

TEST(EntryHostApi, VersionTexts) {
  // The byte counts record how the texts end: types 4 and 5 write "NA" without a terminator (2
  // bytes), types 7 and 9 with one (3 bytes). Type 2 succeeds yet writes nothing, so a caller
  // cannot count on a terminated string.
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
    // None of the texts contains '#', so the first one left in the buffer marks where the writing
    // stopped.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(iot_get_ver(c.type, buf), c.result) << c.type;
    // Compared by length, not as C strings, because the terminator counts where it is written and
    // is absent for types 4 and 5.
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
  // The state read back does not follow the switch: domain 0 was just turned on and still reads 0,
  // while domain 5 refused the call and reads 1.
  for (int d = 0; d < 12; ++d) EXPECT_EQ(iot_get_onoff_pwr(d), (d == 5 || d == 9) ? 1 : 0) << d;
}

// The start-up-done flag is set once per process: each case starts before it.
class EntryCommands : public testsupport::SandboxTest {
 protected:
  void SetUp() override { set_app_init_ok(0); }
};

TEST_F(EntryCommands, NamedCommands) {
  EXPECT_EQ(execute_command(nullptr), 0);
  // Unknown text also returns nonzero, so the return value does not show that a command was
  // recognised. The checks below therefore look at its effect through the getters.
  EXPECT_NE(execute_command("something else"), 0);
  EXPECT_EQ(get_app_init_success(), 0);
  EXPECT_NE(execute_command("app_init_success"), 0);
  EXPECT_EQ(get_app_init_success(), 1);
  EXPECT_NE(execute_command("set_imei_861234567890123"), 0);
  // Fifteen digits do not fit in 32 bits, hence the long long constant.
  EXPECT_EQ(getimei(), 861234567890123LL);
}

TEST_F(EntryCommands, SetImeiWithoutDigitsReadsNothingBeyondTheText) {
  // Stores a known number first, so the last check can show that the two commands without digits
  // left it alone.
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

// The pass that receives 86400 does the clean-up and returns 0; the others count up by one.
// Starting at 1, that is the 86,400th pass, but starting at 0 it is the 86,401st, which is why the
// second half needs one more.
TEST_F(EntrySupervision, RetentionRunsAfter86400Passes) {
  // Replaces the sleep between passes; the test makes more than 172,000 of them.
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

class EntryReboot : public testsupport::SandboxTest {
 protected:
  // Returns the logged actions in order, with the changing time stamp cut off so that they can be
  // compared exactly. A line without an action is kept whole and shows up as a mismatch.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    std::string all = sandbox.read("/run/platform-events.jsonl");
    for (size_t pos = 0; pos < all.size();) {
      size_t nl = all.find('\n', pos);
      // A last line without a line end still counts.
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(pos, nl - pos);
      size_t a = line.find(",\"action\"");  // the time stamp comes first
      // Skips the comma in front of "action" and puts back the opening brace that was cut off with
      // the time stamp.
      out.push_back(a == std::string::npos ? line : "{" + line.substr(a + 1));
      pos = nl + 1;
    }
    return out;
  }
};

TEST_F(EntryReboot, DelayedRebootFlushesThenRebootsWithTheAtFallBack) {
  const std::vector<std::string> rebooted = {R"({"action":"flush"})", R"({"action":"reboot"})"};
  const std::vector<std::string> fell_back = {R"({"action":"flush"})",
                                              R"({"action":"reboot","result":"failed"})",
                                              R"({"action":"at","cmd":"at+RESET\r\n"})"};
  // The event file is removed at the start of each round, otherwise the second round would also
  // see the actions of the first.
  for (bool kernel_fails : {false, true}) {
    SCOPED_TRACE(kernel_fails ? "kernel reboot fails" : "kernel reboot works");
    ::unlink(sandbox.path("/run/platform-events.jsonl").c_str());
    auto t0 = std::chrono::steady_clock::now();
    // The block runs in a child, so the simulated failure does not reach the next round, and the
    // event file carries the actions back to the parent. If the reboot call returned, abort()
    // would end the child by signal and fail the exit check.
    EXPECT_EXIT(
        {
          plat::sim_fail_kernel_reboot(kernel_fails);
          reboot_sys_delay();
          std::abort();
        },
        ::testing::ExitedWithCode(plat::kExitReboot), "");
    // A lower bound only: it proves the delay took place and cannot fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800));
    EXPECT_EQ(actions(), kernel_fails ? fell_back : rebooted);
  }
}

class EntrySignals : public testsupport::SandboxTest {};

TEST_F(EntrySignals, Usr2SilencesBothChannels) {
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  EXPECT_EQ(mlog(LOG_ERROR, "before\n"), 1);
  init_platform_sig();
  // raise() returns only after the handler has run in this thread, so the next line can check the
  // result without waiting. This signal must leave logging on.
  raise(SIGUSR1);
  EXPECT_EQ(mlog(LOG_ERROR, "still on\n"), 1);
  raise(SIGUSR2);
  EXPECT_EQ(mlog(LOG_ERROR, "after\n"), 0);
  EXPECT_EQ(orvel_log(LOG_ERROR, "after\n"), 0);
  std::string all = sandbox.log_today();
  EXPECT_NE(all.find("still on"), std::string::npos);
  EXPECT_EQ(all.find("after"), std::string::npos);
}

TEST(EntryCrash, SegvWritesTheCrashLog) {
  // Created before the child starts, so the log the child writes is still there for the parent to
  // read.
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

TEST(EntryCrash, TimeTextReadsLikeCtime) {
  // The handler's own calendar arithmetic against the C library's ctime, in
  // a zone with daylight saving.
  const char* old_tz = std::getenv("TZ");
  // Copied, because the setenv() below may invalidate the pointer that getenv() returned.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // Chosen at the edges: both ends of the first day and of a leap day, the last second of a year,
  // the seconds on either side of both clock changes, and the largest 32-bit time with one beyond
  // it.
  const long long times[] = {0,          86399,      951782400,  951868799,
                             1616223269, 1704067199, 1711846799, 1711846800,
                             1729990799, 1729990800, 2147483647, 4102444800LL};
  for (long long secs : times) {
    time_t t = static_cast<time_t>(secs);
    if (static_cast<long long>(t) != secs) continue;  // beyond a 32-bit time_t
    struct tm tm;
    ASSERT_NE(localtime_r(&t, &tm), nullptr);
    char want[64], got[32];
    ASSERT_NE(ctime_r(&t, want), nullptr);
    // The offset is passed in for each time separately: 3600 in winter and 7200 in summer for this
    // zone.
    crash_time_text(t, tm.tm_gmtoff, got);
    EXPECT_STREQ(got, want) << t;
  }
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// What a crashing child process left: its exit status, how long it took and
// what it wrote to its error output (sanitizer reports go there).
struct CrashRun {
  // Stays -1 when the child did not end in time. That value does not read as a normal exit, so
  // expect_crash_log() fails on it.
  int status = -1;
  double seconds = 0;
  std::string err;
};

// Runs the body in a forked child and returns how it ended. Error output goes to a file, not a
// pipe, so a long sanitizer report cannot block the child while the parent is only polling.
CrashRun run_crashing_child(const testsupport::Sandbox& sb, void (*body)()) {
  CrashRun r;
  std::string err_path = sb.path("/run/child-stderr.txt");
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(99);  // the body was meant to crash
  }
  // Generous for a loaded machine, yet a hung handler shows as a failure.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    int st = 0;
    // WNOHANG keeps the parent from blocking, so the time limit also holds for a child that hangs.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.status = st;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Still running after the limit: the child is killed and then reaped, so it is not left behind
  // as a zombie.
  if (r.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.err = sb.read("/run/child-stderr.txt");
  return r;
}

// Recurses until the stack runs out (each frame keeps 1 KiB alive).
int (*volatile g_recurse)(int);
// The call goes through a volatile pointer, so the compiler cannot see the recursion and turn it
// into a loop. Using pad after the call keeps the frame in place until the call returns.
int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return g_recurse(depth + 1) + pad[0];
}

// With the stack used up, a handler can only run on an alternate signal stack. g_recurse must be
// set before the first call, or the crash would be a call through null instead of an overflow.
void overflow_here() {
  init_platform_sig();
  g_recurse = recurse;
  g_recurse(0);
}

// An alternate signal stack belongs to a single thread, so this case checks that a thread started
// through Thread_start() has one as well.
void overflow_in_service_thread() {
  init_platform_sig();
  g_recurse = recurse;
  tk::Thread_start([](void*) -> void* { return reinterpret_cast<void*>(g_recurse(0)); }, nullptr);
  // The first thread never returns, so an exit status of 1 has to come from the handler in the
  // other thread.
  for (;;) ::pause();
}

// A fault of the processor: UBSan's null check (IOT_SANITIZE=undefined) would
// report the store and end the child before the handler could run.
__attribute__((no_sanitize("undefined"))) void null_write() {
  init_platform_sig();
  *static_cast<volatile int*>(nullptr) = 1;
}

// The exit must be a normal one with status 1, not death by the signal. An entry line without its
// end line would mean that the handler stopped halfway.
void expect_crash_log(const testsupport::Sandbox& sb, const CrashRun& r, const char* what) {
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1)
      << what << ": status " << r.status << " after " << r.seconds << " s\n"
      << r.err;
  std::string text = sb.read("/iot/log/iot_seg.txt");
  EXPECT_NE(text.find("--- sigsegv_handler ---entry---\n"), std::string::npos) << what << text;
  EXPECT_NE(text.find("--- sigsegv_handler ---end---\n"), std::string::npos) << what << text;
  // Header: version, the ctime text with its line end, the seconds.
  EXPECT_NE(text.find("\n--- RK413.310T.v1.2.2.1.2023.11.21 ---\n"), std::string::npos) << what;
  EXPECT_NE(text.find(" --- "), std::string::npos) << what;
}

TEST(EntryCrash, StackOverflowLeavesTheCrashLogAndExitsOne) {
  // From a new start of the binary: the crashing child is forked from a
  // process without the threads of earlier cases (qemu-arm's fork of a
  // process with many threads cannot start a thread in the child).
  testsupport::run_in_new_process([] {
    struct Case {
      const char* what;
      void (*body)();
    } cases[] = {
        {"the host's thread", overflow_here},
        {"a service thread", overflow_in_service_thread},
    };
    for (const auto& c : cases) {
      testsupport::Sandbox sb;
      CrashRun r = run_crashing_child(sb, c.body);
      expect_crash_log(sb, r, c.what);
    }
  });
}

TEST(EntryCrash, CrashPathMakesNoSignalUnsafeCall) {
  // Under ThreadSanitizer (IOT_SANITIZE=thread) every allocation, lock or
  // other unsafe call made inside the handler is reported on the child's
  // error output; elsewhere this checks the crash log of a plain fault.
  testsupport::Sandbox sb;
  CrashRun r = run_crashing_child(sb, null_write);
  expect_crash_log(sb, r, "null write");
  // Without a sanitizer the error output has no such report and both searches come up empty, so
  // these checks pass in a plain build.
  EXPECT_EQ(r.err.find("signal-unsafe"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING: ThreadSanitizer"), std::string::npos) << r.err;
}

}  // namespace
