// Operations of other subsystems that the vehicle links call: the OTA job state
// and the module self-update over the bus.
#pragma once

#include "cloud/ota.h"           // get_ota_mode
#include "update/self_update.h"  // handle_opencpu_upgrade_task

inline int ota_running() { return get_ota_mode(); }
