// Operations of other subsystems that the firmware transfers take, in one place.
#pragma once

// ---- module self-update (self_update.cpp)
#include "cloud/mqtt_session.h"  // mqtt_wait_pending: the OTA answer leaves before the restart
#include "cloud/ota.h"           // get_ota_mode, set_ota_mode, OtaFetch, ota_fetch, ota_respond
#include "core/entry.h"          // get_lib_load_iotsvr_name_type: the library that is running
