// Leveled log channels (IOT and SDK), console traces, hourly log files under
// /iot/log, log retention, emergency clean-up and archive packing.
#include "core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/zip_archive.h"
#include "platform/io.h"
#include "platform/paths.h"

namespace {

constexpr const char* kLogRoot = "/iot/log";
constexpr size_t kLineMax = 2048;     // one log line, prefix included
constexpr size_t kPathMax = 512;      // paths up to 511 characters
constexpr size_t kFileNameMax = 128;  // archived file paths up to 127 characters
constexpr int kMaxArchiveFiles = 64;
constexpr time_t kClockSetEpoch = 1616223269;  // 2021-03-20: earlier means the clock is unset
constexpr int kKeepDays = 4;                   // today and the three days before

std::atomic<time_t (*)()> g_clock{nullptr};

time_t now_s() {
  time_t (*fn)() = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : ::time(nullptr);
}

struct tm local_tm(time_t t) {
  struct tm tm;
  if (!::localtime_r(&t, &tm)) std::memset(&tm, 0, sizeof tm);
  return tm;
}

// The hour file a channel keeps open between lines.
struct HeldFile {
  int fd = -1;
  char path[kPathMax] = {};  // host path of the open file (no destructor: threads log at exit)
  time_t checked = 0;        // second of the last check that it still exists
  unsigned gen = 0;          // removals seen when it was opened
};

struct Channel {
  std::atomic<int> level;
  std::atomic<int> output;
  const char* prefix[4];  // error, debug, trace, plain
  bool durable;           // flush the hour file after every line
  std::mutex mtx;         // one line (or dump) at a time; guards FILE
  HeldFile file;
};

// Bumped whenever the log itself removes files (retention, emergency
// clean-up): a channel's next line then opens its hour file anew.
std::atomic<unsigned> g_removals{0};

Channel g_iot{{LOG_ERROR},
              {LOG_OUT_CONSOLE},
              {"IOT-ERROR-%lld- ", "IOT-DEBUG-%lld- ", "IOT-TRACE-%lld- ", "IOT-%lld- "},
              false,
              {},
              {}};
Channel g_sdk{{LOG_ERROR},
              {LOG_OUT_OFF},
              {"SDK-ERROR-%lld- ", "SDK-DEBUG-%lld- ", "SDK-TRACE-%lld- ", "SDK-%lld- "},
              true,
              {},
              {}};

bool enabled(const Channel& ch, int level) {
  return ch.output.load(std::memory_order_relaxed) != LOG_OUT_OFF &&
         level <= ch.level.load(std::memory_order_relaxed);
}

bool to_file(const Channel& ch) {
  return ch.output.load(std::memory_order_relaxed) == LOG_OUT_FILE;
}

const char* prefix_of(const Channel& ch, int level) {
  if (level >= LOG_ERROR && level <= LOG_TRACE) return ch.prefix[level];
  return ch.prefix[3];
}

// "YYYYMMDD" of a local time (OUT holds 9 bytes).
void date_text(char* out, const struct tm& tm) {
  unsigned y = static_cast<unsigned>(tm.tm_year + 1900) % 10000u;
  unsigned m = static_cast<unsigned>(tm.tm_mon + 1) % 100u;
  unsigned d = static_cast<unsigned>(tm.tm_mday) % 100u;
  std::snprintf(out, 9, "%04u%02u%02u", y, m, d);
}

void close_held(HeldFile& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
  f.path[0] = '\0';
}

// The channel's open hour file for time T (channel mutex held), opened anew
// when the hour (or the root) changed, when the log removed files, or when a
// check, at most once a second, finds that the file was removed by someone
// else (no link left). -1 when the file cannot be opened. So a line costs one
// write.
int hour_fd(HeldFile& f, time_t t) {
  struct tm tm = local_tm(t);
  char date[9];
  date_text(date, tm);
  char dir[32];
  std::snprintf(dir, sizeof dir, "%s/%s", kLogRoot, date);
  char file[48];
  std::snprintf(file, sizeof file, "%s/%02u.log", dir, static_cast<unsigned>(tm.tm_hour) % 100u);
  std::string host = plat::path(file);
  if (host.size() >= sizeof f.path) return -1;
  unsigned gen = g_removals.load(std::memory_order_acquire);
  if (f.fd >= 0 && (host != f.path || f.gen != gen)) {
    close_held(f);
  } else if (f.fd >= 0 && f.checked != t) {
    f.checked = t;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || st.st_nlink == 0) close_held(f);
  }
  if (f.fd >= 0) return f.fd;
  if (!iot_mkdirs(dir)) return -1;
  f.fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (f.fd < 0) return -1;
  std::memcpy(f.path, host.c_str(), host.size() + 1);
  f.checked = t;
  f.gen = gen;
  return f.fd;
}

// Closes a channel's held file when it has no link left (removed by anyone).
void release_if_removed(Channel& ch) {
  std::lock_guard<std::mutex> lock(ch.mtx);
  struct stat st;
  if (ch.file.fd >= 0 && (::fstat(ch.file.fd, &st) != 0 || st.st_nlink == 0))
    close_held(ch.file);
}

// Second of the last sweep over every channel's held file.
std::atomic<time_t> g_last_sweep{0};

// ---- log budgets

long long mono_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr long long kBudgetWindowMs = 60000;
constexpr int kMaxBudgets = 8;

struct LogBudget {
  char name[16] = {};
  unsigned per_minute = 0;
  std::mutex mtx;
  long long window_start = -1;  // boot-time ms; -1: no window open
  unsigned long long used = 0;
  unsigned dropped_lines = 0;            // in this window
  unsigned long long dropped_bytes = 0;  // in this window
  unsigned long long total_lines = 0;
  unsigned long long total_bytes = 0;
  std::atomic<bool> pending{false};  // lines counted in this window, count not yet written
};

LogBudget g_budgets[kMaxBudgets];
std::atomic<int> g_budget_count{0};
std::mutex g_budget_registry;
thread_local LogBudget* t_budget = nullptr;

// The count line of the window that ends (budget mutex held).
void budget_close_window(LogBudget& b, std::string& notes) {
  if (b.dropped_lines) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "log budget of %s: %u lines (%llu bytes) not written in the last minute "
                  "(at most %u bytes a minute)\n",
                  b.name, b.dropped_lines, b.dropped_bytes, b.per_minute);
    notes += line;
  }
  b.window_start = -1;
  b.used = 0;
  b.dropped_lines = 0;
  b.dropped_bytes = 0;
  b.pending.store(false, std::memory_order_relaxed);
}

// Charges LEN bytes to B; false when they are over this minute's budget
// (counted). Error lines have a reserve of an eighth of the budget beyond it,
// so the dumps and chatter of a flood do not silence the line's errors (those
// that can come in floods are limited to one a second at their site). NOTES
// gets the lines to write first.
bool budget_charge(LogBudget& b, size_t len, bool error, long long now, std::string& notes) {
  std::lock_guard<std::mutex> lock(b.mtx);
  if (b.window_start >= 0 && now - b.window_start >= kBudgetWindowMs)
    budget_close_window(b, notes);
  if (b.window_start < 0) b.window_start = now;
  unsigned long long limit = b.per_minute + (error ? b.per_minute / 8 : 0);
  if (b.used + len <= limit) {
    b.used += len;
    return true;
  }
  if (b.dropped_lines == 0) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "log budget of %s spent (%u bytes a minute): its further lines of this "
                  "minute are counted, not written\n",
                  b.name, b.per_minute);
    notes += line;
  }
  ++b.dropped_lines;
  b.dropped_bytes += len;
  ++b.total_lines;
  b.total_bytes += len;
  b.pending.store(true, std::memory_order_relaxed);
  return false;
}

// The count lines of budgets (other than the caller's) whose window is over.
void budgets_expire(const LogBudget* own, long long now, std::string& notes) {
  int n = g_budget_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    LogBudget& b = g_budgets[i];
    if (&b == own || !b.pending.load(std::memory_order_relaxed)) continue;
    std::lock_guard<std::mutex> lock(b.mtx);
    if (b.window_start >= 0 && now - b.window_start >= kBudgetWindowMs)
      budget_close_window(b, notes);
  }
}

// Budget notes as lines of the channel (error prefix).
std::string note_lines(const Channel& ch, time_t t, const std::string& notes) {
  std::string out;
  char head[64];
  size_t at = 0;
  while (at < notes.size()) {
    size_t end = notes.find('\n', at);
    if (end == std::string::npos) end = notes.size() - 1;
    std::snprintf(head, sizeof head, ch.prefix[LOG_ERROR], static_cast<long long>(t));
    out += head;
    out.append(notes, at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

// Writes TEXT in one piece to the channel's output; false when the hour file
// cannot be opened or written, or when the calling thread's log budget is
// spent.
bool emit(Channel& ch, int level, time_t t, const char* text, size_t len, bool flush_file) {
  if (g_last_sweep.exchange(t, std::memory_order_relaxed) != t) {
    // Once a second: a quiet channel lets go of a file someone removed.
    release_if_removed(g_iot);
    release_if_removed(g_sdk);
  }
  std::string notes;
  bool allowed = true;
  LogBudget* own = t_budget;
  if (own || g_budget_count.load(std::memory_order_relaxed) > 0) {
    long long now = mono_ms();
    if (own) allowed = budget_charge(*own, len, level == LOG_ERROR, now, notes);
    budgets_expire(own, now, notes);
  }
  std::string head = notes.empty() ? std::string() : note_lines(ch, t, notes);
  if (head.empty() && !allowed) return false;
  std::lock_guard<std::mutex> lock(ch.mtx);
  if (to_file(ch)) {
    int fd = hour_fd(ch.file, t);
    if (fd < 0) return false;
    bool ok = head.empty() || plat::write_all(fd, head.data(), head.size());
    if (allowed) ok = plat::write_all(fd, text, len) && ok;
    if (ok && flush_file) ::fdatasync(fd);
    return ok && allowed;
  }
  if (!head.empty()) std::fwrite(head.data(), 1, head.size(), stdout);
  if (allowed) std::fwrite(text, 1, len, stdout);
  std::fflush(stdout);
  return allowed;
}

// Prefix and message in one bounded buffer; an over-long line is cut and
// still ends with a line end.
size_t format_line(char* line, const char* prefix, long long secs, const char* fmt, va_list ap) {
  int p = std::snprintf(line, kLineMax, prefix, secs);
  if (p < 0) p = 0;
  size_t used = static_cast<size_t>(p) < kLineMax ? static_cast<size_t>(p) : kLineMax - 1;
  int m = std::vsnprintf(line + used, kLineMax - used, fmt, ap);
  if (m < 0) m = 0;
  size_t total = used + static_cast<size_t>(m);
  if (total >= kLineMax) {
    total = kLineMax - 1;
    line[total - 1] = '\n';
    line[total] = '\0';
  }
  return total;
}

int log_line(Channel& ch, int level, const char* fmt, va_list ap) {
  if (!fmt || !enabled(ch, level)) return 0;
  time_t t = now_s();
  char line[kLineMax];
  size_t n = format_line(line, prefix_of(ch, level), static_cast<long long>(t), fmt, ap);
  return emit(ch, level, t, line, n, ch.durable) ? 1 : 0;
}

// Hex body: "%02x " per byte, a group gap after every 8th byte, a line end
// after every 16th and one more after the last byte.
void append_hex(std::string& out, const void* bytes, int len, const char* gap) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  for (int k = 0; k < len; ++k) {
    out += kDigits[b[k] >> 4];
    out += kDigits[b[k] & 0x0f];
    out += ' ';
    if (k % 8 == 7) out += gap;
    if (k % 16 == 15) out += "\r\n";
  }
  out += "\r\n";
}

// Opening and closing lines of a dump: 31 dashes in files, 35 on the console.
constexpr char kFileDashes[] = "-------------------------------\r\n";
constexpr char kConsoleDashes[] = "-----------------------------------\r\n";
static_assert(sizeof kFileDashes == 31 + 3 && sizeof kConsoleDashes == 35 + 3, "dash counts");

std::string hex_dump(const std::string& opening, const std::string& closing, const void* bytes,
                     int len, const char* gap) {
  std::string out = opening;
  if (bytes && len > 0) {
    out.reserve(opening.size() + static_cast<size_t>(len) * 4 + 64);
    append_hex(out, bytes, len, gap);
  }
  out += closing;
  return out;
}

// A dump (with a caption line in front when CAPTION is given).
int log_hex(Channel& ch, int level, const void* bytes, int len, bool console_lead,
            const char* caption = nullptr) {
  if (!enabled(ch, level)) return 0;
  time_t t = now_s();
  std::string opening;
  if (caption) {
    char head[kLineMax];
    int p = std::snprintf(head, sizeof head, prefix_of(ch, level), static_cast<long long>(t));
    if (p < 0) p = 0;
    size_t used = static_cast<size_t>(p) < sizeof head ? static_cast<size_t>(p) : 0;
    std::snprintf(head + used, sizeof head - used, "%.200s[%d]\n", caption, len);
    opening = head;
  }
  std::string dump;
  if (to_file(ch)) {
    dump = hex_dump(opening + kFileDashes, kFileDashes, bytes, len, "  ");
  } else {
    opening += console_lead ? std::string("\r\n") + kConsoleDashes : kConsoleDashes;
    dump = hex_dump(opening, kConsoleDashes, bytes, len, "   ");
  }
  return emit(ch, level, t, dump.data(), dump.size(), false) ? 1 : 0;
}

void console_msg(const char* sep, const char* fmt, va_list ap) {
  if (!fmt) return;
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  time_t secs = g_clock.load(std::memory_order_acquire) ? now_s() : tv.tv_sec;
  struct tm tm = local_tm(secs);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02d/%02d %02d:%02d:%02d.%ld%s", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000), sep);
  // The prefix has no conversions left; format it as the line's first part.
  char line[kLineMax];
  size_t used = std::strlen(prefix);
  std::memcpy(line, prefix, used + 1);
  int m = std::vsnprintf(line + used, kLineMax - used, fmt, ap);
  if (m < 0) m = 0;
  size_t total = used + static_cast<size_t>(m);
  if (total >= kLineMax) {
    total = kLineMax - 1;
    line[total - 1] = '\n';
  }
  std::fwrite(line, 1, total, stdout);
  std::fflush(stdout);
}

void console_hex(const std::string& header, const void* bytes, int len) {
  std::string dump = hex_dump(header, kConsoleDashes, bytes, len, "   ");
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  std::fflush(stdout);
}

bool is_dir(const std::string& host_path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(host_path.c_str(), &st) : ::lstat(host_path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// Subdirectory names of a device directory (not "." and ".."), symlinks excluded.
bool list_subdirs(const char* dir, std::vector<std::string>& out) {
  std::string host = plat::path(dir);
  DIR* d = ::opendir(host.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (is_dir(host + "/" + e->d_name, false)) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

// Leading decimal number of a name (0 when it has none), saturating.
unsigned long long leading_number(const char* s) {
  unsigned long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (ULLONG_MAX - d) / 10) return ULLONG_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void log_set_clock_for_test(time_t (*now)()) { g_clock.store(now, std::memory_order_release); }

void log_reopen_hour_files() {
  g_removals.fetch_add(1, std::memory_order_acq_rel);
  // Every channel lets go at once: the space of a removed file comes back only
  // when no descriptor holds it, and a quiet channel may not write for hours.
  for (Channel* ch : {&g_iot, &g_sdk}) {
    std::lock_guard<std::mutex> lock(ch->mtx);
    close_held(ch->file);
  }
}

void log_budget_this_thread(const char* source, unsigned bytes_per_minute) {
  if (!source) {
    t_budget = nullptr;
    return;
  }
  std::lock_guard<std::mutex> lock(g_budget_registry);
  int n = g_budget_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (std::strncmp(g_budgets[i].name, source, sizeof g_budgets[i].name - 1) == 0) {
      t_budget = &g_budgets[i];
      return;
    }
  }
  if (n >= kMaxBudgets) {  // no room: the thread logs without a budget
    t_budget = nullptr;
    return;
  }
  LogBudget& b = g_budgets[n];
  std::snprintf(b.name, sizeof b.name, "%s", source);
  b.per_minute = bytes_per_minute;
  g_budget_count.store(n + 1, std::memory_order_release);
  t_budget = &b;
}

int log_budget_totals(const char* source, unsigned long long* lines, unsigned long long* bytes) {
  if (!source) return 0;
  int n = g_budget_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    LogBudget& b = g_budgets[i];
    if (std::strncmp(b.name, source, sizeof b.name - 1) != 0) continue;
    std::lock_guard<std::mutex> lock(b.mtx);
    if (lines) *lines = b.total_lines;
    if (bytes) *bytes = b.total_bytes;
    return 1;
  }
  return 0;
}

void log_budget_reset_for_test() {
  int n = g_budget_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    LogBudget& b = g_budgets[i];
    std::lock_guard<std::mutex> lock(b.mtx);
    b.window_start = -1;
    b.used = 0;
    b.dropped_lines = 0;
    b.dropped_bytes = 0;
    b.total_lines = 0;
    b.total_bytes = 0;
    b.pending.store(false, std::memory_order_relaxed);
  }
}

void log_close_files() {
  for (Channel* ch : {&g_iot, &g_sdk}) {
    std::lock_guard<std::mutex> lock(ch->mtx);
    if (ch->file.fd >= 0) ::fdatasync(ch->file.fd);
    close_held(ch->file);
  }
  std::fflush(stdout);
}

int mlog(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = log_line(g_iot, level, fmt, ap);
  va_end(ap);
  return rc;
}

int mlogHex(int level, const void* bytes, int len) {
  return log_hex(g_iot, level, bytes, len, false);
}

int mlogHexCaption(int level, const char* caption, const void* bytes, int len) {
  return log_hex(g_iot, level, bytes, len, false, caption ? caption : "");
}

namespace {
long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

unsigned LogLimiter::note() {
  ++pending_;
  return flush();
}

unsigned LogLimiter::flush() {
  if (pending_ == 0) return 0;
  long long now = steady_ms();
  if (now - last_ms_ < 1000) return 0;
  unsigned n = pending_;
  pending_ = 0;
  last_ms_ = now;
  return n;
}

void mLogInit(int level, int output) {
  g_iot.level.store(level, std::memory_order_relaxed);
  g_iot.output.store(output, std::memory_order_relaxed);
}

int orvel_log(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(g_sdk, level, fmt, ap);
  va_end(ap);
  return 0;
}

int orvel_logHex(int level, const void* bytes, int len) {
  log_hex(g_sdk, level, bytes, len, true);
  return 0;
}

void iot_log_init(int level, int output) {
  g_sdk.level.store(level, std::memory_order_relaxed);
  g_sdk.output.store(output, std::memory_order_relaxed);
}

void dmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_msg("- ", fmt, ap);
  va_end(ap);
}

void display_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_msg(": ", fmt, ap);
  va_end(ap);
}

void dhex(const char* caption, const void* bytes, int len) {
  char header[256];
  std::snprintf(header, sizeof header, "\r\n-[%ul[----------%s------------------------\r\n",
                static_cast<unsigned>(now_s()), caption ? caption : "");
  console_hex(header, bytes, len);
}

void display_hex(const char* caption, const void* bytes, int len) {
  char header[256];
  std::snprintf(header, sizeof header, "\r\n-----------%s------------------------\r\n",
                caption ? caption : "");
  console_hex(header, bytes, len);
}

char* iot_get_day_date(char* out, int days_back) {
  if (!out) return out;
  // Step back in calendar days from local noon, so that a day of 23 or 25
  // hours (daylight saving) neither skips nor repeats a date.
  time_t now = now_s();
  struct tm tm = local_tm(now);
  tm.tm_mday -= days_back;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  if (::mktime(&tm) == static_cast<time_t>(-1))
    tm = local_tm(now - static_cast<time_t>(days_back) * 86400);
  date_text(out, tm);
  return out;
}

char* iot_get_day_dir(char* out, int days_back) {
  if (!out) return out;
  char date[9];
  iot_get_day_date(date, days_back);
  std::snprintf(out, std::strlen(kLogRoot) + 1 + sizeof date, "%s/%s", kLogRoot, date);
  return out;
}

char* get_day_dir(char* out, int days_back) { return iot_get_day_dir(out, days_back); }

int iot_mkdirs(const char* path) {
  if (!path || !*path || std::strlen(path) >= kPathMax) return 0;
  std::string host = plat::path(path);
  if (is_dir(host, true)) return 1;
  for (size_t i = 1; i < host.size(); ++i) {
    if (host[i] != '/') continue;
    std::string part = host.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return 0;
  }
  if (::mkdir(host.c_str(), 0777) != 0 && errno != EEXIST) return 0;
  return is_dir(host, true) ? 1 : 0;
}

int mkdirs(const char* path) { return iot_mkdirs(path); }

int remove_files(const char* dir, const char* name) {
  if (!dir || !name) return -1;
  char path[kPathMax];
  int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    std::printf("remove:%d\n%s\n", ENAMETOOLONG, std::strerror(ENAMETOOLONG));
    return -1;
  }
  std::string host = plat::path(path);
  if (DIR* d = ::opendir(host.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& entry : names) {
      std::printf("*** remove:%s/%s\n", path, entry.c_str());
      if (::remove((host + "/" + entry).c_str()) != 0) {
        int err = errno;
        std::printf("remove file:%d\n%s\n", err, std::strerror(err));
      }
    }
  }
  int rc = ::remove(host.c_str());
  log_reopen_hour_files();  // an hour file held open may be gone
  if (rc != 0) {
    int err = errno;
    std::printf("remove:%d\n%s\n", err, std::strerror(err));
  }
  std::printf("### remove:%s\n", path);
  std::fflush(stdout);
  return rc;
}

void clean_dir_log() {
  time_t t = now_s();
  if (t < kClockSetEpoch) {
    std::printf("%s Date error return\n", "clean_dir_log");
    std::fflush(stdout);
    return;
  }
  std::vector<std::string> dirs;
  if (!is_dir(plat::path(kLogRoot), true) || !list_subdirs(kLogRoot, dirs)) {
    mlog(LOG_DEBUG, "%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    return;
  }
  // Today, the days before it, and as many days after it: after a step back
  // of the clock (a re-sync correcting a fast clock) the newest logs carry a
  // later date than today and must not be the ones removed.
  constexpr int kKept = 2 * kKeepDays - 1;
  char keep[kKept][9];
  for (int k = 0; k < kKept; ++k) iot_get_day_date(keep[k], k - (kKeepDays - 1));
  for (const std::string& name : dirs) {
    bool recent = false;
    for (int k = 0; k < kKept && !recent; ++k)
      recent = std::strncmp(name.c_str(), keep[k], 8) == 0;
    if (recent) continue;
    if (remove_files(kLogRoot, name.c_str()) == 0)
      mlog(LOG_ERROR, "%d delete file: %s\r\n", __LINE__, name.c_str());
    else
      mlog(LOG_ERROR, "%s/%d--remove file failed: %s\n", __func__, __LINE__, name.c_str());
  }
}

void force_clean_log() {
  std::printf("%s entry ...\n", "force_clean_log");
  std::vector<std::string> dirs;
  if (!is_dir(plat::path(kLogRoot), true) || !list_subdirs(kLogRoot, dirs)) {
    std::printf("%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    std::fflush(stdout);
    return;
  }
  const std::string* oldest = nullptr;
  unsigned long long oldest_id = 0;
  for (const std::string& name : dirs) {
    unsigned long long id = leading_number(name.c_str());
    if (!oldest || id < oldest_id) {
      oldest = &name;
      oldest_id = id;
    }
  }
  if (oldest) {
    std::printf("%s remove_id:%s/%d\n", __func__, kLogRoot,
                oldest_id > INT_MAX ? INT_MAX : static_cast<int>(oldest_id));
    remove_files(kLogRoot, oldest->c_str());
  }
  std::fflush(stdout);
}

int iot_dir_compresse(const char* dir, const char* archive) {
  if (!dir || !archive) return 0;
  std::string host = plat::path(dir);
  DIR* d = is_dir(host, true) ? ::opendir(host.c_str()) : nullptr;
  if (!d) {
    orvel_log(LOG_DEBUG, "%s/%d--no dir %s\n", __func__, __LINE__, dir);
    return 0;
  }
  static_assert(kFileNameMax == 128, "archived file paths are limited to 127 characters");
  std::vector<std::string> files;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st;
    if (::lstat((host + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char file[kFileNameMax];
    int n = std::snprintf(file, sizeof file, "%s/%s", dir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
      orvel_log(LOG_ERROR, "%d/%s file name too long:%s\n", __LINE__, __func__, e->d_name);
      continue;
    }
    if (static_cast<int>(files.size()) >= kMaxArchiveFiles) {
      orvel_log(LOG_ERROR, "%d/%s search files more than 24\n", __LINE__, __func__);
      orvel_log(LOG_ERROR, "%d/%s file:%s\n", __LINE__, __func__, e->d_name);
      continue;
    }
    files.emplace_back(file);
  }
  ::closedir(d);
  if (files.empty()) {
    orvel_log(LOG_ERROR, "%d/%s no files compressed", __LINE__, __func__);
    return 0;
  }
  std::vector<const char*> list;
  for (const std::string& f : files) list.push_back(f.c_str());
  if (iotzip::zip_create(archive, list.data(), static_cast<int>(list.size())) != 0) {
    orvel_log(LOG_ERROR, "%d/%s archive failed: %s\n", __LINE__, __func__, archive);
    return 0;
  }
  return 1;
}

int iot_file_compresse(const char* file, char* out_name128) {
  static const char kArchive[] = ".zip";
  if (!file || !*file) return 0;
  if (out_name128) std::snprintf(out_name128, 128, "%s", kArchive);
  const char* list[] = {file};
  return iotzip::zip_create(kArchive, list, 1) == 0 ? 1 : 0;
}

int iot_zip_file_decompresse(const char* archive, const char* out_path) {
  iotzip::Archive* a = archive ? iotzip::zip_open(archive, 0, 'r') : nullptr;
  if (!a) {
    std::printf("ERROR : Cannot open ZIP package file!\n");
    std::fflush(stdout);
    return 0;
  }
  int rc = iotzip::zip_entry_fread(a, out_path);
  iotzip::zip_close(a);
  if (rc != 0) {
    std::printf("ERROR : Cannot read file!\n");
    std::fflush(stdout);
    return 0;
  }
  std::printf("read file success!\n");
  std::fflush(stdout);
  return 1;
}
