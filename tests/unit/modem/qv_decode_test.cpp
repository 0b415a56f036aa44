// Decoders of the modem library: card files, PLMN digits, RSRP rounding and
// radio service names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modem/lib/qv_internal.h"

using namespace qvlib;

// The first byte is skipped, and so is the low nibble of 0x29, so its high nibble 2 is the first
// digit. Each later byte gives its low nibble, then its high one: 0x64 is "46". Eight bytes after
// the length hold 16 nibbles, less the skipped one: 15 digits.
TEST(QvDecode, ImsiSkipsLengthAndParityNibble) {
  const uint8_t file[9] = {0x08, 0x29, 0x64, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98};
  char out[20];
  EXPECT_EQ(qv_decode_imsi(file, sizeof file, out, sizeof out), 15);
  EXPECT_STREQ(out, "246000123456789");
  EXPECT_EQ(std::string(out).substr(0, 3), "246");
}

TEST(QvDecode, ImsiStopsAtFillerAndAtTheBufferEnd) {
  // 0xFF in byte 4 ends the number after 2, 4, 6, 0, 0, although digits follow it.
  const uint8_t early[9] = {0x08, 0x29, 0x64, 0x00, 0xFF, 0x32, 0x54, 0x76, 0x98};
  char out[20];
  EXPECT_EQ(qv_decode_imsi(early, sizeof early, out, sizeof out), 5);
  EXPECT_STREQ(out, "24600");

  const uint8_t full[9] = {0x08, 0x29, 0x64, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98};
  char small[6];
  // Filled with 'x' so that the end of the string can come from the decoder alone.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(qv_decode_imsi(full, sizeof full, small, sizeof small), 5);
  EXPECT_STREQ(small, "24600");  // one place kept for the terminator
}

// Unlike the IMSI, no length byte or nibble is skipped: 0x98 gives "89" at once.
TEST(QvDecode, IccidIsNibbleSwappedAndBounded) {
  const uint8_t file[3] = {0x98, 0x64, 0x00};
  char out[32];
  EXPECT_EQ(qv_decode_iccid(file, sizeof file, out, sizeof out), 6);
  EXPECT_STREQ(out, "894600");

  // The filler ends the number, so the 0x11 behind it is not decoded.
  const uint8_t with_filler[4] = {0x98, 0x64, 0xFF, 0x11};
  EXPECT_EQ(qv_decode_iccid(with_filler, sizeof with_filler, out, sizeof out), 4);
  EXPECT_STREQ(out, "8946");

  // A pair is written only when it leaves room for the terminator.
  char five[5];
  // Two pairs and the terminator fill all 5 places; a third pair would need 7.
  EXPECT_EQ(qv_decode_iccid(file, sizeof file, five, sizeof five), 4);
  EXPECT_STREQ(five, "8946");
}

TEST(QvDecode, PlmnDigits) {
  // The first three MCC and MNC digits come low nibble first. For 13 00 62 the MCC is 3, 1, 0 and
  // the MNC is 2, 6 plus the high nibble of byte 1, which is 0. An F in that nibble means there is
  // no third MNC digit.
  struct Case {
    uint8_t b[3];
    const char* mcc;
    const char* mnc;
  } cases[] = {
      {{0x64, 0xF0, 0x11}, "460", "11"},  // 460-11, two-digit MNC
      {{0x64, 0xF0, 0x00}, "460", "00"},
      {{0x13, 0x00, 0x62}, "310", "260"},  // three-digit MNC: its last digit sits in byte 1
      {{0x32, 0xF4, 0x05}, "234", "50"},
  };
  for (const Case& c : cases) {
    char mcc[4], mnc[4];
    qv_decode_plmn(c.b, mcc, mnc);
    EXPECT_STREQ(mcc, c.mcc);
    EXPECT_STREQ(mnc, c.mnc);
  }
}

TEST(QvDecode, NeighbourRsrpRounding) {
  // Input is in tenths of a dBm and a half goes away from zero: -105.5 becomes -106, while -105.4
  // becomes -105.
  struct Case {
    int tenths, dbm;
  } cases[] = {{-1054, -105}, {-1055, -106}, {-1050, -105}, {-1059, -106}, {-950, -95}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(qv_round_rsrp(c.tenths), c.dbm) << c.tenths;
}

TEST(QvDecode, PsratNamesMapToAccessTypes) {
  struct Case {
    const char* answer;
    int access;
  } cases[] = {
      {"\r\n+PSRAT:TDD LTE\r\n\r\nOK\r\n", E_QV_NW_RAT_E_UTRAN},
      {"+PSRAT:FDD LTE", E_QV_NW_RAT_E_UTRAN},
      {"+PSRAT:CDMA&EVDO", E_QV_NW_RAT_GSM},  // "CDMA" is found first
      {"+PSRAT:WCDMA", E_QV_NW_RAT_UTRAN},
      {"+PSRAT:HSPA+", E_QV_NW_RAT_UTRANW_HSDPA_AND_HSUPA},
      {"+PSRAT:EDGE", E_QV_NW_RAT_GSMW_EGPRS},
      {"+PSRAT:NONE", E_QV_NW_RAT_NO_SVC},
      {"+PSRAT:SOMETHING", E_QV_NW_RAT_NO_SVC},
  };
  // An unknown name maps to no service, just as NONE does.
  for (const Case& c : cases)
    EXPECT_EQ(qv_cell_service_to_access(qv_psrat_index(c.answer)), c.access) << c.answer;
  EXPECT_EQ(qv_psrat_index("+PSRAT:CDMA&EVDO"), 12);
}

TEST(QvDecode, AtFieldIsBoundedAndStopsAtLineEnd) {
  char out[8];
  EXPECT_EQ(qv_at_field("\r\n+CGMM: RK413\r\n\r\nOK\r\n", "+CGMM: ", out, sizeof out), 0);
  EXPECT_STREQ(out, "RK413");
  char tiny[3];
  EXPECT_EQ(qv_at_field("+CGMM: RK413\r\n", "+CGMM: ", tiny, sizeof tiny), 0);
  // With no room left there is no terminator, so the check takes exactly three characters.
  EXPECT_EQ(std::string(tiny, 3), "RK4");  // bounded by the length, as documented
  EXPECT_EQ(qv_at_field("\r\nOK\r\n", "+CGMM: ", out, sizeof out), -1);
}

TEST(QvLog, LineFormatAndMask) {
  // Static because a lambda that converts to a plain function pointer cannot capture locals.
  static std::string got;
  static int got_level;
  got.clear();
  QV_OL_Liblog_Level_Set(QV_OL_LOG_WARNING, [](int level, const char* text) {
    got = text;
    got_level = level;
  });
  qv_ol_log(QV_OL_LOG_ERROR, "/a/b\\qv_sim.cpp", "QV_SIM_GetIMSI", 7, "x=%d", 5);
  EXPECT_EQ(got, "[qv_sim.cpp]QV_SIM_GetIMSI|007::x=5\n");
  EXPECT_EQ(got_level, QV_OL_LOG_ERROR);
  got.clear();
  qv_ol_log(QV_OL_LOG_DEBUG, "f", "g", 1, "hidden");
  EXPECT_EQ(got, "");  // DEBUG is not within the WARNING mask
  QV_OL_Liblog_Level_Set(QV_OL_LOG_DEBUG, nullptr);
  qv_ol_log(QV_OL_LOG_ERROR, "f", "g", 1, "no sink");
  EXPECT_EQ(got, "");
}
