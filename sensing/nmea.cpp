#include "sensing/nmea.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "sensing/peers.h"

namespace {

bool is_end(char c) { return c == '*' || c == '\r' || c == '\n' || c == '\0'; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Input beyond a buffer's limit is ignored; the line says so at most once a minute.
// Measured on the boot-time clock: a wall clock set back does not silence it.
void limit_line(std::atomic<long>* last, const char* what) {
  long now = static_cast<long>(sensingpeer::mono_ms() / 1000) + 1;  // 0 stays "never"
  long prev = last->load();
  if (now - prev < 60 && prev != 0) return;
  if (!last->compare_exchange_strong(prev, now)) return;
  mlog(LOG_ERROR, "%s\n", what);
}

std::atomic<long> long_field_logged{0};
std::atomic<long> many_sats_logged{0};

}  // namespace

// Returns 1 for a good checksum, despite the name: for "$A*41" the XOR is 0x41 and matches.
int check_data_invalid(const char* s) {
  if (!s) return 0;
  const char* dollar = std::strchr(s, '$');
  const char* star = std::strchr(s, '*');
  if (!dollar || !star) return 0;
  uint8_t crc = 0;
  if (star > dollar)
    for (const char* p = dollar + 1; p < star; ++p) crc ^= static_cast<uint8_t>(*p);
  int hi = hexval(star[1]);
  // The second digit is read only when the first is valid, so a sentence ending right after '*' is
  // not read past its NUL.
  int lo = hi < 0 ? -1 : hexval(star[2]);
  uint8_t got = static_cast<uint8_t>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  if (hi < 0 || lo < 0 || crc != got) {
    orvel_log(LOG_ERROR, "%d/%s .. crc:%02x/%02x\n", __LINE__, "check_data_invalid", crc, got);
    return 0;
  }
  return 1;
}

// The buffers are emptied first, so after a 0 or an early end the unfilled ones hold empty
// strings. From "$G,1,,7*" with n = 1 the fields come out as "1" and ",7": the empty field
// swallows the comma that follows it.
int get_offset_value_list(const char* s, int n, char* f0, char* f1, char* f2, char* f3) {
  char* out[4] = {f0, f1, f2, f3};
  for (char* o : out)
    if (o) o[0] = '\0';
  if (!s || *s == '\0' || n < 0) return 0;
  const char* p = s;
  for (int commas = 0; commas < n; ++p) {
    if (is_end(*p)) return 0;
    if (*p == ',') ++commas;
  }
  if (is_end(*p)) return 0;
  bool copied = false;
  bool too_long = false;
  for (int k = 0; k < 4; ++k) {
    int j = 0;
    // The first character is taken whatever it is (even a comma); the field
    // then runs to the next separator or the end of the sentence.
    do {
      if (out[k]) {
        if (j < kNmeaFieldLen - 1)
          out[k][j] = *p;
        else
          too_long = true;
      }
      ++j;
      ++p;
    } while (!is_end(*p) && *p != ',');
    if (out[k]) {
      out[k][j < kNmeaFieldLen - 1 ? j : kNmeaFieldLen - 1] = '\0';
      copied = true;
    }
    if (is_end(*p)) break;
    ++p;  // the separator
    if (is_end(*p)) break;
  }
  if (too_long) limit_line(&long_field_logged, "NMEA field over 15 characters: the rest ignored");
  return copied ? 1 : 0;
}

uint32_t name_text_2_float(const char* text, int d) {
  if (!text || d <= 0 || d > 3) return 0;
  char deg[4] = {0, 0, 0, 0};
  int len = static_cast<int>(strnlen(text, kNmeaFieldLen));
  std::memcpy(deg, text, static_cast<size_t>(len < d ? len : d));
  double degrees = std::atoi(deg);
  double minutes = len > d ? std::atof(text + d) : 0.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0lf", (degrees + minutes / 60.0) * 1000000.0);
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

int nmea_field(const char* s, int n, char* out) {
  out[0] = '\0';
  if (!s || n < 0) return 0;
  const char* p = s;
  for (int commas = 0; commas < n; ++p) {
    if (is_end(*p)) return 0;
    if (*p == ',') ++commas;
  }
  int j = 0;
  for (; !is_end(*p) && *p != ','; ++p)
    if (j < kNmeaFieldLen - 1) out[j++] = *p;
  out[j] = '\0';
  return 1;
}

bool nmea_coordinate_ok(const char* text, int d) {
  if (!text || (d != 2 && d != 3)) return false;
  int len = static_cast<int>(strnlen(text, kNmeaFieldLen));
  int dots = 0, int_digits = 0;
  for (int i = 0; i < len; ++i) {
    if (text[i] == '.') {
      if (++dots > 1) return false;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    } else if (dots == 0) {
      ++int_digits;
    }
  }
  if (int_digits != d + 2) return false;  // ddmm or dddmm before the point
  int degrees = 0;
  for (int i = 0; i < d; ++i) degrees = degrees * 10 + (text[i] - '0');
  double minutes = std::atof(text + d);
  int limit = d == 2 ? 90 : 180;
  if (minutes >= 60.0 || degrees > limit) return false;
  return degrees < limit || minutes == 0.0;
}

int char_insert(char* text, int cap, int pos, char c) {
  int len = static_cast<int>(strnlen(text, static_cast<size_t>(cap)));
  if (len + 1 >= cap) return 0;
  if (pos >= len) {
    text[len] = c;
    text[len + 1] = '\0';
    return 1;
  }
  std::memmove(text + pos + 1, text + pos, static_cast<size_t>(len - pos + 1));
  text[pos] = c;
  return 1;
}

// The next pass steps over an inserted zero, so "4,,*" becomes "4,0,0*". The checksum digits are
// not recomputed and may no longer match the text.
void rk410_change_gpgsv_data(const char* s, char* out, int out_cap) {
  char work[128 + 64];  // a 127-character copy with room for the inserted zeros
  std::memset(work, 0, sizeof work);
  std::snprintf(work, 128, "%s", s ? s : "");
  for (int i = 0; work[i] != '\0'; ++i) {
    char next = work[i + 1];
    // An empty field before the checksum (or the end) gets its "0" too: a last
    // satellite without SNR is not tracked, it does not make the cycle unreadable.
    if (work[i] == ',' &&
        (next == ',' || next == '*' || next == '\0' || next == '\r' || next == '\n'))
      char_insert(work, sizeof work, i + 1, '0');
  }
  std::snprintf(out, static_cast<size_t>(out_cap), "%s", work);
}

// A 0 can leave entries from earlier blocks in the list, so check the result before using it.
int build_satellite_list(const GsvCycle& cycle, SatelliteList* list) {
  list->count = 0;
  char t_text[kNmeaFieldLen], v_text[kNmeaFieldLen];
  if (!get_offset_value_list(cycle.sentences[0], 1, t_text, nullptr, v_text, nullptr)) return 0;
  int total = std::atoi(t_text);
  int in_view = std::atoi(v_text);
  uint32_t stored = cycle.count < kGsvCycleSlots ? cycle.count : kGsvCycleSlots;
  bool full = false;
  for (uint32_t k = 1; k <= stored; ++k) {
    char norm[kNmeaSlotLen];
    rk410_change_gpgsv_data(cycle.sentences[k - 1], norm, sizeof norm);
    // Counts of any size (from a broken sentence) are taken in 64 bits and
    // capped: no sentence has the fields of more than 64 satellite blocks.
    long long last = static_cast<long long>(in_view) - 4LL * (static_cast<long long>(total) - 1);
    // Sentences before the last carry four satellites, the last one the remainder: 10 in view over
    // 3 sentences leaves 10 - 4 * 2 = 2 blocks.
    int blocks =
        static_cast<int>(k) < total ? 4 : static_cast<int>(std::max(0LL, std::min(last, 64LL)));
    for (int j = 1; j <= blocks; ++j) {
      char prn[kNmeaFieldLen], snr[kNmeaFieldLen];
      // Block j starts at field 4 * j: the first has its PRN in field 4 and its SNR in field 7.
      if (!get_offset_value_list(norm, 4 * j, prn, nullptr, nullptr, nullptr)) return 0;
      if (!get_offset_value_list(norm, 4 * j + 3, snr, nullptr, nullptr, nullptr)) return 0;
      if (std::strchr(snr, ',')) snr[0] = '\0';  // a shifted field counts as empty
      if (std::atoi(snr) <= 20) continue;
      if (list->count >= 32) {
        full = true;
        continue;
      }
      SatelliteEntry& e = list->sats[list->count++];
      std::snprintf(e.prn, sizeof e.prn, "%s", prn);
      std::snprintf(e.snr, sizeof e.snr, "%s", snr);
    }
  }
  if (full) limit_line(&many_sats_logged, "more than 32 satellites above SNR 20: the rest ignored");
  return 1;
}

void pt_quicksort(uint8_t* v, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (v[j] > v[i]) {
        uint8_t t = v[i];
        v[i] = v[j];
        v[j] = t;
      }
}

// The zeroed tail lets lists of fewer than four satellites work: SNRs 40 and 30 give 70.
uint16_t satellite_snr_sum(const SatelliteList& list) {
  uint8_t v[32];
  std::memset(v, 0, sizeof v);
  uint32_t n = list.count < 32 ? list.count : 32;
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(std::atoi(list.sats[i].snr));
  pt_quicksort(v, 32);
  return static_cast<uint16_t>(v[0] + v[1] + v[2] + v[3]);
}
