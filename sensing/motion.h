// Motion sensors (accelerometer and gyroscope input devices under sysfs), the
// 10 Hz sampling loop with its Kalman filters and angle windows, the movement
// and tilt/fall alarms, the host alarm operations and the host facade.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"
#include "core/export.h"

// Start-up: finds both devices, switches them on, starts the sampling thread.
int sensor_mdm_init();
// Discovery alone: both device numbers found (1) or not (0).
int sensor_mdm_discover();
int load_sensor_loop();
int sensor_handle_thread_create();
int sensor_handle_thread_destroy();
int check_mdm_gsensor_enable();

// Movement hint for the GNSS engine (set here, cleared there).
uint8_t get_ebike_move_status();
void set_ebike_move_status(uint8_t v);
// Tilt/fall (1) and movement-while-locked (2) bits for the common record. The
// clear removes only the bits the last read returned: a bit raised between
// the two stays for the next record.
void get_alarm_info_t(uint8_t* out);
void clear_alarm_info_t();

// Readings: 1 on success, 0 when the attribute could not be read or parsed.
int fw_gsensor_get_info(GsensorInfo* out);
int fw_gsensor_source_info(GsensorInfo* out);
int fw_gyroscope_get_info(GyroscopeInfo* out);
int fw_gyroscope_source_info(GyroscopeInfo* out);
int get_mdm_measure_gsensor_info(GsensorInfo* out);
int get_mdm_gyroscope_info(GyroscopeInfo* out);
int opencpu_get_gsensor_info(GsensorInfo* out);
int opencpu_get_gyroscope_info(GyroscopeInfo* out);

int set_mdm_measure_gsensor_para_cmd(int level, int p1, int p2);
int get_mdm_measure_gsensor_para(int* level, int* p1, int* p2, int* p3);
int iot_set_mcu_locked_mdm(void* p);
int fw_set_enable_gyroscope_log_output_threshold(int t);
int fw_sensor_enable();
int fw_sensor_disable();

// Parameter operations: 1 success, -1 value out of range, 0 read/write failure.
int fw_gsensor_set_threshold(int v);
int fw_gsensor_set_duration(int v);
int fw_gsensor_set_sampled_frequency(int v);
int fw_gsensor_get_sampled_frequency(int* v);
int fw_gsensor_set_measure_range(int v);
int gsensor_get_measure_range(int* v);
int fw_gyroscope_set_measure_range(int v);
int gyroscope_get_measure_range(int* v);
int fw_gyroscope_set_sampled_frequency(int v);
int fw_gyroscope_get_sampled_frequency(int* v);
int qv_gsensor_get_temp_info(float* celsius);

// Scales: counts per g, and the gyroscope divisor, from the ranges.
void update_acc_value(int range);
void update_gyro_value(int range);
float get_gsensor_acc_value();
float get_gsensor_gyro_value();

// Host alarm operations (events "gsensor"/"motion", "stop", "fall", "normal").
long post_move_alarm_msg();
int post_move_alarm_stop_msg();
int post_fall_alarm_msg();
int post_fall_alarm_normal_msg();

// The filters and windows of the sampling loop.
struct Kalman {
  float Q_angle, Q_bias, R_measure, angle, bias, P00, P01, P10, P11;
};
struct AngleWindow {
  float slot[5];
  uint8_t count;
};
void Kalman_init(Kalman* k);
float Kalman_getAngle(Kalman* k, float new_angle, float new_rate, float dt);
// 0 while filling; every sixth call |slot[4] - slot[0]| (that call's value is dropped).
float get_angle_offset(AngleWindow* w, float value);

// The alarm decisions on one pitch offset (movement above 3, tilt above 45
// degrees); returns the bits raised: 1 tilt, 2 movement. Event records go to
// the cloud at most once per 6 s of each kind.
int motion_alarms(float pitch_offset, float roll_offset);
// One evaluated sample of the loop (steps after the reads): filters, windows
// and alarms. Returns the bits raised by this sample: 1 tilt, 2 movement. A
// sample without a defined angle or with a rate beyond the sensor's counts is
// dropped (logged), and a filter that overflowed starts again from rest.
int sensor_process_sample(const GsensorInfo& acc, const GyroscopeInfo& gyro);
// Resets filters, windows, the discard counter and the flags (tests).
void motion_reset_for_test();

int init_delay();
IOT_API int iot_set_measure_gsensor(int level, int p1, int p2);
IOT_API int iot_get_measure_gsensor(int* level, int* p1, int* p2, int* p3);
IOT_API int iot_get_gsensor_info(GsensorInfo* out);
IOT_API int iot_get_gyroscope_info(GyroscopeInfo* out);
IOT_API int iot_set_mcu_locked(void* p);
IOT_API int test_gsensor();
IOT_API int test_get_gyroscope_data();
