#include "sensing/gps.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "sensing/loc_nav.h"
#include "sensing/motion.h"
#include "sensing/nmea.h"
#include "sensing/peers.h"
#include "sensing/sysfs_node.h"

namespace {

// Fix values: written by the GPS thread (and gps_invalid), read by any thread.
std::atomic<uint8_t> satellites_countV{0};
std::atomic<uint32_t> latitudeV{0};
std::atomic<char> lat_pV{0};
std::atomic<uint32_t> longitudeV{0};
std::atomic<char> longi_pV{0};
std::atomic<int32_t> altitudeV{0};
std::atomic<int32_t> azimuthV{0};
std::atomic<uint8_t> gps_rateV{0};
std::atomic<uint16_t> gps_snr_num{0};
std::atomic<uint32_t> latitudeVB{0};
std::atomic<uint32_t> longitudeVB{0};
std::atomic<int32_t> gps_update_count{0};
std::atomic<int32_t> gps_enable_flag{0};
// Boot-time seconds of the last forced invalidation; kNever before the first.
std::atomic<int64_t> m_gps_invalid_timer{INT64_MIN};
std::atomic<int32_t> g_lna_status{0};
// Boot-time milliseconds at which the GGA that gave the fix values arrived.
std::atomic<int64_t> fix_arrived_ms{INT64_MIN};
// The same for the RMC that gave the course and the VTG that gave the speed.
std::atomic<int64_t> course_arrived_ms{INT64_MIN};
std::atomic<int64_t> speed_arrived_ms{INT64_MIN};
// Completion time of the GSV cycle that gave gps_snr_num.
std::atomic<int64_t> snr_arrived_ms{INT64_MIN};
// One switch at a time: the test of the flag, its change and the start or
// stop it orders belong together (the host's thread and the GPS thread).
std::mutex ctl_mu;

constexpr int64_t kNever = INT64_MIN;

constexpr int kLnaGpio = 4;
constexpr int kRestartAfter = 300;   // weak or frozen seconds before a restart
constexpr int kOffStep = 300;        // off interval: start and growth per failure
constexpr long kInvalidEvery = 600;  // seconds between two forced invalidations
constexpr int kStartRetryAfter = 5;  // seconds between two starts while none succeeds

// True when a value that arrived at AT (boot-time ms, kNever: never) is
// within the fix-age limit.
bool current(int64_t at) {
  if (at == kNever) return false;
  int64_t age = sensingpeer::mono_ms() - at;
  return age <= kGpsFixMaxAgeMs;
}

// Switches the receiver on. With RETRY, a switch already on without a
// session tries the start again (a failed start is not final).
int switch_on(bool retry) {
  if (gps_enable_flag == 1) {
    if (!retry || get_gps_start_flag() == 1) return 1;
    std::printf(" --- Start GPS (retry) --- \n");
    std::fflush(stdout);
    return rk410_loc_start_navigation();
  }
  std::printf(" --- Start GPS --- \n");
  std::fflush(stdout);
  gps_enable_flag = 1;  // set before the attempt; stays set when it fails
  return rk410_loc_start_navigation();
}

void* gps_handle_loop(void*) {
  pthread_setname_np(pthread_self(), "gps_loop");
  GpsLoopState st;
  gps_loop_init(&st);
  gps_module_ctl(1);
  for (;;) {
    ::sleep(1);
    gps_loop_pass(&st);
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- start-up, switch

int init_gps() {
  satellites_countV = 0;
  gps_rateV = 0;
  lat_pV = 0;
  longi_pV = 0;
  azimuthV = 0;
  altitudeV = 0;
  latitudeV = 0;
  longitudeV = 0;
  latitudeVB = 0;
  longitudeVB = 0;
  fix_arrived_ms = kNever;
  course_arrived_ms = kNever;
  speed_arrived_ms = kNever;
  snr_arrived_ms = kNever;
  tk::Thread_start(gps_handle_loop, nullptr);
  return 1;
}

int deinit_gps() { return 1; }

void gps_reset_for_test() {
  gps_enable_flag = 0;
  loc_nav_reset_for_test();
  satellites_countV = 0;
  latitudeV = 0;
  lat_pV = 0;
  longitudeV = 0;
  longi_pV = 0;
  altitudeV = 0;
  azimuthV = 0;
  gps_rateV = 0;
  gps_snr_num = 0;
  latitudeVB = 0;
  longitudeVB = 0;
  gps_update_count = 0;
  m_gps_invalid_timer = kNever;
  fix_arrived_ms = kNever;
  course_arrived_ms = kNever;
  speed_arrived_ms = kNever;
  snr_arrived_ms = kNever;
  g_lna_status = 0;
}

namespace {
int locked_on(bool retry) {
  std::lock_guard<std::mutex> one(ctl_mu);
  return switch_on(retry);
}
}  // namespace

int gps_module_ctl(int on) {
  std::lock_guard<std::mutex> one(ctl_mu);
  if (on == 1) return switch_on(true);
  if (gps_enable_flag != 1) return gps_enable_flag;
  std::printf(" --- Stop GPS --- \n");
  std::fflush(stdout);
  gps_enable_flag = 0;
  return rk410_loc_stop_navigation();
}

// ---------------------------------------------------------------- readers

int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint8_t* speed,
                 uint16_t* snr_sum, int32_t* altitude, int32_t* course) {
  if (lon_letter) *lon_letter = longi_pV;
  if (lon) *lon = longitudeV;
  if (lat_letter) *lat_letter = lat_pV;
  if (lat) *lat = latitudeV;
  // A course or speed older than the age limit is none (0, as at start-up).
  if (speed) *speed = current(speed_arrived_ms) ? gps_rateV.load() : 0;
  if (snr_sum) *snr_sum = current(snr_arrived_ms) ? gps_snr_num.load() : 0;
  if (altitude) *altitude = altitudeV;
  if (course) *course = current(course_arrived_ms) ? azimuthV.load() : 0;
  uint8_t sats = satellites_countV;
  if (gps_enable_flag != 1 || sats < 3) return 0;
  int64_t age = get_gps_fix_age_ms();
  if (age < 0 || age > kGpsFixMaxAgeMs) return 0;  // no current sentence: no fix
  return sats;
}

int iot_get_gps_info(GpsInfo* out) {
  char lon_letter = 0, lat_letter = 0;
  uint32_t lon = 0, lat = 0;
  uint8_t speed = 0;
  uint16_t snr = 0;
  int32_t alt = 0, course = 0;
  int sats = get_gps_list(&lon_letter, &lon, &lat_letter, &lat, &speed, &snr, &alt, &course);
  // Without a fix OUT stays untouched; with one, its spare bytes still keep what the caller had in
  // them.
  if (sats < 3 || !out) return 0;
  out->course = course;
  out->snr_sum = snr;
  out->reserved0 = 0;
  out->speed = static_cast<float>(speed);
  out->altitude = static_cast<float>(alt);
  out->longitude = static_cast<double>(lon) / 1000000.0 * (lon_letter == 'W' ? -1.0 : 1.0);
  // The letter gives the sign: 22543210 with 'S' becomes -22.54321, with 'N' 22.54321.
  out->latitude = static_cast<double>(lat) / 1000000.0 * (lat_letter == 'S' ? -1.0 : 1.0);
  out->reserved1 = 0;
  out->reserved2 = 0;
  out->satellites = static_cast<uint32_t>(sats);
  return 1;
}

int iot_get_gps_snr_data(SatelliteList* out) {
  if (!out) return 0;
  return rk410_get_excellent_gpgsv_data(out) == 1 ? 1 : 0;
}

int iot_get_gps_snr_num(int threshold) {
  SatelliteList list;
  std::memset(&list, 0, sizeof list);
  if (rk410_get_excellent_gpgsv_data(&list) != 1) return 0;
  int n = 0;
  for (uint32_t i = 0; i < list.count && i < 32; ++i)
    if (static_cast<uint8_t>(std::atoi(list.sats[i].snr)) > threshold) ++n;
  return n;
}

int get_gps_enable_flag() { return gps_enable_flag; }
uint8_t get_gps_satellites() { return satellites_countV; }
int get_gps_update_count() { return gps_update_count; }

int64_t get_gps_fix_age_ms() {
  int64_t at = fix_arrived_ms;
  if (at == kNever) return -1;
  int64_t age = sensingpeer::mono_ms() - at;
  return age < 0 ? 0 : age;
}

long gps_invalid() {
  int64_t now = sensingpeer::mono_ms() / 1000;
  int64_t last = m_gps_invalid_timer.load();
  if (last != kNever && now - last < kInvalidEvery) return static_cast<long>(now - last);
  m_gps_invalid_timer = now;
  gps_update_count = kRestartAfter + 6;
  return static_cast<long>(sensingpeer::now());
}

// ---------------------------------------------------------------- sentences

namespace {

// A GGA that arrived at ARRIVED_MS (boot-time clock).
int gga_at(const char* s, int64_t arrived_ms) {
  if (!check_data_invalid(s)) return 0;
  char quality[kNmeaFieldLen], sats[kNmeaFieldLen], hdop[kNmeaFieldLen], alt[kNmeaFieldLen];
  if (!get_offset_value_list(s, 6, quality, sats, hdop, alt)) return 0;
  if (std::atoi(quality) == 0) {
    satellites_countV = 0;
    return 0;
  }
  char lat[kNmeaFieldLen], ns[kNmeaFieldLen], lon[kNmeaFieldLen], ew[kNmeaFieldLen];
  bool have_position = get_offset_value_list(s, 2, lat, ns, lon, ew) != 0;
  // A position no receiver can send (a sign, degrees over 90 or 180, minutes
  // of 60 or more) is a broken sentence: it changes nothing.
  if (have_position && (!nmea_coordinate_ok(lat, 2) || !nmea_coordinate_ok(lon, 3))) {
    orvel_log(LOG_ERROR, "%d/%s impossible position %s,%s: sentence ignored\n", __LINE__,
              "check_gps_gga", lat, lon);
    return 0;
  }
  satellites_countV = static_cast<uint8_t>(std::atoi(sats));
  altitudeV = std::atoi(alt);  // the integer part
  if (!have_position) return 0;
  uint32_t la = name_text_2_float(lat, 2);
  uint32_t lo = name_text_2_float(lon, 3);
  latitudeV = la;
  lat_pV = ns[0];
  longitudeV = lo;
  longi_pV = ew[0];
  if (la == latitudeVB && lo == longitudeVB) {
    ++gps_update_count;
  } else {
    latitudeVB = la;
    longitudeVB = lo;
    gps_update_count = 0;
    std::printf(
        "%s:lat_pV:%c/latitudeV:%u/longi_pV:%c/longitudeV:%u/satellites_countV:%u/altitudeV:%d\n",
        "check_gps_gga", lat_pV.load(), la, longi_pV.load(), lo,
        static_cast<unsigned>(satellites_countV.load()), altitudeV.load());
  }
  fix_arrived_ms = arrived_ms;
  return 1;
}

// The fix values once no current GGA backs them: no satellites in use (the
// position and its letters stay, as after a GGA without fix).
void age_out_fix() {
  int64_t age = get_gps_fix_age_ms();
  if (age < 0 || age > kGpsFixMaxAgeMs) satellites_countV = 0;
}

}  // namespace

int check_gps_gga(const char* s) { return gga_at(s, sensingpeer::mono_ms()); }

namespace {

// The course of an RMC that arrived at ARRIVED_MS. The field is read exactly:
// an empty course (a receiver at a standstill) leaves the course as it was.
int rmc_at(const char* s, int64_t arrived_ms) {
  if (!check_data_invalid(s) || satellites_countV == 0) return 0;
  char course[kNmeaFieldLen];
  if (!nmea_field(s, 8, course) || course[0] == '\0') return 0;
  azimuthV = std::atoi(course);
  course_arrived_ms = arrived_ms;
  return 1;
}

// The speed (km/h) of a VTG that arrived at ARRIVED_MS.
int vtg_at(const char* s, int64_t arrived_ms) {
  if (!check_data_invalid(s) || satellites_countV == 0) return 0;
  char speed[kNmeaFieldLen];
  if (!nmea_field(s, 7, speed) || speed[0] == '\0') return 0;
  gps_rateV = static_cast<uint8_t>(std::atoi(speed));
  speed_arrived_ms = arrived_ms;
  return 1;
}

}  // namespace

int check_gps_rmc(const char* s) { return rmc_at(s, sensingpeer::mono_ms()); }
int check_gps_vtg(const char* s) { return vtg_at(s, sensingpeer::mono_ms()); }

int check_gps_gsv() {
  SatelliteList list;
  std::memset(&list, 0, sizeof list);
  int64_t completed = rk410_gsv_completed_ms();
  if (rk410_get_excellent_gpgsv_data(&list) != 1) return 0;  // the previous sum stays
  gps_snr_num = satellite_snr_sum(list);
  snr_arrived_ms = completed;
  return 1;
}

void check_gps_nmea_data(const char* slots) {
  // GGA goes first because it sets the satellite count that the RMC and VTG handlers test. The
  // slot numbers follow kSlotNames in the location layer; GSV data comes from the cycle buffer
  // there, not from a slot.
  check_gps_gga(slots + 0 * kNmeaSlotLen);
  check_gps_rmc(slots + 2 * kNmeaSlotLen);
  check_gps_vtg(slots + 1 * kNmeaSlotLen);
  check_gps_gsv();
}

namespace {

// One pass over a snapshot of the slots: a GGA is handled once, when its slot
// holds a sentence not handled before, at the time it arrived; without one the
// fix ages. RMC and VTG follow as in check_gps_nmea_data.
void check_gps_nmea_snapshot(const char* slots, const uint64_t* store, const int64_t* arrived,
                             GpsLoopState* st) {
  if (store[0] != 0 && store[0] != st->gga_seen) {
    st->gga_seen = store[0];
    gga_at(slots + 0 * kNmeaSlotLen, arrived[0]);
  }
  age_out_fix();
  // Re-read every pass (they need the satellites of a GGA that may come
  // later), stamped with their own arrival: they age like the fix.
  if (store[2] != 0) rmc_at(slots + 2 * kNmeaSlotLen, arrived[2]);
  if (store[1] != 0) vtg_at(slots + 1 * kNmeaSlotLen, arrived[1]);
  check_gps_gsv();
}

}  // namespace

// ---------------------------------------------------------------- supervision

void gps_loop_init(GpsLoopState* st) {
  st->stopped_s = 0;
  st->weak_s = 0;
  st->off_interval_s = kOffStep;
  st->gga_seen = 0;
  st->no_session_s = 0;
}

void gps_loop_pass(GpsLoopState* st) {
  if (sensingpeer::bike_on() || get_ebike_move_status()) {
    set_ebike_move_status(0);
    locked_on(false);
    st->stopped_s = 0;
    st->off_interval_s = kOffStep;
  } else if (st->stopped_s > st->off_interval_s) {
    locked_on(false);
    st->stopped_s = 0;
  }
  // Switched on but no session (its start failed): try again every few seconds.
  if (gps_enable_flag == 1 && get_gps_start_flag() != 1) {
    if (++st->no_session_s >= kStartRetryAfter) {
      st->no_session_s = 0;
      locked_on(true);
    }
  } else {
    st->no_session_s = 0;
  }
  if (gps_enable_flag != 1) {
    ++st->stopped_s;
    gps_update_count = 0;
    st->weak_s = 0;
    std::printf("gps_stop_interval_cnt %d...\r\n", st->stopped_s);
    return;
  }
  char buf[kNmeaSlotsBytes];
  uint64_t store[kNmeaSlotCount] = {};
  int64_t arrived[kNmeaSlotCount];
  std::memset(buf, 0, sizeof buf);
  for (int64_t& a : arrived) a = -1;
  rk410_loc_get_nmea_snapshot(buf, store, arrived);  // a failed copy leaves all empty
  check_gps_nmea_snapshot(buf, store, arrived, st);
  // Weak: too few satellites, or no current GGA behind them.
  if (satellites_countV > 2)
    st->weak_s = 0;
  else
    ++st->weak_s;
  if (st->weak_s >= kRestartAfter || gps_update_count >= kRestartAfter) {
    std::printf("satellites_countV_3_cnt %d...\r\n", st->weak_s);
    std::printf("gps_update_count %d...\r\n", gps_update_count.load());
    st->off_interval_s += kOffStep;
    gps_module_ctl(0);
    satellites_countV = 0;
    azimuthV = 0;
    gps_rateV = 0;
    course_arrived_ms = kNever;
    speed_arrived_ms = kNever;
    altitudeV = 0;
    latitudeV = 0;
    longitudeV = 0;
    gps_update_count = 0;
    st->weak_s = 0;
    std::printf(" --- Stop GPS ,Preparing to reload GPS \n");
  }
}

// ---------------------------------------------------------------- LNA

int init_lna_gpio() {
  char path[64];
  char num[8];
  std::snprintf(num, sizeof num, "%d", kLnaGpio);
  // Export comes first: the gpio4 directory with direction and value exists only after it.
  sensing_write_node("/sys/class/gpio/export", num);
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", kLnaGpio);
  sensing_write_node(path, "out");
  return fw_lna_enable();
}

namespace {
int write_lna(int on) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", kLnaGpio);
  sensing_write_node(path, on ? "1" : "0");
  // Records the level asked for, not whether the write worked; the 0 from fw_lna_disable means
  // off, not failure.
  g_lna_status = on;
  return on;
}
}  // namespace

int fw_lna_enable() { return write_lna(1); }
int fw_lna_disable() { return write_lna(0); }
