// NMEA sentences through the checksum check, the field reader, the GGA, RMC
// and VTG handlers, the GSV normalisation and the GSV cycle with its
// satellite list. The input is lines of up to 200 characters; when the first
// byte says so the harness writes the right checksum after '*' so that the
// handlers behind the check are reached.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "sensing/gps.h"
#include "sensing/loc_nav.h"
#include "sensing/nmea.h"

namespace {
void fix_checksum(std::string& s) {
  size_t start = s.find('$');
  size_t star = s.find('*', start == std::string::npos ? 0 : start);
  if (start == std::string::npos || star == std::string::npos) return;
  uint8_t x = 0;
  for (size_t i = start + 1; i < star; ++i) x ^= static_cast<uint8_t>(s[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  s.replace(star + 1, std::min<size_t>(2, s.size() - star - 1), hex);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  fuzzkit::Reader in{data, size};
  uint8_t fix = in.byte();
  std::string all = in.rest();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= all.size() && lines.size() < 16) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(pos, std::min<size_t>(nl - pos, kNmeaSlotLen - 1));
    if (fix & (1u << (lines.size() % 8))) fix_checksum(line);
    if (line.size() > kNmeaSlotLen - 1) line.resize(kNmeaSlotLen - 1);  // the digits may add two
    lines.push_back(line);
    pos = nl + 1;
  }
  std::vector<char> slots(kNmeaSlotsBytes, 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    char s[kNmeaSlotLen] = {};
    std::memcpy(s, lines[i].data(), lines[i].size());
    check_data_invalid(s);
    char f[4][kNmeaFieldLen];
    get_offset_value_list(s, static_cast<int>(i % 12), f[0], f[1], f[2], f[3]);
    name_text_2_float(f[0], 2 + static_cast<int>(i & 1));
    if (std::strstr(s, "GGA")) check_gps_gga(s);
    if (std::strstr(s, "RMC")) check_gps_rmc(s);
    if (std::strstr(s, "VTG")) check_gps_vtg(s);
    if (std::strstr(s, "GSV")) {
      char out[256];
      rk410_change_gpgsv_data(s, out, static_cast<int>(sizeof out));
      char small[24];
      rk410_change_gpgsv_data(s, small, static_cast<int>(sizeof small));
      rk410_get_all_gpgsv_data(s);
    }
    if (i < kNmeaSlotCount) std::memcpy(&slots[i * kNmeaSlotLen], s, sizeof s);
  }
  check_gps_gsv();
  SatelliteList list;
  if (rk410_get_excellent_gpgsv_data(&list)) satellite_snr_sum(list);
  check_gps_nmea_data(slots.data());
  GpsInfo info;
  iot_get_gps_info(&info);
  return 0;
}
