// Functions of subsystems that may be absent from a build (the OTA job state,
// the module self-update over the bus). Declared weak: without them the OTA
// mode reads as off and bus transfer commands are ignored.
#pragma once

#include <cstdint>

int get_ota_mode() __attribute__((weak));
int handle_opencpu_upgrade_task(int line, const uint8_t* frame, int len) __attribute__((weak));

inline int ota_running() { return get_ota_mode ? get_ota_mode() : 0; }
