// Operations of other subsystems that the LTE manager calls.
#pragma once

#include "cloud/mqtt_session.h"    // free_mqtt
#include "modem/sntp.h"            // set_sysboot_code
#include "vehicle/factory_line.h"  // get_factory_mode
#include "vehicle/mcu_link.h"      // get_bt_mac_info

inline int peer_factory_mode() { return get_factory_mode(); }
inline void peer_free_mqtt() { free_mqtt(); }
inline void peer_set_sysboot_code(int code) { set_sysboot_code(code); }
