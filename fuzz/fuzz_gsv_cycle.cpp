// The GSV cycle alone: a cycle record made straight from the input (any
// sentence count, up to 12 stored sentences of any text) through the
// satellite list and the SNR sum, and the same sentences, with their
// checksums made right when the input says so, through the engine's cycle
// collector (which starts afresh for each input) and the list of the last
// complete cycle. A list holds at most 32 terminated entries, each with an
// SNR above 20.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "sensing/gps.h"
#include "sensing/loc_nav.h"
#include "sensing/nmea.h"

namespace {
// Writes the XOR checksum of the text between '$' and '*' after the '*' (one
// is appended when missing).
std::string with_checksum(std::string s) {
  size_t start = s.find('$');
  if (start == std::string::npos) s.insert(0, "$"), start = 0;
  size_t star = s.find('*', start);
  if (star == std::string::npos) {
    s += '*';
    star = s.size() - 1;
  }
  uint8_t x = 0;
  for (size_t i = start + 1; i < star; ++i) x ^= static_cast<uint8_t>(s[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  s.replace(star + 1, std::min<size_t>(2, s.size() - star - 1), hex);
  return s;
}

void check_list(const SatelliteList& l) {
  if (l.count > 32) std::abort();
  for (uint32_t i = 0; i < l.count; ++i) {
    const SatelliteEntry& e = l.sats[i];
    if (!std::memchr(e.prn, 0, sizeof e.prn) || !std::memchr(e.snr, 0, sizeof e.snr)) std::abort();
    if (std::atoi(e.snr) <= 20) std::abort();
  }
  satellite_snr_sum(l);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  fuzzkit::Reader in{data, size};
  uint8_t fix = in.byte();
  uint32_t count = static_cast<uint32_t>(in.u16()) | static_cast<uint32_t>(in.u16()) << 16;
  std::vector<std::string> lines;
  while (in.n && lines.size() < 16) {
    std::string line = in.text(kNmeaSlotLen - 1);
    line = line.substr(0, line.find('\0'));
    if (fix & (1u << (lines.size() % 8))) line = with_checksum(line);
    if (line.size() > kNmeaSlotLen - 1) line.resize(kNmeaSlotLen - 1);
    lines.push_back(line);
  }

  GsvCycle cycle;
  std::memset(&cycle, 0, sizeof cycle);
  cycle.count = count;
  for (size_t i = 0; i < lines.size() && i < kGsvCycleSlots; ++i)
    std::memcpy(cycle.sentences[i], lines[i].data(), lines[i].size());
  SatelliteList list;
  std::memset(&list, 0xA5, sizeof list);
  if (build_satellite_list(cycle, &list) == 1) check_list(list);
  if (list.count > 32) std::abort();

  // The collector from a clean state: a complete one-sentence cycle of no
  // satellites first.
  rk410_get_all_gpgsv_data("$GPGSV,1,1,00*79");
  for (const std::string& s : lines) rk410_get_all_gpgsv_data(s.c_str());
  std::memset(&list, 0xA5, sizeof list);
  if (rk410_get_excellent_gpgsv_data(&list) == 1) check_list(list);
  check_gps_gsv();
  return 0;
}
