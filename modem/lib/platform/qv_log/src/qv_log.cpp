// The library log: a level mask and a sink; nothing is emitted without a sink.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modem/lib/qv_internal.h"

namespace {
struct LibLog {
  std::atomic<int> level{QV_OL_LOG_NONE};
  std::atomic<QV_Liblog_CB> callback{nullptr};
};
LibLog st_qv_lib_log;

// Returns a pointer into the given path, not a copy. Both separators count, so paths from either
// kind of build host are shortened.
const char* base_name(const char* file) {
  if (!file) return "";
  const char* b = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}
}  // namespace

// A null callback turns logging off whatever the level.
IOT_API int QV_OL_Liblog_Level_Set(QV_OL_LOG_LEVEL level, QV_Liblog_CB callback) {
  st_qv_lib_log.level.store(level);
  st_qv_lib_log.callback.store(callback);
  return 0;
}

IOT_API void qv_ol_log(int level, const char* file, const char* func, int line, const char* fmt,
                       ...) {
  int mask = st_qv_lib_log.level.load();
  QV_Liblog_CB cb = st_qv_lib_log.callback.load();
  // All bits of the message level must be in the mask. With mask 31 (warning), an error of 15
  // passes, while a notice of 63 leaves only 31 and is dropped.
  if (!cb || (level & mask) != level) return;
  char text[1025];
  int n = std::snprintf(text, sizeof text - 1, "[%s]%s|%03d::", base_name(file), func ? func : "",
                        line);
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, which can exceed the buffer. Capping n at 1023 keeps
  // the size passed to vsnprintf at 1 or more and leaves room for the newline and the terminator.
  if (n > static_cast<int>(sizeof text) - 2) n = static_cast<int>(sizeof text) - 2;
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(text + n, sizeof text - 1 - static_cast<size_t>(n), fmt ? fmt : "", ap);
  va_end(ap);
  if (m > 0) n += m;
  if (n > static_cast<int>(sizeof text) - 2) n = static_cast<int>(sizeof text) - 2;
  text[n] = '\n';
  text[n + 1] = 0;
  cb(level & mask, text);
}
