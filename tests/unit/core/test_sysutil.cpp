// System utilities: disk supervision, versions, files, flag files, shell
// commands, IMEI and the reboot / power-off paths through the sim platform.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/sysutil.h"
#include "platform/actions.h"
#include "support/sandbox.h"

namespace {

class SysUtil : public testsupport::SandboxTest {
 protected:
  // Reads the log file afresh on each call, so it also sees what the child processes of the exit
  // tests wrote. A missing file means no events.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    if (!sandbox.exists("/run/platform-events.jsonl")) return out;
    std::string all = sandbox.read("/run/platform-events.jsonl");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      // Keeps a last line that has no newline; pos then moves past the end and stops the loop.
      if (nl == std::string::npos) nl = all.size();
      out.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  // The recorded action part of an event line (time stamp dropped).
  static std::string body(const std::string& line) {
    // The search includes the comma, which a + 1 then skips: a line ending in ,"action":"flush"}
    // becomes {"action":"flush"}. A line without that marker is returned whole and makes the
    // comparison fail visibly.
    size_t a = line.find(",\"action\"");
    return a == std::string::npos ? line : "{" + line.substr(a + 1);
  }
};

// ---------------------------------------------------------------- disk supervision

std::atomic<int64_t> g_free{0};
std::atomic<int> g_measured{0};
// Replaces the real measurement with the value in g_free and counts the calls, so a test can tell
// when a measurement took place.
int64_t fake_free() {
  g_measured++;
  return g_free.load();
}

class SysDisk : public SysUtil {
 protected:
  void SetUp() override {
    g_measured = 0;
    sysutil_set_free_size_for_test(fake_free);
    sandbox.write("/iot/log/20200101/00.log", "old");
    sandbox.write("/iot/log/20200102/00.log", "newer");
  }
  void TearDown() override { sysutil_set_free_size_for_test(nullptr); }
  // Runs one full measuring period of the supervision loop.
  void minute() {
    for (int i = 0; i < 61; ++i) check_disk_statfs();
  }
};

TEST_F(SysDisk, MeasuresOnEverySixtyFirstCall) {
  g_free = kMinFreeBytes * 10;
  // The count starts over after each measurement: calls 61 and 122 measure, the 60 before each do
  // not.
  for (int i = 0; i < 60; ++i) check_root_disk();
  EXPECT_EQ(g_measured, 0);
  check_root_disk();
  EXPECT_EQ(g_measured, 1);
  for (int i = 0; i < 60; ++i) check_root_disk();
  EXPECT_EQ(g_measured, 1);
  check_root_disk();
  EXPECT_EQ(g_measured, 2);
}

TEST_F(SysDisk, CleansOnlyBelowThreshold) {
  // The limit itself still counts as enough: 5 * 1024 * 1024 = 5242880 bytes cleans nothing, and
  // one byte less does.
  g_free = kMinFreeBytes;  // exactly 5 MiB: enough
  // The printed line is checked as well, with the measured value before the threshold.
  testing::internal::CaptureStdout();
  minute();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("+++ check_root_disk: 5242880 / 5242880\n"), std::string::npos) << out;
  EXPECT_TRUE(sandbox.exists("/iot/log/20200101/00.log"));

  g_free = kMinFreeBytes - 1;
  minute();
  EXPECT_FALSE(sandbox.exists("/iot/log/20200101"));  // the oldest day goes
  EXPECT_TRUE(sandbox.exists("/iot/log/20200102/00.log"));
}

TEST_F(SysDisk, FailedMeasurementCountsAsFull) {
  g_free = -1;
  minute();
  EXPECT_EQ(g_measured, 1);
  EXPECT_FALSE(sandbox.exists("/iot/log/20200101/00.log"));
  // The caller gets 0 and never sees the -1 of the failed measurement. Being below the threshold,
  // 0 is also what triggers the cleaning.
  EXPECT_EQ(get_free_size(), 0);
}

TEST_F(SysUtil, RealStatfsOfSandboxRoot) {
  int64_t free_bytes = get_free_size();
  int64_t rom = get_rom_size();
  EXPECT_GT(free_bytes, 0);
  EXPECT_GE(rom, free_bytes);
}

// ---------------------------------------------------------------- versions and reasons

TEST_F(SysUtil, BootVersionTable) {
  const struct {
    const char* content;  // null: file missing
    // Size of the caller's buffer including the terminator, so 6 leaves room for the five
    // characters "RK410".
    int cap;
    const char* expect;
  } cases[] = {
      {nullptr, 32, "RK410-V0000-20190909"},
      {"ABC", 32, "RK410-V0000-20190909"},
      {"0123456789", 32, "RK410-V0000-20190909"},  // 10 bytes: too short
      {"RK410-V1234-20230101\n", 32, "RK410-V1234-20230101"},
      {"0123456789\r\ntrailing", 32, "0123456789"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 32, "ABCDEFGHIJKLMNOPQRSTUVWX"},  // at most 24 bytes
      {"RK410-V1234-20230101", 6, "RK410"},                                // bounded by the caller
  };
  // The minimum length applies to the raw content, before it is cut at the line end: ten digits
  // alone fall back to the default, while the same ten digits followed by a line break and more
  // text are accepted.
  for (const auto& c : cases) {
    if (c.content)
      sandbox.write("/proc/boot_version", c.content);
    else
      std::remove(sandbox.path("/proc/boot_version").c_str());
    char out[40];
    // The array is larger than any cap in the table, so out[c.cap] is a valid marker for writes
    // past the caller's limit.
    std::memset(out, '#', sizeof out);
    int n = get_bootversion(out, c.cap);
    EXPECT_STREQ(out, c.expect) << (c.content ? c.content : "(missing)");
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect)));
    EXPECT_EQ(out[c.cap], '#');
  }
}

TEST_F(SysUtil, SblVersionFromSignature) {
  const uint8_t sig[16] = {0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                           0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};
  // Just large enough: the 16 signature bytes and 16 more after them. One byte less counts as a
  // short read further down.
  std::string image(0x3838 + 32, '\0');
  std::memcpy(&image[0x3838], sig, 16);
  char out[24];

  EXPECT_EQ(get_sblversion(out), 0);  // no /dev/mtd0
  sandbox.write("/dev/mtd0", image);
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(get_sblversion(out), 20);
  EXPECT_STREQ(out, "RK410-sblV1-20211220");
  // The 20 characters and their terminator use indexes 0 to 20, so 21 must be untouched.
  EXPECT_EQ(out[21], '#');

  // One flipped bit in the last signature byte is enough to select the other version, so all 16
  // bytes up to the last matter.
  image[0x3838 + 15] ^= 1;
  sandbox.write("/dev/mtd0", image);
  EXPECT_EQ(get_sblversion(out), 20);
  EXPECT_STREQ(out, "RK410-sblV0-20190909");

  // Unreadable data gives 0 and no version at all, unlike a readable image with a different
  // signature.
  sandbox.write("/dev/mtd0", image.substr(0, 0x3838 + 31));  // short read
  EXPECT_EQ(get_sblversion(out), 0);
  EXPECT_EQ(get_sblversion(nullptr), 0);
}

TEST_F(SysUtil, PowerReasonsAndFtmMode) {
  const std::string on = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
  const std::string off = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";
  // A missing reason file gives -1, which differs from the 0 of an existing but empty file below.
  // For the mode flag, missing simply means 0.
  EXPECT_EQ(check_on_reson(), -1);
  EXPECT_EQ(check_off_reson(), -1);
  EXPECT_EQ(get_modem_ftm_mode(), 0);
  // The directory has to exist before the two files can be written; the quotes keep the sandbox
  // path one shell word.
  ASSERT_EQ(
      std::system(
          ("mkdir -p '" + sandbox.path("/sys/bus/spmi/drivers/qcom,qpnp-power-on") + "'").c_str()),
      0);
  sandbox.write(on, "");
  sandbox.write(off, "128\n");
  sandbox.write("/media/ram/iotdebug.ini", "1\n");
  EXPECT_EQ(check_on_reson(), 0);
  EXPECT_EQ(check_off_reson(), 128);
  EXPECT_EQ(get_modem_ftm_mode(), 1);
  sandbox.write(on, "12345678999");  // only 8 bytes are read
  EXPECT_EQ(check_on_reson(), 12345678);
}

// ---------------------------------------------------------------- files

TEST_F(SysUtil, CheckFileEmptyTable) {
  sandbox.write("/iot/conf/empty.bin", "");
  // The first byte decides: 0xFF counts as empty even though data follows. The explicit length
  // fixes the content at two bytes.
  sandbox.write("/iot/conf/erased.bin", std::string("\xff\x01", 2));
  sandbox.write("/iot/conf/data.bin", "A");
  // A zero byte is data, not emptiness. Without the length argument the string would end at the
  // zero and the file would have no content.
  sandbox.write("/iot/conf/zero.bin", std::string("\0", 1));
  // A null name gives 0 like an empty file, while a missing file gives -1, so callers must not
  // treat the result as a plain yes or no.
  EXPECT_EQ(check_file_empty(nullptr), 0);
  EXPECT_EQ(check_file_empty("/iot/conf/missing.bin"), -1);
  EXPECT_EQ(check_file_empty("/iot/conf/empty.bin"), 0);
  EXPECT_EQ(check_file_empty("/iot/conf/erased.bin"), 0);
  EXPECT_EQ(check_file_empty("/iot/conf/data.bin"), 1);
  EXPECT_EQ(check_file_empty("/iot/conf/zero.bin"), 1);
}

TEST_F(SysUtil, FlagFiles) {
  const struct {
    const char* file;
    // Takes a pointer to an int; null means off.
    int (*set)(const void*);
    int (*get)();
  } flags[] = {
      {"/iot/conf/foc.tag", set_foc_status, get_foc_status},
      {"/iot/conf/led.tag", set_led_status, get_led_status},
      {"/iot/conf/btnled.tag", set_bottom_led_status, get_bottom_led_status},
  };
  int on = 1;
  for (const auto& f : flags) {
    // The file does not exist yet, and that reads as off.
    EXPECT_EQ(f.get(), 0) << f.file;
    EXPECT_EQ(f.set(&on), 1);
    EXPECT_EQ(sandbox.read(f.file), "1");
    EXPECT_EQ(f.get(), 1);
    // Switching off writes "0" and keeps the file, it does not delete it.
    EXPECT_EQ(f.set(nullptr), 1);
    EXPECT_EQ(sandbox.read(f.file), "0");
    EXPECT_EQ(f.get(), 0);
  }
  EXPECT_EQ(get_bottom_led_status(), 0);  // the three files are independent
  set_led_status(&on);
  EXPECT_EQ(get_foc_status(), 0);
  // With the parent directory gone the setter cannot create its file, which is how a write failure
  // is provoked.
  ASSERT_EQ(std::system(("rm -rf '" + sandbox.path("/iot/conf") + "'").c_str()), 0);
  EXPECT_EQ(set_foc_status(&on), 0);  // directory gone: reported, not pretended
}

TEST_F(SysUtil, FileBuffersAndRemoval) {
  EXPECT_EQ(set_file_buf("/iot/conf/x.txt", "%d-%s", 42, "ok"), 1);
  EXPECT_EQ(sandbox.read("/iot/conf/x.txt"), "42-ok");
  EXPECT_EQ(set_file_buf("/iot/conf/x.txt", "%s", "z"), 1);  // replaces
  // The zero fill guarantees a terminator for the string comparison, whatever the read itself adds
  // after the single byte.
  char buf[8] = {0};
  EXPECT_EQ(get_file_buf("/iot/conf/x.txt", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "z");
  sandbox.write("/iot/conf/long.txt", "0123456789");
  std::memset(buf, '#', sizeof buf);
  // Returns the number of bytes read, limited by the size argument: 4 of the 10 bytes, with
  // nothing written behind them.
  EXPECT_EQ(get_file_buf("/iot/conf/long.txt", buf, 4), 4);
  EXPECT_EQ(buf[4], '#');
  EXPECT_EQ(get_file_buf("/iot/conf/missing", buf, 4), 0);
  // The file is created if needed, but not its directory.
  EXPECT_EQ(set_file_buf("/iot/nodir/x.txt", "%s", "z"), 0);

  EXPECT_EQ(check_file_exist("/iot/conf/x.txt"), 1);
  EXPECT_EQ(remove_file("/iot/conf/x.txt"), 1);
  EXPECT_EQ(check_file_exist("/iot/conf/x.txt"), 0);
  // Removing a file that is already gone reports 0, so the result tells whether something was
  // deleted.
  EXPECT_EQ(remove_file("/iot/conf/x.txt"), 0);
  EXPECT_EQ(system_remove_file("/iot/conf/long.txt"), 1);
  EXPECT_FALSE(sandbox.exists("/iot/conf/long.txt"));
  EXPECT_EQ(system_remove_file("/iot/conf/long.txt"), 0);
  // A name with shell syntax is only ever a name.
  sandbox.write("/iot/conf/a;touch b", "x");
  EXPECT_EQ(system_remove_file("/iot/conf/a;touch b"), 1);
  EXPECT_FALSE(sandbox.exists("/iot/conf/b"));
}

TEST_F(SysUtil, FileMd5BothReaders) {
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const struct {
    std::string content, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {big, ""},  // compared with the in-memory digest
  };
  for (const auto& c : cases) {
    sandbox.write("/iot/conf/f.bin", c.content);
    std::string expect = c.hex;
    // No fixed digest is listed for the large content, so it is calculated in memory with the same
    // MD5 functions. This row therefore checks the file reading, while the two fixed rows check
    // the digest itself.
    if (expect.empty()) {
      Md5Context ctx;
      psMd5Init(&ctx);
      psMd5Update(&ctx, reinterpret_cast<const uint8_t*>(c.content.data()),
                  static_cast<uint32_t>(c.content.size()));
      uint8_t d[16];
      psMd5Final(&ctx, d);
      char h[33];
      decode_16to32(d, h);
      // Assigned with an explicit length because decode_16to32 writes 32 characters and no
      // terminator.
      expect.assign(h, 32);
    }
    char text[40];
    // The fill makes a missing terminator show up: the string built from text would run on into
    // the marks.
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(compute_file_md5("/iot/conf/f.bin", text), 1);
    EXPECT_EQ(std::string(text), expect);
    uint8_t raw[16], back[16];
    ASSERT_EQ(get_file_md5("/iot/conf/f.bin", raw), 1);
    // The second reader returns raw bytes, so the expected text is converted back before
    // comparing.
    encode_32to16(expect.c_str(), back);
    EXPECT_EQ(std::memcmp(raw, back, 16), 0);
  }
  uint8_t raw[16];
  char text[33];
  EXPECT_EQ(get_file_md5("/iot/conf/none", raw), 0);
  EXPECT_EQ(compute_file_md5("/iot/conf/none", text), 0);
}

TEST_F(SysUtil, HexDigestCodec) {
  uint8_t raw[16];
  // Despite their names, encode_32to16 turns text into bytes and decode_16to32 turns bytes into
  // text. Input may mix cases, output is lower case: "FEff" comes back as "feff".
  encode_32to16("000102030405060708090a0b0c0dFEff", raw);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(raw[i], i);
  EXPECT_EQ(raw[14], 0xFE);
  EXPECT_EQ(raw[15], 0xFF);
  char out[33];
  std::memset(out, '#', sizeof out);
  decode_16to32(raw, out);
  EXPECT_EQ(std::string(out, 32), "000102030405060708090a0b0c0dfeff");
  EXPECT_EQ(out[32], '#');  // no terminator
}

// ---------------------------------------------------------------- shell commands

TEST_F(SysUtil, ShellCommandResults) {
  // Returns 1 only for a normal exit with status 0; any other exit code or death by a signal gives
  // 0.
  EXPECT_EQ(execute_cmd_ignore_output("true"), 1);
  EXPECT_EQ(execute_cmd_ignore_output("exit 1"), 0);
  EXPECT_EQ(execute_cmd_ignore_output("kill -9 $$"), 0);  // not a normal exit
  // More output than is read must not turn success into a broken pipe.
  EXPECT_EQ(execute_cmd_ignore_output("head -c 300000 /dev/zero"), 1);
  int status = -7;
  // Here 0 means that the command was run, not that it succeeded. Its outcome is in status, a raw
  // wait status that has to be read with the macros from sys/wait.h.
  EXPECT_EQ(execute_cmd("exit 3", &status, nullptr, 0), 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(SysUtil, ShellOutputBufferAlwaysTerminated) {
  const struct {
    // Buffer size including the terminator: 4 yields "abc" out of "abcdef". Cutting the output is
    // not an error, and the command's status stays 0.
    int len;
    const char* expect;
  } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {16, "abcdef"}};
  for (const auto& c : cases) {
    char buf[20];
    std::memset(buf, '#', sizeof buf);
    int status = -1;
    ASSERT_EQ(execute_cmd("printf abcdef", &status, buf, c.len), 0);
    EXPECT_STREQ(buf, c.expect) << c.len;
    EXPECT_EQ(buf[c.len], '#') << "wrote past len " << c.len;
    EXPECT_EQ(status, 0);
  }
  char buf[4] = {'#', '#', '#', '#'};
  // Also shows that the status pointer may be null.
  EXPECT_EQ(execute_cmd("printf abc", nullptr, buf, 0), 0);  // len 0: nothing touched
  EXPECT_EQ(buf[0], '#');
  char out[8];
  EXPECT_EQ(execute_cmd_with_output("printf 12", out, sizeof out), 1);
  EXPECT_STREQ(out, "12");
  // The helper folds the exit status into its result, so the same output with exit code 2 counts
  // as failure.
  EXPECT_EQ(execute_cmd_with_output("printf 12; exit 2", out, sizeof out), 0);
}

TEST_F(SysUtil, UptimeAndRebootFlag) {
  sysutil_reset_identity_for_test();  // a new process: nothing read yet
  int64_t up = -1;
  EXPECT_EQ(get_system_uptime(&up), 0);  // no uptime node in the sandbox
  EXPECT_EQ(set_reboot_flag(), 0);
  EXPECT_EQ(get_sys_reboot_flag(), 0);
  sandbox.write("/proc/uptime", "123456.78 222.00\n");
  EXPECT_EQ(get_system_uptime(&up), 1);
  EXPECT_EQ(up, 123456);
  EXPECT_EQ(set_reboot_flag(), 1);
  EXPECT_EQ(get_up_time(), 123456);
  EXPECT_EQ(get_sys_reboot_flag(), 1);
}

// ---------------------------------------------------------------- IMEI

TEST_F(SysUtil, ImeiTextTable) {
  const struct {
    const char* text;
    int ok;
    int64_t value;  // getimei() afterwards
  } cases[] = {
      {"861234567890123", 1, 861234567890123LL},
      {"", 0, 861234567890123LL},
      {"86123abc", 0, 861234567890123LL},
      {"x861234567890123", 0, 861234567890123LL},
      {"123456789012345678901234567890", 0, 861234567890123LL},  // far longer than 20 digits
      {"99999999999999999999", 0, 861234567890123LL},            // does not fit
      {"867000000000001\r\n", 1, 867000000000001LL},
      {"9223372036854775807", 1, 9223372036854775807LL},
  };
  sysutil_reset_identity_for_test();  // a new process: no IMEI yet
  EXPECT_EQ(getimei(), 0);
  EXPECT_EQ(set_imei(nullptr), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(set_imei(c.text), c.ok) << c.text;
    EXPECT_EQ(getimei(), c.value) << c.text;
  }
}

// ---------------------------------------------------------------- reboot and power-off

double run_seconds(const std::function<void()>& fn) {
  // Includes the time of a child process started by EXPECT_EXIT, since that macro waits for the
  // child to end.
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every reboot path flushes first, asks the kernel, and falls back to the
// modem's reset when the kernel call returns.
TEST_F(SysUtil, RebootPathsFlushThenRebootWithTheAtFallBack) {
  const struct {
    const char* name;
    std::function<void()> start;
    // Shortest time in seconds from the call to the end of the process.
    double min_delay;
  } paths[] = {
      {"reboot_system_now", [] { reboot_system_now(); }, 0.0},
      {"reboot_sys", [] { reboot_sys(); }, 2.0},
      {"reboot_system", [] { reboot_system(); }, 5.0},
  };
  const std::vector<std::string> rebooted = {R"({"action":"flush"})", R"({"action":"reboot"})"};
  // In raw strings \r\n stands for four ordinary characters, matching the escaped form in the log
  // and not a real line end.
  const std::vector<std::string> fell_back = {R"({"action":"flush"})",
                                              R"({"action":"reboot","result":"failed"})",
                                              R"({"action":"at","cmd":"at+RESET\r\n"})"};
  for (const auto& p : paths) {
    for (bool kernel_fails : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (kernel_fails ? ", kernel reboot fails" : ""));
      ::unlink(sandbox.path("/run/platform-events.jsonl").c_str());
      double s = run_seconds([&] {
        // The path ends the process, so it runs in a child, and the simulated kernel failure is
        // set there and cannot reach the next pass. The sleep gives paths that return before
        // rebooting time to finish; if nothing happens, abort makes the exit status wrong and the
        // test fails.
        EXPECT_EXIT(
            {
              plat::sim_fail_kernel_reboot(kernel_fails);
              p.start();
              ::sleep(30);
              std::abort();
            },
            ::testing::ExitedWithCode(plat::kExitReboot), "");
      });
      // Checks only that the path did not end too early, with 0.2 s of tolerance; there is no
      // upper limit beyond the sleep in the child.
      EXPECT_GE(s, p.min_delay - 0.2);
      std::vector<std::string> bodies;
      for (const auto& e : events()) bodies.push_back(body(e));
      EXPECT_EQ(bodies, kernel_fails ? fell_back : rebooted);
    }
  }
}

TEST_F(SysUtil, RebootImmediatelyWalksTheSysrqSteps) {
  // abort is reached only if the call returns, and it turns that into a failure.
  EXPECT_EXIT(
      {
        reboot_system_immediately();
        std::abort();
      },
      ::testing::ExitedWithCode(plat::kExitReboot), "");
  std::vector<std::string> ev = events();
  std::vector<std::string> bodies;
  for (const auto& e : ev) bodies.push_back(body(e));
  // Order matters: "1" enables the SysRq functions, then s syncs, u remounts read-only and b
  // reboots at once without doing either itself. No separate flush event is expected on this path.
  const std::vector<std::string> expected = {
      R"({"action":"sysrq","path":"/proc/sys/kernel/sysrq","value":"1"})",
      R"({"action":"sysrq","path":"/proc/sysrq-trigger","value":"s"})",
      R"({"action":"sysrq","path":"/proc/sysrq-trigger","value":"u"})",
      R"({"action":"sysrq","path":"/proc/sysrq-trigger","value":"b"})",
  };
  EXPECT_EQ(bodies, expected);
}

TEST_F(SysUtil, PowerOffPathsEndWithPowerOffStatus) {
  EXPECT_EXIT(
      {
        poweroff_system_now();
        std::abort();
      },
      ::testing::ExitedWithCode(plat::kExitPowerOff), "");
  // A return value of 0 means the request was not accepted and fails at once. Otherwise the call
  // may return before the process ends, so the child sleeps to wait for it.
  EXPECT_EXIT(
      {
        if (poweroff_system() == 0) std::abort();
        ::sleep(30);
        std::abort();
      },
      ::testing::ExitedWithCode(plat::kExitPowerOff), "");
  std::vector<std::string> ev = events();
  std::vector<std::string> bodies;
  for (const auto& e : ev) bodies.push_back(body(e));
  // The log is not cleared between the two children, so these are the events of both calls
  // together, in order.
  const std::vector<std::string> expected = {R"({"action":"flush"})",
                                             R"({"action":"at","cmd":"at+Poweroff\r\n"})",
                                             R"({"action":"at","cmd":"at+Poweroff\r\n"})"};
  EXPECT_EQ(bodies, expected);
}

TEST_F(SysUtil, ReloadAppEndsTheProcessNormally) {
  // Exit status 0 is what sets this apart from the reboot and power-off paths, which end with
  // their own codes. As above, the call may return first, hence the sleep.
  EXPECT_EXIT(
      {
        if (reload_app() == 0) std::abort();
        ::sleep(30);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(events().empty());  // a restart of the service, not of the module
}

}  // namespace
