// The GNSS engine: sentence handlers and the fix record, the supervision
// timeline, the forced invalidation, the navigation session over the modem
// socket, and replays of real receiver captures against a reference decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/modem/loc.h"
#include "sensing/gps.h"
#include "sensing/loc_nav.h"
#include "sensing/motion.h"
#include "sensing_support.h"
#include "support/loc_peer.h"
#include "support/sandbox.h"

using sensingtest::nmea;
using sensingtest::world;

namespace {

class GpsEngine : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    gps_reset_for_test();
    sensingtest::install_world();
    motion_reset_for_test();
  }
  void TearDown() override {
    gps_reset_for_test();
    sensingpeer::set_hooks(nullptr);
  }
};

// Receiver switched on without a modem socket: the start fails, the engine's
// switch stays on (as the design has it), so the handlers' values are readable.
void switch_on_without_session() {
  // The result isn't checked, since without a peer the start is expected to fail. The flag checked
  // next is what makes the values readable.
  gps_module_ctl(1);
  ASSERT_EQ(get_gps_enable_flag(), 1);
}

// A known byte in every field shows afterwards what a call wrote: a field that was left alone
// still holds the pattern.
GpsInfo filled(uint8_t byte) {
  GpsInfo g;
  std::memset(&g, byte, sizeof g);
  return g;
}

TEST_F(GpsEngine, GgaExamplesGiveTheFixRecord) {
  switch_on_without_session();
  struct Case {
    std::string sentence;
    int rc;
    double lat, lon;
    float alt;
    uint32_t sats;
  };
  // Degrees and minutes become decimal degrees: 4807.038 is 48 + 7.038 / 60 = 48.1173, negative
  // for S and W. The altitude is cut towards zero, so 545.4 gives 545, -12.5 gives -12 and -0.7
  // gives 0. The last case has three satellites, the fewest that make a fix.
  const Case cases[] = {
      {nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 1, 48.1173, 11.516667,
       545.0f, 8},
      {nmea("GPGGA,123519,4807.038,S,01131.000,W,1,05,0.9,-12.5,M,46.9,M,,"), 1, -48.1173,
       -11.516667, -12.0f, 5},
      {nmea("GPGGA,123520,3645.876678,N,03124.668626,E,1,03,1.1,-0.7,M,32.0,M,,"), 1, 36.764611,
       31.411144, 0.0f, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_gps_gga(c.sentence.c_str()), 1) << c.sentence;
    // Filled with 0xFF, so the zero in reserved0 proves it was written, while the spare bytes keep
    // the pattern.
    GpsInfo g = filled(0xFF);
    ASSERT_EQ(iot_get_gps_info(&g), c.rc) << c.sentence;
    EXPECT_NEAR(g.latitude, c.lat, 1e-9) << c.sentence;
    EXPECT_NEAR(g.longitude, c.lon, 1e-9) << c.sentence;
    EXPECT_EQ(g.altitude, c.alt) << c.sentence;
    EXPECT_EQ(g.satellites, c.sats);
    EXPECT_EQ(g.reserved0, 0u);
    EXPECT_EQ(g.spare[0], 0xFF) << "the spare bytes keep what the caller put there";
  }
}

TEST_F(GpsEngine, LowerCaseChecksumDigitsAreAccepted) {
  switch_on_without_session();
  // Only the last two characters, the checksum digits, are lowered below. The letters of the
  // sentence itself count towards the checksum and must stay as they are.
  std::string s = nmea("GPGGA,1,5000.0000,N,00400.0000,E,1,04,1.0,100.0,M,,M,,");
  for (char& c : s)
    if (c >= 'A' && c <= 'F' && &c > &s[s.size() - 3]) c = static_cast<char>(c - 'A' + 'a');
  EXPECT_EQ(check_gps_gga(s.c_str()), 1) << s;
}

TEST_F(GpsEngine, FixQualityZeroClearsSatellitesButKeepsThePosition) {
  switch_on_without_session();
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,").c_str()), 1);
  // Quality 0 makes the handler return 0, yet it still acts on the sentence: the satellite count
  // drops from 8 to 0.
  EXPECT_EQ(check_gps_gga("$GPGGA,,,,,,0,,,,,,,,*66"), 0);
  EXPECT_EQ(get_gps_satellites(), 0);
  GpsInfo g = filled(0x5A);
  EXPECT_EQ(iot_get_gps_info(&g), 0);
  EXPECT_EQ(g.satellites, 0x5A5A5A5Au) << "untouched without a fix";
  char lat_letter = 0;
  uint32_t lat = 0, lon = 0;
  // Outputs the caller doesn't want may be null. The return value says there is no fix, but the
  // last position is still delivered, in millionths of a degree: 48.1173 becomes 48117300.
  EXPECT_EQ(get_gps_list(nullptr, &lon, &lat_letter, &lat, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lat, 48117300u);
  EXPECT_EQ(lon, 11516667u);
  EXPECT_EQ(lat_letter, 'N');
}

TEST_F(GpsEngine, TwoSatellitesAreNoFixAndABadChecksumChangesNothing) {
  switch_on_without_session();
  // The handler accepts the sentence and returns 1; it is the record that refuses two satellites.
  // Course then still holds the 0x11 pattern.
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,02,0.9,545.4,M,,M,,").c_str()), 1);
  GpsInfo g = filled(0x11);
  EXPECT_EQ(iot_get_gps_info(&g), 0);
  EXPECT_EQ(g.course, 0x11111111);
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,07,0.9,545.4,M,,M,,").c_str()), 1);
  // The sentence claims 9 satellites but its checksum doesn't match, so the 7 from the sentence
  // before must remain.
  EXPECT_EQ(check_gps_gga("$GPGGA,1,0000.000,N,00000.000,E,1,09,0.9,1.0,M,,M,,*00"), 0);
  EXPECT_EQ(get_gps_satellites(), 7);
}

TEST_F(GpsEngine, CourseAndSpeedNeedSatellitesAndTheirFields) {
  switch_on_without_session();
  const std::string rmc = nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  const std::string vtg = nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
  EXPECT_EQ(check_gps_rmc(rmc.c_str()), 0) << "no satellites yet";
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,06,0.9,545.4,M,,M,,").c_str()), 1);
  EXPECT_EQ(check_gps_rmc(rmc.c_str()), 1);
  EXPECT_EQ(check_gps_vtg(vtg.c_str()), 1);
  GpsInfo g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.course, 84);
  EXPECT_EQ(g.speed, 10.0f);
  // An empty course or speed field (a standstill) is read as empty: both stay.
  EXPECT_EQ(check_gps_rmc(nmea("GPRMC,2,A,4807.038,N,01131.000,E,0.00,,230394,003.1,W").c_str()),
            0);
  EXPECT_EQ(check_gps_vtg(nmea("GPVTG,,T,,M,0.0,N,,K,A").c_str()), 0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.course, 84);
  EXPECT_EQ(g.speed, 10.0f);
}

// The two sentences carry SNR values 30, 25, 20, none and 21. The count is 3 and the sum 76, so
// the satellite with 20 is left out and the one with 21 counts.
TEST_F(GpsEngine, GsvCycleGivesTheSnrSumAndTheFactoryCount) {
  ASSERT_EQ(rk410_get_all_gpgsv_data(
                nmea("GPGSV,2,1,05,01,10,100,30,02,20,200,25,03,30,300,20,04,40,040,").c_str()),
            1);
  SatelliteList l;
  // The first of two sentences is stored, but the list is handed out only after the second one
  // closes the cycle.
  EXPECT_EQ(iot_get_gps_snr_data(&l), 0) << "the cycle is not complete";
  ASSERT_EQ(rk410_get_all_gpgsv_data(nmea("GPGSV,2,2,05,05,50,050,21").c_str()), 1);
  ASSERT_EQ(iot_get_gps_snr_data(&l), 1);
  EXPECT_EQ(l.count, 3u);
  EXPECT_EQ(check_gps_gsv(), 1);
  switch_on_without_session();
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,05,0.9,5.0,M,,M,,").c_str()), 1);
  GpsInfo g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.snr_sum, 30u + 25u + 21u);
  // The limit itself doesn't count: above 21 there are 30 and 25, above 0 all three listed
  // satellites.
  EXPECT_EQ(iot_get_gps_snr_num(21), 2);
  EXPECT_EQ(iot_get_gps_snr_num(0), 3);
}

TEST_F(GpsEngine, GsvCycleOfMoreThanTwelveSentencesIsBounded) {
  for (int k = 1; k <= 14; ++k) {
    // Four satellites in each of 14 sentences, all with SNR 30, so none is left out for a weak
    // signal. Sentences 13 and 14 are still answered with 1.
    std::string body = "GPGSV,14," + std::to_string(k) + ",56";
    for (int j = 0; j < 4; ++j) body += "," + std::to_string(k * 4 + j) + ",10,100,30";
    EXPECT_EQ(rk410_get_all_gpgsv_data(nmea(body).c_str()), 1);
  }
  SatelliteList l;
  ASSERT_EQ(iot_get_gps_snr_data(&l), 1) << "the first twelve sentences make the cycle";
  // Twelve sentences carry 48 satellites, but the list stops at 32.
  EXPECT_EQ(l.count, 32u);
}

// A GSV cycle is taken only when all its sentences came, in order, from its
// first: a lost, repeated or foreign sentence drops the cycle in progress, and
// the last complete cycle stays (six satellites of cycle A).
TEST_F(GpsEngine, GsvCycleWithALostSentenceIsDropped) {
  const std::string a1 = nmea("GPGSV,2,1,06,01,10,100,30,02,10,100,31,03,10,100,32,04,10,100,33");
  const std::string a2 = nmea("GPGSV,2,2,06,05,10,100,34,06,10,100,35");
  const std::string c1 = nmea("GPGSV,3,1,11,11,10,100,41,12,10,100,42,13,10,100,43,14,10,100,44");
  const std::string c2 = nmea("GPGSV,3,2,11,15,10,100,45,16,10,100,46,17,10,100,47,18,10,100,48");
  const std::string c3 = nmea("GPGSV,3,3,11,19,10,100,49,20,10,100,50,21,10,100,51");
  struct Case {
    const char* what;
    std::vector<std::string> after_a;  // sentences after a complete cycle A
    int listed;                        // satellites above SNR 20 afterwards
  };
  const Case cases[] = {
      {"first sentence lost", {a2}, 6},
      {"first lost, then a whole cycle", {a2, c1, c2, c3}, 11},
      {"middle sentence lost", {c1, c3}, 6},
      {"a sentence repeated", {c1, c2, c2, c3}, 6},
      {"a lower number", {c1, c2, a1, c3}, 6},
      {"the total changes", {c1, a2}, 6},
      {"a repeated first sentence starts again", {c1, c1, c2, c3}, 11},
      {"a cycle cut by a new first sentence", {c1, c2, a1, a2}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gps_reset_for_test();
    ASSERT_EQ(rk410_get_all_gpgsv_data(a1.c_str()), 1);
    ASSERT_EQ(rk410_get_all_gpgsv_data(a2.c_str()), 1);
    ASSERT_EQ(iot_get_gps_snr_num(20), 6);
    for (const std::string& s : c.after_a) EXPECT_EQ(rk410_get_all_gpgsv_data(s.c_str()), 1);
    EXPECT_EQ(iot_get_gps_snr_num(20), c.listed);
    SatelliteList l;
    ASSERT_EQ(iot_get_gps_snr_data(&l), 1);
    EXPECT_EQ(l.count, static_cast<uint32_t>(c.listed));
    ASSERT_EQ(check_gps_gsv(), 1);
  }
  // The first sentence of a cycle whose second was lost, and a second (same
  // total, same satellites in view) of the next second's cycle whose first
  // was lost: no cycle of four weak and two strong satellites.
  const std::string weak1 =
      nmea("GPGSV,2,1,06,01,10,100,10,02,10,100,11,03,10,100,12,04,10,100,13");
  gps_reset_for_test();
  ASSERT_EQ(rk410_get_all_gpgsv_data(a1.c_str()), 1);
  ASSERT_EQ(rk410_get_all_gpgsv_data(a2.c_str()), 1);
  ASSERT_EQ(rk410_get_all_gpgsv_data(weak1.c_str()), 1);
  sensingtest::advance_ms(1000);
  ASSERT_EQ(rk410_get_all_gpgsv_data(a2.c_str()), 1);
  EXPECT_EQ(iot_get_gps_snr_num(20), 6) << "a second sentence a second later";
  ASSERT_EQ(rk410_get_all_gpgsv_data(
                nmea("GPGSV,2,1,07,01,10,100,10,02,10,100,11,03,10,100,12,04,10,100,13").c_str()),
            1);
  ASSERT_EQ(rk410_get_all_gpgsv_data(a2.c_str()), 1);
  EXPECT_EQ(iot_get_gps_snr_num(20), 6) << "another count of satellites in view";
}

// A GGA whose checksum is good but whose position no receiver can send gives
// no fix: the previous values all stay.
TEST_F(GpsEngine, ImpossibleCoordinatesChangeNothing) {
  switch_on_without_session();
  const char* const bad[] = {
      "GPGGA,1,-807.038,N,01131.000,E,1,09,0.9,9.0,M,,M,,",   // a sign
      "GPGGA,1,9959.999,N,01131.000,E,1,09,0.9,9.0,M,,M,,",   // latitude 99
      "GPGGA,1,9000.001,N,01131.000,E,1,09,0.9,9.0,M,,M,,",   // just past the pole
      "GPGGA,1,4860.000,N,01131.000,E,1,09,0.9,9.0,M,,M,,",   // 60 minutes
      "GPGGA,1,4807.038,N,18100.000,E,1,09,0.9,9.0,M,,M,,",   // longitude 181
      "GPGGA,1,4807.038,N,-1131.000,W,1,09,0.9,9.0,M,,M,,",   // a sign
      "GPGGA,1,4807.038,N,01175.000,E,1,09,0.9,9.0,M,,M,,",   // 75 minutes
      "GPGGA,1,4807.0x8,N,01131.000,E,1,09,0.9,9.0,M,,M,,",   // not a number
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,").c_str()),
              1);
    EXPECT_EQ(check_gps_gga(nmea(body).c_str()), 0);
    GpsInfo g = filled(0);
    ASSERT_EQ(iot_get_gps_info(&g), 1);
    EXPECT_NEAR(g.latitude, 48.1173, 1e-9);
    EXPECT_NEAR(g.longitude, 11.516667, 1e-9);
    EXPECT_EQ(g.altitude, 545.0f);
    EXPECT_EQ(g.satellites, 8u);
  }
  // The limits themselves are positions.
  EXPECT_EQ(check_gps_gga(nmea("GPGGA,1,9000.000,S,18000.000,W,1,09,0.9,9.0,M,,M,,").c_str()), 1);
  GpsInfo g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_DOUBLE_EQ(g.latitude, -90.0);  // by value: the record is packed
  EXPECT_DOUBLE_EQ(g.longitude, -180.0);
}

// The "rest ignored" line of an over-long GSV cycle comes at most once a
// minute of boot time, whatever the wall clock does.
TEST_F(GpsEngine, GsvOverflowLineIsLimitedOnTheBootTimeClock) {
  mLogInit(LOG_TRACE, LOG_OUT_CONSOLE);
  auto overflow_lines = [] {
    testing::internal::CaptureStdout();
    for (int k = 1; k <= 14; ++k) {
      std::string body = "GPGSV,14," + std::to_string(k) + ",56";
      for (int j = 0; j < 4; ++j) body += "," + std::to_string(k * 4 + j) + ",10,100,30";
      rk410_get_all_gpgsv_data(nmea(body).c_str());
    }
    std::string out = testing::internal::GetCapturedStdout();
    int n = 0;
    for (size_t p = 0; (p = out.find("GSV cycle over", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_EQ(overflow_lines(), 1);
  sensingtest::advance_ms(30000);
  world().now += 3600;  // the wall clock jumps an hour
  EXPECT_EQ(overflow_lines(), 0) << "30 s of boot time later";
  sensingtest::advance_ms(31000);
  world().now -= 86400;  // and back a day
  EXPECT_EQ(overflow_lines(), 1) << "61 s of boot time later";
}

// Runs passes of the supervision loop (one a second) and returns the lengths
// of the runs of seconds with the receiver on and off, starting with on. A
// pass that found the receiver off counts its stopped seconds up.
std::vector<int> runs(GpsLoopState* st, int passes, int move_at = -1) {
  std::vector<int> out;
  bool last_on = true;
  int len = 0;
  for (int i = 1; i <= passes; ++i) {
    // Passes count from 1, so the default of -1 never matches. The hint is set before the pass,
    // which lets that same pass react to it.
    if (i == move_at) set_ebike_move_status(1);
    int stopped_before = st->stopped_s;
    gps_loop_pass(st);
    // The receiver's state is read from the counter: if stopped_s grew, the pass found it off. The
    // pass that switches it off therefore still belongs to the run with it on.
    bool on = st->stopped_s <= stopped_before;
    if (on != last_on) {
      out.push_back(len);
      len = 0;
      last_on = on;
    }
    ++len;
  }
  // The last run ends where the passes end and may be cut short, so callers compare the leading
  // entries.
  out.push_back(len);
  return out;
}

TEST_F(GpsEngine, ParkedWithoutFixBacksOffAndMotionResetsIt) {
  GpsLoopState st;
  gps_loop_init(&st);
  gps_module_ctl(1);
  // 300 on, about 600 off, 300 on, about 900 off.
  std::vector<int> r1 = runs(&st, 2110);
  // 300 + 601 + 300 + 901 is 2102, so 2110 passes are just enough to complete the fourth run.
  ASSERT_GE(r1.size(), 4u);
  EXPECT_EQ(std::vector<int>(r1.begin(), r1.begin() + 4), (std::vector<int>{300, 601, 300, 901}));
  // Motion during an off period: on at once, and the interval is back to 300.
  GpsLoopState st2;
  gps_loop_init(&st2);
  gps_module_ctl(1);
  // The receiver goes off in pass 300 and motion comes in pass 400, which leaves passes 301 to 399
  // off, 99 in all. The four runs add up to 1300, the number of passes.
  std::vector<int> r = runs(&st2, 1300, 400);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], 300);
  EXPECT_EQ(r[1], 99) << "off until the motion pass";
  EXPECT_EQ(r[2], 300);
  EXPECT_EQ(r[3], 601);
  EXPECT_EQ(get_ebike_move_status(), 0) << "the engine consumed the hint";
}

TEST_F(GpsEngine, BikeOnRestartsAfterOneSecondOff) {
  world().bike_on = 1;
  GpsLoopState st;
  gps_loop_init(&st);
  gps_module_ctl(1);
  for (int i = 1; i <= 601; ++i) {
    gps_loop_pass(&st);
    // With the bike on, pass 300 switches off and pass 301 on again, and the same happens at 600
    // and 601. The loop runs to 601 to see the second restart too.
    bool off_now = i == 300 || i == 600;
    ASSERT_EQ(get_gps_enable_flag(), off_now ? 0 : 1) << "after pass " << i;
  }
}

TEST_F(GpsEngine, ForcedInvalidationAtMostOncePer600Seconds) {
  sensingtest::at(5000);
  EXPECT_EQ(gps_invalid(), 5000);
  EXPECT_EQ(get_gps_update_count(), 306);
  sensingtest::at(5300);
  EXPECT_EQ(gps_invalid(), 300) << "second call within 600 s: seconds since the first";
  sensingtest::at(5600);
  EXPECT_EQ(gps_invalid(), 5600);
}

TEST_F(GpsEngine, LnaSwitchedOnThroughTheGpioNodes) {
  // The nodes are created first, with the pin as an input at 0, so that the values read back can
  // only come from init_lna_gpio.
  sandbox.write("/sys/class/gpio/export", "");
  sandbox.write("/sys/class/gpio/gpio4/direction", "in");
  sandbox.write("/sys/class/gpio/gpio4/value", "0");
  EXPECT_EQ(init_lna_gpio(), 1);
  EXPECT_EQ(sandbox.read("/sys/class/gpio/export"), "4");
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio4/direction"), "out");
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio4/value"), "1");
  // Success is 0 here, while init_lna_gpio reports it with 1.
  EXPECT_EQ(fw_lna_disable(), 0);
  EXPECT_EQ(sandbox.read("/sys/class/gpio/gpio4/value"), "0");
  std::string events = sandbox.read("/run/platform-events.jsonl");
  EXPECT_NE(
      events.find(
          "\"action\":\"sysfs_write\",\"path\":\"/sys/class/gpio/gpio4/value\",\"value\":\"1\""),
      std::string::npos)
      << events;
}

// ---- the session over the modem socket

template <typename F>
bool eventually(F f, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more try after the deadline, so a condition that came true during the last sleep still
  // counts.
  return f();
}

TEST_F(GpsEngine, SessionStartsWithTheRequestAndFillsTheSlots) {
  // The peer has to exist before the receiver is switched on, as the start opens the modem socket.
  testsupport::LocPeer peer(sandbox);
  ASSERT_EQ(gps_module_ctl(1), 0);
  ASSERT_EQ(get_gps_start_flag(), 1);
  std::vector<std::string> got = peer.received();
  // The order is fixed: open the client, register the event mask, then send the start request. The
  // checks below rely on it through the indexes 0, 1 and 2.
  ASSERT_GE(got.size(), 3u);
  EXPECT_NE(got[0].find("\"op\":\"loc_open\""), std::string::npos);
  EXPECT_NE(got[0].find("FFFFFFFFFFFFFFFF"), std::string::npos) << "all 64 event bits";
  EXPECT_NE(got[1].find("\"op\":\"loc_register_mask\""), std::string::npos);
  const std::string& start = got[2];
  for (const char* f :
       {"\"msg\":34", "\"session_id\":1", "\"fix_recurrence_valid\":1", "\"fix_recurrence\":1",
        "\"horizontal_accuracy_valid\":0", "\"horizontal_accuracy\":3",
        "\"intermediate_report_valid\":1", "\"intermediate_report\":1", "\"min_interval_valid\":1",
        "\"min_interval\":0", "\"application_id_valid\":0", "\"altitude_assumed_valid\":1",
        "\"altitude_assumed\":1"})
    EXPECT_NE(start.find(f), std::string::npos) << f << " in " << start;

  const std::string gga = nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
  // Sent first, with 12 satellites at position zero. If it were accepted, it could take the place
  // of the real sentence or its count of 8.
  peer.push_nmea(nmea("GNGGA,1,0000.000,N,00000.000,E,1,12,0.9,1.0,M,,M,,"));  // another talker
  peer.push_nmea(gga);
  char slots[kNmeaSlotsBytes];
  // The sentence arrives over the socket at its own time, so the slots are polled until it is the
  // first string in them.
  ASSERT_TRUE(
      eventually([&] { return rk410_loc_get_nmea_info(slots) == 0 && gga == std::string(slots); }));
  check_gps_nmea_data(slots);
  EXPECT_EQ(get_gps_satellites(), 8);

  ASSERT_EQ(gps_module_ctl(0), 0);
  // Stopping is the mirror of starting: the stop request first, then the client is closed. After
  // that the slots can't be read, and a second stop is refused.
  EXPECT_TRUE(peer.wait_received("\"msg\":35", 5000));
  EXPECT_TRUE(peer.wait_received("\"op\":\"loc_close\"", 5000));
  EXPECT_EQ(rk410_loc_get_nmea_info(slots), -1);
  EXPECT_EQ(rk410_loc_stop_navigation(), -1) << "not started";
}

TEST_F(GpsEngine, RefusedStartClosesItsClient) {
  testsupport::LocPeer peer(sandbox);
  peer.refuse_start = true;
  EXPECT_EQ(gps_module_ctl(1), -1);
  EXPECT_EQ(get_gps_enable_flag(), 1) << "the switch stays on after a failed start";
  EXPECT_EQ(get_gps_start_flag(), 0);
  // The client was already open when the start was refused, so the failure path has to close it or
  // it would stay open.
  EXPECT_TRUE(peer.wait_received("\"op\":\"loc_close\"", 5000));
}

TEST_F(GpsEngine, FrozenPositionRestartsTheReceiver) {
  testsupport::LocPeer peer(sandbox);
  world().bike_on = 1;
  GpsLoopState st;
  gps_loop_init(&st);
  ASSERT_EQ(gps_module_ctl(1), 0);
  const std::string gga = nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,");
  peer.push_nmea(gga);
  char slots[kNmeaSlotsBytes];
  ASSERT_TRUE(eventually([&] { return rk410_loc_get_nmea_info(slots) == 0 && slots[0] == '$'; }));
  gps_loop_pass(&st);
  sensingtest::at(100000);
  gps_invalid();
  gps_loop_pass(&st);  // the same position: the count passes 300, the receiver goes off
  EXPECT_EQ(get_gps_enable_flag(), 0);
  EXPECT_TRUE(peer.wait_received("\"msg\":35", 5000));
  gps_loop_pass(&st);  // bike on: back on one second later
  EXPECT_EQ(get_gps_enable_flag(), 1);
  EXPECT_EQ(get_gps_start_flag(), 1);
}

// ---- real captures against the reference decoder's reports

std::string capture_dir() {
  // The environment variable wins over the two usual places and is taken unchecked. Those places
  // count only if they hold a README.md; with neither, the result is empty and the capture tests
  // are skipped.
  if (const char* d = std::getenv("IOT_NMEA_DIR")) return d;
  std::string here = __FILE__;  // .../tests/unit/sensing/gps_engine_test.cpp
  std::string repo = here.substr(0, here.rfind("/tests/unit/"));
  for (const std::string& d :
       {repo + "/../shared/testdata/nmea", std::string("/work/shared/testdata/nmea")}) {
    std::ifstream probe(d + "/README.md");
    if (probe) return d;
  }
  return "";
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) {
    // Captures may have CRLF line ends. Without the carriage return, their sentences can be
    // compared exactly with those of the reference file.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// A number member of a one-line JSON report, NaN when absent.
double json_number(const std::string& line, const char* key) {
  // The quotes and the colon make the match exact, so "lat" isn't found inside a longer name.
  // strtod stops at the comma or brace after the number.
  std::string k = std::string("\"") + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return NAN;
  return std::strtod(line.c_str() + p + k.size(), nullptr);
}

// The NaN defaults make a missing value fail: every comparison with NaN is false, so an absent
// altitude can't pass the check by chance.
struct Reference {
  std::string gga;
  bool has_position = false;
  double lat = NAN, lon = NAN, alt = NAN;
};

// Per $GPGGA line of the reference file, the first position report after it
// (before the next $GPGGA).
std::vector<Reference> references(const std::string& chk) {
  std::vector<Reference> out;
  for (const std::string& l : lines_of(chk)) {
    if (l.rfind("$GPGGA", 0) == 0) {
      // A new entry for each $GPGGA line, even if no position follows, keeps the list in step with
      // the capture's own GGA sentences.
      out.push_back(Reference{l});
    } else if (!out.empty() && !out.back().has_position && l.rfind("{\"class\":\"TPV\"", 0) == 0 &&
               l.find("\"lat\":") != std::string::npos) {
      out.back().has_position = true;
      out.back().lat = json_number(l, "lat");
      out.back().lon = json_number(l, "lon");
      out.back().alt = json_number(l, "altMSL");
    }
  }
  return out;
}

// GGA fields 6 (quality) and 7 (satellites) as the receiver wrote them.
bool gga_has_fix(const std::string& gga) {
  // Works out the expected result separately from the engine's parser. Empty fields are kept so
  // the numbering holds: field 0 is the sentence name, which puts quality at 6 and satellites at
  // 7.
  std::vector<std::string> f;
  std::string cur;
  for (char c : gga.substr(0, gga.find('*'))) {
    if (c == ',') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  f.push_back(cur);
  // The size check guards short sentences, and an empty field reads as 0 and means no fix. Three
  // satellites is the engine's own lower limit.
  return f.size() > 7 && std::atoi(f[6].c_str()) != 0 && std::atoi(f[7].c_str()) >= 3;
}

void feed(const std::string& sentence) {
  plat::loc::NmeaInd ind;
  std::memset(&ind, 0, sizeof ind);
  std::snprintf(ind.nmea, sizeof ind.nmea, "%s", sentence.c_str());
  // Calls the event callback directly instead of going through the socket, so the sentence is in
  // the slots on return and the caller needn't poll.
  rk410_loc_api_event_ind_callback(1, plat::loc::kEvtNmea, &ind, nullptr);
}

const char* const kCaptures[] = {"quectel-eg25-g.log", "telit-he910.log", "quectel.log",
                                 "bu353s4.log",        "haicom-305N.log", "mt3339.log",
                                 "sirfstarv-nmea.log"};

TEST_F(GpsEngine, RealCapturesMatchTheReferenceDecoder) {
  std::string dir = capture_dir();
  if (dir.empty()) GTEST_SKIP() << "no capture directory (set IOT_NMEA_DIR)";
  testsupport::LocPeer peer(sandbox);
  // The sentences don't come from the peer, but the slots can be read only while a session is
  // running.
  ASSERT_EQ(gps_module_ctl(1), 0);
  for (const char* name : kCaptures) {
    std::vector<Reference> refs = references(dir + "/" + name + ".chk");
    ASSERT_FALSE(refs.empty()) << name;
    size_t epoch = 0, compared = 0;
    for (const std::string& l : lines_of(dir + "/" + name)) {
      if (l.empty() || l[0] != '$') continue;
      feed(l);
      // Every sentence is fed, but only a $GPGGA is compared, since the reference has one entry
      // for each of those.
      if (l.rfind("$GPGGA", 0) != 0) continue;
      ASSERT_LT(epoch, refs.size()) << name;
      const Reference& ref = refs[epoch++];
      // If the two files ever get out of step, this stops the test before positions of different
      // moments are compared.
      ASSERT_EQ(ref.gga, l) << name << ": the reference follows the same sentences";
      char slots[kNmeaSlotsBytes];
      ASSERT_EQ(rk410_loc_get_nmea_info(slots), 0);
      check_gps_nmea_data(slots);
      GpsInfo g = filled(0);
      int rc = iot_get_gps_info(&g);
      ASSERT_EQ(rc, gga_has_fix(l) ? 1 : 0) << name << ": " << l;
      if (rc != 1) continue;
      ASSERT_TRUE(ref.has_position) << name << ": no reference position for " << l;
      // A millionth of a degree of latitude is about 0.11 m.
      EXPECT_NEAR(g.latitude, ref.lat, 1e-6) << name << ": " << l;
      EXPECT_NEAR(g.longitude, ref.lon, 1e-6) << name << ": " << l;
      // The engine cuts the fraction off, so it may differ from the reference by anything below a
      // whole metre.
      EXPECT_LT(std::fabs(g.altitude - ref.alt), 1.0) << name << ": " << l;
      EXPECT_EQ(g.altitude, std::trunc(g.altitude)) << "whole metres";
      ++compared;
    }
    EXPECT_EQ(epoch, refs.size()) << name;
    // Without this, a capture with no fix at all would pass without a single position having been
    // compared.
    EXPECT_GT(compared, 0u) << name << " has fixes";
  }
}

TEST_F(GpsEngine, OtherTalkersGiveNoFix) {
  std::string dir = capture_dir();
  if (dir.empty()) GTEST_SKIP() << "no capture directory (set IOT_NMEA_DIR)";
  testsupport::LocPeer peer(sandbox);
  ASSERT_EQ(gps_module_ctl(1), 0);
  size_t other_gga = 0;
  for (const char* name : kCaptures) {
    for (const std::string& l : lines_of(dir + "/" + name)) {
      // Only talkers other than GP are fed, so any fix must come from them. The length check also
      // keeps the comparison at position 3 within the string.
      if (l.size() < 6 || l[0] != '$' || l.compare(1, 2, "GP") == 0) continue;
      if (l.compare(3, 3, "GGA") == 0) ++other_gga;
      feed(l);
      char slots[kNmeaSlotsBytes];
      ASSERT_EQ(rk410_loc_get_nmea_info(slots), 0);
      check_gps_nmea_data(slots);
      GpsInfo g = filled(0);
      ASSERT_EQ(iot_get_gps_info(&g), 0) << name << ": " << l;
    }
  }
  // Makes sure the test had GGA sentences to refuse; otherwise the absence of a fix would prove
  // nothing.
  EXPECT_GT(other_gga, 0u) << "the captures hold GGA sentences of other talkers";
}

}  // namespace

// ---- faults of long-lived sessions

namespace {

using sensingtest::advance_ms;

class GpsFix : public GpsEngine {
 protected:
  // A session over the peer with one good fix handled by a loop pass.
  void session_with_fix() {
    world().bike_on = 1;
    gps_loop_init(&st);
    ASSERT_EQ(gps_module_ctl(1), 0);
    deliver(nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,"));
    gps_loop_pass(&st);
    GpsInfo g = filled(0);
    ASSERT_EQ(iot_get_gps_info(&g), 1);
    ASSERT_NEAR(g.latitude, 48.1173, 1e-9);
  }
  // One sentence through the peer, waiting until its slot holds it.
  void deliver(const std::string& s) {
    peer->push_nmea(s);
    char slots[kNmeaSlotsBytes];
    ASSERT_TRUE(eventually([&] {
      if (rk410_loc_get_nmea_info(slots) != 0) return false;
      for (int k = 0; k < kNmeaSlotCount; ++k)
        if (s == std::string(slots + k * 201)) return true;
      return false;
    })) << s;
  }
  // Loop passes one second apart until the receiver goes off; the pass count.
  int passes_until_off(int max) {
    for (int i = 1; i <= max; ++i) {
      advance_ms(1000);
      gps_loop_pass(&st);
      if (get_gps_enable_flag() == 0) return i;
    }
    return -1;
  }
  std::unique_ptr<testsupport::LocPeer> peer{new testsupport::LocPeer(sandbox)};
  GpsLoopState st;
};

TEST_F(GpsFix, RecordIsEightyBytesBackToBack) {
  EXPECT_EQ(sizeof(GpsInfo), 80u);
  EXPECT_EQ(offsetof(GpsInfo, course), 0u);
  EXPECT_EQ(offsetof(GpsInfo, snr_sum), 4u);
  EXPECT_EQ(offsetof(GpsInfo, speed), 12u);
  EXPECT_EQ(offsetof(GpsInfo, altitude), 16u);
  EXPECT_EQ(offsetof(GpsInfo, longitude), 20u);
  EXPECT_EQ(offsetof(GpsInfo, latitude), 28u);
  EXPECT_EQ(offsetof(GpsInfo, spare), 36u);
  EXPECT_EQ(offsetof(GpsInfo, reserved1), 68u);
  EXPECT_EQ(offsetof(GpsInfo, reserved2), 72u);
  EXPECT_EQ(offsetof(GpsInfo, satellites), 76u);
  // A host's 84-byte buffer read at the literal offsets: nothing written past 80.
  switch_on_without_session();
  ASSERT_EQ(check_gps_gga(nmea("GPGGA,1,4807.038,S,01131.000,W,1,09,0.9,-12.5,M,,M,,").c_str()), 1);
  unsigned char host[84];
  std::memset(host, 0xEE, sizeof host);
  ASSERT_EQ(iot_get_gps_info(reinterpret_cast<GpsInfo*>(host)), 1);
  double lon = 0, lat = 0;
  float alt = 0;
  uint32_t sats = 0, reserved = 1;
  std::memcpy(&lon, host + 20, 8);
  std::memcpy(&lat, host + 28, 8);
  std::memcpy(&alt, host + 16, 4);
  std::memcpy(&sats, host + 76, 4);
  std::memcpy(&reserved, host + 8, 4);
  EXPECT_NEAR(lon, -11.516667, 1e-9);
  EXPECT_NEAR(lat, -48.1173, 1e-9);
  EXPECT_EQ(alt, -12.0f);
  EXPECT_EQ(sats, 9u);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(host[36], 0xEE) << "spare untouched";
  for (int i = 80; i < 84; ++i) EXPECT_EQ(host[i], 0xEE) << "byte " << i << " past the record";
}

// After the host switches the receiver off and on while a fix is held, no
// GGA that parses: the old fix is no fix within the age limit, and the
// receiver is restarted after 300 weak seconds.
TEST_F(GpsFix, RestartWithoutANewGgaServesNoOldFix) {
  enum Kind { kSilent, kBadChecksum, kStartRefused };
  for (Kind kind : {kSilent, kBadChecksum, kStartRefused}) {
    SCOPED_TRACE(kind == kSilent ? "silent" : kind == kBadChecksum ? "bad checksum" : "refused");
    gps_reset_for_test();
    peer->refuse_start = false;
    session_with_fix();
    ASSERT_EQ(gps_module_ctl(0), 0);
    peer->refuse_start = kind == kStartRefused;
    gps_module_ctl(1);
    ASSERT_EQ(get_gps_enable_flag(), 1);
    if (kind == kBadChecksum) deliver("$GPGGA,2,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,*00");
    advance_ms(kGpsFixMaxAgeMs + 1);
    gps_loop_pass(&st);
    GpsInfo g = filled(0x33);
    EXPECT_EQ(iot_get_gps_info(&g), 0) << "the old position is no fix";
    EXPECT_EQ(g.satellites, 0x33333333u) << "untouched";
    EXPECT_EQ(get_gps_satellites(), 0);
    int off_after = passes_until_off(400);
    EXPECT_GE(off_after, 295);
    EXPECT_LE(off_after, 300) << "the weak-receiver restart comes";
    peer->refuse_start = false;
    advance_ms(1000);
    gps_loop_pass(&st);
    EXPECT_EQ(get_gps_enable_flag(), 1) << "bike on: back on a second later";
  }
}

// A receiver that falls silent mid-session: the fix is served up to the age
// limit and not a millisecond longer, whatever the loop does meanwhile.
TEST_F(GpsFix, SilentReceiverLosesTheFixAtTheAgeLimit) {
  session_with_fix();
  GpsInfo g = filled(0);
  advance_ms(kGpsFixMaxAgeMs);
  gps_loop_pass(&st);
  EXPECT_EQ(iot_get_gps_info(&g), 1) << "exactly at the limit";
  advance_ms(1);
  EXPECT_EQ(iot_get_gps_info(&g), 0) << "older than the limit, even before the next pass";
  gps_loop_pass(&st);
  EXPECT_EQ(iot_get_gps_info(&g), 0);
  // A new sentence of the same position brings it back.
  deliver(nmea("GPGGA,2,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,M,,"));
  gps_loop_pass(&st);
  EXPECT_EQ(iot_get_gps_info(&g), 1);
}

// Course and speed are as current as their own sentences: a GGA alone keeps
// the position current, not a course and speed of a minute ago.
TEST_F(GpsFix, CourseAndSpeedAgeLikeTheFix) {
  session_with_fix();
  deliver(nmea("GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
  deliver(nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"));
  gps_loop_pass(&st);
  GpsInfo g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  ASSERT_EQ(g.course, 84);
  ASSERT_EQ(g.speed, 10.0f);
  for (int i = 1; i <= 60; ++i) {  // a minute of GGA only (RMC and VTG lost)
    advance_ms(1000);
    char body[128];
    std::snprintf(body, sizeof body, "GPGGA,%d,4807.%03d,N,01131.000,E,1,08,0.9,545.4,M,,M,,",
                  i + 1, 38 + i);
    deliver(nmea(body));
    gps_loop_pass(&st);
    g = filled(0);
    ASSERT_EQ(iot_get_gps_info(&g), 1) << "second " << i;
    int64_t age_ms = i * 1000;
    EXPECT_EQ(g.course, age_ms <= kGpsFixMaxAgeMs ? 84 : 0) << "course " << age_ms << " ms old";
    EXPECT_EQ(g.speed, age_ms <= kGpsFixMaxAgeMs ? 10.0f : 0.0f) << "speed " << age_ms << " ms old";
  }
}

// The engine's own restart forgets course and speed as it forgets the fix:
// the next session's first GGA comes without them.
TEST_F(GpsFix, RestartClearsCourseAndSpeed) {
  session_with_fix();
  deliver(nmea("GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
  deliver(nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"));
  gps_loop_pass(&st);
  gps_invalid();  // the restart at the next pass
  advance_ms(1000);
  gps_loop_pass(&st);
  ASSERT_EQ(get_gps_enable_flag(), 0);
  advance_ms(1000);
  gps_loop_pass(&st);  // bike on: back on
  ASSERT_EQ(get_gps_start_flag(), 1);
  deliver(nmea("GPGGA,3,4807.100,N,01131.000,E,1,08,0.9,545.4,M,,M,,"));
  gps_loop_pass(&st);
  GpsInfo g = filled(0x44);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.course, 0);
  EXPECT_EQ(g.speed, 0.0f);
}

// Satellites seen by a receiver that has gone silent or off do not count:
// neither for the factory count nor for the SNR sum of the record.
TEST_F(GpsFix, SatelliteListAgesLikeTheFix) {
  session_with_fix();
  deliver(nmea("GPGSV,2,1,06,01,10,100,30,02,10,100,31,03,10,100,32,04,10,100,33"));
  deliver(nmea("GPGSV,2,2,06,05,10,100,34,06,10,100,35"));
  gps_loop_pass(&st);
  GpsInfo g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.snr_sum, 35u + 34u + 33u + 32u);
  EXPECT_EQ(iot_get_gps_snr_num(20), 6);
  // GGA goes on, GSV stops.
  advance_ms(kGpsFixMaxAgeMs + 1);
  deliver(nmea("GPGGA,2,4807.100,N,01131.000,E,1,08,0.9,545.4,M,,M,,"));
  gps_loop_pass(&st);
  g = filled(0);
  ASSERT_EQ(iot_get_gps_info(&g), 1);
  EXPECT_EQ(g.snr_sum, 0u) << "a GSV cycle older than the limit";
  EXPECT_EQ(iot_get_gps_snr_num(20), 0);
  // A new cycle counts again; then the receiver is switched off for an hour.
  deliver(nmea("GPGSV,1,1,03,07,10,100,40,08,10,100,41,09,10,100,42"));
  EXPECT_EQ(iot_get_gps_snr_num(20), 3);
  ASSERT_EQ(gps_module_ctl(0), 0);
  advance_ms(3600 * 1000);
  EXPECT_EQ(iot_get_gps_snr_num(20), 0) << "an hour with the receiver off";
  // A sentence 2 left over from the old session does not complete a cycle
  // begun before the stop.
  gps_reset_for_test();
  ASSERT_EQ(gps_module_ctl(1), 0);
  deliver(nmea("GPGSV,2,1,06,01,10,100,30,02,10,100,31,03,10,100,32,04,10,100,33"));
  ASSERT_EQ(gps_module_ctl(0), 0);
  ASSERT_EQ(gps_module_ctl(1), 0);
  deliver(nmea("GPGSV,2,2,06,05,10,100,34,06,10,100,35"));
  SatelliteList l;
  ASSERT_EQ(iot_get_gps_snr_data(&l), 0) << "no complete cycle";
}

// A start that failed is tried again: by the next "on", and by the loop
// after a few seconds (not after the 300 s of the weak-receiver restart).
TEST_F(GpsFix, FailedStartIsRetried) {
  peer->refuse_start = true;
  EXPECT_EQ(gps_module_ctl(1), -1);
  ASSERT_EQ(get_gps_enable_flag(), 1);
  ASSERT_EQ(get_gps_start_flag(), 0);
  peer->refuse_start = false;
  EXPECT_EQ(gps_module_ctl(1), 0) << "the second 'on' starts the session";
  EXPECT_EQ(get_gps_start_flag(), 1);
  EXPECT_EQ(gps_module_ctl(1), 1) << "a third finds it running";
  for (int bike_on : {1, 0}) {
    SCOPED_TRACE(bike_on ? "bike on" : "bike parked");
    gps_reset_for_test();
    world().bike_on = bike_on;
    gps_loop_init(&st);
    peer->refuse_start = true;
    EXPECT_EQ(gps_module_ctl(1), -1);
    peer->refuse_start = false;
    int passes = 0;
    while (passes < 400 && get_gps_start_flag() != 1) {
      advance_ms(1000);
      gps_loop_pass(&st);
      ++passes;
    }
    EXPECT_LE(passes, 10) << "seconds until the loop started the session";
    EXPECT_EQ(get_gps_enable_flag(), 1);
  }
}

// On and off from two threads at once: the switch and the session agree. (A
// guard: the unguarded window is a few instructions wide and was not hit here.)
TEST_F(GpsFix, SwitchFromTwoThreadsLeavesFlagAndSessionAgreeing) {
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> go{0};
    bool first_on = round % 2 == 0;
    if (!first_on) gps_module_ctl(1);
    std::thread a([&] {
      ++go;
      while (go < 2) {
      }
      gps_module_ctl(first_on ? 1 : 0);
    });
    std::thread b([&] {
      ++go;
      while (go < 2) {
      }
      for (volatile int spin = 0; spin < (round * 7) % 1000; ++spin) {
      }
      gps_module_ctl(first_on ? 0 : 1);
    });
    a.join();
    b.join();
    ASSERT_EQ(get_gps_enable_flag(), get_gps_start_flag())
        << "round " << round << ": the switch says " << get_gps_enable_flag() << ", the session "
        << static_cast<int>(get_gps_start_flag());
    gps_module_ctl(0);
  }
}

}  // namespace

namespace {

// True when field 8 (course over ground) of an RMC sentence is empty.
bool rmc_course_empty(const std::string& rmc) {
  size_t p = 0;
  for (int k = 0; k < 8; ++k) {
    p = rmc.find(',', p);
    if (p == std::string::npos) return false;
    ++p;
  }
  return p < rmc.size() && (rmc[p] == ',' || rmc[p] == '*');
}

// Course (RMC) and speed (VTG) of every epoch with a fix against the reference
// decoder's report that follows the sentence: track in degrees, speed in m/s.
TEST_F(GpsEngine, CourseAndSpeedMatchTheReferenceDecoder) {
  std::string dir = capture_dir();
  if (dir.empty()) GTEST_SKIP() << "no capture directory (set IOT_NMEA_DIR)";
  testsupport::LocPeer peer(sandbox);
  ASSERT_EQ(gps_module_ctl(1), 0);
  size_t courses = 0, speeds = 0, untracked = 0;
  for (const char* name : kCaptures) {
    std::vector<std::string> chk = lines_of(dir + "/" + name + ".chk");
    int32_t last_course = -1;  // the course of the last RMC with a track
    for (size_t i = 0; i < chk.size(); ++i) {
      const std::string& l = chk[i];
      bool rmc = l.rfind("$GPRMC", 0) == 0, vtg = l.rfind("$GPVTG", 0) == 0;
      if (l.empty() || l[0] != '$') continue;
      feed(l);
      if (!rmc && !vtg) continue;
      std::string report;  // the reference's report on this sentence
      for (size_t j = i + 1; j < chk.size() && chk[j][0] != '$'; ++j)
        if (chk[j].rfind("{\"class\":\"TPV\"", 0) == 0) report = chk[j];
      char slots[kNmeaSlotsBytes];
      ASSERT_EQ(rk410_loc_get_nmea_info(slots), 0);
      check_gps_nmea_data(slots);
      GpsInfo g = filled(0);
      if (iot_get_gps_info(&g) != 1) continue;
      if (rmc) {
        double track = json_number(report, "track");
        if (std::isnan(track)) {
          // The reference leaves the track out near a standstill; where the
          // sentence's course field is empty, the last course stays.
          if (last_course < 0 || !rmc_course_empty(l)) continue;
          EXPECT_EQ(g.course, last_course) << name << ": " << l << " has no course";
          ++untracked;
          continue;
        }
        last_course = static_cast<int32_t>(std::trunc(track));
        EXPECT_EQ(g.course, last_course) << name << ": " << l;
        if (track >= 1.0) ++courses;
      } else {
        double mps = json_number(report, "speed");
        if (std::isnan(mps)) continue;
        double kmh = mps * 3.6;  // the receiver's km/h field, whole km/h
        EXPECT_LE(g.speed, kmh + 0.1) << name << ": " << l;
        EXPECT_GT(g.speed, kmh - 1.1) << name << ": " << l;
        if (kmh >= 1.0) ++speeds;
      }
    }
  }
  std::printf("compared %zu courses and %zu speeds of moving epochs, %zu RMC without course\n",
              courses, speeds, untracked);
  EXPECT_GT(courses, 50u);
  EXPECT_GT(untracked, 0u) << "quectel.log has RMC sentences without a course";
  EXPECT_GT(speeds, 50u);
}

}  // namespace

namespace {

TEST_F(GpsEngine, ForcedInvalidationIgnoresWallClockSteps) {
  sensingtest::at(50000);
  EXPECT_EQ(gps_invalid(), 50000);
  world().now += 86400;  // a day forward, 10 s later
  sensingtest::advance_ms(10000);
  world().now += 86400;
  EXPECT_EQ(gps_invalid(), 10) << "10 s since the first on the boot-time clock";
  sensingtest::advance_ms(590000);
  world().now = 1000;  // and back to 1970
  EXPECT_EQ(gps_invalid(), 1000) << "600 s later it acts again";
  EXPECT_EQ(get_gps_update_count(), 306);
}

}  // namespace
