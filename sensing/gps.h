// GNSS engine: the fix record and its readers, the receiver switch, the
// supervision loop, the forced invalidation and the antenna amplifier (LNA).
#pragma once

#include <cstdint>

#include "core/export.h"

// Position record filled by iot_get_gps_info.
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
// Copies the eight fix values out; 0 when the receiver is off or fewer than 3
// satellites are in use, else the satellite count.
int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint8_t* speed,
                 uint16_t* snr_sum, int32_t* altitude, int32_t* course);
// Forces a receiver restart at most once per 600 s: the current time when it
// acted, else the seconds since it last did.
long gps_invalid();

int init_lna_gpio();
int fw_lna_enable();
int fw_lna_disable();

// Sentence handlers (1 when the sentence changed the fix values) and one pass
// over the six slots as rk410_loc_get_nmea_info copies them.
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
};
void gps_loop_init(GpsLoopState* st);
void gps_loop_pass(GpsLoopState* st);

// Receiver state as the engine sees it (tests and the console).
int get_gps_enable_flag();
uint8_t get_gps_satellites();
int get_gps_update_count();
