#include "update/self_update.h"

#include "core/not_built.h"

// The self-update transfer is not part of this build: commands are logged and ignored.
int handle_opencpu_upgrade_task(int, const uint8_t*, int) {
  IOT_NOT_BUILT("handle_opencpu_upgrade_task");
  return 0;
}

int ota_opencpu_recovery_handle() {
  IOT_NOT_BUILT("ota_opencpu_recovery_handle");
  return 0;
}
