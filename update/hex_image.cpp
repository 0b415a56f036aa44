// Intel HEX reading for the display, the two motor-controller variants and the
// lock controller: record parsers, line cutting, placement into the fixed
// images and the CRC-32 seal.
#include "update/hex_image.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/log.h"
#include "platform/paths.h"

namespace {

constexpr int kLineMax = 199;    // characters before the terminator
constexpr int kRecordCap = 200;  // data capacity given to the parsers
constexpr uint32_t kSealInit = 0xFFFFFFFFu;

// Display: bytes 0x08004000 .. 0x0803FFFF.
constexpr uint32_t kDisplayBase = 0x08004000u;
constexpr int kDisplaySize = 245760;
// C20: 16-bit words at word addresses 0x3E8000 .. 0x3F5FFF; the last two hold the seal.
constexpr uint32_t kC20Base = 0x3E8000u;
constexpr uint32_t kC20LastData = 0x3F5FFDu;
constexpr int kC20Words = 57344;
// CW40: bytes 0x08005000 .. 0x0803BFFF, kept as words in the file's byte order.
constexpr uint32_t kCW40Base = 0x08005000u;
constexpr uint32_t kCW40End = 0x0803BFFFu;
constexpr int kCW40Words = 112640;
// Lock controller: bytes 0x08004000 .. 0x0801FFFF.
constexpr uint32_t kGd32Base = 0x08004000u;
constexpr uint32_t kGd32End = 0x0801FFFFu;
constexpr int kGd32Size = 114688;

uint8_t display_image[kDisplaySize];
uint16_t c20_image[kC20Words];
uint16_t cw40_image[kCW40Words];
uint8_t gd32_image[kGd32Size];
std::atomic<bool> sealed[4];
std::atomic<unsigned> generation[4];

int index_of(BootTarget t) { return static_cast<int>(t); }

// Byte K of a word image in the order the bootloader receives it: low byte first.
uint8_t word_byte(const uint16_t* words, int k) {
  uint16_t w = words[k / 2];
  return static_cast<uint8_t>((k & 1) ? (w >> 8) : (w & 0xFF));
}

// ---- record parsing

// Where a parser puts its data bytes.
struct ByteSink {
  uint8_t* out;
  int cap;
  bool fits(int i) const { return i < cap; }
  void put(int i, uint8_t b) const { out[i] = b; }
};
struct WordSink {
  uint16_t* out;
  int cap;  // words
  bool fits(int i) const { return i / 2 < cap; }
  void put(int i, uint8_t b) const {
    if (i & 1)
      out[i / 2] = static_cast<uint16_t>(out[i / 2] | b);
    else
      out[i / 2] = static_cast<uint16_t>(b << 8);
  }
};

// Reads DIGITS hex digits at POS of LINE when at least DIGITS + 1 characters
// remain there (every field must be followed by something, at the end the
// record's terminator).
bool field(const char* line, int len, int pos, int digits, uint32_t* v) {
  return len - pos >= digits + 1 && AsciiHexToNum(line + pos, digits, v) == 1;
}

template <class Sink>
int parse_record(const char* line, int len, uint8_t* type, uint16_t* address, int* count,
                 const Sink& sink) {
  if (!line || !type || !address || !count || len < 2 || line[0] != ':') return 0;
  uint32_t ll = 0, addr = 0, rtype = 0, v = 0;
  if (!field(line, len, 1, 2, &ll)) return 0;
  if (!field(line, len, 3, 4, &addr)) return 0;
  if (!field(line, len, 7, 2, &rtype)) return 0;
  *type = static_cast<uint8_t>(rtype);
  uint8_t sum = static_cast<uint8_t>(ll + (addr >> 8) + (addr & 0xFF) + rtype);
  int pos = 9;
  for (int i = 0; i < static_cast<int>(ll); ++i, pos += 2) {
    if (!sink.fits(i) || !field(line, len, pos, 2, &v)) return 0;
    sink.put(i, static_cast<uint8_t>(v));
    sum = static_cast<uint8_t>(sum + v);
  }
  if (!field(line, len, pos, 2, &v)) return 0;
  sum = static_cast<uint8_t>(sum + v);
  if (sum != 0) return 0;
  *address = static_cast<uint16_t>(addr);
  *count = static_cast<int>(ll);
  return 1;
}

// ---- placement of data records

enum Place { kPlaced, kSkipped, kStop };

// One data record: ADDRESS = base + load offset (in the target's unit), the
// LL data bytes as parsed: BYTES for the 8-bit parser, WORDS for the word parser.
struct Record {
  uint64_t address;
  const uint8_t* bytes;
  const uint16_t* words;
  int ll;
  uint8_t byte(int i) const {
    if (bytes) return bytes[i];
    uint16_t w = words[i / 2];
    return static_cast<uint8_t>((i & 1) ? (w & 0xFF) : (w >> 8));
  }
};

// Stores file byte B at byte offset K of a word image kept low byte first.
void put_le_byte(uint16_t* words, uint64_t k, uint8_t b) {
  uint16_t& w = words[k / 2];
  w = (k & 1) ? static_cast<uint16_t>((w & 0x00FF) | (b << 8))
              : static_cast<uint16_t>((w & 0xFF00) | b);
}

Place place_display(const Record& r) {
  if (r.ll == 0 || r.address < kDisplayBase ||
      r.address + r.ll - 1 > kDisplayBase + kDisplaySize - 1)
    return kSkipped;  // outside the application: ignored
  std::memcpy(display_image + (r.address - kDisplayBase), r.bytes, static_cast<size_t>(r.ll));
  return kPlaced;
}

Place place_gd32(const Record& r) {
  if (r.ll == 0) return kSkipped;
  if (r.address < kGd32Base || r.address + r.ll - 1 > kGd32End) return kStop;
  std::memcpy(gd32_image + (r.address - kGd32Base), r.bytes, static_cast<size_t>(r.ll));
  return kPlaced;
}

// C20: word addresses; each word keeps the file's pair order (first byte high).
Place place_c20(const Record& r) {
  if (r.ll == 0) return kSkipped;  // no byte to place
  int words = (r.ll + 1) / 2;
  if (r.address < kC20Base || r.address + words > kC20LastData + 1) {
    dmsg("Unexpected address range in HEX file \r");
    return kStop;
  }
  uint64_t first = r.address - kC20Base;
  for (int i = 0; i < r.ll; ++i) {
    uint16_t& w = c20_image[first + static_cast<uint64_t>(i / 2)];
    uint8_t b = r.byte(i);
    w = (i & 1) ? static_cast<uint16_t>((w & 0xFF00) | b)
                : static_cast<uint16_t>((w & 0x00FF) | (b << 8));
  }
  return kPlaced;
}

// CW40: byte addresses; every byte goes to its own address (a record may
// start at an odd one), the image bytes follow the file's byte order.
Place place_cw40(const Record& r) {
  if (r.ll == 0) return kSkipped;
  if (r.address < kCW40Base || r.address + r.ll > static_cast<uint64_t>(kCW40End) + 1) return kStop;
  for (int i = 0; i < r.ll; ++i) put_le_byte(cw40_image, r.address - kCW40Base + i, r.byte(i));
  return kPlaced;
}

// ---- seals

void store_le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void seal_display() {
  uint32_t crc = CRCCCITT8bit(display_image, kDisplaySize - 4, kSealInit, 0);
  dmsg("crcROM2 = %x", crc);
  store_le32(display_image + kDisplaySize - 4, crc);
}
void seal_gd32() {
  uint32_t crc = CRCCCITT8bit(gd32_image, kGd32Size - 4, kSealInit, 0);
  dmsg("mcu_hex_crc = %x \r\n", crc);
  store_le32(gd32_image + kGd32Size - 4, crc);
}
void seal_c20() {
  uint32_t crc = CRCCCITT(c20_image, kC20Words - 2, kSealInit, 0);
  dmsg("MC_firmware_crc -> %x \r\n", crc);
  c20_image[kC20Words - 2] = static_cast<uint16_t>(crc & 0xFFFF);
  c20_image[kC20Words - 1] = static_cast<uint16_t>(crc >> 16);
}
void seal_cw40() {
  uint32_t crc = CRCCCITT2(cw40_image, kCW40Words - 2, kSealInit, 0);
  dmsg("CW40_firmware_crc -> %x \r\n", crc);
  cw40_image[kCW40Words - 2] = static_cast<uint16_t>(crc & 0xFFFF);
  cw40_image[kCW40Words - 1] = static_cast<uint16_t>(crc >> 16);
}

void fill_display() { std::memset(display_image, 0xFF, sizeof display_image); }
void fill_gd32() { std::memset(gd32_image, 0xFF, sizeof gd32_image); }
void fill_c20() {
  for (auto& w : c20_image) w = 0xFFFF;
}
void fill_cw40() {
  for (auto& w : cw40_image) w = 0xFFFF;
}

// ---- file reading

// The most file bytes an image can take: every image byte written as two
// digits in 16-byte records with CR LF is 45 characters per 16 bytes (plus an
// extended-address record every 64 KiB); four characters per image byte leave
// room for 8-byte records and for comments or padding a tool adds.
constexpr int file_limit(int image_bytes) { return image_bytes * 4 + 4096; }

struct Reader {
  BootTarget target;
  const char* name;
  const char* path;
  int file_max;
  bool words;  // the word parser
  bool quiet;  // reading errors stop without a console line
  Place (*place)(const Record& r);
  void (*fill)();
  void (*seal)();
};

constexpr Reader kReaders[4] = {
    {BootTarget::display, "display", "/iot/conf/DC35_CAN.hex", file_limit(kDisplaySize), false,
     false, place_display, fill_display, seal_display},
    {BootTarget::c20, "C20", "/iot/conf/C20.hex", file_limit(kC20Words * 2), true, false, place_c20,
     fill_c20, seal_c20},
    {BootTarget::cw40, "CW40", "/iot/conf/CW40.hex", file_limit(kCW40Words * 2), true, false,
     place_cw40, fill_cw40, seal_cw40},
    {BootTarget::gd32, "GD32", "/iot/conf/GD32.hex", file_limit(kGd32Size), false, true, place_gd32,
     fill_gd32, seal_gd32},
};
static_assert(sizeof kReaders / sizeof kReaders[0] == 4, "one reader per target");

std::atomic<int> read_pause_ms{1000};

// The end-of-file record as a file's last line without its terminator.
bool is_bare_end_record(const char* line, int len) {
  return len == 11 &&
         (std::memcmp(line, ":00000001FF", 11) == 0 || std::memcmp(line, ":00000001ff", 11) == 0);
}

// Walks the lines of FILE (SIZE bytes) into the image; 1 when sealed. *LINE
// receives the number of the line where the reading ended. Only a real
// end-of-file record after at least one data record in the image seals it: a
// blank line, a byte-order mark, an HTML page or a file cut short is no image
// (sealing what was read so far would flash an empty or partial application).
int read_records(const Reader& rd, const char* file, int size, int* line_no) {
  uint64_t base = 0;
  int pos = 0;
  int placed = 0;
  uint8_t bytes[kRecordCap];
  uint16_t words[kRecordCap];
  for (*line_no = 1;; ++*line_no) {
    int start = 0, len = 0;
    int cut = hex_cut_line(file, size, &pos, &start, &len);
    if (cut != kHexLine) {
      if (!rd.quiet) {
        if (cut == kHexCrWithoutLf) dmsg("input_file_data[input_file_pos] != 0x0A \r");
        if (cut == kHexCrAtEnd) dmsg("input_file_pos >= file_size \r");
        if (cut == kHexLineTooLong) dmsg("Hex file line exceeds 200 chars \r");
      }
      return 0;
    }
    if (len == 0) {
      mlog(LOG_ERROR, "%d/%s %s firmware file ends without an end-of-file record\n", __LINE__,
           __func__, rd.name);
      return 0;
    }
    uint8_t type = 1;
    uint16_t offset = 0;
    int count = kRecordCap;
    int ok = rd.words ? hex_parse(file + start, len, &type, &offset, words, &count)
                      : hex8bit_parse(file + start, len, &type, &offset, bytes, &count);
    if (!ok && type == 1 && is_bare_end_record(file + start, len)) break;
    if (!ok) {
      if (!rd.quiet) dmsg("HEX file parsing error \r");
      mlog(LOG_ERROR, "%d/%s %s firmware file: line %d is no HEX record\n", __LINE__, __func__,
           rd.name, *line_no);
      return 0;
    }
    if (type == 4) {
      if (count != 2) {
        if (!rd.quiet) dmsg("Unexpected data for extended address in HEX file \r");
        return 0;
      }
      uint32_t hi = rd.words ? words[0] : static_cast<uint32_t>(bytes[0] << 8 | bytes[1]);
      base = static_cast<uint64_t>(hi) << 16;
    } else if (type == 0) {
      Record r{base + offset, rd.words ? nullptr : bytes, rd.words ? words : nullptr, count};
      Place at = rd.place(r);
      if (at == kStop) return 0;
      if (at == kPlaced) ++placed;
    } else if (type == 1) {
      break;
    }
  }
  if (placed == 0) {
    mlog(LOG_ERROR, "%d/%s %s firmware file holds no data for the application\n", __LINE__,
         __func__, rd.name);
    return 0;
  }
  rd.seal();
  return 1;
}

int read_hex(const Reader& rd) {
  sealed[index_of(rd.target)] = false;
  generation[index_of(rd.target)].fetch_add(1);
  std::string host = plat::path(rd.path);
  FILE* fp = std::fopen(host.c_str(), "rb");
  if (!fp) {
    dmsg("fp == NULL \r");
    mlog(LOG_ERROR, "%d/%s %s firmware file %s missing\n", __LINE__, __func__, rd.name, rd.path);
    return 0;
  }
  std::vector<char> file(static_cast<size_t>(rd.file_max) + 1);
  rd.fill();
  size_t n = std::fread(file.data(), 1, file.size(), fp);
  std::fclose(fp);
  if (n > static_cast<size_t>(rd.file_max)) {
    // A cut file could end on a line boundary and be sealed half-read.
    mlog(LOG_ERROR, "%d/%s %s firmware file %s exceeds %d bytes: not read\n", __LINE__, __func__,
         rd.name, rd.path, rd.file_max);
    return 0;
  }
  dmsg("file_size = %d \r\n", static_cast<int>(n));
  std::this_thread::sleep_for(std::chrono::milliseconds(read_pause_ms.load()));
  int line_no = 0;
  int ok = read_records(rd, file.data(), static_cast<int>(n), &line_no);
  if (!ok)
    mlog(LOG_ERROR, "%d/%s %s firmware file %s: reading stopped at line %d, image not sealed\n",
         __LINE__, __func__, rd.name, rd.path, line_no);
  sealed[index_of(rd.target)] = ok == 1;
  return ok;
}

}  // namespace

int AsciiHexToNum(const char* text, int digits, uint32_t* out) {
  if (!out || digits < 0 || digits > 8 || (digits > 0 && !text)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    v = (v << 4) | d;
  }
  *out = v;
  return 1;
}

int hex8bit_parse(const char* line, int len, uint8_t* type, uint16_t* address, uint8_t* data,
                  int* count) {
  if (!data || !count) return 0;
  return parse_record(line, len, type, address, count, ByteSink{data, *count});
}

int hex_parse(const char* line, int len, uint8_t* type, uint16_t* address, uint16_t* data,
              int* count) {
  if (!data || !count) return 0;
  return parse_record(line, len, type, address, count, WordSink{data, *count});
}

int hex_cut_line(const char* file, int size, int* pos, int* start, int* len) {
  int p = *pos;
  int i = p;
  while (i < size && file[i] != '\r' && file[i] != '\n') {
    if (i - p >= kLineMax) return kHexLineTooLong;
    ++i;
  }
  *start = p;
  if (i >= size) {  // the rest of the file, possibly empty
    *len = size - p;
    *pos = size;
    return kHexLine;
  }
  if (file[i] == '\r') {
    if (i + 1 >= size) return kHexCrAtEnd;
    if (file[i + 1] != '\n') return kHexCrWithoutLf;
    *len = i - p + 1;
    *pos = i + 2;
    return kHexLine;
  }
  *len = i - p + 1;
  *pos = i + 1;
  return kHexLine;
}

int OnOpenDisplayFirmwareButtonClick() { return read_hex(kReaders[0]); }
int OnOpenControllerFirmwareButtonClick() { return read_hex(kReaders[1]); }
int OnOpenCW40FirmwareButtonClick() { return read_hex(kReaders[2]); }
int OnOpenGd32FirmwareButtonClick() { return read_hex(kReaders[3]); }

const char* boot_image_file(BootTarget target) { return kReaders[index_of(target)].path; }

int boot_image_sealed(BootTarget target) { return sealed[index_of(target)].load() ? 1 : 0; }

int boot_image_size(BootTarget target) {
  switch (target) {
    case BootTarget::display:
      return kDisplaySize;
    case BootTarget::c20:
      return kC20Words * 2;
    case BootTarget::cw40:
      return kCW40Words * 2;
    case BootTarget::gd32:
      return kGd32Size;
  }
  return 0;
}

int boot_image_read(BootTarget target, int offset, uint8_t* out, int n) {
  int size = boot_image_size(target);
  if (!out || offset < 0 || n <= 0 || offset >= size) return 0;
  if (n > size - offset) n = size - offset;
  switch (target) {
    case BootTarget::display:
      std::memcpy(out, display_image + offset, static_cast<size_t>(n));
      break;
    case BootTarget::gd32:
      std::memcpy(out, gd32_image + offset, static_cast<size_t>(n));
      break;
    case BootTarget::c20:
      for (int k = 0; k < n; ++k) out[k] = word_byte(c20_image, offset + k);
      break;
    case BootTarget::cw40:
      for (int k = 0; k < n; ++k) out[k] = word_byte(cw40_image, offset + k);
      break;
  }
  return n;
}

uint32_t boot_image_seal(BootTarget target) {
  uint8_t b[4] = {};
  boot_image_read(target, boot_image_size(target) - 4, b, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

unsigned boot_image_generation(BootTarget target) { return generation[index_of(target)].load(); }

void hex_set_read_pause_for_test(int ms) { read_pause_ms = ms < 0 ? 0 : ms; }
