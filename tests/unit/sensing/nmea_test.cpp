// NMEA text handling: checksum, field extraction and its comma rule,
// coordinates, GSV normalisation, the satellite list and the SNR sum.
#include "sensing/nmea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ChecksumCase {
  const char* sentence;
  int expected;
};

TEST(NmeaChecksum, AcceptsMatchingDigitsInEitherCase) {
  const ChecksumCase cases[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 1},
      {"$GPGSV,2,1,06,14,49,042,20,19,34,153,22,30,34,085,24,05,16,232,,1*6B", 1},
      {"$GPGSV,2,1,06,14,49,042,20,19,34,153,22,30,34,085,24,05,16,232,,1*6b", 1},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", 0},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0},  // no '*'
      {"GPGGA,123519*47", 0},                                                 // no '$'
      {"$GPGGA,123519*G7", 0},                                                // not hex
  };
  for (const ChecksumCase& c : cases)
    EXPECT_EQ(check_data_invalid(c.sentence), c.expected) << c.sentence;
}

struct FieldCase {
  const char* sentence;
  int n;
  int rc;
  const char* f[4];
};

TEST(NmeaFields, CopiesFourFieldsWithTheCommaShift) {
  const FieldCase cases[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47",
       6,
       1,
       {"1", "08", "0.9", "545.4"}},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47",
       2,
       1,
       {"4807.038", "N", "01131.000", "E"}},
      // An empty field inside the span takes the next comma as its first character.
      {"$GPGGA,123519,,,,,1,08,,545.4,M*47", 6, 1, {"1", "08", ",545.4", "M"}},
      {"$GPGGA,,,,,,0,,,,,,,,*66", 6, 1, {"0", ",", ",", ","}},
      // Field N itself empty: its comma becomes its text.
      {"$GPVTG,,T,,M,,N,,K,N*2C", 7, 1, {",K", "N", "", ""}},
      // The sentence ends before the span is full.
      {"$GPRMC,a,b*00", 1, 1, {"a", "b", "", ""}},
      {"$GPRMC,a,b*00", 2, 1, {"b", "", "", ""}},
      {"$GPRMC,a,b*00", 3, 0, {"", "", "", ""}},  // fewer than 3 commas
      {"$GPRMC,a,*00", 2, 0, {"", "", "", ""}},   // field 2 starts with '*'
      {"", 1, 0, {"", "", "", ""}},
  };
  for (const FieldCase& c : cases) {
    char f[4][kNmeaFieldLen];
    std::memset(f, 'x', sizeof f);
    EXPECT_EQ(get_offset_value_list(c.sentence, c.n, f[0], f[1], f[2], f[3]), c.rc)
        << c.sentence << " n=" << c.n;
    for (int k = 0; k < 4; ++k) EXPECT_STREQ(f[k], c.f[k]) << c.sentence << " field " << c.n + k;
  }
}

TEST(NmeaFields, NullBuffersAreSkippedAndLongFieldsAreBounded) {
  char a[kNmeaFieldLen], c[kNmeaFieldLen];
  EXPECT_EQ(get_offset_value_list("$GPX,1,2,3,4*00", 1, a, nullptr, c, nullptr), 1);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(c, "3");
  char guard_before[8], f[kNmeaFieldLen], guard_after[8];
  std::memset(guard_before, 0x5A, sizeof guard_before);
  std::memset(guard_after, 0x5A, sizeof guard_after);
  EXPECT_EQ(
      get_offset_value_list("$GPX,0123456789ABCDEFGHIJ,2*00", 1, f, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(f, "0123456789ABCDE");  // 15 characters kept, the rest ignored
  for (char g : guard_before) EXPECT_EQ(g, 0x5A);
  for (char g : guard_after) EXPECT_EQ(g, 0x5A);
  EXPECT_EQ(get_offset_value_list("$GPX,1,2*00", 1, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(NmeaCoordinates, DegreesAndMinutesInMillionths) {
  struct {
    const char* text;
    int d;
    uint32_t expected;
  } cases[] = {
      {"4807.038", 2, 48117300},  {"01131.000", 3, 11516667},   {"3645.876678", 2, 36764611},
      {"00420.8266", 3, 4347110}, {"12118.8556", 3, 121314260}, {"0000.0000", 2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(name_text_2_float(c.text, c.d), c.expected) << c.text;
}

TEST(NmeaGsv, EmptyFieldsBecomeZero) {
  char out[kNmeaSlotLen];
  rk410_change_gpgsv_data("$GPGSV,2,2,06,07,05,097,,13,80,264,,1*64", out, sizeof out);
  EXPECT_STREQ(out, "$GPGSV,2,2,06,07,05,097,0,13,80,264,0,1*64");
  rk410_change_gpgsv_data("$GPGSV,1,1,01,,,,*00", out, sizeof out);
  EXPECT_STREQ(out, "$GPGSV,1,1,01,0,0,0,0*00");
  rk410_change_gpgsv_data("$GPGSV,1,1,01,05,16,232,", out, sizeof out);
  EXPECT_STREQ(out, "$GPGSV,1,1,01,05,16,232,0");
}

GsvCycle cycle_of(const std::vector<std::string>& sentences) {
  GsvCycle c;
  std::memset(&c, 0, sizeof c);
  for (const std::string& s : sentences) {
    std::snprintf(c.sentences[c.count], kNmeaSlotLen, "%s", s.c_str());
    ++c.count;
  }
  return c;
}

std::vector<std::string> listed(const SatelliteList& l) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < l.count; ++i)
    out.push_back(std::string(l.sats[i].prn) + ":" + l.sats[i].snr);
  return out;
}

TEST(NmeaSatellites, ThreeSentencesWithElevenInViewAndTheSnrRule) {
  // The third sentence carries 11 - 4 x 2 = 3 blocks; a fourth block in it is not read.
  GsvCycle c = cycle_of({
      "$GPGSV,3,1,11,01,10,100,,02,20,200,20,03,30,300,21,04,40,040,35*00",
      "$GPGSV,3,2,11,05,50,050,45,06,60,060,19,07,70,070,22,08,80,080,30*00",
      "$GPGSV,3,3,11,09,10,010,40,10,20,020,25,11,30,030,50,12,40,040,44*00",
  });
  SatelliteList l;
  ASSERT_EQ(build_satellite_list(c, &l), 1);
  EXPECT_EQ(listed(l), (std::vector<std::string>{"03:21", "04:35", "05:45", "07:22", "08:30",
                                                 "09:40", "10:25", "11:50"}));
  EXPECT_EQ(satellite_snr_sum(l), 50 + 45 + 40 + 35);
}

TEST(NmeaSatellites, AnUntrackedLastSatelliteDoesNotSpoilTheCycle) {
  GsvCycle c = cycle_of({"$GPGSV,1,1,02,14,49,042,30,05,16,232,*6B"});
  SatelliteList l;
  ASSERT_EQ(build_satellite_list(c, &l), 1);
  EXPECT_EQ(listed(l), (std::vector<std::string>{"14:30"}));
}

TEST(NmeaSatellites, SnrSumOfTwoIsTheirSum) {
  GsvCycle c = cycle_of({"$GPGSV,1,1,02,14,49,042,30,19,34,153,25*00"});
  SatelliteList l;
  ASSERT_EQ(build_satellite_list(c, &l), 1);
  EXPECT_EQ(l.count, 2u);
  EXPECT_EQ(satellite_snr_sum(l), 55);
}

TEST(NmeaSatellites, MissingFieldFailsAndEmptyCycleFails) {
  SatelliteList l;
  GsvCycle none = cycle_of({});
  EXPECT_EQ(build_satellite_list(none, &l), 0);
  GsvCycle cut = cycle_of({"$GPGSV,1,1,04,14,49,042,30,19*00"});
  EXPECT_EQ(build_satellite_list(cut, &l), 0);
  EXPECT_EQ(l.count, 1u);  // what was added before the missing field stays
}

// Sentence and satellite counts at the ends of the int range (a broken or
// hostile sentence) are read without overflow: a last sentence said to hold
// more blocks than it has fields fails after the blocks it has, one said to
// hold none or fewer adds nothing more.
TEST(NmeaSatellites, ExtremeCountsDoNotOverflow) {
  struct Case {
    const char* sentence;
    int result;
    unsigned count;
  } cases[] = {
      {"$GPGSV,-2147483648,1,05,14,49,042,30*00", 0, 1},  // sentence 1 of a negative total
      {"$GPGSV,-1837658569,1,9,14,49,042,30*00", 0, 1},   // as the fuzzer found it
      {"$GPGSV,1,1,-2147483648,14,49,042,30*00", 1, 0},   // no block in the last sentence
      {"$GPGSV,1,1,2147483647,14,49,042,30*00", 0, 1},    // far more blocks than fields
  };
  for (const Case& c : cases) {
    SatelliteList l;
    EXPECT_EQ(build_satellite_list(cycle_of({c.sentence}), &l), c.result) << c.sentence;
    EXPECT_EQ(l.count, c.count) << c.sentence;
  }
}

TEST(NmeaSatellites, MoreThanThirtyTwoQualifyingAreBounded) {
  std::vector<std::string> s;
  for (int k = 1; k <= 9; ++k) {
    std::string line = "$GPGSV,9,";
    line += std::to_string(k) + ",36";
    for (int j = 0; j < 4; ++j) line += ",9" + std::to_string(j) + ",10,100,4" + std::to_string(j);
    s.push_back(line + "*00");
  }
  GsvCycle c = cycle_of(s);
  SatelliteList l;
  ASSERT_EQ(build_satellite_list(c, &l), 1);
  EXPECT_EQ(l.count, 32u);
}

TEST(NmeaSort, LargestFirst) {
  uint8_t v[6] = {20, 250, 0, 21, 128, 21};
  pt_quicksort(v, 6);
  EXPECT_EQ(std::vector<uint8_t>(v, v + 6), (std::vector<uint8_t>{250, 128, 21, 21, 20, 0}));
}

}  // namespace
