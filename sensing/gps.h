// GNSS engine: the fix record and its readers, the receiver switch, the
// supervision loop, the forced invalidation and the antenna amplifier (LNA).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/export.h"

// Position record filled by iot_get_gps_info: the fields back to back, no
// padding on any processor (the host reads it by these offsets: 80 bytes,
// longitude at 20, latitude at 28, satellites at 76).
#pragma pack(push, 1)
struct GpsInfo {
  int32_t course;
  uint32_t snr_sum;
  uint32_t reserved0;
  float speed;
  float altitude;
  double longitude;
  double latitude;
  uint8_t spare[32];
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t satellites;
};
#pragma pack(pop)
static_assert(sizeof(GpsInfo) == 80, "GpsInfo is 80 bytes");
static_assert(offsetof(GpsInfo, speed) == 12 && offsetof(GpsInfo, longitude) == 20 &&
                  offsetof(GpsInfo, latitude) == 28 && offsetof(GpsInfo, spare) == 36 &&
                  offsetof(GpsInfo, satellites) == 76,
              "GpsInfo fields back to back");

// A fix is only as current as the GGA sentence it came from: once that
// sentence is older than this, the fix values are no fix. Course (RMC), speed
// (VTG) and the satellites of a GSV cycle age the same way on their own
// sentences: older than this they read 0 (none).
constexpr int kGpsFixMaxAgeMs = 5000;

struct SatelliteEntry {
  char prn[16];
  char snr[16];
};
struct SatelliteList {
  uint32_t count;
  SatelliteEntry sats[32];
};

int init_gps();
int deinit_gps();
int gps_module_ctl(int on);
// Tests only: the receiver switched off (its session stopped) and every fix
// value, counter and timer of the engine back to its start-up value.
void gps_reset_for_test();
IOT_API int iot_get_gps_info(GpsInfo* out);
IOT_API int iot_get_gps_snr_data(SatelliteList* out);
int iot_get_gps_snr_num(int threshold);
// Copies the eight fix values out; 0 when the receiver is off, fewer than 3
// satellites are in use or the fix is older than kGpsFixMaxAgeMs, else the
// satellite count.
int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint8_t* speed,
                 uint16_t* snr_sum, int32_t* altitude, int32_t* course);
// Forces a receiver restart at most once per 600 s (measured on the boot-time
// clock): the current wall time when it acted, else the seconds since it last did.
long gps_invalid();

int init_lna_gpio();
int fw_lna_enable();
int fw_lna_disable();

// Sentence handlers (1 when the sentence changed the fix values) and one pass
// over the six slots as rk410_loc_get_nmea_info copies them.
// A GGA handled here counts as having arrived now.
int check_gps_gga(const char* sentence);
int check_gps_rmc(const char* sentence);
int check_gps_vtg(const char* sentence);
int check_gps_gsv();
void check_gps_nmea_data(const char* slots);

// One pass of the supervision loop (the thread runs one a second).
struct GpsLoopState {
  int stopped_s;
  int weak_s;
  int off_interval_s;
  uint64_t gga_seen;  // store number of the last GGA slot content handled
  int no_session_s;   // seconds switched on without a session
};
void gps_loop_init(GpsLoopState* st);
void gps_loop_pass(GpsLoopState* st);

// Receiver state as the engine sees it (tests and the console).
int get_gps_enable_flag();
uint8_t get_gps_satellites();
int get_gps_update_count();
// Age in milliseconds of the GGA that gave the current fix values (-1: none yet).
int64_t get_gps_fix_age_ms();
