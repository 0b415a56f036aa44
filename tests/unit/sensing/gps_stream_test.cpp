// Seeded NMEA streams through the GNSS engine: good epochs mixed with gaps,
// garbage, bad checksums, truncated sentences, other talkers, host restarts
// and long silences (the engine's own restarts), on a simulated boot-time
// clock. After every step: a fix the engine reports is one the stream sent
// (position, letters, whole metres, satellites), never older than the age
// limit; and the newest good GGA of a running session is reported. Course,
// speed, the factory satellite count and the SNR sum are each 0 (none) or
// the value of a good RMC, VTG or complete GSV cycle of that age; GSV cycles
// lose and break sentences, and a complete one is counted at once.
//
// CI runs IOT_GPS_STREAM_SEEDS seeds (default 150, 40 under the armhf
// emulator) from IOT_GPS_STREAM_FIRST (default 1); IOT_GPS_STREAM_SEED=S runs
// seed S alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

long env_long(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

// A fix as the stream sent it, in the stream's own units.
struct SentFix {
  long lat_e6, lon_e6;  // signed millionths of a degree
  int alt_m;            // whole metres (truncated)
  int sats;
  int64_t sent_ms;
};

// A value the stream sent (course, speed) and when.
struct Sent {
  int value;
  int64_t sent_ms;
};

// A GSV cycle the stream sent whole and intact: what the engine must list.
struct SentCycle {
  int listed;   // satellites with an SNR above 20
  int top4;     // the sum of the four highest of them
  int64_t done_ms;
};

struct Stream {
  explicit Stream(unsigned seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // "ddmm.mmmmm" for D = 2, "dddmm.mmmmm" for D = 3: minutes with five
  // decimals are exact for whole millionths of a degree.
  static std::string coord(long e6, int d) {
    long a = std::labs(e6);
    long deg = a / 1000000, frac = a % 1000000;
    long min_e5 = frac * 6;  // minutes x 100000
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*ld%02ld.%05ld", d, deg, min_e5 / 100000, min_e5 % 100000);
    return buf;
  }

  // A GGA body; FIX gets what the engine must derive from it.
  std::string gga(SentFix* fix, int quality) {
    long lat = pick(0, 89999999) * (chance(50) ? 1L : -1L);
    long lon = pick(0, 179999999) * (chance(50) ? 1L : -1L);
    int alt_dm = pick(-500, 30000);
    int sats = quality == 0 ? 0 : (chance(85) ? pick(3, 12) : pick(0, 2));
    char alt[16];
    std::snprintf(alt, sizeof alt, "%s%d.%d", alt_dm < 0 ? "-" : "", std::abs(alt_dm) / 10,
                  std::abs(alt_dm) % 10);
    *fix = SentFix{lat, lon, alt_dm / 10, sats, 0};
    char body[160];
    std::snprintf(body, sizeof body, "GPGGA,%06d.00,%s,%c,%s,%c,%d,%02d,0.9,%s,M,46.9,M,,",
                  pick(0, 235959), coord(lat, 2).c_str(), lat < 0 ? 'S' : 'N',
                  coord(lon, 3).c_str(), lon < 0 ? 'W' : 'E', quality, sats, alt);
    return body;
  }

  // One character of the body replaced (never by a separator): the checksum fails.
  std::string corrupt(const std::string& sentence) {
    std::string s = sentence;
    size_t star = s.find('*');
    size_t at = static_cast<size_t>(pick(1, static_cast<int>(star) - 1));
    char c;
    do {
      c = "0123456789ABCDEFGHNSWE."[pick(0, 22)];
    } while (c == s[at]);
    s[at] = c;
    return s;
  }

  // A GSV cycle of 0 to 12 satellites in view, in order; *LISTED and *TOP4
  // get what the engine must derive from it.
  std::vector<std::string> gsv(int* listed, int* top4) {
    int in_view = pick(0, 12);
    int total = in_view == 0 ? 1 : (in_view + 3) / 4;
    std::vector<int> strong;
    std::vector<std::string> out;
    int sat = 0;
    for (int k = 1; k <= total; ++k) {
      std::string body = "GPGSV," + std::to_string(total) + "," + std::to_string(k) + "," +
                         (in_view < 10 ? "0" : "") + std::to_string(in_view);
      for (int j = 0; j < 4 && sat < in_view; ++j, ++sat) {
        char block[40];
        bool tracked = !chance(15);
        int snr = pick(0, 50);
        if (tracked && snr > 20) strong.push_back(snr);
        std::snprintf(block, sizeof block, ",%02d,%02d,%03d,", pick(1, 32), pick(0, 90),
                      pick(0, 359));
        body += block;
        if (tracked) body += (snr < 10 ? "0" : "") + std::to_string(snr);
      }
      out.push_back(nmea(body));
    }
    std::sort(strong.begin(), strong.end(), [](int a, int b) { return a > b; });
    *listed = static_cast<int>(strong.size());
    *top4 = 0;
    for (size_t i = 0; i < strong.size() && i < 4; ++i) *top4 += strong[i];
    return out;
  }

  std::string garbage() {
    std::string s;
    int n = pick(0, 120);
    for (int i = 0; i < n; ++i) {
      char c = static_cast<char>(pick(32, 126));
      s += c == '$' ? '#' : c;
    }
    return s;
  }
};

class GpsStream : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    sensingtest::install_world();
    gps_reset_for_test();
    motion_reset_for_test();
  }
  void TearDown() override {
    gps_reset_for_test();
    sensingpeer::set_hooks(nullptr);
  }
};

void feed(const std::string& sentence) {
  plat::loc::NmeaInd ind;
  std::memset(&ind, 0, sizeof ind);
  std::snprintf(ind.nmea, sizeof ind.nmea, "%s", sentence.c_str());
  rk410_loc_api_event_ind_callback(1, plat::loc::kEvtNmea, &ind, nullptr);
}

// Runs one seed; an empty string when every check held, else what failed.
std::string run_seed(unsigned seed, int steps) {
  Stream s(seed);
  gps_reset_for_test();
  world().bike_on = s.chance(70) ? 1 : 0;
  world().mono_ms = 1000000 + s.pick(0, 999);
  std::vector<SentFix> good;  // every good fix the stream sent
  std::vector<Sent> courses, speeds;  // every good RMC course and VTG speed
  std::vector<SentCycle> cycles;      // every GSV cycle sent whole
  int64_t last_gsv_ms = INT64_MIN / 2;
  bool have_latest = false;  // the newest GGA of the running session is a good fix
  SentFix latest{};
  GpsLoopState st;
  gps_loop_init(&st);
  gps_module_ctl(1);
  char what[512];

  auto check = [&](const char* after, bool pass_ran) -> std::string {
    GpsInfo g;
    std::memset(&g, 0xA5, sizeof g);
    int rc = iot_get_gps_info(&g);
    int64_t now = world().mono_ms;
    if (rc == 1) {
      long lat = std::lround(g.latitude * 1e6), lon = std::lround(g.longitude * 1e6);
      bool found = false, fresh = false;
      for (const SentFix& f : good)
        if (f.lat_e6 == lat && f.lon_e6 == lon && f.alt_m == static_cast<int>(g.altitude) &&
            f.sats == static_cast<int>(g.satellites)) {
          found = true;
          fresh = fresh || now - f.sent_ms <= kGpsFixMaxAgeMs;
        }
      if (!found || !fresh) {
        std::snprintf(what, sizeof what, "after %s: reported %ld %ld alt %d sats %u is %s", after,
                      lat, lon, static_cast<int>(g.altitude), g.satellites,
                      found ? "older than the age limit" : "no fix the stream sent");
        return what;
      }
      bool course_ok = g.course == 0, speed_ok = g.speed == 0.0f, sum_ok = g.snr_sum == 0;
      for (const Sent& c : courses)
        course_ok = course_ok || (c.value == g.course && now - c.sent_ms <= kGpsFixMaxAgeMs);
      for (const Sent& v : speeds)
        speed_ok = speed_ok ||
                   (v.value == static_cast<int>(g.speed) && now - v.sent_ms <= kGpsFixMaxAgeMs);
      for (const SentCycle& c : cycles)
        sum_ok = sum_ok || (static_cast<uint32_t>(c.top4) == g.snr_sum &&
                            now - c.done_ms <= kGpsFixMaxAgeMs);
      if (!course_ok || !speed_ok || !sum_ok) {
        std::snprintf(what, sizeof what,
                      "after %s: course %d / speed %.0f / SNR sum %u is none sent within %d ms",
                      after, g.course, g.speed, g.snr_sum, kGpsFixMaxAgeMs);
        return what;
      }
    }
    int listed = iot_get_gps_snr_num(20);
    bool listed_ok = listed == 0;
    for (const SentCycle& c : cycles)
      listed_ok = listed_ok || (c.listed == listed && now - c.done_ms <= kGpsFixMaxAgeMs);
    if (!listed_ok) {
      std::snprintf(what, sizeof what,
                    "after %s: %d satellites above SNR 20 is no cycle sent within %d ms", after,
                    listed, kGpsFixMaxAgeMs);
      return what;
    }
    if (pass_ran && have_latest && get_gps_enable_flag() == 1 && get_gps_start_flag() == 1 &&
        now - latest.sent_ms <= kGpsFixMaxAgeMs) {
      long lat = std::lround(g.latitude * 1e6), lon = std::lround(g.longitude * 1e6);
      if (rc != 1 || lat != latest.lat_e6 || lon != latest.lon_e6) {
        std::snprintf(what, sizeof what,
                      "after %s: the newest good GGA (%ld %ld, %lld ms old) is not reported "
                      "(rc %d, %ld %ld)",
                      after, latest.lat_e6, latest.lon_e6,
                      static_cast<long long>(now - latest.sent_ms), rc, lat, lon);
        return what;
      }
    }
    return "";
  };

  auto pass = [&]() -> std::string {
    bool was_running = get_gps_start_flag() == 1 && get_gps_enable_flag() == 1;
    gps_loop_pass(&st);
    bool running = get_gps_start_flag() == 1 && get_gps_enable_flag() == 1;
    if (!running || !was_running) have_latest = false;  // a session ended or began: new slots
    return check("a loop pass", true);
  };

  for (int step = 0; step < steps; ++step) {
    int r = s.pick(1, 100);
    std::string err;
    if (r <= 45) {  // one epoch, its sentences in any order, with noise
      bool with_gsv = s.chance(70);
      // A receiver sends one GSV cycle a second.
      if (with_gsv && world().mono_ms - last_gsv_ms < 1000)
        sensingtest::advance_ms(1000 - (world().mono_ms - last_gsv_ms));
      std::vector<std::string> lines;
      SentFix fix;
      int quality = s.chance(85) ? s.pick(1, 2) : 0;
      std::string gga = nmea(s.gga(&fix, quality));
      bool gga_good = !s.chance(12);
      lines.push_back(gga_good ? gga : s.corrupt(gga));
      int course = s.pick(0, 359), speed = s.pick(0, 60);
      char body[128];
      std::snprintf(body, sizeof body, "GPRMC,1,A,0000.00000,N,00000.00000,E,%.1f,%d.%d,010127,,,A",
                    speed / 1.852, course, s.pick(0, 9));
      std::string rmc = nmea(body);
      std::snprintf(body, sizeof body, "GPVTG,%d.0,T,,M,%.1f,N,%d.%d,K,A", course, speed / 1.852,
                    speed, s.pick(0, 9));
      std::string vtg = nmea(body);
      bool rmc_good = !s.chance(10), vtg_good = !s.chance(10);
      if (s.chance(80)) lines.push_back(rmc_good ? rmc : s.corrupt(rmc));
      if (s.chance(80)) lines.push_back(vtg_good ? vtg : s.corrupt(vtg));
      if (s.chance(30)) {  // another talker with another position
        SentFix other;
        std::string g2 = nmea(s.gga(&other, 1));
        g2[2] = s.chance(50) ? 'N' : 'L';
        lines.push_back(g2);
      }
      if (s.chance(25)) lines.push_back(s.garbage());
      if (s.chance(15))  // cut before its last checksum digit
        lines.push_back(
            gga.substr(0, static_cast<size_t>(s.pick(0, static_cast<int>(gga.size()) - 2))));
      std::shuffle(lines.begin() + 1, lines.end(), s.rng);
      bool running = get_gps_start_flag() == 1;
      for (const std::string& l : lines) {
        feed(l);
        if (l == gga && gga_good) {
          fix.sent_ms = world().mono_ms;
          if (quality != 0 && fix.sats >= 3) good.push_back(fix);
          have_latest = running && quality != 0 && fix.sats >= 3;
          latest = fix;
        } else if (l.rfind("$GPGGA", 0) == 0) {
          have_latest = false;  // the slot now holds a sentence that gives no fix
        }
        if (l == rmc && rmc_good) courses.push_back(Sent{course, world().mono_ms});
        if (l == vtg && vtg_good) speeds.push_back(Sent{speed, world().mono_ms});
      }
      if (with_gsv) {  // the cycle last, in order; sentences lost or broken
        int cycle_listed = 0, cycle_top4 = 0;
        bool whole = true;
        for (const std::string& g : s.gsv(&cycle_listed, &cycle_top4)) {
          int fate = s.pick(1, 100);
          if (fate <= 8) {
            whole = false;  // lost
          } else if (fate <= 13) {
            whole = false;
            feed(s.corrupt(g));
          } else {
            feed(g);
          }
        }
        last_gsv_ms = world().mono_ms;
        if (whole && running) {
          cycles.push_back(SentCycle{cycle_listed, cycle_top4, world().mono_ms});
          if (iot_get_gps_snr_num(20) != cycle_listed) {
            std::snprintf(what, sizeof what, "a whole GSV cycle of %d listed gives %d",
                          cycle_listed, iot_get_gps_snr_num(20));
            err = what;
          }
        }
      }
      if (err.empty()) err = check("an epoch", false);
    } else if (r <= 80) {  // the loop's second, a little early or late
      sensingtest::advance_ms(s.pick(200, 1500));
      err = pass();
    } else if (r <= 90) {  // a gap: seconds without sentences
      for (int i = s.pick(2, 20); i > 0 && err.empty(); --i) {
        sensingtest::advance_ms(1000);
        err = pass();
      }
    } else if (r <= 94) {  // the host switches the receiver off and on
      gps_module_ctl(0);
      have_latest = false;
      err = check("the host's off", false);
      sensingtest::advance_ms(s.pick(0, 8000));
      if (err.empty()) err = check("time off", false);
      gps_module_ctl(1);
      if (err.empty()) err = check("the host's on", false);
    } else if (r <= 95) {  // a long silence: the engine restarts the receiver itself
      for (int i = 0; i < 310 && err.empty(); ++i) {
        sensingtest::advance_ms(1000);
        err = pass();
      }
    } else {  // a reader at any moment
      sensingtest::advance_ms(s.pick(0, 7000));
      err = check("a read between passes", false);
    }
    if (!err.empty()) return "step " + std::to_string(step) + ": " + err;
  }
  return "";
}

TEST_F(GpsStream, ReportedFixIsASentFixNeverOlderThanTheLimit) {
  testsupport::LocPeer peer(sandbox);
  long one = env_long("IOT_GPS_STREAM_SEED", 0);
  long first = one ? one : env_long("IOT_GPS_STREAM_FIRST", 1);
#ifdef IOT_TEST_EMULATOR
  constexpr long kCiSeeds = 40;  // the armhf build runs under the emulator
#else
  constexpr long kCiSeeds = 150;
#endif
  long count = one ? 1 : env_long("IOT_GPS_STREAM_SEEDS", kCiSeeds);
  int steps = static_cast<int>(env_long("IOT_GPS_STREAM_STEPS", 300));
  std::printf("GNSS stream: seeds %ld..%ld, %d steps each, fix age limit %d ms\n", first,
              first + count - 1, steps, kGpsFixMaxAgeMs);
  int failed = 0;
  for (long seed = first; seed < first + count && failed < 5; ++seed) {
    std::string err = run_seed(static_cast<unsigned>(seed), steps);
    if (err.empty()) continue;
    ++failed;
    ADD_FAILURE() << "seed " << seed << ", " << err << "\n  repeat: IOT_GPS_STREAM_SEED=" << seed
                  << " build/tests/unit_sensing --gtest_filter='GpsStream.*'";
  }
}

}  // namespace
