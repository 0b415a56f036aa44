// Intel HEX: the record parsers (byte and word forms, with data buffers of
// any capacity), the digit reader and the line cutter on the input, and the
// four HEX file readers (when its top bit is set) on the input as their file. When the first byte
// says so the harness writes the right checksum into each ':' record, so that records reach the
// image.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "update/hex_image.h"

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Rewrites the last two digits of a ':' record (before CR/LF) as its checksum.
void fix_record(std::string& file, size_t start, size_t end) {
  if (end - start < 5 || file[start] != ':') return;
  size_t digits = end - start - 1;
  if (digits % 2) return;
  uint8_t sum = 0;
  for (size_t i = start + 1; i + 2 < end; i += 2) {
    int hi = hexval(file[i]), lo = hexval(file[i + 1]);
    if (hi < 0 || lo < 0) return;
    sum = static_cast<uint8_t>(sum + (hi << 4 | lo));
  }
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02X", static_cast<uint8_t>(-sum));
  file[end - 2] = cs[0];
  file[end - 1] = cs[1];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzzkit::sandbox_root(), hex_set_read_pause_for_test(0), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t mode = in.byte();
  uint8_t cap = in.byte();
  std::string file = in.rest();
  if (mode & 1) {
    size_t s = 0;
    while (s < file.size()) {
      size_t e = file.find_first_of("\r\n", s);
      if (e == std::string::npos) e = file.size();
      fix_record(file, s, e);
      s = e + 1;
    }
  }
  // The record parsers on every line the cutter gives.
  int pos = 0, start = 0, len = 0;
  int guard = 0;
  while (pos < static_cast<int>(file.size()) && guard++ < 4096) {
    int before = pos;
    int cut = hex_cut_line(file.data(), static_cast<int>(file.size()), &pos, &start, &len);
    if (cut != kHexLine) break;
    if (start < 0 || len < 0 || start + len > static_cast<int>(file.size())) __builtin_trap();
    std::vector<char> line(file.begin() + start, file.begin() + start + len);
    uint8_t type = 0xEE;
    uint16_t address = 0;
    std::vector<uint8_t> bytes(cap % 64);
    int count = static_cast<int>(bytes.size());
    hex8bit_parse(line.data(), len, &type, &address, bytes.data(), &count);
    std::vector<uint16_t> words(cap % 32);
    count = static_cast<int>(words.size());
    hex_parse(line.data(), len, &type, &address, words.data(), &count);
    if (pos <= before) break;
  }
  uint32_t num = 0;
  AsciiHexToNum(file.c_str(), static_cast<int>(std::min<size_t>(file.size(), mode % 10)), &num);
  // The file readers (each target in turn) when the first byte asks: they
  // fill and seal whole images, so they run on a part of the inputs only.
  if (!(mode & 0x80)) return 0;
  static const char* files[] = {"/iot/conf/DC35_CAN.hex", "/iot/conf/C20.hex", "/iot/conf/CW40.hex",
                                "/iot/conf/GD32.hex"};
  int target = (mode >> 1) & 3;
  fuzzkit::sandbox_write(files[target], file);
  switch (target) {
    case 0:
      OnOpenDisplayFirmwareButtonClick();
      break;
    case 1:
      OnOpenControllerFirmwareButtonClick();
      break;
    case 2:
      OnOpenCW40FirmwareButtonClick();
      break;
    default:
      OnOpenGd32FirmwareButtonClick();
      break;
  }
  BootTarget bt[] = {BootTarget::display, BootTarget::c20, BootTarget::cw40, BootTarget::gd32};
  uint8_t out[64];
  boot_image_read(bt[target], static_cast<int>(num % 0x40000), out, sizeof out);
  return 0;
}
