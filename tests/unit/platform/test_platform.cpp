// Device path mapping and the sim backend of the system actions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/actions.h"
#include "platform/paths.h"
#include "support/sandbox.h"

namespace {

// ---------------------------------------------------------------- paths

TEST(PlatformPaths, MappingTable) {
  // An unset, empty or "/" variable gives an empty root, which leaves device paths as they are.
  // Trailing slashes are dropped, so "/tmp/dev1//" gives "/tmp/dev1". Only absolute paths get the
  // root in front; relative and empty ones come back unchanged.
  const struct {
    const char* env;  // null: unset
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {nullptr, "", "/iot/log", "/iot/log"},
      {"", "", "/dev/ttyHSL1", "/dev/ttyHSL1"},
      {"/", "", "/proc/uptime", "/proc/uptime"},
      {"/tmp/dev1", "/tmp/dev1", "/iot/conf/auth.bin", "/tmp/dev1/iot/conf/auth.bin"},
      {"/tmp/dev1/", "/tmp/dev1", "/sys/class/leds", "/tmp/dev1/sys/class/leds"},
      {"/tmp/dev1//", "/tmp/dev1", "/", "/tmp/dev1/"},
      {"/tmp/dev1", "/tmp/dev1", "iot/conf/iot.ini", "iot/conf/iot.ini"},
      {"/tmp/dev1", "/tmp/dev1", "", ""},
  };
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("IOT_ROOT", c.env, 1);
    else
      ::unsetenv("IOT_ROOT");
    plat::reload_root();
    EXPECT_EQ(plat::root(), c.root) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(plat::path(c.in), c.out) << (c.env ? c.env : "(unset)") << " " << c.in;
    EXPECT_EQ(plat::path(std::string(c.in)), c.out);
  }
  // The cast selects the const char* overload. The root is still "/tmp/dev1" from the last row, so
  // the empty result shows that null gets no prefix.
  EXPECT_EQ(plat::path(static_cast<const char*>(nullptr)), "");
  ::unsetenv("IOT_ROOT");
  // The variable and the loaded root belong to the whole process, so later tests would otherwise
  // inherit this one's directory.
  plat::reload_root();
}

// A service thread reads the root (every path, every recorded action) while
// the entry reloads it: each read is one whole root, never a torn string (a
// ThreadSanitizer build reports the race of a reference handed out unlocked).
TEST(PlatformPaths, RootReadsStayWholeWhileAnotherThreadReloadsIt) {
  // Longer than the small-string buffer: each value lives on the heap.
  const std::string a = "/tmp/a-sandbox-root-long-enough-for-the-heap";
  const std::string b = "/tmp/b-another-root-also-long-enough-for-the-heap";
  ::setenv("IOT_ROOT", a.c_str(), 1);
  // Loaded before the reader starts, since any root other than a or b counts as torn.
  plat::reload_root();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string r = plat::root();
      std::string p = plat::path("/iot/conf/iot.ini");
      // The root and the path are each checked alone: a reload may fall between the two calls, so
      // one may show a and the other b.
      if (r != a && r != b) ++torn;
      if (p != a + "/iot/conf/iot.ini" && p != b + "/iot/conf/iot.ini") ++torn;
    }
  });
  // Even rounds set b and odd rounds a. With a loaded beforehand, every round, the first included,
  // really changes the value.
  for (int i = 0; i < 2000; ++i) {
    ::setenv("IOT_ROOT", (i % 2 ? a : b).c_str(), 1);
    plat::reload_root();
  }
  done = true;
  // The reader has to be gone before the variable is cleared, or it would count the empty root as
  // torn.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  ::unsetenv("IOT_ROOT");
  plat::reload_root();
}

// ---------------------------------------------------------------- sim actions

// Each recorded line parsed by an independent JSON parser and printed back in
// canonical form without its time stamp (which must be a plausible epoch).
std::vector<std::string> canonical_events(const testsupport::Sandbox& sb) {
  // The script sits in single quotes for the shell and so cannot contain one itself. It insists on
  // a final newline, which makes the last element of the split empty and lets it be dropped.
  // Errors go to the same pipe as the results, so a failed assertion ends up in the returned
  // lines.
  std::string cmd =
      "/usr/bin/python3 -c '"
      "import json,sys\n"
      "data=open(sys.argv[1],\"rb\").read().decode(\"utf-8\")\n"
      "assert data.endswith(\"\\n\")\n"
      "for line in data.split(\"\\n\")[:-1]:\n"
      "  o=json.loads(line)\n"
      "  ts=o.pop(\"ts\")\n"
      "  assert isinstance(ts,float) and ts>1.6e9, line\n"
      "  print(json.dumps(o,sort_keys=True))\n"
      "' " +
      sb.path("/run/platform-events.jsonl") + " 2>&1";
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // Has to hold a whole printed line; fgets would hand back a longer one in pieces, each counted
  // as an event.
  char line[16384];
  while (std::fgets(line, sizeof line, p)) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  // A failed assertion in the script gives a non-zero status, and the last line read is then the
  // end of its traceback.
  EXPECT_EQ(::pclose(p), 0) << (out.empty() ? "" : out.back());
  return out;
}

class PlatformSim : public testsupport::SandboxTest {};

TEST_F(PlatformSim, ActionsAreRecordedAsValidJsonLines) {
  ASSERT_EQ(std::system(("rm -rf '" + sandbox.path("/run") + "'").c_str()),
            0);  // created on demand
  EXPECT_TRUE(plat::is_sim());
  EXPECT_EQ(plat::host_shell("ip route add default via 10.0.0.1 dev rmnet_data0"), 0);
  EXPECT_EQ(plat::set_clock(1700000000), 0);
  EXPECT_EQ(plat::sysrq_write("/proc/sys/kernel/sysrq", "1"), 1);
  EXPECT_EQ(plat::modem_power_at("at+CFUN?\r\n", nullptr), 0);
  const std::string awkward =
      std::string("q\"b\\s\n\r\t\x01\x7f end ") + "\xc3\xbc" + "\xff" + "\xe2\x82";
  plat::record_event("note", "\"text\":" + plat::json_str(awkward));
  plat::record_event("bare");

  std::vector<std::string> ev = canonical_events(sandbox);
  const std::vector<std::string> expected = {
      R"({"action": "shell", "cmd": "ip route add default via 10.0.0.1 dev rmnet_data0"})",
      R"({"action": "set_clock", "epoch": 1700000000})",
      R"({"action": "sysrq", "path": "/proc/sys/kernel/sysrq", "value": "1"})",
      R"({"action": "at", "cmd": "at+CFUN?\r\n"})",
      R"({"action": "note", "text": "q\"b\\s\n\r\t\u0001\u007f end \u00fc\u00ff\u00e2\u0082"})",
      R"({"action": "bare"})",
  };
  EXPECT_EQ(ev, expected);
}

TEST_F(PlatformSim, ConcurrentEventsStayWholeLines) {
  const std::string big(4000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) plat::host_shell((std::to_string(t) + ":" + big).c_str());
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> ev = canonical_events(sandbox);
  // 8 threads times 40 calls. Mixed writes would break the JSON, change this count or interrupt
  // the run of 4000 x in some line.
  ASSERT_EQ(ev.size(), 320u);
  for (const std::string& line : ev) EXPECT_NE(line.find(big), std::string::npos);
}

std::string last_event(const testsupport::Sandbox& sb) {
  std::vector<std::string> ev = canonical_events(sb);
  return ev.empty() ? std::string() : ev.back();
}

TEST_F(PlatformSim, RebootAndPowerOffEndTheProcessWithReservedStatuses) {
  const struct {
    const char* name;
    void (*act)();
    int status;
    const char* event;
  } cases[] = {
      {"kernel_reboot", [] { plat::kernel_reboot(); }, plat::kExitReboot,
       R"({"action": "reboot"})"},
      {"sysrq b", [] { plat::sysrq_write("/proc/sysrq-trigger", "b"); }, plat::kExitReboot,
       R"({"action": "sysrq", "path": "/proc/sysrq-trigger", "value": "b"})"},
      {"at+Poweroff", [] { plat::modem_power_at("at+Poweroff\r\n", nullptr); }, plat::kExitPowerOff,
       R"({"action": "at", "cmd": "at+Poweroff\r\n"})"},
      {"AT+POWEROFF", [] { plat::modem_power_at("AT+POWEROFF\r\n", nullptr); }, plat::kExitPowerOff,
       R"({"action": "at", "cmd": "AT+POWEROFF\r\n"})"},
      {"at+RESET", [] { plat::modem_power_at("at+RESET\r\n", nullptr); }, plat::kExitReboot,
       R"({"action": "at", "cmd": "at+RESET\r\n"})"},
  };
  for (const auto& c : cases) {
    // The action runs in a child process, whose event the parent then reads from the shared
    // sandbox files. If the action returns, abort ends the child by a signal, which does not match
    // an exit status.
    EXPECT_EXIT(
        {
          c.act();
          std::abort();
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.name;
    EXPECT_EQ(last_event(sandbox), c.event) << c.name;
  }
  // Triggers other than "b" only record.
  EXPECT_EQ(plat::sysrq_write("/proc/sysrq-trigger", "s"), 1);
  EXPECT_EQ(last_event(sandbox),
            R"({"action": "sysrq", "path": "/proc/sysrq-trigger", "value": "s"})");
}

TEST_F(PlatformSim, RebootFlushesBufferedOutput) {
  const std::string out = sandbox.path("/tmp/stdout.txt");
  // The child alone redirects its stdout, so the parent's stays intact. With a 4096-byte buffer
  // and no newline the text remains in memory, and it reaches the file only if kernel_reboot
  // flushes before the process ends.
  EXPECT_EXIT(
      {
        if (!std::freopen(out.c_str(), "w", stdout)) std::abort();
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::printf("pending line without newline");
        plat::kernel_reboot();
        std::abort();
      },
      ::testing::ExitedWithCode(plat::kExitReboot), "");
  EXPECT_EQ(sandbox.read("/tmp/stdout.txt"), "pending line without newline");
}

TEST(PlatformJson, StringLiterals) {
  // Valid UTF-8 is copied as it is, while an invalid sequence is escaped byte by byte:
  // \xed\xa0\x80 would decode to the surrogate U+D800, so it yields three escapes. The explicit
  // length of 2 keeps the leading zero byte in its input.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t\b\f", R"("\r\n\t\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xc3\xbc", "\"\xc3\xbc\""},                 // valid UTF-8 passes
      {"\xc3", R"("\u00c3")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(plat::json_str(c.in), c.out);
}

}  // namespace
