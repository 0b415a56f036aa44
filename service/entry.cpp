// Entry of the service library: the device-operations table, the start-up
// sequence, the supervision loop, signals, the crash log and the host API.
#include "service/entry.h"

#include <execinfo.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cloud/downlink.h"
#include "cloud/mqtt_session.h"
#include "cloud/reports.h"
#include "core/config.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "modem/lte_manager.h"
#include "modem/nv_check.h"
#include "modem/sntp.h"
#include "platform/actions.h"
#include "platform/paths.h"
#include "power/keepalive.h"
#include "power/low_power.h"
#include "sensing/gps.h"
#include "sensing/motion.h"
#include "update/self_update.h"
#include "vehicle/factory_line.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/vehicle_state.h"

namespace {

constexpr const char* kLibName = "/iot/lib/libIotSvr.so";      // 21 characters
constexpr const char* kLibNameEx = "/iot/lib/libIotSvrEx.so";  // 23 characters
constexpr const char* kBuildDate = "Jan  3 2024";
constexpr const char* kBuildTime = "17:21:06";
constexpr const char* kCrashLog = "/iot/log/iot_seg.txt";
constexpr int kRetentionPasses = 86400;

std::atomic<int> lib_load_iotsvr_name_type{0};
std::atomic<int> app_init_ok{0};

// Everything the crash handler needs is prepared before a crash: the handler
// only formats into its own buffers and calls open, write, close, time,
// backtrace (loaded at load time) and backtrace_symbols_fd, all safe inside a
// signal handler, and it runs on a signal stack of its own, so a crash in the
// heap or a stack overflow still leaves the crash log and exit status 1.

// Host path of the crash log, resolved once so the handler does not allocate.
char crash_log_path[512];
// Seconds east of UTC of the local time, noted outside the handler (localtime
// may take a lock or allocate).
std::atomic<long> crash_utc_offset{0};

void resolve_crash_log_path() {
  std::string p = plat::path(kCrashLog);
  std::snprintf(crash_log_path, sizeof crash_log_path, "%s", p.c_str());
}

// A bounded text built without the formatting functions of stdio.
struct CrashText {
  char buf[256];
  size_t len = 0;
  CrashText& add(const char* s) {
    while (*s && len + 1 < sizeof buf) buf[len++] = *s++;
    buf[len] = 0;
    return *this;
  }
  CrashText& num(long long v, int width = 0, char pad = ' ') {
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < static_cast<int>(sizeof digits));
    if (neg) digits[n++] = '-';
    for (int i = n; i < width && len + 1 < sizeof buf; ++i) buf[len++] = pad;
    while (n > 0 && len + 1 < sizeof buf) buf[len++] = digits[--n];
    buf[len] = 0;
    return *this;
  }
};

void crash_write(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// One append to the crash log: open, write, close; skipped when it cannot be opened.
void crash_append(const CrashText& t) {
  int fd = ::open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  crash_write(fd, t.buf, t.len);
  ::close(fd);
}

void sigsegv_handler(int, siginfo_t*, void*) {
  int saved_errno = errno;
  time_t now = std::time(nullptr);
  char when[32];
  crash_time_text(now, crash_utc_offset.load(std::memory_order_relaxed), when);
  CrashText head;
  head.add("\n--- ").add(kServiceVersion).add(" ---\n").add(when).add(" --- ");
  head.num(static_cast<long long>(now)).add(" \n");  // whole also with a 64-bit time_t
  crash_append(head);
  CrashText entry;
  entry.add("--- sigsegv_handler ---entry---\n");
  crash_append(entry);
  void* frames[20];
  int n = ::backtrace(frames, 20);
  int fd = ::open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One line per frame, written without allocating.
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
  }
  CrashText end;
  end.add("--- sigsegv_handler ---end---\n");
  crash_append(end);
  errno = saved_errno;
  _exit(1);
}

void install_crash_handler() {
  resolve_crash_log_path();
  note_local_time_offset();
  // The first backtrace loads the unwinder, which allocates: do it now.
  void* warm[2];
  ::backtrace(warm, 2);
  tk::install_signal_stack();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = sigsegv_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

// Installed when the library is loaded, so a crash is logged even before the entry.
__attribute__((constructor)) void iot_load_time_init() { install_crash_handler(); }

void (*supervision_sleep)(unsigned) = [](unsigned s) { ::sleep(s); };

}  // namespace

// ---------------------------------------------------------------------------
// Crash log time

void crash_time_text(time_t t, long utc_offset, char* out) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  long long local = static_cast<long long>(t) + utc_offset;
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  long long wday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  CrashText text;
  char name[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) name[i] = kDays[wday * 3 + i];
  text.add(name).add(" ");
  for (int i = 0; i < 3; ++i) name[i] = kMonths[(month - 1) * 3 + i];
  text.add(name).num(day, 3).add(" ").num(secs / 3600, 2, '0').add(":");
  text.num(secs / 60 % 60, 2, '0').add(":").num(secs % 60, 2, '0').add(" ").num(year).add("\n");
  size_t n = text.len < 31 ? text.len : 31;
  std::memcpy(out, text.buf, n);
  out[n] = 0;
}

void note_local_time_offset() {
  time_t now = std::time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) crash_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Device-operations table

namespace {
int opencpu_init() {
  all_init();
  return 0;
}
int opencpu_deinit() { return 0; }
}  // namespace

DeviceOps dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

// ---------------------------------------------------------------------------
// Host API

int sent2bt(const uint8_t* bytes, int len) { return forward_date_lte2bt(bytes, len) == 1 ? 1 : 0; }

int iot_get_ver(int type, char* out) {
  const char* text = nullptr;
  switch (type) {
    case 1:
      text = "pelta_v1.0.0";
      break;
    case 2:
      return 1;
    case 3:
      text = kSdkVersion;
      break;
    case 4:
    case 5:
      if (out) {
        out[0] = 'N';
        out[1] = 'A';
      }
      return 1;
    case 6:
      text = "rk413_main_V1.0.0";
      break;
    case 7:
    case 8:
    case 9:
      text = "NA";
      break;
    default:
      return 0;
  }
  if (out) std::memcpy(out, text, std::strlen(text) + 1);
  return 1;
}

int iot_onoff_pwr(int domain, int on) {
  if (domain != 0) return 0;
  gps_module_ctl(on == 1 ? 1 : 0);
  return 1;
}

int iot_get_onoff_pwr(int domain) { return (domain == 5 || domain == 9) ? 1 : 0; }

int free_iot() {
  destroy_bt_mac_cond();
  return 1;
}

int iot_get_bt_mac(char*) { return 1; }
int iot_get_battery_info() { return 0; }

int execute_command(const char* cmd) {
  if (!cmd) return 0;
  if (std::strcmp(cmd, "execute_start") == 0) {
    int n = std::printf("%d/%s -----------------\r\n", __LINE__, __func__);
    n += std::printf("%d/%s -----------------\r\n", __LINE__, __func__);
    return n;
  }
  if (std::strcmp(cmd, "force_disconnect_bt") == 0) return disconnect_bt_device();
  if (std::strcmp(cmd, "force_reboot_bt") == 0) return reboot_bt_device();
  if (std::strcmp(cmd, "app_init_success") == 0) {
    app_init_ok = 1;
    return 1;
  }
  if (std::strncmp(cmd, "set_imei", 8) == 0) {
    // The digits follow one separator character ("set_imei_<digits>"); a
    // command that ends before them is refused instead of reading past it.
    if (std::strlen(cmd) <= 9) {
      mlog(LOG_ERROR, "%d/%s set_imei without digits refused\n", __LINE__, __func__);
      return 0;
    }
    return set_imei(cmd + 9);
  }
  return 1;
}

int get_lib_load_iotsvr_name_type() { return lib_load_iotsvr_name_type; }
int get_app_init_success() { return app_init_ok; }
int app_init_success() { return execute_command("app_init_success"); }
void set_app_init_ok(int v) { app_init_ok = v; }

int reboot_sys_delay() {
  ::sleep(2);
  // Flush, kernel restart and, when that returns, the modem's reset.
  reboot_system_now();
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up

int lib_name_type_of(const char* path) {
  if (!path) return 0;
  if (std::strncmp(path, kLibName, 21) == 0) return 1;
  if (std::strncmp(path, kLibNameEx, 23) == 0) return 2;
  return 0;
}

int init_iot(void*) {
  init_lte_gpio();
  init_lna_gpio();
  init_can_gpio();
  sensor_mdm_init();
  set_app_init_ok(0);  // set again when the start-up is done
  if (init_mcu_usart() != 1) {
    std::printf("## init_mcu_usart failed\r");
    std::fflush(stdout);
    return 0;
  }
  int ret = init_lock_usart();
  ret |= init_pelta_ecu();
  ret |= mcu_bt_init();
  ret |= init_gps();
  ret |= init_rk410();
  if (ret == 1) {
    std::printf("%s/%s SDK Version:%s\n", kBuildDate, kBuildTime, kSdkVersion);
    return 1;
  }
  std::printf("## ret != IOT_SUCCESS\r");
  std::fflush(stdout);
  return 0;
}

int init_iotsdk() { return init_iot(nullptr); }

void wire_core() {
  sysutil_wire(exec_at, reboot_bt_device);
  set_sensor_level_sink(iot_set_measure_gsensor);
}

void SignalUser_Handle(int sig) {
  // Only async-signal-safe work here: format into a local buffer and write(2).
  char line[96];
  int n = std::snprintf(line, sizeof line, "%d%s sig_num:%d\n", __LINE__, __func__, sig);
  if (n > 0 && ::write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0) {
  }
  if (sig == SIGUSR2) {
    mLogInit(LOG_TRACE, LOG_OUT_OFF);
    iot_log_init(LOG_TRACE, LOG_OUT_OFF);
  }
}

// SIGTERM stops the service: the handler only wakes the stop thread, which
// waits for a settings write in progress (none begins after it), writes the
// hour logs through and ends the process with status 0.
sem_t stop_sem;

void on_sigterm(int) { sem_post(&stop_sem); }

void* stop_thread(void*) {
  while (sem_wait(&stop_sem) != 0) {
  }
  std::printf("%d/%s SIGTERM: the service stops\r\n", __LINE__, __func__);
  mlog(LOG_DEBUG, "%d/%s SIGTERM: the service stops\n", __LINE__, __func__);
  settings_write_hold();
  log_close_files();
  std::fflush(nullptr);
  ::_exit(0);  // static destructors must not run under the service's other threads
}

void init_platform_sig() {
  install_crash_handler();
  static bool stop_ready = false;
  if (!stop_ready && sem_init(&stop_sem, 0, 0) == 0 &&
      tk::Thread_start(stop_thread, nullptr) != 0) {
    stop_ready = true;
  }
  if (stop_ready) {
    struct sigaction term;
    std::memset(&term, 0, sizeof term);
    term.sa_handler = on_sigterm;
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &term, nullptr);
  } else {
    signal(SIGTERM, SIG_IGN);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SignalUser_Handle;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
}

int all_init() {
  std::printf("IoT Version:%s\r\nLoad ...\r\n", kServiceVersion);
  std::fflush(stdout);
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  mlog(LOG_DEBUG, "IoT Version:%s start-up\n", kServiceVersion);
  init_iotsdk();
  factory_test_init();
  init_iotconfig();
  clear_update_leftovers();
  init_pelta_handle();
  if (get_lte_ftm_mode() == 1) {
    // Factory RF calibration: the module must stay quiet; hold here for good.
    for (;;) {
      std::printf(" \r\n----------lte calibration ...\r\n");
      std::fflush(stdout);
      ::sleep(1);
    }
  }
  init_platform_sig();
  init_lte_common();
  init_lte();
  init_mqtt();
  init_rk410x();
  load_sntp();
  init_delay();
  clean_dir_log();
  load_auth_data_from_file();
  load_sn_info();
  load_csq();
  check_default_nv();
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "echo '-17' > /proc/%d/oom_adj", static_cast<int>(::getpid()));
  plat::host_shell(cmd);
  execute_command("app_init_success");
  mlog(LOG_DEBUG, "%d/%s start-up done\n", __LINE__, __func__);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Supervision

void entry_set_sleep_for_test(void (*fn)(unsigned)) { supervision_sleep = fn; }

int supervision_pass(int counter) {
  note_local_time_offset();  // the crash log's local time follows clock and zone changes
  check_lowPower();
  counter += 1;
  check_sys_status();
  check_lte_network();
  check_mqqt_connected();
  check_disk_statfs();
  std::fflush(stdout);
  supervision_sleep(1);
  if (counter > kRetentionPasses) {
    clean_dir_log();
    counter = 0;
  }
  return counter;
}

void call_iotmain(const char* lib_path) {
  lib_load_iotsvr_name_type = 0;
  if (!lib_path) {
    std::printf("call_iotmain error .");
    std::fflush(stdout);
    std::exit(0);
  }
  plat::reload_root();
  install_crash_handler();  // the root may have changed; this thread gets its signal stack
  wire_core();
  lib_load_iotsvr_name_type = lib_name_type_of(lib_path);
  std::printf("Runing lib:%s,nt[%d]\n", lib_path, lib_load_iotsvr_name_type.load());
  dev_opencpu_register(&dev_opencpu);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_ECU_recv_register(dev_ECU_recv_handler);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
  dev_opencpu_init();
  int counter = 1;
  for (;;) counter = supervision_pass(counter);
}
