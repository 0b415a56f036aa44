// Device identity (DMS, cached) and the AT side channel on /dev/smd7.
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "modem/lib/qv_internal.h"
#include "platform/paths.h"

namespace qvlib {

namespace {
// Device identity cache; written once the modem gave non-empty values.
struct DevInfo {
  std::mutex mu;  // short: guards the texts, never held across a request
  // Set only after a non-empty version was cached, so an empty answer from the modem is asked for
  // again at the next call.
  bool version_access_flag = false;
  char sw_version[34] = {0};
  bool serial_numbers_access_flag = false;
  char esn[34] = {0};
  char imei[34] = {0};
  char meid[34] = {0};
};
DevInfo st_dev_info;

// Copies a modem text field (at most 33 characters) and terminates it.
void cache_copy(char (&dst)[34], const std::string& src) {
  // A text of 40 characters gives n = 33, and the zero goes to dst[33], the last byte of the
  // field.
  size_t n = src.size() < 33 ? src.size() : 33;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

enum Which { kEsn, kImei, kMeid };

// One request brings all three numbers, so the first successful call for one of them also serves
// later calls for the other two. Returns 0, or -1 when the request fails.
int serial_number(Which w, char* out, int len) {
  std::string esn, imei, meid;
  bool cached;
  {
    // The lock covers just the flag. Two threads may both find it unset and both ask the modem;
    // each then stores a full set under the lock.
    std::lock_guard<std::mutex> g(st_dev_info.mu);
    cached = st_dev_info.serial_numbers_access_flag;
  }
  if (!cached) {
    if (dms_get_serial_numbers(&esn, &imei, &meid) != 0) return -1;
    std::lock_guard<std::mutex> g(st_dev_info.mu);
    cache_copy(st_dev_info.esn, esn);
    cache_copy(st_dev_info.imei, imei);
    cache_copy(st_dev_info.meid, meid);
    // All three must be non-empty before the cache counts as filled. With one missing, this call
    // still returns what came, and the next call asks again.
    if (st_dev_info.esn[0] && st_dev_info.imei[0] && st_dev_info.meid[0])
      st_dev_info.serial_numbers_access_flag = true;
  }
  std::lock_guard<std::mutex> g(st_dev_info.mu);
  // v points into the cache, so the lock stays held until qv_copy has finished.
  const char* v = w == kEsn ? st_dev_info.esn : w == kImei ? st_dev_info.imei : st_dev_info.meid;
  qv_copy(out, len, v);
  return 0;
}

// The monotonic clock keeps the deadline in qv_at_send right when the system time is set.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* const kDevFinals[] = {"OK", nullptr};

// A timeout (1) counts as a failure here just like an error (-1); the field is cut out only after
// "OK" was seen.
int at_text(const char* cmd, const char* prefix, char* out, int len) {
  char resp[128];
  if (qv_at_send(cmd, kDevFinals, 1000, resp, sizeof resp) != 0) {
    QV_ERR("at response error.");
    return -1;
  }
  return qv_at_field(resp, prefix, out, len);
}
}  // namespace

// Fills the rest of out with zeros. The text ends in a zero only when len is larger than its
// length: 15 characters need a len of 16.
void qv_copy(char* out, int len, const std::string& src) {
  if (!out || len <= 0) return;
  std::memset(out, 0, static_cast<size_t>(len));
  size_t n = src.size() < static_cast<size_t>(len) ? src.size() : static_cast<size_t>(len);
  std::memcpy(out, src.data(), n);
}

// Returns 0 when one of the finals was seen, 1 when the time ran out, -1 on an error. With no
// finals it collects until the timeout and returns 1.
int qv_at_send(const char* cmd, const char* const* finals, int timeout_ms, char* resp, int size) {
  if (!cmd || !resp || size < 2) return -1;
  std::memset(resp, 0, static_cast<size_t>(size));
  int fd = ::open(plat::path("/dev/smd7").c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  tcflush(fd, TCIFLUSH);  // no stale answer of an earlier exchange
  char line[64];
  std::snprintf(line, sizeof line, "%s\r\n", cmd);  // command and CR LF cut to 63 characters
  size_t want = std::strlen(line);
  if (::write(fd, line, want) != static_cast<ssize_t>(want)) {
    ::close(fd);
    return -1;
  }
  int64_t deadline = now_ms() + timeout_ms;
  int result = 1;
  // The end of the previous chunk: a final answer may be split across two reads.
  std::string tail;
  // Length of the longest final; it decides how much of a chunk is carried over to the next
  // search.
  size_t keep = 0;
  for (const char* const* f = finals; f && *f; ++f) keep = std::max(keep, std::strlen(*f));
  for (;;) {
    // Worked out anew each round, so neither signals nor partial answers extend the total wait.
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    // 1500 ms left becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    int r = ::select(fd + 1, &rs, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (r == 0) break;
    bool final_seen = false;
    for (;;) {
      // Each chunk replaces the previous one; one byte stays for the terminator.
      std::memset(resp, 0, static_cast<size_t>(size));
      // A full buffer may mean that more is waiting, so the loop reads again; O_NONBLOCK makes
      // that read return at once when nothing is there.
      ssize_t n = ::read(fd, resp, static_cast<size_t>(size - 1));
      if (n > 0) {
        // Searched over every byte read (a NUL inside the answer must not
        // hide the final answer after it), with the previous chunk's end.
        std::string seen = tail;
        seen.append(resp, static_cast<size_t>(n));
        for (const char* const* f = finals; f && *f; ++f)
          if (::memmem(seen.data(), seen.size(), *f, std::strlen(*f))) final_seen = true;
        // With "OK" as the longest final, keep is 2 and one byte is carried: an "O" ending this
        // chunk meets the "K" starting the next.
        tail = seen.substr(seen.size() - std::min(seen.size(), keep > 0 ? keep - 1 : 0));
      }
      if (n < size - 1 || final_seen) break;
    }
    if (final_seen) {
      result = 0;
      break;
    }
  }
  ::close(fd);
  return result;
}

// From "+CGMM: ABC\r\n\r\nOK" with the prefix "+CGMM: " it copies "ABC". Out is cleared first, so
// a missing prefix leaves it blank along with the -1.
int qv_at_field(const char* answer, const char* prefix, char* out, int len) {
  if (!answer || !prefix || !out || len <= 0) return -1;
  std::memset(out, 0, static_cast<size_t>(len));
  const char* p = std::strstr(answer, prefix);
  if (!p) return -1;
  p += std::strlen(prefix);
  const char* e = std::strstr(p, "\r\n");
  size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  std::memcpy(out, p, n);
  return 0;
}

}  // namespace qvlib

using namespace qvlib;

IOT_API int QV_DEV_GetImei(char* imei, int len) {
  if (!imei) {
    QV_ERR("parameter error:imei is null.");
    return -1;
  }
  return serial_number(kImei, imei, len);
}

IOT_API int QV_DEV_GetMeid(char* meid, int len) {
  if (!meid) {
    QV_ERR("parameter error:meid is null.");
    return -1;
  }
  return serial_number(kMeid, meid, len);
}

IOT_API int QV_DEV_GetEsn(char* esn, int len) {
  if (!esn) {
    QV_ERR("parameter error:esn is null.");
    return -1;
  }
  return serial_number(kEsn, esn, len);
}

// Uses the same steps as serial_number but has its own flag, so the version and the serial numbers
// are fetched independently.
IOT_API int QV_DEV_GetFirmwareVersion(char* version, int len) {
  if (!version) {
    QV_ERR("parameter error:version is null.");
    return -1;
  }
  bool cached;
  {
    std::lock_guard<std::mutex> g(st_dev_info.mu);
    cached = st_dev_info.version_access_flag;
  }
  if (!cached) {
    std::string v;
    if (dms_get_sw_version(&v) != 0) return -1;
    std::lock_guard<std::mutex> g(st_dev_info.mu);
    cache_copy(st_dev_info.sw_version, v);
    if (st_dev_info.sw_version[0]) st_dev_info.version_access_flag = true;
  }
  std::lock_guard<std::mutex> g(st_dev_info.mu);
  qv_copy(version, len, st_dev_info.sw_version);
  return 0;
}

// Not cached: each call with a valid pointer runs a new AT exchange and may wait a second for the
// answer.
IOT_API int QV_DEV_GetDeviceModel(char* model, int len) {
  if (!model) {
    QV_ERR("parameter error:model is null.");
    return -1;
  }
  return at_text("AT+CGMM", "+CGMM: ", model, len);
}

IOT_API int QV_DEV_GetManufacturer(char* mfr, int len) {
  if (!mfr) {
    QV_ERR("parameter error:mfr is null.");
    return -1;
  }
  return at_text("AT+CGMI", "+CGMI: ", mfr, len);
}

IOT_API int QV_DEV_GetHardwareVersion(char* version, int len) {
  if (!version) {
    QV_ERR("parameter error:version is null.");
    return -1;
  }
  return at_text("AT+SFHW", "HardwareVersion: ", version, len);
}
