// Operating-system toolbox: reboot, power-off, restart, shell commands, files,
// MD5 files, disk supervision, boot-loader versions, power reasons, flag files
// and the numeric IMEI.
#pragma once

#include <cstdint>

#include "core/export.h"
#include "core/thread_kit.h"
#include "platform/actions.h"

// What the utilities take from the subsystems, wired once at start-up by the
// service: the modem's AT exchange (the reset and power-off fall-backs) and the
// BLE chip's restart that precedes a restart of the service. Unwired, the AT
// commands fail and the BLE chip is left alone.
void sysutil_wire(plat::AtSender exec_at, int (*reboot_bt)());

// Reboot, power-off and restart (all through the platform seam).
tk::thread_type reboot_system();
int reboot_system_now();
IOT_API tk::thread_type reboot_sys();
IOT_API int reboot_system_immediately();
IOT_API tk::thread_type poweroff_system();
int poweroff_system_now();
IOT_API tk::thread_type reload_app();
int set_reboot_flag();
int64_t get_up_time();
int get_sys_reboot_flag();

// Shell commands.
int execute_cmd(const char* cmd, int* status, char* buf, int len);
int execute_cmd_ignore_output(const char* cmd);
int execute_cmd_with_output(const char* cmd, char* buf, int len);
int get_system_uptime(int64_t* out);

// Files (device paths).
int check_file_exist(const char* path);
IOT_API int check_file_empty(const char* path);
IOT_API int remove_file(const char* path);
IOT_API int system_remove_file(const char* path);
IOT_API int get_file_md5(const char* path, uint8_t* out16);
IOT_API int compute_file_md5(const char* path, char* out33);
IOT_API void encode_32to16(const char* hex32, uint8_t* out16);
IOT_API void decode_16to32(const uint8_t* in16, char* out32);
int get_file_buf(const char* path, void* buf, int len);
int set_file_buf(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Space, versions, reasons, IMEI.
void check_disk_statfs();
void check_root_disk();
int64_t get_free_size();
IOT_API int64_t get_rom_size();
IOT_API int get_bootversion(char* out, int cap);
IOT_API int get_sblversion(char* out);
IOT_API int check_on_reson();
IOT_API int check_off_reson();
IOT_API int get_modem_ftm_mode();
int set_imei(const char* text);
IOT_API int64_t getimei();

// Flag files under /iot/conf.
int set_foc_status(const void* on);
int get_foc_status();
int set_led_status(const void* on);
int get_led_status();
int set_bottom_led_status(const void* on);
int get_bottom_led_status();

// Test seam: replaces the root file-system free-space measurement of
// get_free_size / check_root_disk (null restores statfs). A negative result
// stands for a failed measurement.
void sysutil_set_free_size_for_test(int64_t (*fn)());
// Tests only: no IMEI, no start-up time and no reboot flag, as in a new process.
void sysutil_reset_identity_for_test();

// The disk-space threshold of the emergency log clean-up.
constexpr int64_t kMinFreeBytes = 5242880;
