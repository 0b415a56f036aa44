// The library's entry, the start-up sequence, the supervision loop and the
// functions exported to the host process: the one place that calls every
// subsystem.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/dev_opencpu.h"
#include "core/export.h"

// A build may carry another version text (the bench's second library does).
#ifndef IOT_SERVICE_VERSION
#define IOT_SERVICE_VERSION "RK413.310T.v1.2.2.1.2023.11.21"
#endif
constexpr const char* kServiceVersion = IOT_SERVICE_VERSION;
constexpr const char* kSdkVersion = "iot_pelta_V1.2.2.1-2023.04.10";

IOT_API void call_iotmain(const char* lib_path);

// The service's device-operations table, registered by call_iotmain.
extern DeviceOps dev_opencpu;

IOT_API int sent2bt(const uint8_t* bytes, int len);
IOT_API int iot_get_ver(int type, char* out);
IOT_API int iot_onoff_pwr(int domain, int on);
IOT_API int iot_get_onoff_pwr(int domain);
IOT_API int free_iot();
IOT_API int iot_get_bt_mac(char* out);
IOT_API int iot_get_battery_info();
IOT_API int execute_command(const char* cmd);
IOT_API int init_iotsdk();
IOT_API int init_iot(void* unused);
IOT_API int get_lib_load_iotsvr_name_type();
IOT_API int get_app_init_success();
IOT_API int app_init_success();
IOT_API int reboot_sys_delay();

// Library-name type of the path given to call_iotmain: 0, 1 (libIotSvr.so), 2 (libIotSvrEx.so).
int lib_name_type_of(const char* path);
void set_app_init_ok(int v);

// Hands core/ the subsystem operations it calls back (AT port, BLE chip
// restart, sensor level); call_iotmain does this first.
void wire_core();
int all_init();
void init_platform_sig();
// The crash log's time text: ctime's form ("Thu Jan  4 10:00:00 2024\n",
// OUT holds 32 bytes) of T in the local time UTC_OFFSET seconds east of UTC,
// made without localtime (safe inside a signal handler).
void crash_time_text(time_t t, long utc_offset, char* out);
// Notes the local time's offset from UTC for the crash log.
void note_local_time_offset();
void SignalUser_Handle(int sig);
// One pass of the supervision loop; returns the new pass counter.
int supervision_pass(int counter);
// Test hook: replaces the one-second sleep between supervision passes.
void entry_set_sleep_for_test(void (*fn)(unsigned));

// Host-provided functions (resolved from the host process at load time).
extern "C" int set_varda_tk2_moving_lock(int v) __attribute__((weak));
extern "C" int set_varda_tk2_moving_unlock(int v) __attribute__((weak));
