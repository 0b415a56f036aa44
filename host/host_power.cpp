#include "host/host_power.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The board's power report in the sandbox: "voltage_mv=N on_backup=0|1",
// written by the bench's MCU board whenever its power path changes.
constexpr const char* kBoardPowerFile = "/run/backup-battery";
constexpr int kKeepAliveEveryS = 20;  // a third of the watchdog period of 60

struct Duties {
  std::string report;
  int (*app_init_success)();
  int (*init_lpm)();
  int (*rp410_timer)();
  uint8_t* record;
};

// The record from the board's report: voltage (16-bit, low byte first), 0,
// the backup flag, 0, 0. All zero (not valid) without a report.
void read_record(const std::string& file, uint8_t out[6]) {
  std::memset(out, 0, 6);
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return;
  unsigned voltage = 0, on_backup = 0;
  if (std::fscanf(f, "voltage_mv=%u on_backup=%u", &voltage, &on_backup) == 2) {
    if (voltage > 0xFFFF) voltage = 0xFFFF;
    out[0] = static_cast<uint8_t>(voltage);
    out[1] = static_cast<uint8_t>(voltage >> 8);
    out[3] = on_backup ? 1 : 0;
  }
  std::fclose(f);
}

void* duties_loop(void* arg) {
  Duties* d = static_cast<Duties*>(arg);
  bool started = false;
  for (unsigned second = 0;; ++second) {
    uint8_t rec[6];
    read_record(d->report, rec);
    for (int i = 0; i < 6; ++i) __atomic_store_n(&d->record[i], rec[i], __ATOMIC_RELAXED);
    if (!started && d->app_init_success() == 1) {
      started = true;
      std::printf("iot-host: service started, init_lpm\n");
      std::fflush(stdout);
      d->init_lpm();
    }
    if (started && second % kKeepAliveEveryS == 0) d->rp410_timer();
    sleep(1);
  }
  return nullptr;
}

}  // namespace

bool start_power_duties(void* lib, const std::string& root_dir) {
  auto* d = new Duties;  // lives as long as the service process
  d->report = root_dir + kBoardPowerFile;
  d->app_init_success = reinterpret_cast<int (*)()>(dlsym(lib, "get_app_init_success"));
  d->init_lpm = reinterpret_cast<int (*)()>(dlsym(lib, "init_lpm"));
  d->rp410_timer = reinterpret_cast<int (*)()>(dlsym(lib, "rp410_timer"));
  d->record = static_cast<uint8_t*>(dlsym(lib, "mBakBatInfo"));
  if (!d->app_init_success || !d->init_lpm || !d->rp410_timer || !d->record) {
    delete d;
    return false;
  }
  pthread_t t;
  if (pthread_create(&t, nullptr, duties_loop, d) != 0) {
    delete d;
    return false;
  }
  pthread_detach(t);
  return true;
}
