// GNSS engine: the fix record and the receiver switch.
#pragma once

#include <cstdint>

#include "core/export.h"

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
int init_lna_gpio();
int gps_module_ctl(int on);
IOT_API int iot_get_gps_info(GpsInfo* out);
IOT_API int iot_get_gps_snr_data(SatelliteList* out);
