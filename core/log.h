// The two leveled log channels (IOT: mlog, SDK: orvel_log), console traces,
// hourly log files under /iot/log, retention and archive packing.
#pragma once

#include <cstdint>
#include <ctime>

enum LogLevel { LOG_ERROR = 0, LOG_DEBUG = 1, LOG_TRACE = 2 };
enum LogOutput { LOG_OUT_OFF = 0, LOG_OUT_CONSOLE = 1, LOG_OUT_FILE = 2 };

int mlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int mlogHex(int level, const void* bytes, int len);
void mLogInit(int level, int output);

// A hex dump with its caption: the line "<prefix><caption>[<len>]" and then
// the dump exactly as mlogHex writes it, in one piece (a frame's dump is never
// split by another thread's line). 1 when written.
int mlogHexCaption(int level, const char* caption, const void* bytes, int len);

// One log line a second for events that can come in floods (noise on a
// serial line). note() counts an event and returns how many events the line
// written now stands for (1 or more), or 0 when this second's line was
// already written. For one thread at a time.
class LogLimiter {
 public:
  unsigned note();
  // Events counted since the last line once a second has passed (0 before,
  // or when none): for a line that reports the end of a flood.
  unsigned flush();

 private:
  long long last_ms_ = -1000000;
  unsigned pending_ = 0;
};

int orvel_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int orvel_logHex(int level, const void* bytes, int len);
void iot_log_init(int level, int output);

// Console-only traces.
void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void display_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dhex(const char* caption, const void* bytes, int len);
void display_hex(const char* caption, const void* bytes, int len);

// Day directory "/iot/log/YYYYMMDD" of (now - days_back days); returns OUT.
char* iot_get_day_dir(char* out, int days_back);
char* get_day_dir(char* out, int days_back);
char* iot_get_day_date(char* out, int days_back);  // "YYYYMMDD"
int iot_mkdirs(const char* path);                  // 1 when the path exists afterwards
int mkdirs(const char* path);

void clean_dir_log();
void force_clean_log();
int remove_files(const char* dir, const char* name);

int iot_dir_compresse(const char* dir, const char* archive);
int iot_file_compresse(const char* file, char* out_name128);
int iot_zip_file_decompresse(const char* archive, const char* out_path);

// The channels keep their hour file open between lines. After files under
// /iot/log were removed, this closes every channel's held file at once (a
// quiet channel would otherwise keep a removed file's space allocated), and
// each channel's next line opens its hour file anew. The log's own retention
// and clean-up call it themselves; a removal by anyone else is noticed within
// a second of the next line of any channel.
void log_reopen_hour_files();
// Writes the channels' hour files through to the disk and closes them (a
// later line opens its file again); flushes the console.
void log_close_files();

// Log budgets: the bytes of log one source (a serial line whose peer decides
// how much it sends) may cause in a minute. Every line and dump written by a
// thread that charges a budget counts against it; once a minute's budget is
// spent, one line says so and the source's further lines of that minute are
// not written but counted, and one line with the count follows when the
// minute is over (written with the next line of any thread). Error lines have
// a reserve of an eighth of the budget beyond it. So no peer can
// make the log grow faster than its budget. The minute runs on the boot-time
// clock.
//
// The calling thread charges the budget named SOURCE from now on (threads
// naming the same source share it; BYTES_PER_MINUTE of the first caller
// counts). At most 8 sources; null stops charging.
void log_budget_this_thread(const char* source, unsigned bytes_per_minute);
// Totals of a source's budget (tests and the benchmarks): lines and bytes not
// written since the start. 0 for an unknown source.
int log_budget_totals(const char* source, unsigned long long* lines, unsigned long long* bytes);
// Tests only: every budget's window starts anew with nothing used or counted.
void log_budget_reset_for_test();

// Test hook: replaces the clock the log reads (null restores the real clock).
void log_set_clock_for_test(time_t (*now)());
