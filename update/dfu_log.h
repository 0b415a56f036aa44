// Console logger of the BLE DFU host: errors to standard error (followed by a
// line end on standard output), progress lines to standard output when the
// info level is at least the line's level (1, 2 or 3; the level starts at 0).
// Errors are also written to the SDK log channel, so a failed update leaves
// its reason in the hour file.
#pragma once

#include "core/export.h"

void logger_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logger_info_1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logger_info_2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logger_info_3(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void logger_set_info_level(int level);
int logger_get_info_level();
