/*
 * Writes values to kernel nodes below the mapped root and reports the outcome as a result code,
 * with the backend chosen at compile time by IOT_PLATFORM_DEVICE. In the sim a write goes to the
 * node's file, then into a recorded event, and when complete into the shared Kernel state.
 * evaluate_locked derives asleep or awake from that state under its mutex, and suspend_point
 * blocks on the result.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.h"

#if !defined(IOT_PLATFORM_DEVICE)
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/actions.h"
#endif

namespace plat {

bool sysfs_exists(const char* node) {
  if (!node) return false;
  return ::access(path(node).c_str(), F_OK) == 0;
}

int sysfs_write(const char* node, const char* text) {
  // Null text goes on with length 0 and is turned away there with kSysfsOpenFailed.
  return sysfs_write(node, text, text ? std::strlen(text) : 0);
}

#if defined(IOT_PLATFORM_DEVICE)

// ---------------------------------------------------------------- device backend

int sysfs_write(const char* node, const void* data, size_t len) {
  if (!node || !data) return kSysfsOpenFailed;
  // Tested before the open so that a missing node can be told from one that refuses writing.
  if (!sysfs_exists(node)) return kSysfsMissing;
  int fd = ::open(path(node).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return kSysfsOpenFailed;
  // A sysfs node takes each write as a complete value, so a short write is reported and the rest
  // is not sent after it.
  ssize_t n = ::write(fd, data, len);
  ::close(fd);
  return n == static_cast<ssize_t>(len) ? kSysfsOk : kSysfsWriteFailed;
}

void suspend_point() {}
int suspended() { return 0; }

int wake_timer_create(sigevent* sev, timer_t* id) {
  return ::timer_create(CLOCK_BOOTTIME_ALARM, sev, id);
}

void power_reset_for_test() {}

#else

// ---------------------------------------------------------------- sim backend

namespace {

constexpr const char* kWakeLock = "/sys/power/wake_lock";
constexpr const char* kWakeUnlock = "/sys/power/wake_unlock";
constexpr const char* kAutosleep = "/sys/power/autosleep";
constexpr const char* kGpioExport = "/sys/class/gpio/export";

using Clock = std::chrono::steady_clock;

// The simulated kernel's power state. Never destroyed: threads may still wait
// at a suspend point while the process ends.
struct Kernel {
  // Guards all the fields below and is released while a thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> locks;  // name -> expiry (max: none)
  std::string autosleep = "off";
  // The last evaluated state, kept so that only a change is recorded. It can lag behind a timed
  // lock's expiry until the next evaluation.
  bool asleep = false;
};

Kernel& kernel() {
  static Kernel* k = new Kernel;
  return *k;
}

// The text of a node write: up to the first zero byte, without trailing blanks.
std::string node_text(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  // Stops at len even without a zero byte. "mem\n" with length 4 becomes "mem", which the
  // comparison in evaluate_locked needs.
  size_t n = strnlen(p, len);
  while (n > 0 && std::isspace(static_cast<unsigned char>(p[n - 1]))) --n;
  return std::string(p, n);
}

// Re-evaluates the suspend condition; records a change. Caller holds k.mu.
bool evaluate_locked(Kernel& k) {
  auto now = Clock::now();
  // Expired locks go first, since the test below counts a lock as held while it is in the map.
  for (auto it = k.locks.begin(); it != k.locks.end();) {
    if (it->second <= now)
      it = k.locks.erase(it);
    else
      ++it;
  }
  bool asleep = k.autosleep == "mem" && k.locks.empty();
  if (asleep != k.asleep) {
    k.asleep = asleep;
    // Recorded with k.mu still held, so suspend and resume events keep the order of the state
    // changes.
    record_event(asleep ? "suspend" : "resume");
    k.cv.notify_all();
  }
  return k.asleep;
}

void kernel_node_written(const char* node, const std::string& text) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lk(k.mu);
  if (std::strcmp(node, kWakeLock) == 0) {
    // "app 5000000000" gives the name "app" and an expiry 5 seconds from now. Without a space the
    // name is the whole text, the sizes match and the lock has no expiry.
    std::string name = text.substr(0, text.find(' '));
    if (name.empty()) return;
    auto expiry = Clock::time_point::max();
    if (name.size() < text.size()) {
      long long ns = std::strtoll(text.c_str() + name.size() + 1, nullptr, 10);
      // A number that is zero, negative or unreadable makes the lock expire at once, and
      // evaluate_locked below removes it.
      expiry = Clock::now() + std::chrono::nanoseconds(ns > 0 ? ns : 0);
    }
    // Taking a held lock again replaces its expiry and does not count up, so one unlock releases
    // it.
    k.locks[name] = expiry;
  } else if (std::strcmp(node, kWakeUnlock) == 0) {
    k.locks.erase(text);
  } else if (std::strcmp(node, kAutosleep) == 0) {
    k.autosleep = text;
  } else {
    // Other nodes have no part in the suspend condition.
    return;
  }
  evaluate_locked(k);
}

// The kernel answers an export with the pin's directory.
void gpio_exported(const std::string& text) {
  if (text.empty() || text.size() > 4) return;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
  std::string dir = path("/sys/class/gpio/gpio" + text);
  // An existing directory is accepted so that a missing file in it is still created.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  const struct {
    const char* name;
    const char* value;
  } files[] = {{"/direction", "in"}, {"/value", "0"}};
  for (const auto& f : files) {
    std::string p = dir + f.name;
    // O_EXCL keeps a direction or value already set when the pin is exported again.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;  // already there
    if (::write(fd, f.value, std::strlen(f.value)) < 0) {
    }
    ::close(fd);
  }
}

}  // namespace

int sysfs_write(const char* node, const void* data, size_t len) {
  if (!node || !data) return kSysfsOpenFailed;
  if (!sysfs_exists(node)) return kSysfsMissing;
  // A plain file keeps its old tail: without O_TRUNC, "0" written over "12" would read "02".
  int fd = ::open(path(node).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return kSysfsOpenFailed;
  ssize_t n = ::write(fd, data, len);
  ::close(fd);
  std::string text = node_text(data, len);
  record_event("sysfs_write", "\"path\":" + json_str(node) + ",\"value\":" + json_str(text));
  // A short write has been recorded by now but does not reach the kernel model.
  if (n != static_cast<ssize_t>(len)) return kSysfsWriteFailed;
  kernel_node_written(node, text);
  if (std::strcmp(node, kGpioExport) == 0) gpio_exported(text);
  return kSysfsOk;
}

void suspend_point() {
  Kernel& k = kernel();
  // The wait releases k.mu, which lets another thread take a wake lock or change autosleep and so
  // end the suspend.
  std::unique_lock<std::mutex> lk(k.mu);
  // Timed wake locks run out without a write: look again now and then.
  while (evaluate_locked(k)) k.cv.wait_for(lk, std::chrono::milliseconds(200));
}

int suspended() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lk(k.mu);
  // Asking can itself record a suspend, when a timed lock has run out since the last evaluation.
  return evaluate_locked(k) ? 1 : 0;
}

int wake_timer_create(sigevent* sev, timer_t* id) {
  int rc = ::timer_create(CLOCK_BOOTTIME, sev, id);
  // Saved because recording the event may change errno, which the caller reads on failure.
  int err = errno;
  record_event("wake_timer",
               std::string("\"clock\":\"boottime\",\"ok\":") + (rc == 0 ? "true" : "false"));
  errno = err;
  return rc;
}

void power_reset_for_test() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lk(k.mu);
  // Set directly, without evaluate_locked, so no resume event is recorded. Threads in
  // suspend_point wake, find autosleep "off" and return.
  k.locks.clear();
  k.autosleep = "off";
  k.asleep = false;
  k.cv.notify_all();
}

#endif

}  // namespace plat
