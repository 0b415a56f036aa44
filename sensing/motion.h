// Motion sensors (accelerometer, gyroscope) and their host facade.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"
#include "core/export.h"

int sensor_mdm_init();
// Tilt/fall (1) and movement-while-locked (2) alarm bits for the common record.
void get_alarm_info_t(uint8_t* out);
void clear_alarm_info_t();
int init_delay();
int opencpu_get_gsensor_info(GsensorInfo* out);
int opencpu_get_gyroscope_info(GyroscopeInfo* out);
IOT_API int iot_set_measure_gsensor(int level, int p1, int p2);
IOT_API int iot_get_measure_gsensor(int* level, int* p1, int* p2, int* p3);
IOT_API int iot_get_gsensor_info(GsensorInfo* out);
IOT_API int iot_get_gyroscope_info(GyroscopeInfo* out);
IOT_API int iot_set_mcu_locked(void* p);
IOT_API int test_gsensor();
IOT_API int test_get_gyroscope_data();
