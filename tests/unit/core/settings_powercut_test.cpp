// Power cuts during settings rewrites: a child process loads the settings the
// way the service starts (init_iotconfig) and rewrites them without pause
// through the real handlers (the cloud's interval command, the bus interval
// and text settings); the test kills it with SIGKILL after a random delay,
// 1,000 times. After each kill the settings file and its last good copy hold
// exactly the content before or after the write in progress, no temporary
// file is left to pile up, and the next child starts with what is there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "cloud/downlink.h"
#include "core/config.h"
#include "support/sandbox.h"
#include "update/self_update.h"
#include "vehicle/link_fixture.h"
#include "vehicle/lock_link.h"

namespace {

// The settings the writes change; every other line of the file stays as written here.
struct Values {
  int report = 3600;           // ReportingInterval: the cloud's command 1002, bus message 0xF428
  int tidy = 30;               // TidyDataInterval: bus message 0xF429
  std::string order = "PC-0";  // OrderNumber: bus message 0x0158
};

std::string content(const Values& v) {
  return "[IotCfg]\n"
         "# settings of the power-cut test\n"
         "MqttHost=127.0.0.1\n"
         "MqttPort=1883\n"
         "MqttPing=60\n"
         "MqttUserName=bike\n"
         "MqttUserPass=pw\n"
         "WorkingMode=1\n"
         "ReportingInterval=" +
         std::to_string(v.report) +
         "\n"
         "TidyDataInterval=" +
         std::to_string(v.tidy) +
         " ; seconds\n"
         "BatteryReportInterval=3600\n"
         "OrderNumber=" +
         v.order +
         "\n"
         "BackupBatteryModel=BK-01\n"
         "checknv=0\n";
}

// Write number K: which setting it changes (by K mod 4) and to what (unique per K).
Values after_write(Values v, uint32_t k) {
  switch (k % 4) {
    case 0:
    case 1:
      v.report = 1000 + static_cast<int>(k % 60000);
      break;
    case 2:
      v.tidy = 1000 + static_cast<int>(k % 60000);
      break;
    default:
      v.order = "PC-" + std::to_string(k);
      break;
  }
  return v;
}

using Bytes = std::vector<uint8_t>;

// A frame of the bike bus from the display to the service (the tests' own CRC).
Bytes bus_frame(uint16_t id, const Bytes& data) { return vt::frame(0x06, 0x03, id, data); }

// A cloud command request record with the 2-byte body VALUE.
Bytes cloud_command(uint16_t cmd, int value) {
  return cloudtest::cmd_request(cmd,
                                {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

// What the child reports on its pipe, one 8-byte record at a time (atomic on a pipe).
enum Mark : uint32_t { kLoadedRight = 1, kLoadedWrong = 2, kBegin = 3, kDone = 4 };
struct Record {
  uint32_t mark;
  uint32_t k;
};

void report(int fd, Mark m, uint32_t k) {
  Record r{m, k};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Runs write number K through its handler.
void apply(uint32_t k) {
  Values v = after_write(Values{}, k);
  switch (k % 4) {
    case 0: {
      Bytes rec = cloud_command(1002, v.report);
      iot_cmd_task_handle("pc", rec.data(), static_cast<int>(rec.size()));
      break;
    }
    case 1: {
      Bytes f =
          bus_frame(0xF428, {static_cast<uint8_t>(v.report), static_cast<uint8_t>(v.report >> 8)});
      dev_GD32_recv_handler(f.data(), static_cast<int>(f.size()));
      break;
    }
    case 2: {
      Bytes f =
          bus_frame(0xF429, {static_cast<uint8_t>(v.tidy), static_cast<uint8_t>(v.tidy >> 8)});
      dev_GD32_recv_handler(f.data(), static_cast<int>(f.size()));
      break;
    }
    default: {
      Bytes f = bus_frame(0x0158, Bytes(v.order.begin(), v.order.end()));
      dev_GD32_recv_handler(f.data(), static_cast<int>(f.size()));
      break;
    }
  }
}

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The child: start-up reading of the settings, a check that they are the
// expected ones, then writes FIRST, FIRST+1, ... until it is killed.
[[noreturn]] void writer(int fd, const Values& expected, uint32_t first) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, 1);  // the store's console lines
  bool right = init_iotconfig() == 1 && get_mqtt_report_interval() == expected.report &&
               get_tidyData_report_interval() == expected.tidy;
  char order[64] = {0};
  right = right && get_order_number(order, sizeof order) == 1 && expected.order == order;
  report(fd, right ? kLoadedRight : kLoadedWrong, 0);
  for (uint32_t k = first;; ++k) {
    report(fd, kBegin, k);
    apply(k);
    report(fd, kDone, k);
    sleep_us(500);  // a pause, as between commands, so that some cuts land between writes
  }
}

std::vector<Record> read_records(int fd) {
  std::vector<Record> out;
  Record r;
  for (;;) {
    ssize_t n = ::read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    out.push_back(r);
  }
  return out;
}

TEST(SettingsPowerCut, EveryKillLeavesTheOldOrTheNewSettingsAndTheNextStartLoadsThem) {
  testsupport::Sandbox sandbox;
  const std::string bak = std::string(kIniPath) + ".bak";
  Values state;  // what the file holds: the writes that took effect
  sandbox.write(kIniPath, content(state));
  std::string bak_seen;  // the last good copy as last seen ("" before it exists)

  std::mt19937 rng(1707);
  // Delays spread over the start-up reading and the first few writes.
  std::uniform_int_distribution<long> delay_us(0, 25000);
  uint32_t next_k = 0;
  int during_start = 0, during_write_old = 0, during_write_new = 0, between_writes = 0;
  int max_temporaries = 0, between_renames = 0;
  const int kKills = 1000;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      writer(p[1], state, next_k);
    }
    ::close(p[1]);
    sleep_us(delay_us(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended itself";
    std::vector<Record> recs = read_records(p[0]);
    ::close(p[0]);

    // The child's own start-up check, and the writes it finished.
    bool loaded = false, in_write = false;
    uint32_t k_in_write = 0;
    for (const Record& r : recs) {
      ASSERT_NE(r.mark, kLoadedWrong) << "a start read other settings than the file held";
      if (r.mark == kLoadedRight) loaded = true;
      if (r.mark == kBegin) {
        in_write = true;
        k_in_write = r.k;
        next_k = r.k + 1;
      }
      if (r.mark == kDone) {
        ASSERT_TRUE(in_write && r.k == k_in_write);
        state = after_write(state, r.k);
        in_write = false;
      }
    }

    const std::string old_text = content(state);
    const std::string new_text = in_write ? content(after_write(state, k_in_write)) : old_text;
    ASSERT_TRUE(sandbox.exists(kIniPath));
    const std::string ini = sandbox.read(kIniPath);
    ASSERT_TRUE(ini == old_text || ini == new_text) << "torn settings file:\n"
                                                    << ini << "\n--- old:\n"
                                                    << old_text << "--- new:\n"
                                                    << new_text;
    if (!loaded) {
      ++during_start;
    } else if (!in_write) {
      ++between_writes;
    } else if (ini == new_text && new_text != old_text) {
      ++during_write_new;
    } else {
      ++during_write_old;
    }
    if (ini == new_text) state = in_write ? after_write(state, k_in_write) : state;

    // The last good copy moves from what it held to the old or the new content.
    if (sandbox.exists(bak)) {
      const std::string b = sandbox.read(bak);
      ASSERT_TRUE(b == bak_seen || b == old_text || b == new_text) << "torn last good copy:\n" << b;
      if (in_write && ini == new_text && b != new_text) ++between_renames;
      bak_seen = b;
    } else {
      ASSERT_EQ(bak_seen, "") << "the last good copy disappeared";
    }

    // At most the temporary of the write that was cut.
    int temporaries = 0;
    for (const std::string& name : sandbox.list("/iot/conf"))
      if (name.rfind(".iot.ini", 0) == 0) ++temporaries;
    if (temporaries > max_temporaries) max_temporaries = temporaries;
    ASSERT_LE(temporaries, 1) << "temporary files pile up in /iot/conf";
  }

  // A last start, not cut, loads the settings the file holds.
  testing::internal::CaptureStdout();
  ASSERT_EQ(init_iotconfig(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_mqtt_report_interval(), state.report);
  EXPECT_EQ(get_tidyData_report_interval(), state.tidy);
  char order[64] = {0};
  EXPECT_EQ(get_order_number(order, sizeof order), 1);
  EXPECT_EQ(state.order, order);
  EXPECT_EQ(sandbox.read(kIniPath), content(state));
  EXPECT_EQ(sandbox.read(bak), content(state));

  std::printf(
      "%d kills, %d of %d old-or-new: %d during a write (%d left the old content, %d the new), "
      "%d between writes, %d during the start-up; %d left the file new and its copy old "
      "(cut before the second rename); %u writes begun; at most %d temporary file\n",
      kKills, kKills, kKills, during_write_old + during_write_new, during_write_old,
      during_write_new, between_writes, during_start, between_renames, next_k, max_temporaries);
  // Without kills inside writes the test would show nothing.
  EXPECT_GT(during_write_old + during_write_new, 0);
}

// The state a cut write leaves, as the next start finds it: the file renamed,
// its copy not yet, and temporary files of earlier cuts.
TEST(SettingsPowerCut, StartUpAfterACutWriteRemovesLeftoversAndRefreshesTheCopy) {
  testsupport::Sandbox sandbox;
  Values old_values, new_values = after_write(Values{}, 0);
  sandbox.write(kIniPath, content(new_values));
  sandbox.write("/iot/conf/iot.ini.bak", content(old_values));
  const std::vector<std::string> leftovers = {".iot.ini.Ab12Cd", ".iot.ini.bak.x1Y2z3",
                                              ".libiot.ini.QWErty", ".auth.bin.abc123"};
  const std::vector<std::string> others = {".iot.ini.toolong1", ".iot.ini.ab",
                                           "iot.ini.Ab12Cd",    ".iot.ini.bak",
                                           ".other.ini.abcdef", ".iot.ini.a-b_cd"};
  for (const auto& name : leftovers) sandbox.write("/iot/conf/" + name, "[IotCfg]\nReportin");
  for (const auto& name : others) sandbox.write("/iot/conf/" + name, "kept");

  testing::internal::CaptureStdout();
  ASSERT_EQ(init_iotconfig(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("left by an interrupted write"), std::string::npos) << out;
  EXPECT_EQ(get_mqtt_report_interval(), new_values.report);
  EXPECT_EQ(sandbox.read(kIniPath), content(new_values));
  EXPECT_EQ(sandbox.read("/iot/conf/iot.ini.bak"), content(new_values));
  std::vector<std::string> expected = others;
  expected.push_back("iot.ini");
  expected.push_back("iot.ini.bak");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sandbox.list("/iot/conf"), expected);
}

// A download of a new library or bootloader image cut before its rename leaves
// a temporary file of up to several megabytes beside the destination; the
// start-up removes those, and only those.
TEST(SettingsPowerCut, StartUpRemovesUnfinishedDownloads) {
  testsupport::Sandbox sandbox;
  const std::vector<std::string> leftovers = {
      "/iot/lib/.libIotSvr.so.Ab12Cd", "/iot/lib/.libIotSvrEx.so.x1Y2z3",
      "/iot/conf/.CW40.hex.QWErty", "/iot/conf/.GD32.hex.abc123",
      // Controller images of a hand-over cut short: no hand-over runs at start-up.
      "/iot/conf/CW40.hex", "/iot/conf/C20.hex", "/iot/conf/GD32.hex",
      "/iot/conf/DC35_CAN.hex"};
  const std::vector<std::string> kept = {"/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so",
                                         "/iot/lib/.libIotSvrEx.so.bak",
                                         "/iot/conf/.CW40.hex.abc12", "/iot/conf/iot.ini"};
  for (const auto& f : leftovers)
    sandbox.write(f,
                  "\x7f"
                  "ELF unfinished");
  for (const auto& f : kept) sandbox.write(f, "kept");
  testing::internal::CaptureStdout();
  clear_update_leftovers();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("unfinished download"), std::string::npos) << out;
  for (const auto& f : leftovers) EXPECT_FALSE(sandbox.exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(sandbox.read(f), "kept") << f;
}

}  // namespace
