#include "power/low_power.h"

#include "core/not_built.h"

void check_lowPower() {}
int init_lte_gpio() { return 0; }

// Until the low-power manager reads the backup-battery record, nothing says the
// module runs from its backup battery: it counts as on the main battery.
int iot_check_main_battery_mode() {
  IOT_NOT_BUILT("iot_check_main_battery_mode");
  return 1;
}
int init_can_gpio() { return 0; }

// The key-line power switch is not part of this build: never confirmed.
int get_ctrl_ecu_info(uint8_t, uint16_t* flag) {
  IOT_NOT_BUILT("get_ctrl_ecu_info");
  if (flag) *flag = 0;
  return 0;
}

// The key line is not part of this build: never confirmed.
int notify_ble_reset_key_line(int) {
  IOT_NOT_BUILT("notify_ble_reset_key_line");
  return 0;
}
