// Entry of the service library: the device-operations table, the start-up
// sequence, the supervision loop, signals, the crash log and the host API.
#include "service/entry.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "modem/lte_manager.h"
#include "modem/nv_check.h"
#include "modem/sntp.h"
#include "platform/actions.h"
#include "platform/paths.h"
#include "power/keepalive.h"
#include "power/low_power.h"
#include "sensing/gps.h"
#include "sensing/motion.h"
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

// Host path of the crash log, resolved once so the handler does not allocate.
char crash_log_path[512];

void resolve_crash_log_path() {
  std::string p = plat::path(kCrashLog);
  std::snprintf(crash_log_path, sizeof crash_log_path, "%s", p.c_str());
}

// One append to the crash log: open, write, close; skipped when it cannot be opened.
void crash_append(const char* text) {
  int fd = ::open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) break;
    text += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void sigsegv_handler(int, siginfo_t*, void*) {
  char line[512];
  time_t now = std::time(nullptr);
  char when[64];
  if (!ctime_r(&now, when)) std::snprintf(when, sizeof when, "?\n");
  std::snprintf(line, sizeof line, "\n--- %s ---\n%s --- %lld \n", kServiceVersion, when,
                static_cast<long long>(now));
  crash_append(line);
  std::snprintf(line, sizeof line, "--- %s ---entry---\n", "sigsegv_handler");
  crash_append(line);
  void* frames[20];
  int n = ::backtrace(frames, 20);
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      std::snprintf(line, sizeof line, "%s\n", symbols[i]);
    } else {
      std::snprintf(line, sizeof line, "i %d is NULL\n", i);
    }
    crash_append(line);
  }
  std::snprintf(line, sizeof line, "--- %s ---end---\n", "sigsegv_handler");
  crash_append(line);
  _exit(1);
}

void install_crash_handler() {
  resolve_crash_log_path();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = sigsegv_handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

// Installed when the library is loaded, so a crash is logged even before the entry.
__attribute__((constructor)) void iot_load_time_init() { install_crash_handler(); }

void (*supervision_sleep)(unsigned) = [](unsigned s) { ::sleep(s); };

}  // namespace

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
  plat::kernel_reboot();  // returns only when the restart failed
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

void init_platform_sig() {
  install_crash_handler();
  signal(SIGTERM, SIG_IGN);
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
  std::printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
  init_iotconfig();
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
  resolve_crash_log_path();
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
