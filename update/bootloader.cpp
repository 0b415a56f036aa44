#include "update/bootloader.h"

#include "core/not_built.h"

// The bootloader transfers are not part of this build yet: every hand-over fails.
int handle_ota_diaplay_task() {
  IOT_NOT_BUILT("handle_ota_diaplay_task");
  return 0;
}

int handle_ota_motor_task(int) {
  IOT_NOT_BUILT("handle_ota_motor_task");
  return 0;
}

int handle_ota_gd_task() {
  IOT_NOT_BUILT("handle_ota_gd_task");
  return 0;
}
