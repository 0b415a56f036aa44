// Modem NV and EFS provisioning check.
#pragma once

#include "core/export.h"

// Starts the check thread; returns its handle (0 when it could not start).
unsigned long check_default_nv();

// The single checks: 2 the setting already had the value; 1 a write was made;
// 0 the setting was not readable or the answer was too short.
int check_nvburs();
int check_cgdcont();
int check_gps_ldm();
int check_ps();
int check_data_qos();
int disable_ims();

// Generic check and write of an NV item / EFS file (exported).
IOT_API int check_nv_common(const char* item, const char* value);
IOT_API int check_efs_common(const char* path, const char* value);
// Opposite settings, not used by the service (exported).
IOT_API int enable_ps();
IOT_API int enable_ims();
IOT_API int enable_data_qos();

// The check thread's body (runs the whole sequence once).
void* nv_check_loop(void* arg);

// Replaces the waits of the checks (seconds); null restores sleep(3). Tests only.
void nv_set_sleep_hook(void (*sleep_s)(unsigned));
