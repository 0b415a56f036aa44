// Byte layouts of the cloud records, the hex-text wrapping and request ids.
#include "cloud/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hex_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each record test fills a value struct or request buffer, calls one builder on a kRecordMax
// output buffer, and compares the result with hand-written bytes. The small helpers here turn raw
// output into vectors, so a mismatch prints whole byte ranges. Multi-byte fields are expected low
// byte first, and unknown values as 0xFF. The sample functions feed several tests, so changing one
// of their numbers means changing the expected bytes at each use. The last tests leave the records
// and cover the conversion to and from hex text and the request id cut from a topic.
Bytes bytes_of(const uint8_t* p, int n) { return Bytes(p, p + n); }

Bytes slice(const Bytes& b, int off, int n) { return Bytes(b.begin() + off, b.begin() + off + n); }

Bytes filled(int n, uint8_t v) { return Bytes(static_cast<size_t>(n), v); }

// The ids are wide enough to expose truncation: the tidy record carries only 0x5678 of this cell
// id, while the common record carries all 32 bits.
PositionValues cell_position() {
  PositionValues p{};
  p.fix = false;
  p.mcc = 460;
  p.mnc = 1;
  p.cell_id = 0x12345678;
  p.lac_id = 0x2A3B;
  return p;
}

// Coordinates are signed millionths of a degree; the negative longitude checks that the sign
// survives the trip through unsigned fields.
PositionValues fix_position() {
  PositionValues p{};
  p.fix = true;
  p.lat_e6 = 31230416;    // 31.230416
  p.lon_e6 = -121473701;  // -121.473701
  p.altitude = 12;
  p.snr_sum = 345;
  // As a 32-bit value -1 is all ones, which agrees with the 0xFF bytes FixBlanksTheCellFields
  // expects in the cell fields.
  p.mcc = p.mnc = p.cell_id = p.lac_id = -1;
  return p;
}

TidyValues sample_tidy(const PositionValues& pos) {
  TidyValues v{};
  v.pos = pos;
  v.csq = 23;
  // All four bytes differ, so a wrong byte order shows: the record must hold 04 03 02 01.
  v.odo = 0x01020304;
  v.odorange = 0x0506;
  v.backup_voltage = 4100;
  v.bits = 0x43;
  v.error1 = 0x0011;
  v.error2 = 0x0022;
  v.interval = 30;
  return v;
}

TEST(TidyRecord, CellFallbackLayout) {
  TidyValues v = sample_tidy(cell_position());
  v.pos.mcc = -1;  // unknown cell values keep the all-ones pattern
  uint8_t out[kRecordMax];
  ASSERT_EQ(build_tidy_record(v, out), 34);
  Bytes b = bytes_of(out, 34);
  EXPECT_EQ(slice(b, 0, 6), (Bytes{0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(slice(b, 6, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  // Assigning the whole position also drops the -1 set in mcc above, so the second build shows the
  // real 460 (0x01CC, stored CC 01 00 00).
  v.pos = cell_position();
  build_tidy_record(v, out);
  b = bytes_of(out, 34);
  const Bytes expected = {
      0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,  // header: source cell, id all ones
      0xCC, 0x01, 0x00, 0x00,              // mcc 460
      0x01, 0x00, 0x00, 0x00,              // mnc 1
      0x3B, 0x2A,                          // lac (16 bits)
      0x78, 0x56,                          // cell id, low 16 bits
      23,                                  // csq
      0x04, 0x03, 0x02, 0x01,              // odo
      0x06, 0x05,                          // odorange
      0x04, 0x10,                          // backup battery 4100
      0x43,                                // status bits
      0x11, 0x00, 0x22, 0x00,              // two error codes
      30,   0x00,                          // interval
  };
  EXPECT_EQ(b, expected);
}

TEST(TidyRecord, FixLayout) {
  uint8_t out[kRecordMax];
  TidyValues v = sample_tidy(fix_position());
  build_tidy_record(v, out);
  Bytes b = bytes_of(out, 34);
  // The second byte names the position source: 0 here for a fix, 1 in the cell layout.
  EXPECT_EQ(slice(b, 0, 2), (Bytes{0x01, 0x00}));
  EXPECT_EQ(slice(b, 2, 4), filled(4, 0xFF));
  EXPECT_EQ(get_u32(out, 6), static_cast<uint32_t>(31230416));
  // The cast wraps modulo 2^32, so -121473701 is compared as 4173493595, the same bit pattern the
  // record holds.
  EXPECT_EQ(get_u32(out, 10), static_cast<uint32_t>(-121473701));
  EXPECT_EQ(get_u16(out, 14), 12);
  EXPECT_EQ(get_u16(out, 16), 345);
}

CommonValues sample_common(const PositionValues& pos) {
  CommonValues v{};
  v.pos = pos;
  v.csq = 20;
  // The initialiser is positional: reordering the members of McValues would silently move these
  // numbers. They reappear in this order at offsets 23 to 41 of the common record.
  v.mc = McValues{100000, 42, 7, 250, 120, 255, 80, 3};
  v.bat.BatteryNumber = 2;
  // All three slots get values although BatteryNumber is 2, because the record is expected to
  // carry the third slot too. Adding or subtracting i makes each slot distinct, so a mixed-up
  // index is caught.
  for (int i = 0; i < 3; ++i) {
    v.bat.soc[i] = static_cast<uint8_t>(90 - i);
    v.bat.voltage[i] = static_cast<uint16_t>(36000 + i);
    v.bat.current[i] = static_cast<int16_t>(-5 - i);
    v.bat.temperature[i] = static_cast<uint16_t>(0x0119 + i);  // only the low byte travels
    v.bat.charging[i] = static_cast<uint8_t>(i);
    v.bat.error_code[i] = static_cast<uint16_t>(0x100 + i);
  }
  v.backup_voltage = 3900;
  v.bits = 0x09;
  v.alarm_bits = 0x02;
  v.interval = 3600;
  return v;
}

TEST(CommonRecord, NoFixCarriesCellAndNoFixPattern) {
  uint8_t out[kRecordMax];
  ASSERT_EQ(build_common_record(sample_common(cell_position()), out), 108);
  Bytes b = bytes_of(out, 108);
  // The last two bytes are a length, low byte first: 98 is the 108-byte record less this 10-byte
  // header.
  EXPECT_EQ(slice(b, 0, 10), (Bytes{0x01, 0x03, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 98, 0}));
  EXPECT_EQ(slice(b, 10, 12), filled(12, 0xFF));  // lat, lon, altitude, snr
  EXPECT_EQ(b[22], 20);
  EXPECT_EQ(get_u32(out, 23), 100000u);
  EXPECT_EQ(get_u16(out, 27), 42);
  EXPECT_EQ(get_u32(out, 29), 7u);
  EXPECT_EQ(get_u16(out, 33), 250);
  EXPECT_EQ(get_u16(out, 35), 120);
  EXPECT_EQ(get_u16(out, 37), 255);
  EXPECT_EQ(get_u16(out, 39), 80);
  EXPECT_EQ(b[41], 3);
  EXPECT_EQ(slice(b, 42, 4), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(get_u16(out, 46), 3900);
  EXPECT_EQ(b[48], 90);
  EXPECT_EQ(get_u16(out, 49), 36000);
  // A negative current travels in two's complement: -5 is read back as 65531.
  EXPECT_EQ(get_u16(out, 51), static_cast<uint16_t>(-5));
  EXPECT_EQ(b[53], 0x19);
  EXPECT_EQ(slice(b, 54, 4), filled(4, 0xFF));
  EXPECT_EQ(b[58], 0x09);
  EXPECT_EQ(b[59], 0x02);
  EXPECT_EQ(get_u32(out, 60), 460u);
  EXPECT_EQ(get_u32(out, 64), 1u);
  EXPECT_EQ(get_u32(out, 68), 0x12345678u);
  EXPECT_EQ(get_u32(out, 72), 0x2A3Bu);
  EXPECT_EQ(b[76], 0);
  EXPECT_EQ(b[77], 2);
  // Slots 1 and 2 are 11-byte blocks starting at 78 and 89: soc at +0, voltage at +1, current at
  // +3, four 0xFF bytes at +5, charging at +9 and temperature at +10. The same values of slot 0
  // are not laid out this way; its soc, voltage, current and temperature sit at 48 to 53.
  EXPECT_EQ(b[78], 89);
  EXPECT_EQ(get_u16(out, 79), 36001);
  EXPECT_EQ(get_u16(out, 81), static_cast<uint16_t>(-6));
  EXPECT_EQ(slice(b, 83, 4), filled(4, 0xFF));
  EXPECT_EQ(b[87], 1);
  EXPECT_EQ(b[88], 0x1A);
  EXPECT_EQ(b[89], 88);
  EXPECT_EQ(get_u16(out, 90), 36002);
  EXPECT_EQ(get_u16(out, 92), static_cast<uint16_t>(-7));
  EXPECT_EQ(slice(b, 94, 4), filled(4, 0xFF));
  EXPECT_EQ(b[98], 2);
  EXPECT_EQ(b[99], 0x1B);
  // The error codes are not part of the slot blocks; the three follow one another after the last
  // block.
  EXPECT_EQ(get_u16(out, 100), 0x100);
  EXPECT_EQ(get_u16(out, 102), 0x101);
  EXPECT_EQ(get_u16(out, 104), 0x102);
  EXPECT_EQ(get_u16(out, 106), 3600);
}

TEST(CommonRecord, FixBlanksTheCellFields) {
  uint8_t out[kRecordMax];
  build_common_record(sample_common(fix_position()), out);
  Bytes b = bytes_of(out, 108);
  EXPECT_EQ(get_u32(out, 10), static_cast<uint32_t>(31230416));
  EXPECT_EQ(get_u32(out, 14), static_cast<uint32_t>(-121473701));
  EXPECT_EQ(get_u16(out, 18), 12);
  EXPECT_EQ(get_u16(out, 20), 345);
  // Sixteen bytes are the four 32-bit cell fields that NoFixCarriesCellAndNoFixPattern reads at
  // 60, 64, 68 and 72.
  EXPECT_EQ(slice(b, 60, 16), filled(16, 0xFF));
}

TEST(BatteryRecord, SlotValuesAndInterval) {
  BatteryValues v{};
  v.BatteryNumber = 2;
  // Only slot 1 is filled; the rest stays zero from the initialiser, so a builder reading slot 0
  // would fail the comparison.
  v.soc_source[1] = 0x15;
  v.capacity[1] = 0x1234;
  v.soc[1] = 77;
  v.voltage[1] = 0xABCD;
  v.current[1] = -2;
  v.temperature[1] = 0x00FF;
  uint8_t out[kRecordMax];
  ASSERT_EQ(build_battery_record(v, 1, 3600, out), 19);
  // Temperature keeps both bytes here (FF 00), unlike in the common record. The current -2 gives
  // FE FF, and the interval 3600 is 0x0E10, hence the final 10 0E.
  const Bytes expected = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x15, 0x34, 0x12, 77,
                          0x00, 0xCD, 0xAB, 0xFE, 0xFF, 0xFF, 0x00, 0x10, 0x0E};
  EXPECT_EQ(bytes_of(out, 19), expected);
}

TEST(EventRecord, LowPowerCarriesThresholdOthersZero) {
  uint8_t out[kRecordMax];
  ASSERT_EQ(build_event_record(3, 0x0150, out), 11);
  EXPECT_EQ(bytes_of(out, 11), (Bytes{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 3, 2, 0, 0x50, 0x01}));
  // The buffer still holds the previous event, so the zeros expected at the end prove that the
  // builder overwrites the old 50 01. Byte 7 also drops from 2 to 0 when no threshold is carried.
  build_event_record(1, 0x0150, out);
  EXPECT_EQ(bytes_of(out, 11), (Bytes{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}));
}

TEST(CommandResponse, EchoesHeaderOfRequest) {
  // The first four bytes are deliberately not 01 03 00 0F, so that prefix in the response must
  // come from the builder. Bytes 4 to 12 are echoed, and the request's own body 2C 01 must give
  // way to the two response bytes: 13 + 2 = 15.
  uint8_t req[kRecordMax] = {0x09, 0x09, 0x09, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                             0x06, 0xEA, 0x03, 0x02, 0x00, 0x2C, 0x01};
  const uint8_t body[2] = {0x01, 0x00};
  uint8_t out[kRecordMax];
  int len = 0;
  ASSERT_EQ(build_cmd_response(req, body, 2, out, &len), 1);
  ASSERT_EQ(len, 15);
  EXPECT_EQ(bytes_of(out, 15), (Bytes{0x01, 0x03, 0x00, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x06, 0xEA,
                                      0x03, 0x02, 0x00, 0x01, 0x00}));
  // A body of kRecordMax bytes plus the 13 header bytes cannot fit. The refusal has to come before
  // the body is copied, since the array here has only two bytes.
  EXPECT_EQ(build_cmd_response(req, body, kRecordMax, out, &len), 0);
}

TEST(OtaResponse, ElevenBytes) {
  uint8_t req[kRecordMax] = {1, 3, 0, 0x0F, 0xDE, 0xAD, 0xBE, 0xEF, 0x08, 0x05, 0x00};
  uint8_t out[kRecordMax];
  int len = 0;
  // Bytes 4 to 8 come back from the request, while its 05 00 is replaced by the result 1 as a
  // 16-bit value.
  build_ota_response(req, 1, out, &len);
  ASSERT_EQ(len, 11);
  EXPECT_EQ(bytes_of(out, 11), (Bytes{1, 3, 0, 0x0F, 0xDE, 0xAD, 0xBE, 0xEF, 0x08, 1, 0}));
}

// All ones marks each number as unknown, but the text fields are cleared afterwards so that they
// are empty, terminated strings. Filling by memset needs ExtraValues to stay a plain struct
// without owning members.
ExtraValues unknown_extra() {
  ExtraValues v;
  std::memset(&v, 0xFF, sizeof v);
  std::memset(v.iccid, 0, sizeof v.iccid);
  std::memset(v.order_number, 0, sizeof v.order_number);
  std::memset(v.backup_model, 0, sizeof v.backup_model);
  return v;
}

TEST(ExtraResponse, BikeOffKeepsControllerFieldsUnknown) {
  ExtraValues v = unknown_extra();
  std::strcpy(v.iccid, "8986011234567890123");  // 19 digits: the 20th counts as 0
  std::memcpy(v.gd_software, "\x01\x02\x03\x04", 4);
  std::strcpy(v.order_number, "ORDER-0001");
  std::strcpy(v.backup_model, "BK-01");
  v.backup_capacity = 2600;
  v.module_version = 1;
  uint8_t req[kRecordMax] = {1, 3, 0, 0x0F, 0x11, 0x22, 0x33, 0x44};
  uint8_t out[kRecordMax];
  int len = 0;
  build_extra_response(req, v, out, &len);
  ASSERT_EQ(len, 204);
  Bytes b = bytes_of(out, 204);
  EXPECT_EQ(slice(b, 0, 10), (Bytes{1, 3, 0, 0x0F, 0x11, 0x22, 0x33, 0x44, 194, 0}));
  EXPECT_EQ(slice(b, 10, 8), filled(8, 0xFF));
  // Two digits are packed per byte, the first in the high half, so the unpaired final 3 becomes
  // 0x30.
  EXPECT_EQ(slice(b, 18, 10), (Bytes{0x89, 0x86, 0x01, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x30}));
  EXPECT_EQ(slice(b, 28, 24), filled(24, 0xFF));
  // The test sets no such text in the values; the builder supplies it.
  EXPECT_EQ(std::string(b.begin() + 52, b.begin() + 58), "QBex20");
  EXPECT_EQ(slice(b, 58, 104), filled(104, 0xFF));
  EXPECT_EQ(slice(b, 162, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(slice(b, 166, 4), filled(4, 0xFF));
  // The order number field is 21 bytes wide, so ten characters leave eleven zeros; the model field
  // below is ten wide and padded the same way.
  Bytes order = slice(b, 170, 21);
  EXPECT_EQ(std::string(order.begin(), order.begin() + 10), "ORDER-0001");
  EXPECT_EQ(slice(order, 10, 11), filled(11, 0));
  EXPECT_EQ(slice(b, 191, 10), (Bytes{'B', 'K', '-', '0', '1', 0, 0, 0, 0, 0}));
  EXPECT_EQ(get_u16(out, 201), 2600);
  EXPECT_EQ(b[203], 1);
}

TEST(BatteryResponse, CarriesRequestIdAndDetail) {
  uint8_t detail[kBatteryDetailLen];
  std::memset(detail, 0xFF, sizeof detail);
  // Offsets in the detail buffer equal those in the finished record, so this text is found at 7
  // again. Bytes 0 to 6 of the detail do not show in the result, where the header, request id and
  // battery source stand.
  std::memcpy(detail + 7, "MAKER-0001", 10);  // Manufacturer
  detail[82] = 0x19;                          // Temperature
  detail[83] = 0x01;
  uint8_t req[kRecordMax] = {1, 3, 0, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D};
  uint8_t out[kRecordMax];
  int len = 0;
  build_battery_response(req, 0x15, detail, out, &len);
  ASSERT_EQ(len, 84);
  Bytes b = bytes_of(out, 84);
  EXPECT_EQ(slice(b, 0, 7), (Bytes{0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x15}));
  EXPECT_EQ(std::string(b.begin() + 7, b.begin() + 17), "MAKER-0001");
  EXPECT_EQ(slice(b, 17, 65), filled(65, 0xFF));
  EXPECT_EQ(get_u16(out, 82), 0x0119);
}

TEST(HexText, UpperCaseTwoCharactersPerByte) {
  uint8_t rec[3] = {0x0A, 0xBC, 0xF0};
  char text[16];
  // The returned length leaves out the terminator: three bytes give six characters and need room
  // for seven, which is why a capacity of 6 is refused below.
  EXPECT_EQ(record_to_hex(rec, 3, text, sizeof text), 6);
  EXPECT_STREQ(text, "0ABCF0");
  // A buffer too small for the whole record yields no text rather than a cut one.
  EXPECT_EQ(record_to_hex(rec, 3, text, 6), 0);
  // The buffer held the earlier text, so this shows that a refusal also clears it.
  EXPECT_STREQ(text, "");
}

// The result is the number of bytes decoded, and 0 means refused. Lower-case digits are accepted;
// an odd length, a non-hex character or a space rejects the whole text, not just the rest.
TEST(HexText, DownlinkDecodingRefusals) {
  struct Case {
    const char* text;
    int decoded;
  } cases[] = {
      {"0a0B", 2}, {"0A0", 0}, {"0G", 0}, {"0A 1", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(at_chars_to_hex(c.text, out, static_cast<int>(std::strlen(c.text))), c.decoded)
        << c.text;
  }
}

// The id ends at a space and must fit with its terminator: 31 characters fill the 32-byte buffer,
// 32 give -1. A missing id gives -2, and a topic without a request part gives 0.
TEST(RequestId, FromTopic) {
  const std::string id31(31, 'a');
  const std::string id32(32, 'a');
  struct Case {
    std::string topic;
    int rc;
    std::string id;
  } cases[] = {
      {"pt/ebike/devices/1/cmd/request/42", 1, "42"},
      {"pt/ebike/devices/1/cmd/request/ab cd", 1, "ab"},
      {"pt/ebike/devices/1/cmd/request/" + id31, 1, id31},
      {"pt/ebike/devices/1/cmd/request/" + id32, -1, ""},
      {"pt/ebike/devices/1/cmd/request/", -2, ""},
      {"pt/ebike/devices/1/cmd/requests", -2, ""},
      {"pt/ebike/devices/1/cmd/", 0, ""},
  };
  for (const Case& c : cases) {
    char id[32];
    EXPECT_EQ(topic_request_id(c.topic.c_str(), id, sizeof id), c.rc) << c.topic;
    // The buffer is not initialised, so the function must leave an empty string on each failing
    // path as well.
    EXPECT_EQ(std::string(id), c.id) << c.topic;
  }
}

}  // namespace
