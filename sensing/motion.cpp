#include "sensing/motion.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/config.h"
#include "core/not_built.h"

// No motion sensors in this build: every reading fails and zeroes its record.
void get_alarm_info_t(uint8_t* out) {
  if (out) *out = 0;  // no sensors, no alarms
}
void clear_alarm_info_t() {}
int sensor_mdm_init() {
  IOT_NOT_BUILT("sensor_mdm_init");
  return 0;
}
int opencpu_get_gsensor_info(GsensorInfo* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return 0;
}
int opencpu_get_gyroscope_info(GyroscopeInfo* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return 0;
}
int iot_set_measure_gsensor(int, int, int) {
  IOT_NOT_BUILT("iot_set_measure_gsensor");
  return 0;
}
int iot_get_measure_gsensor(int* level, int* p1, int* p2, int* p3) {
  for (int* p : {level, p1, p2, p3})
    if (p) *p = 0;
  return 0;
}
int iot_get_gsensor_info(GsensorInfo* out) { return opencpu_get_gsensor_info(out); }
int iot_get_gyroscope_info(GyroscopeInfo* out) { return opencpu_get_gyroscope_info(out); }
int iot_set_mcu_locked(void*) { return 1; }
int test_gsensor() {
  GsensorInfo g;
  int rc = iot_get_gsensor_info(&g);
  std::printf("gsensor: %d %.5f/%.5f/%.5f\n", rc, g.x, g.y, g.z);
  return rc;
}
int test_get_gyroscope_data() {
  GyroscopeInfo g;
  int rc = iot_get_gyroscope_info(&g);
  std::printf("gyroscope: %d %.5f/%.5f/%.5f\n", rc, g.x, g.y, g.z);
  return rc;
}

// Start-up step: apply the configured sensitivity and print it back.
int init_delay() {
  int level = get_sensor_level();
  if (level <= 9) iot_set_measure_gsensor(level, 10, 60);
  int l = 0, a = 0, b = 0, c = 0;
  iot_get_measure_gsensor(&l, &a, &b, &c);
  std::printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", l, a, b, c);
  return 1;
}
