#include "sensing/gps.h"

#include "core/not_built.h"

// No GNSS engine in this build: there is never a fix.
int init_gps() { IOT_NOT_BUILT("init_gps"); return 0; }
int init_lna_gpio() { return 0; }
int gps_module_ctl(int) { IOT_NOT_BUILT("gps_module_ctl"); return 0; }
int iot_get_gps_info(GpsInfo*) { return 0; }
int iot_get_gps_snr_data(SatelliteList*) { return 0; }
