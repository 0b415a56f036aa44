// Operations of other subsystems that the modem code calls. They are weak
// references: a build without that subsystem links, and the call is skipped
// (or a neutral value used) when the operation is absent.
#pragma once

#include <cstdint>

#include "vehicle/factory_line.h"  // get_factory_mode
#include "vehicle/mcu_link.h"      // get_bt_mac_info

void free_mqtt() __attribute__((weak));                 // drops the MQTT session
void set_sysboot_code(int code) __attribute__((weak));  // why the link went down

inline int peer_factory_mode() { return get_factory_mode(); }
inline void peer_free_mqtt() {
  if (free_mqtt) free_mqtt();
}
inline void peer_set_sysboot_code(int code) {
  if (set_sysboot_code) set_sysboot_code(code);
}
