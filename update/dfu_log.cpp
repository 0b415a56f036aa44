/*
 * Formats each message into a 1024-byte stack buffer, so longer text is cut short, and flushes
 * after each write. The three info functions pass their arguments to one helper, which compares
 * the shared atomic level with the line's own; errors ignore that level.
 */
#include "update/dfu_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace {

std::atomic<int> info_level{0};

void info(int level, const char* fmt, va_list ap) {
  // At level 2, lines of level 1 and 2 print, while level 3 returns before any formatting.
  if (info_level.load() < level) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, ap);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

void logger_error(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fputs(line, stderr);
  std::fflush(stderr);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  orvel_log(LOG_ERROR, "dfu: %s\n", line);
}

void logger_info_1(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  info(1, fmt, ap);
  va_end(ap);
}

void logger_info_2(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  info(2, fmt, ap);
  va_end(ap);
}

void logger_info_3(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  info(3, fmt, ap);
  va_end(ap);
}

void logger_set_info_level(int level) { info_level.store(level); }

int logger_get_info_level() { return info_level.load(); }
