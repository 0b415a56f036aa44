// Latency of a settings getter while setters rewrite the settings file.
//
// Two reader threads call get_mqtt_report_interval() in a loop (as the
// supervision loop, the line handlers and the report threads do) while one
// writer rewrites iot.ini with set_tidyData_report_interval(). With --dirty a
// background thread keeps 16 MiB of other data dirty, so every fsync of a
// rewrite has to wait for the disk (as during a firmware download).
// Prints one table: rewrite time and getter latency (p50, p99, p99.9, max).
//
//   settings_latency [--rewrites N] [--dirty]
// Runs in a sandbox root under /tmp.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "dirty_writer.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kIni[] =
    "[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=bike\n"
    "MqttUserPass=secret\nMqttTestHost=test.example\nMqttTestPort=1884\n"
    "MqttOfficialHost=official.example\nMqttOfficialPort=1883\nSensorLevel=1\n"
    "GPSInterval=10\nLowPowerThreshold=0\nBackupBatteryInterval=200\n"
    "BackupBatteryCapacity=0\nSleepInterval=180\nchecknv=1\nBleAuth=0\nLteTimeout=10800\n"
    "BTAuthTimeout=5\nWorkingMode=1\nReportingInterval=3600\nTidyDataInterval=30\n"
    "BatteryReportInterval=3600\nOrderNumber=ORDER-0001\nBackupBatteryModel=BK-01\n";

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

int main(int argc, char** argv) {
  int rewrites = 200;
  bool dirty = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rewrites") && i + 1 < argc) {
      rewrites = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--dirty")) {
      dirty = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rewrites N] [--dirty]\n", argv[0]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/iot-bench-settings-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("IOT_ROOT", tmpl, 1);
  plat::reload_root();
  if (::chdir(tmpl) != 0 || !iot_mkdirs("/iot/conf")) {
    std::fprintf(stderr, "cannot prepare %s\n", tmpl);
    return 1;
  }
  if (FILE* f = std::fopen(kIniPath, "w")) {
    std::fputs(kIni, f);
    std::fclose(f);
  }
  // The store prints a line per load; keep the table readable.
  int saved_out = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  mLogInit(LOG_ERROR, LOG_OUT_OFF);
  if (!iniFileLoad(kIniPath)) {
    std::fprintf(stderr, "settings file not loaded\n");
    return 1;
  }

  std::atomic<bool> stop_readers{false}, measuring{false};
  auto bg = std::make_unique<benchperf::BackgroundWriter>(dirty);
  std::this_thread::sleep_for(std::chrono::milliseconds(dirty ? 500 : 0));

  constexpr int kReaders = 2;
  std::vector<std::vector<double>> lat(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    lat[r].reserve(1 << 22);
    readers.emplace_back([&, r] {
      while (!stop_readers) {
        auto t0 = Clock::now();
        volatile int v = get_mqtt_report_interval();
        (void)v;
        auto t1 = Clock::now();
        if (measuring && lat[r].size() < lat[r].capacity()) lat[r].push_back(us(t1 - t0));
      }
    });
  }

  std::vector<double> wr;
  measuring = true;
  auto start = Clock::now();
  for (int i = 0; i < rewrites; ++i) {
    auto t0 = Clock::now();
    set_tidyData_report_interval(30 + (i % 2));
    wr.push_back(us(Clock::now() - t0));
  }
  double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  measuring = false;
  stop_readers = true;
  for (auto& t : readers) t.join();
  bg.reset();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  double gmax = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  double wmax = wr.empty() ? 0 : *std::max_element(wr.begin(), wr.end());
  ::dup2(saved_out, STDOUT_FILENO);
  std::printf("settings getter latency during rewrites (%d rewrites in %.1f s%s)\n", rewrites,
              elapsed_s, dirty ? ", 16 MiB kept dirty" : "");
  std::printf("%-28s %10s %10s %10s %10s %12s\n", "", "p50 us", "p99 us", "p99.9 us", "max us",
              "samples");
  std::printf("%-28s %10.1f %10.1f %10.1f %10.1f %12zu\n", "rewrite (setter)", pct(wr, 50),
              pct(wr, 99), pct(wr, 99.9), wmax, wr.size());
  std::printf("%-28s %10.2f %10.2f %10.2f %10.1f %12zu\n", "get_mqtt_report_interval", pct(all, 50),
              pct(all, 99), pct(all, 99.9), gmax, all.size());
  ::nftw(tmpl, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
