// Wake events from the modem's power manager (named pipe), autosleep with the
// USB checks, and timers on the boot-time clock that can wake the system.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modem/lib/qv_internal.h"
#include "platform/actions.h"
#include "platform/paths.h"
#include "platform/power.h"

namespace {

constexpr const char* kWakeFifo = "/tmp/wakemsgid_fifo";
constexpr const char* kWakeupSources = "/sys/kernel/debug/wakeup_sources";
constexpr const char* kUsbOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr const char* kUsbHold = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr const char* kAutosleep = "/sys/power/autosleep";

// Atomic because QV_Lpm_Init stores it while a monitor thread may be reading it. With a null
// handler, events are still printed.
std::atomic<QV_Lpm_Handler_T> lpm_handler{nullptr};

// The descriptor arrives as a number inside the pointer argument. This thread owns it from then on
// and closes it when it leaves the loop.
void* lpm_monitor(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    // Set again each round, like the descriptor set, because select on Linux changes both. The 3 s
    // timeout does nothing but start another round.
    timeval tv{3, 0};
    int r = select(fd + 1, &rs, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::printf("select error %d\n", errno);
      std::fflush(stdout);
      continue;
    }
    if (r == 0) continue;
    // Four bytes at most are read, so the fifth stays zero and ends the text for atoi. "3\n" gives
    // 3; text without a number gives 0 and falls to the default branch.
    char buf[5] = {0};
    ssize_t n = read(fd, buf, 4);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::printf("Read Plm Event Falied, errno:%d", errno);
      std::fflush(stdout);
      break;
    }
    int id = std::atoi(buf);
    if (id >= 1 && id <= 6) {
      // Loaded once, so the null test and the call see the same pointer even if the handler is
      // replaced in between. It runs on this thread, and the next event waits until it returns.
      QV_Lpm_Handler_T h = lpm_handler.load();
      if (h) h(static_cast<e_qv_lpm_wakeup_type>(id));
      char text[64];
      std::printf("%s", qv_lpm_wakeup_text(id, text, sizeof text));
    } else {
      std::printf("read id is default.");
    }
    std::fflush(stdout);
  }
  close(fd);
  return nullptr;
}

// fmt must hold exactly one conversion, a %s, since "kq" is the sole argument.
void kq_trace(const char* fmt) {
  // The USB-check traces of the power manager's identity "kq".
  std::printf(fmt, "kq");
  std::fflush(stdout);
}

// Reduces the status to success or not. QV_Autosleep_Enable needs the separate failure cases and
// calls the plat function itself.
bool sysfs_write(const char* node, const char* text) {
  return plat::sysfs_write(node, text) == plat::kSysfsOk;
}

// The sixth column of the msm_otg line of the wakeup sources, or -1.
int usb_lock_active() {
  FILE* f = std::fopen(plat::path(kWakeupSources).c_str(), "r");
  if (!f) {
    kq_trace("%s:popen wakeup_sources error\n\n");
    return -1;
  }
  char line[512];
  // Stays -1 when no msm_otg line is found or the line cannot be parsed; check_usb_lock then goes
  // on to the online node.
  int value = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "msm_otg", 7) != 0) continue;
    char name[64];
    long c[5];
    // The name and five numbers make six conversions. For "msm_otg 5 5 0 0 1", c[4] is 1 and the
    // lock counts as active. The width 63 leaves room for the terminator in name.
    if (std::sscanf(line, "%63s %ld %ld %ld %ld %ld", name, &c[0], &c[1], &c[2], &c[3], &c[4]) !=
        6) {
      kq_trace("%s:sscanf error\n\n");
      break;
    }
    value = static_cast<int>(c[4]);
    break;
  }
  std::fclose(f);
  return value;
}

// True when the lock is active, when the online node does not start with '0', or when both writes
// to the hold node succeed.
bool check_usb_lock() {
  kq_trace("%s:check usb_lock in\n\n");
  int active = usb_lock_active();
  if (active == 1) return true;
  kq_trace("%s:check usb_sta start\n\n");
  int fd = open(plat::path(kUsbOnline).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kq_trace("%s:cat usb/online error\n\n");
    return false;
  }
  char buf[11] = {0};
  ssize_t n = read(fd, buf, 10);
  close(fd);
  if (n <= 0) {
    kq_trace("%s:read /sys/devices/78d9000.usb/power_supply/usb/online error\n\n");
    return false;
  }
  // Only the first character counts. For '0' the hold node gets "1" and then "0"; if the first
  // write fails, the second is not tried.
  if (buf[0] == '0') {
    kq_trace("%s:suspend usb lock.\n");
    return sysfs_write(kUsbHold, "1") && sysfs_write(kUsbHold, "0");
  }
  return true;
}

}  // namespace

// Writes into the caller's buffer and returns it, so the result can go straight to printf; without
// a buffer it returns an empty text. Id 3 gives "read id is 3, event QV_MDM_VOICE_CALL_END."
const char* qv_lpm_wakeup_text(int id, char* out, size_t cap) {
  static const char* const kTexts[] = {nullptr,
                                       "read id is %d, event QV_MDM_WAKEUP_NEW_SMS.\n",
                                       "read id is %d, event QV_MDM_VOICE_NEW_CALL.\n",
                                       "read id is %d, event QV_MDM_VOICE_CALL_END.\n",
                                       "read id is %d, event QV_MDM_MCU_GPIO_SUSPEND.\n",
                                       "read id is %d, event QV_MDM_MCU_GPIO_RESUME.\n",
                                       "read id is %d, event QV_MDM_RTC_ALARM.\n"};
  if (!out || cap == 0) return "";
  // Must match the table: entry 0 is null so that the id is the index, and a new event needs this
  // limit, the table and the check in lpm_monitor changed together.
  if (id < 1 || id > 6) {
    std::snprintf(out, cap, "read id is default.\n");
    return out;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(out, cap, kTexts[id], id);
#pragma GCC diagnostic pop
  return out;
}

// The handler is stored before the thread starts, so the first event already finds it. Each
// successful call starts a monitor thread of its own.
IOT_API int QV_Lpm_Init(QV_Lpm_Handler_T handler) {
  lpm_handler.store(handler);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    std::printf("Pthread Attr Init Failed, errno:%d", errno);
    return -1;
  }
  if (pthread_attr_setstacksize(&attr, 1024 * 1024) != 0) {
    std::printf("Set Pthread Stack Failed, errno:%d", errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // Detached because the thread id is dropped here and nobody joins the monitor.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::string fifo = plat::path(kWakeFifo);
  if (access(fifo.c_str(), F_OK) != 0 && mkfifo(fifo.c_str(), 0777) != 0) {
    std::printf("Failed to Create Pipe, errno:%d", errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // Opened for writing as well, so on Linux the open does not wait for a writer, and the pipe
  // never reports end of file when a writer leaves; otherwise select would return at once, over
  // and over.
  int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open Pipe File %s Failed, errno:%d", kWakeFifo, errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_t t;
  // On success the descriptor belongs to the monitor; only when no thread was created is it closed
  // here.
  if (pthread_create(&t, &attr, lpm_monitor, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) !=
      0) {
    std::printf("Failed to Create Pthread, errno:%d", errno);
    close(fd);
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_attr_destroy(&attr);
  return 0;
}

// The outcome of the USB check changes just the trace; "mem" is written to the autosleep node
// either way, and that write alone decides the result.
IOT_API int QV_Autosleep_Enable(void) {
  if (!check_usb_lock()) kq_trace("%s:check usb no lock !\n\n");
  switch (plat::sysfs_write(kAutosleep, "mem")) {
    case plat::kSysfsOk:
      return 0;
    case plat::kSysfsMissing:
      QV_ERR("Sysfs node '/sys/power/autosleep' does not exist!");
      return -1;
    case plat::kSysfsOpenFailed:
      QV_ERR("open sysfs node '/sys/power/autosleep' error!");
      return -1;
    default:
      QV_ERR("Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", "mem");
      return -1;
  }
}

// The interval is in seconds. 60 with periodic 1 fires after 60 s and then every 60 s; with
// periodic 0 it fires once. An interval of 0 leaves the timer created but not armed.
IOT_API int QV_Posix_Timer_Enable(timer_t* timer_id, QV_Timer_Hander callback, union sigval value,
                                  int interval, int periodic) {
  if (!timer_id || !callback) {
    std::printf("Posix Time Param is NUll.");
    return -1;
  }
  if (periodic != 0 && periodic != 1) {
    std::printf("Param timer_id is Invalid, peridic");
    return -1;
  }
  sigevent sev;
  std::memset(&sev, 0, sizeof sev);
  // The callback runs as the start function of a thread, not on the caller's, so data reached
  // through value needs its own locking.
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = callback;
  sev.sigev_value = value;
  // A timer that cannot wake the system would leave a sleeping module asleep:
  // an alarm that cannot be armed is a failure, never silently replaced.
  if (plat::wake_timer_create(&sev, timer_id) != 0) {
    // Saved first because the printing below may change errno before the second message uses it.
    int err = errno;
    std::printf("Failed to Create Timer, errno:%d", err);
    std::fflush(stdout);
    QV_ERR("Failed to Create Timer, errno:%d", err);
    return -1;
  }
  if (plat::is_sim()) {
    // The simulated device has no wake alarm of its own; say so where it is used.
    std::printf("simulated device: timer on the boot-time clock, it wakes no suspended system\n");
    std::fflush(stdout);
    QV_WARN("simulated device: timer on the boot-time clock, it wakes no suspended system");
  }
  itimerspec its;
  std::memset(&its, 0, sizeof its);
  its.it_value.tv_sec = interval;
  if (periodic) its.it_interval.tv_sec = interval;
  // Flag 0 makes the time relative to now. If arming fails, the timer is deleted and the id left
  // in *timer_id must not be used.
  if (timer_settime(*timer_id, 0, &its, nullptr) != 0) {
    std::printf("Failed to Settime, errno:%d", errno);
    timer_delete(*timer_id);
    return -1;
  }
  return 0;
}

// Deletes the timer instead of pausing it: the id is dead afterwards, and starting again takes a
// new QV_Posix_Timer_Enable.
IOT_API int QV_Posix_Timer_Disable(timer_t timer_id) { return timer_delete(timer_id); }
