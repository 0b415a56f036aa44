#include "core/sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/checksum.h"
#include "core/config.h"
#include "core/hex_text.h"
#include "core/log.h"
#include "platform/actions.h"
#include "platform/paths.h"

namespace {

constexpr const char* kDefaultBootVersion = "RK410-V0000-20190909";
constexpr const char* kSblVersion0 = "RK410-sblV0-20190909";
constexpr const char* kSblVersion1 = "RK410-sblV1-20211220";
// Length of the three version strings above; the copies below use it without measuring, so a
// replacement string must also have 20 characters.
constexpr int kVersionLen = 20;
constexpr long kSblOffset = 0x3838;
// Compared with the first 16 bytes read at kSblOffset to choose between the two version strings.
constexpr uint8_t kSblV1Signature[16] = {0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                                         0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};

constexpr const char* kFocTag = "/iot/conf/foc.tag";
constexpr const char* kLedTag = "/iot/conf/led.tag";
constexpr const char* kBtnLedTag = "/iot/conf/btnled.tag";
constexpr const char* kOnReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char* kOffReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";

// The counter starts at 0, so the first measurement comes on the 61st call, not the first.
constexpr int kDiskCheckEvery = 61;          // calls of check_root_disk per measurement
constexpr size_t kDrainLimit = 1024 * 1024;  // output read and dropped after the caller's share

std::atomic<int64_t> g_up_time{0};
std::atomic<int> g_sys_reboot_flag{0};
std::atomic<int64_t> g_imei{0};
std::atomic<int> g_disk_counter{0};
std::atomic<int64_t (*)()> g_free_size_fn{nullptr};
std::atomic<plat::AtSender> g_exec_at{nullptr};
std::atomic<int (*)()> g_reboot_bt{nullptr};

// One power command on the modem's AT port (the sender wired at start-up).
int power_at(const char* cmd) { return plat::modem_power_at(cmd, g_exec_at.load()); }

// Single-quoted shell word: the text can never end the quoting.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote inside the text closes the word, adds an escaped quote and opens the word again: a'b
    // becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Reads up to MAX bytes of a device file as a decimal number: -1 when it
// cannot be opened, 0 when nothing was read, 1 with *VALUE set.
int read_decimal(const char* device_path, int max, long long* value) {
  char buf[32] = {0};
  // Leaves at least one byte of the buffer for the terminator that strtoll needs.
  if (max > static_cast<int>(sizeof buf) - 1) max = static_cast<int>(sizeof buf) - 1;
  FILE* fp = std::fopen(plat::path(device_path).c_str(), "rb");
  if (!fp) return -1;
  size_t n = std::fread(buf, 1, static_cast<size_t>(max), fp);
  std::fclose(fp);
  if (n == 0) return 0;
  buf[n] = 0;
  *value = std::strtoll(buf, nullptr, 10);
  return 1;
}

// ON is tested as a pointer and never read: null writes "0", a non-null pointer writes "1"
// whatever it points to.
int write_flag(const char* device_path, const void* on) {
  std::string p = plat::path(device_path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    mlog(LOG_ERROR, "%d/%s open %s failed: %s\n", __LINE__, __func__, device_path,
         std::strerror(errno));
    return 0;
  }
  const char* text = on ? "1" : "0";
  bool ok = ::write(fd, text, 1) == 1;
  // A write can succeed into the cache and fail later, so errors from fsync and close also make
  // the result 0.
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  plat::flush_filesystems();
  if (!ok) mlog(LOG_ERROR, "%d/%s write %s failed\n", __LINE__, __func__, device_path);
  return ok ? 1 : 0;
}

// A missing, unreadable or empty flag file reads as 0, the same as a stored "0".
int read_flag(const char* device_path) {
  long long v = 0;
  return read_decimal(device_path, 8, &v) == 1 ? static_cast<int>(v) : 0;
}

// Free bytes of the root file system; false when it cannot be measured.
bool measure_free(int64_t* out) {
  // The test function replaces statfs; a negative value from it stands for a failed measurement.
  if (auto fn = g_free_size_fn.load()) {
    int64_t v = fn();
    if (v < 0) return false;
    *out = v;
    return true;
  }
  struct statfs st {};
  std::string root = plat::path("/");
  if (::statfs(root.c_str(), &st) != 0) return false;
  *out = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bfree);
  return true;
}

// A kernel restart that returned: note the uptime and reset through the modem.
int reboot_fallback() {
  // Records the uptime before the reset is requested, since the system may go down once the modem
  // acts on the command.
  set_reboot_flag();
  std::printf("......at+RESET........\r");
  std::fflush(stdout);
  return power_at("at+RESET\r\n");
}

// The delayed reboot: waits ARG seconds, flushes, restarts the kernel and
// falls back to the modem reset when that returns.
void* reboot_after_thread(void* arg) {
  ::sleep(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  // Flushing must come before the restart, or file data still in the cache could be lost.
  plat::flush_filesystems();
  plat::kernel_reboot();
  reboot_fallback();
  return nullptr;
}

// The delay travels inside the thread's pointer argument, so there is no memory to free or keep
// alive for the thread.
tk::thread_type start_reboot_after(unsigned seconds) {
  return tk::Thread_start(reboot_after_thread,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(seconds)));
}

// Repeats the power-off command every 10 seconds, so one that had no effect is tried again; the
// loop has no exit.
void* poweroff_thread(void*) {
  for (;;) {
    std::printf("......at+Poweroff........\r");
    std::fflush(stdout);
    power_at("at+Poweroff\r\n");
    ::sleep(10);
  }
  return nullptr;
}

void* reload_app_thread(void*) {
  // The Bluetooth callback is optional. The 5 second wait follows it, and the process then ends
  // without running destructors.
  if (auto reboot_bt = g_reboot_bt.load()) reboot_bt();
  ::sleep(5);
  // Static destructors must not run under the service's other threads.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

// ---------------------------------------------------------------- reboot, power-off, restart

void sysutil_wire(plat::AtSender exec_at, int (*reboot_bt)()) {
  // The pointers are loaded when a power command or reload runs, not when its thread starts, so a
  // later call here affects threads already waiting.
  g_exec_at.store(exec_at);
  g_reboot_bt.store(reboot_bt);
}

tk::thread_type reboot_system() { return start_reboot_after(5); }

// Runs on the caller's thread without a delay. The modem reset is reached only if the kernel
// restart returns, and its result is then the return value.
int reboot_system_now() {
  plat::flush_filesystems();
  plat::kernel_reboot();
  std::printf("......at+RESET........\r");
  std::fflush(stdout);
  return power_at("at+RESET\r\n");
}

tk::thread_type reboot_sys() { return start_reboot_after(2); }

int reboot_system_immediately() {
  if (plat::sysrq_write("/proc/sys/kernel/sysrq", "1") != 1) {
    mlog(LOG_ERROR, "%d/%s wirte sysrq error\r\n", __LINE__, __func__);
    return 0;
  }
  // The kernel acts on these in order: s syncs the file systems, u remounts them read-only, b
  // reboots at once without syncing. Putting b earlier would skip the protection of the other two.
  for (const char* step : {"s", "u", "b"}) {
    if (plat::sysrq_write("/proc/sysrq-trigger", step) != 1) {
      mlog(LOG_ERROR, "%d/%s write sysrq-trigger error\r\n", __LINE__, __func__);
      return 0;
    }
  }
  return 1;
}

tk::thread_type poweroff_system() { return tk::Thread_start(poweroff_thread, nullptr); }

int poweroff_system_now() {
  plat::flush_filesystems();
  std::printf("......at+Poweroff........\r");
  std::fflush(stdout);
  return power_at("at+Poweroff\r\n");
}

tk::thread_type reload_app() { return tk::Thread_start(reload_app_thread, nullptr); }

int set_reboot_flag() {
  int64_t t = 0;
  if (!get_system_uptime(&t)) {
    mlog(LOG_ERROR, "%d/%s get system uptime failed.\n", __LINE__, __func__);
    return 0;
  }
  // The uptime is stored before the flag, so a thread that sees the flag as 1 also finds the
  // uptime that belongs to it. If the uptime cannot be read, both keep their old values.
  g_up_time = t;
  g_sys_reboot_flag = 1;
  return 1;
}

int64_t get_up_time() { return g_up_time.load(); }
int get_sys_reboot_flag() { return g_sys_reboot_flag.load(); }

// ---------------------------------------------------------------- shell commands

int execute_cmd(const char* cmd, int* status, char* buf, int len) {
  if (!cmd) return -1;
  // popen captures standard output only; error text goes wherever the service's own standard error
  // goes, unless CMD redirects it.
  FILE* fp = ::popen(cmd, "r");
  if (!fp) {
    mlog(LOG_ERROR, "%d/%s popen fail!\n", __LINE__, __func__);
    return -1;
  }
  char sink[256];
  if (buf && len > 0) {
    std::memset(buf, 0, static_cast<size_t>(len));
    // One byte is held back for the terminator: a buffer of 16 receives at most 15 characters, and
    // the loop below drops the rest.
    size_t n = std::fread(buf, 1, static_cast<size_t>(len - 1), fp);
    buf[n] = 0;
  } else {
    std::fread(sink, 1, 16, fp);
  }
  // Read the rest too, so a command is not killed by a closed pipe just
  // because it printed more than the caller wanted to see.
  size_t drained = 0;
  // The limit keeps a command with endless output from holding the caller here; past 1 MiB the
  // pipe is closed on it.
  while (drained < kDrainLimit && !std::ferror(fp)) {
    size_t n = std::fread(sink, 1, sizeof sink, fp);
    if (n == 0) break;
    drained += n;
  }
  // Must be read before pclose, which ends the life of the stream.
  bool stream_error = std::ferror(fp) != 0;
  // Waits for the command to end, so a command that closes its output but keeps running still
  // blocks the caller.
  int st = ::pclose(fp);
  // On a read error *STATUS stays unset, although the command has been waited for.
  if (stream_error) return -1;
  if (status) *status = st;
  return st == -1 ? -1 : 0;
}

namespace {

// Turns execute_cmd's 0 or -1 plus wait status into 1 or 0: success needs both a completed run and
// exit code 0. FUNC puts the public caller's name in the log.
int run_checked(const char* cmd, char* buf, int len, const char* func) {
  int status = 0;
  int ret = execute_cmd(cmd, &status, buf, len);
  if (ret != 0) {
    mlog(LOG_ERROR, "%d/%s exec_cmd fail, cmd:%s,ret:%d\n", __LINE__, func, cmd ? cmd : "(null)",
         ret);
    return 0;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The wait status is packed: exit code 2 arrives as 512 and is shown as 2. A command killed by
    // a signal has no exit code, so its raw status is shown.
    int shown = WIFEXITED(status) ? WEXITSTATUS(status) : status;
    mlog(LOG_ERROR, "%d/%s shell cmd fail, cmd:%s,status:%d\n", __LINE__, func, cmd, shown);
    return 0;
  }
  return 1;
}

}  // namespace

int execute_cmd_ignore_output(const char* cmd) { return run_checked(cmd, nullptr, 0, __func__); }

int execute_cmd_with_output(const char* cmd, char* buf, int len) {
  return run_checked(cmd, buf, len, __func__);
}

int get_system_uptime(int64_t* out) {
  char buf[16] = {0};
  std::string cmd = "cat " + shell_quote(plat::path("/proc/uptime"));
  // The digit check rejects empty or odd output that strtoll would turn into 0. For "12345.67
  // 54321.00" the buffer keeps the first 15 characters and parsing stops at the point, giving
  // 12345 whole seconds.
  if (!out || !execute_cmd_with_output(cmd.c_str(), buf, sizeof buf) || buf[0] < '0' ||
      buf[0] > '9') {
    mlog(LOG_ERROR, "%d/%s get system uptime error\r\n", __LINE__, __func__);
    return 0;
  }
  *out = std::strtoll(buf, nullptr, 10);
  return 1;
}

// ---------------------------------------------------------------- files

int check_file_exist(const char* path) {
  if (!path) return 0;
  return ::access(plat::path(path).c_str(), F_OK) == 0 ? 1 : 0;
}

// Returns 1 when the file has content, 0 when it is empty or its first byte is 0xFF, and -1 when
// it cannot be opened. Only that first byte is looked at, and a null path also gives 0.
int check_file_empty(const char* path) {
  if (!path) return 0;
  FILE* fp = std::fopen(plat::path(path).c_str(), "rb");
  if (!fp) return -1;
  int c = std::fgetc(fp);
  std::fclose(fp);
  if (c == EOF || c == 0xFF) return 0;
  return 1;
}

namespace {
// Removes an existing file; FUNC names the caller in the log lines.
int remove_existing(const char* path, const char* func) {
  if (!path) return 0;
  // Checked first so that a missing file and a failed delete get different log lines; both return
  // 0.
  if (!check_file_exist(path)) {
    mlog(LOG_ERROR, "%d/%s:%s does not exist!\n", __LINE__, func, path);
    return 0;
  }
  if (std::remove(plat::path(path).c_str()) != 0) {
    mlog(LOG_ERROR, "%d/%s:%s delete failed!\n", __LINE__, func, path);
    return 0;
  }
  return 1;
}
}  // namespace

int remove_file(const char* path) { return remove_existing(path, __func__); }

// Same as remove_file; removes directly rather than through the shell.
int system_remove_file(const char* path) { return remove_existing(path, __func__); }

namespace {
// Keeps the two failures apart so that each caller can report them in its own way.
enum Md5FileResult { kMd5Ok, kMd5OpenFailed, kMd5ReadFailed };

// MD5 of a whole file read in CHUNK-byte pieces (the two callers differ only there).
Md5FileResult md5_of_file(const char* path, size_t chunk, uint8_t* digest16) {
  FILE* fp = std::fopen(plat::path(path).c_str(), "rb");
  if (!fp) return kMd5OpenFailed;
  Md5Context ctx;
  psMd5Init(&ctx);
  uint8_t buf[1024];
  // The piece size affects only the number of reads; the digest is the same for 128 and 1024.
  if (chunk > sizeof buf) chunk = sizeof buf;
  size_t n;
  while ((n = std::fread(buf, 1, chunk, fp)) > 0) psMd5Update(&ctx, buf, static_cast<uint32_t>(n));
  // fread returns 0 both at the end and on an error, so only ferror shows whether the whole file
  // was hashed. After an error the digest is not written.
  bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) return kMd5ReadFailed;
  psMd5Final(&ctx, digest16);
  return kMd5Ok;
}
}  // namespace

int get_file_md5(const char* path, uint8_t* out16) {
  if (!path || !out16) return 0;
  switch (md5_of_file(path, 128, out16)) {
    case kMd5OpenFailed:
      mlog(LOG_ERROR, "%d:%s - open %s failed\n", __LINE__, __func__, path);
      return 0;
    case kMd5ReadFailed:
      mlog(LOG_ERROR, "%d:%s - read %s failed\n", __LINE__, __func__, path);
      return 0;
    case kMd5Ok:
      break;
  }
  return 1;
}

// Gives the digest as 32 lower-case hex characters plus a terminator, so OUT33 needs 33 bytes;
// get_file_md5 gives the 16 raw bytes.
int compute_file_md5(const char* path, char* out33) {
  if (!path || !out33) return 0;
  uint8_t digest[16];
  switch (md5_of_file(path, 1024, digest)) {
    case kMd5OpenFailed:
      std::printf("open error\n");
      return 0;
    case kMd5ReadFailed:
      std::printf("read error\n");
      return 0;
    case kMd5Ok:
      break;
  }
  decode_16to32(digest, out33);
  // decode_16to32 writes exactly 32 characters and no terminator.
  out33[32] = 0;
  return 1;
}

// HEX32 must have 32 readable characters, because its length is not checked. Characters that are
// not hex count as 0 and are not reported.
void encode_32to16(const char* hex32, uint8_t* out16) {
  if (!hex32 || !out16) return;
  for (int i = 0; i < 16; ++i) out16[i] = char2hex(hex32[2 * i], hex32[2 * i + 1]);
}

void decode_16to32(const uint8_t* in16, char* out32) {
  static const char kLower[] = "0123456789abcdef";
  if (!in16 || !out32) return;
  for (int i = 0; i < 16; ++i) {
    out32[2 * i] = kLower[in16[i] >> 4];
    out32[2 * i + 1] = kLower[in16[i] & 0x0F];
  }
}

// Returns the bytes read, so 0 may mean a failure or an empty file. A longer file is cut at LEN,
// and no terminator is added.
int get_file_buf(const char* path, void* buf, int len) {
  if (!path || !buf || len <= 0) return 0;
  FILE* fp = std::fopen(plat::path(path).c_str(), "rb");
  if (!fp) return 0;
  size_t n = std::fread(buf, 1, static_cast<size_t>(len), fp);
  std::fclose(fp);
  return static_cast<int>(n);
}

int set_file_buf(const char* path, const char* fmt, ...) {
  if (!path || !fmt) return 0;
  // Opening empties the old file before anything is formatted, so a failed write does not bring
  // the former content back.
  FILE* fp = std::fopen(plat::path(path).c_str(), "wb");
  if (!fp) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(fp, fmt, ap);
  va_end(ap);
  bool ok = n >= 0;
  // The text may still sit in the stdio buffer until here, so a full disk can first show up as a
  // failure of fclose.
  if (std::fclose(fp) != 0) ok = false;
  if (!ok) mlog(LOG_ERROR, "%d/%s write %s failed\n", __LINE__, __func__, path);
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- space, versions, reasons, IMEI

// Also starts a new measuring period, so a test counts its calls from zero.
void sysutil_set_free_size_for_test(int64_t (*fn)()) {
  g_free_size_fn = fn;
  g_disk_counter = 0;
}

void sysutil_reset_identity_for_test() {
  g_up_time = 0;
  g_sys_reboot_flag = 0;
  g_imei = 0;
}

void check_disk_statfs() { check_root_disk(); }

void check_root_disk() {
  // fetch_add returns the old value: calls 1 to 60 leave here, and call 61 sees 60 + 1 and
  // measures. The reset below starts the next round.
  if (g_disk_counter.fetch_add(1) + 1 < kDiskCheckEvery) return;
  g_disk_counter = 0;
  int64_t free_bytes = 0;
  if (!measure_free(&free_bytes)) {
    // A file system that cannot be measured counts as full: its logs go first.
    std::printf("%s statfs failed.\n", plat::path("/").c_str());
    free_bytes = 0;
  }
  std::printf("+++ %s: %lld / %lld\n", __func__, static_cast<long long>(free_bytes),
              static_cast<long long>(kMinFreeBytes));
  // Each measurement removes at most one log directory, the one with the lowest leading number, so
  // freeing more space takes further rounds.
  if (free_bytes < kMinFreeBytes) force_clean_log();
}

// A result of 0 can mean a full disk or a failed measurement; only the printed line tells them
// apart.
int64_t get_free_size() {
  int64_t v = 0;
  if (!measure_free(&v)) {
    std::printf("%s statfs failed.\n", plat::path("/").c_str());
    return 0;
  }
  return v;
}

// Total size rather than free space. It asks statfs directly, so the test function for the free
// size has no effect here.
int64_t get_rom_size() {
  struct statfs st {};
  std::string root = plat::path("/");
  if (::statfs(root.c_str(), &st) != 0) {
    std::printf("%s statfs failed.\n", root.c_str());
    return 0;
  }
  return static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks);
}

int get_bootversion(char* out, int cap) {
  if (!out || cap <= 0) return 0;
  char buf[25] = {0};
  size_t n = 0;
  if (FILE* fp = std::fopen(plat::path("/proc/boot_version").c_str(), "rb")) {
    n = std::fread(buf, 1, 24, fp);
    std::fclose(fp);
  }
  // Fewer than 11 bytes, line end included, are not taken as a version; the default replaces them,
  // as it does when the file cannot be opened.
  if (n < 11) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, kDefaultBootVersion, kVersionLen);
  }
  buf[sizeof buf - 1] = 0;
  buf[std::strcspn(buf, "\r\n")] = 0;
  size_t len = std::strlen(buf);
  // The result is cut to fit with its terminator: with a CAP of 8 the default becomes "RK410-V"
  // and 7 is returned.
  if (len > static_cast<size_t>(cap - 1)) len = static_cast<size_t>(cap - 1);
  std::memcpy(out, buf, len);
  out[len] = 0;
  return static_cast<int>(len);
}

// OUT must hold 21 bytes: 20 characters and the terminator. On failure it is left untouched.
int get_sblversion(char* out) {
  if (!out) return 0;
  const char* dev = "/dev/mtd0";
  FILE* fp = std::fopen(plat::path(dev).c_str(), "rb");
  if (!fp) {
    mlog(LOG_ERROR, "%d/%s open file failed! fp is null !\n", __LINE__, __func__);
    return 0;
  }
  uint8_t block[32];
  size_t n = 0;
  if (std::fseek(fp, kSblOffset, SEEK_SET) == 0) n = std::fread(block, 1, sizeof block, fp);
  std::fclose(fp);
  // All 32 bytes must arrive although only the first 16 are compared; a failed seek leaves n at 0
  // and ends here too.
  if (n != sizeof block) {
    mlog(LOG_ERROR, "[%d] read %s failed\n\n\n", static_cast<int>(n), dev);
    return 0;
  }
  // Version 0 is the answer for everything that does not match, not the result of a signature of
  // its own.
  const char* version = std::memcmp(block, kSblV1Signature, sizeof kSblV1Signature) == 0
                            ? kSblVersion1
                            : kSblVersion0;
  std::memcpy(out, version, kVersionLen);
  out[kVersionLen] = 0;
  return kVersionLen;
}

int check_on_reson() {
  long long v = 0;
  int rc = read_decimal(kOnReason, 8, &v);
  // Passes on -1 for a file that cannot be opened and 0 for an empty one, so 0 is also what a
  // stored zero gives.
  return rc == 1 ? static_cast<int>(v) : rc;
}

int check_off_reson() {
  long long v = 0;
  int rc = read_decimal(kOffReason, 8, &v);
  return rc == 1 ? static_cast<int>(v) : rc;
}

int get_modem_ftm_mode() { return get_lte_ftm_mode(); }

int set_imei(const char* text) {
  if (!text) return 0;
  constexpr int kMaxDigits = 20;
  char digits[kMaxDigits + 1];
  int n = 0;
  // The terminator is not a digit, so the loop cannot run past the text. A 21st digit is left for
  // the tail check, which refuses it.
  while (n < kMaxDigits && text[n] >= '0' && text[n] <= '9') {
    digits[n] = text[n];
    ++n;
  }
  digits[n] = 0;
  // Only trailing line ends or blanks may follow the digits.
  bool tail_ok = true;
  for (const char* p = text + n; *p && tail_ok; ++p)
    tail_ok = *p == '\r' || *p == '\n' || *p == ' ' || *p == '\t';
  long long value = 0;
  if (n > 0 && tail_ok) {
    // strtoll reports overflow only through errno and never clears it, so an old ERANGE would
    // reject a good number. Overflow is possible because 20 digits are accepted while the largest
    // 64-bit value has 19.
    errno = 0;
    value = std::strtoll(digits, nullptr, 10);
    if (errno == ERANGE) tail_ok = false;
  }
  if (n == 0 || !tail_ok) {
    mlog(LOG_ERROR, "%d/%s invalid imei text [%.24s]\n", __LINE__, __func__, text);
    return 0;
  }
  // Reached only after the checks, so invalid text leaves the previous IMEI in place.
  g_imei = value;
  std::printf("imei --------- [%s] ------[%lld]-\r\n", digits, value);
  return 1;
}

// Gives 0 until set_imei has accepted a number. Leading zeros are lost, since the value is kept as
// an integer.
int64_t getimei() { return g_imei.load(); }

// ---------------------------------------------------------------- flag files

int set_foc_status(const void* on) { return write_flag(kFocTag, on); }
// The state lives in the file, not in memory, so each call reads what was last written, also after
// a restart of the service.
int get_foc_status() { return read_flag(kFocTag); }
int set_led_status(const void* on) { return write_flag(kLedTag, on); }
int get_led_status() { return read_flag(kLedTag); }
int set_bottom_led_status(const void* on) { return write_flag(kBtnLedTag, on); }
int get_bottom_led_status() { return read_flag(kBtnLedTag); }
