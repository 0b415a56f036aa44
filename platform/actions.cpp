/*
 * Carries out the actions that alter the machine through one of two backends chosen at compile
 * time. With IOT_PLATFORM_DEVICE defined they reach the kernel, the shell and the modem; otherwise
 * they become JSON lines in an events file. The string encoder above the split serves those lines.
 * In the sim backend a reboot or power-off also ends the process with its own exit status, so its
 * event has to be recorded first: nothing runs after end_process.
 */
#include "platform/actions.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/io.h"
#include "platform/paths.h"

#if defined(IOT_PLATFORM_DEVICE) && defined(IOT_PLATFORM_SIM)
#error "choose one platform backend: IOT_PLATFORM_SIM or IOT_PLATFORM_DEVICE"
#endif

#if defined(IOT_PLATFORM_DEVICE)
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#endif

namespace plat {

namespace {

// Length of a valid UTF-8 sequence starting at S (at most N bytes), 0 when invalid.
size_t utf8_seq_len(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  // The lead byte fixes the length. C0 and C1 are left out because they could only begin overlong
  // forms of ASCII, and F5 and above would lie past the last code point.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read beyond
  // it.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses encodings longer than needed, surrogates and values past the Unicode range. F4 90 80
  // 80 passes the byte tests but gives 0x110000, so it is invalid; ED A0 80 gives the surrogate
  // 0xD800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

std::string json_str(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  char esc[8];
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The continue statements belong to the for loop, so a byte with a short escape skips the
    // range tests below.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = utf8_seq_len(p + i, n - i)) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      // A stray byte that is not UTF-8: keep its value visible, keep the line valid.
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    }
  }
  out += '"';
  return out;
}

#if defined(IOT_PLATFORM_DEVICE)

// ---------------------------------------------------------------- device backend

bool is_sim() { return false; }

void record_event(const char*, const std::string&) {}

void flush_filesystems() { ::sync(); }

int kernel_reboot() { return ::reboot(RB_AUTOBOOT); }

void sim_fail_kernel_reboot(bool) {}

int sysrq_write(const char* device_path, const char* value) {
  if (!device_path || !value) return 0;
  int fd = ::open(path(device_path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A partial write counts as failure, so 1 means that the whole value was accepted.
  size_t len = std::strlen(value);
  ssize_t n = ::write(fd, value, len);
  ::close(fd);
  return n == static_cast<ssize_t>(len) ? 1 : 0;
}

// The answer text is dropped when this returns; callers get only what SEND returned, or -1 for a
// null argument.
int modem_power_at(const char* cmd, AtSender send) {
  if (!cmd || !send) return -1;
  char resp[128] = {0};
  return send(cmd, resp, sizeof resp);
}

int set_clock(time_t epoch_seconds) {
  timeval tv{};
  tv.tv_sec = epoch_seconds;
  return ::settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

// The result is a wait status and not an exit code: a command that exits with 1 gives 256 on
// Linux.
int host_shell(const char* cmd) {
  if (!cmd) return -1;
  return std::system(cmd);
}

#else

// ---------------------------------------------------------------- sim backend

namespace {

// Built on first use, so an event recorded during static initialisation still finds a constructed
// mutex.
std::mutex& events_mutex() {
  static std::mutex m;
  return m;
}

// The events file of this device. With no sandbox root the file stays
// relative to the working directory, never in the host's own /run.
std::string events_dir() {
  std::string r = root();
  return r.empty() ? std::string("run") : r + "/run";
}

// Folds ASCII letters only, independent of the locale. "at+RESET\r\n" matches "at+reset"; a text
// shorter than the prefix fails at its terminator.
bool starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    if (!*s) return false;
    char a = *s, b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// _exit runs no exit handlers or static destructors and leaves stdio buffers unwritten, hence the
// explicit flush before it.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

bool is_sim() { return true; }

void record_event(const char* action, const std::string& extra) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char stamp[48];
  // Nanoseconds are cut to microseconds and padded to six digits: 5000000 ns prints as .005000,
  // where unpadded digits would read as .5000.
  std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec / 1000);
  std::string line = "{\"ts\":";
  line += stamp;
  line += ",\"action\":";
  line += json_str(action ? action : "");
  if (!extra.empty()) {
    line += ',';
    line += extra;
  }
  line += "}\n";

  // The line is built before the lock is taken; the lock then keeps lines from different threads
  // from mixing if a write has to be continued.
  std::lock_guard<std::mutex> lk(events_mutex());
  std::string dir = events_dir();
  ::mkdir(dir.c_str(), 0755);  // EEXIST is fine
  std::string file = dir + "/platform-events.jsonl";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "platform: cannot record %s in %s: %s\n", action ? action : "",
                 file.c_str(), std::strerror(errno));
    return;
  }
  plat::write_all(fd, line.data(), line.size());
  ::fsync(fd);
  ::close(fd);
}

void flush_filesystems() {
  record_event("flush");
  std::fflush(nullptr);
}

namespace {
std::atomic<bool> g_fail_reboot{false};
}  // namespace

void sim_fail_kernel_reboot(bool fail) { g_fail_reboot.store(fail); }

int kernel_reboot() {
  // The forced failure returns before end_process, so the caller keeps running and can try its
  // next way to reboot.
  if (g_fail_reboot.load()) {
    record_event("reboot", "\"result\":\"failed\"");
    return -1;
  }
  record_event("reboot");
  end_process(kExitReboot);
}

int sysrq_write(const char* device_path, const char* value) {
  if (!device_path || !value) return 0;
  record_event("sysrq", "\"path\":" + json_str(device_path) + ",\"value\":" + json_str(value));
  // The path must match exactly, but only the first character of the value counts, so "b\n"
  // reboots too. Other writes are just recorded.
  if (std::strcmp(device_path, "/proc/sysrq-trigger") == 0 && value[0] == 'b')
    end_process(kExitReboot);
  return 1;
}

int modem_power_at(const char* cmd, AtSender send) {
  (void)send;  // the modem of the simulated device is not asked: its power is the process
  if (!cmd) return -1;
  record_event("at", "\"cmd\":" + json_str(cmd));
  // Recording comes first because these two commands do not return. Any other command yields 0
  // without an answer from a modem.
  if (starts_with_nocase(cmd, "at+poweroff")) end_process(kExitPowerOff);
  if (starts_with_nocase(cmd, "at+reset")) end_process(kExitReboot);
  return 0;
}

int set_clock(time_t epoch_seconds) {
  char extra[48];
  std::snprintf(extra, sizeof extra, "\"epoch\":%lld", static_cast<long long>(epoch_seconds));
  record_event("set_clock", extra);
  return 0;
}

int host_shell(const char* cmd) {
  if (!cmd) return -1;
  record_event("shell", "\"cmd\":" + json_str(cmd));
  return 0;
}

#endif

}  // namespace plat
