// SLIP framing of the DFU host, as tables of literal bytes.
#include <gtest/gtest.h>

#include <vector>

#include "update/dfu_uart.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The length slip_encode returns picks the part of out that is compared. Every packet ends with
// 0xC0, so inside the data 0xC0 becomes 0xDB 0xDC and 0xDB becomes 0xDB 0xDD; the end byte then
// appears nowhere else.
TEST(Slip, Encoding) {
  struct Case {
    const char* what;
    Bytes in, out;
  } cases[] = {
      {"plain bytes", {0x09, 0x01}, {0x09, 0x01, 0xC0}},
      {"end and escape bytes", {0xC0, 0x01, 0xDB}, {0xDB, 0xDC, 0x01, 0xDB, 0xDD, 0xC0}},
      {"escape codes alone stay", {0xDC, 0xDD}, {0xDC, 0xDD, 0xC0}},
      {"empty packet", {}, {0xC0}},
  };
  for (const Case& c : cases) {
    uint8_t out[kSlipEncodedMax];
    int n = slip_encode(c.in.data(), static_cast<int>(c.in.size()), out, sizeof out);
    // A failed encode returns -1. Taking it as length 0 keeps the byte range valid, and the
    // comparison then fails with the row's name.
    EXPECT_EQ(c.out, Bytes(out, out + (n > 0 ? n : 0))) << c.what;
  }
  // At most 128 bytes are encoded at a time; all of them may need escaping.
  Bytes max(128, 0xC0);
  uint8_t out[kSlipEncodedMax];
  // Each byte doubles and the end byte follows: 2 * 128 + 1 = 257, so kSlipEncodedMax must be at
  // least that.
  EXPECT_EQ(257, slip_encode(max.data(), 128, out, sizeof out));
  Bytes over(129, 0x01);
  // Unescaped, 129 bytes would take 130 in the output and fit, so it is the input limit that
  // refuses them.
  EXPECT_EQ(-1, slip_encode(over.data(), 129, out, sizeof out));
  EXPECT_EQ(-1, slip_encode(max.data(), 128, out, 256)) << "output buffer too small";
}

TEST(Slip, Decoding) {
  struct Case {
    const char* what;
    Bytes in;
    SlipStatus status;
    Bytes out;
  } cases[] = {
      {"response", {0x60, 0x09, 0x01, 0x01, 0xC0}, SlipStatus::kComplete, {0x60, 0x09, 0x01, 0x01}},
      {"first byte 0xC0: empty packet", {0xC0, 0x60, 0xC0}, SlipStatus::kComplete, {}},
      {"escapes", {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, SlipStatus::kComplete, {0xC0, 0xDB}},
      {"0xDC and 0xDD alone", {0xDC, 0xDD, 0xC0}, SlipStatus::kComplete, {0xDC, 0xDD}},
      {"ends at the first 0xC0 after data",
       {0x01, 0xC0, 0x02, 0xC0},
       SlipStatus::kComplete,
       {0x01}},
      {"double escape", {0x60, 0xDB, 0xDB, 0xDC, 0xC0}, SlipStatus::kInvalid, {}},
      {"escape at the end", {0x60, 0x03, 0xDB, 0xC0}, SlipStatus::kInvalid, {}},
      {"unknown escape", {0xDB, 0x41, 0xC0}, SlipStatus::kInvalid, {}},
      {"no end yet", {0x60, 0x09, 0x01}, SlipStatus::kIncomplete, {}},
      {"escape pending, no end yet", {0x60, 0xDB}, SlipStatus::kIncomplete, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[128];
    int len = -1;
    // The output is compared for kComplete alone; the other results are judged by their status.
    SlipStatus st = slip_decode(c.in.data(), static_cast<int>(c.in.size()), out, sizeof out, &len);
    EXPECT_EQ(c.status, st) << c.what;
    if (st == SlipStatus::kComplete) {
      EXPECT_EQ(c.out, Bytes(out, out + len)) << c.what;
    }
  }
}

TEST(Slip, DecodedPacketLongerThanTheBufferIsRefused) {
  Bytes in(129, 0x55);
  in.push_back(0xC0);
  // The decoder is told 128 bytes; the 16 behind them hold 0xEE to reveal a write past that limit.
  uint8_t out[128 + 16];
  std::fill(std::begin(out), std::end(out), 0xEE);
  int len = -1;
  EXPECT_EQ(SlipStatus::kTooLong,
            slip_decode(in.data(), static_cast<int>(in.size()), out, 128, &len));
  for (int i = 128; i < 128 + 16; ++i)
    EXPECT_EQ(0xEE, out[i]) << "written past the buffer at " << i;
  // 128 decoded bytes still fit.
  in.erase(in.begin());
  // The end byte takes no room in the output: 129 input bytes, 128 decoded.
  EXPECT_EQ(SlipStatus::kComplete,
            slip_decode(in.data(), static_cast<int>(in.size()), out, 128, &len));
  EXPECT_EQ(128, len);
}

}  // namespace
