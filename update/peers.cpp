// The firmware updates' peers: the one file of update/ that includes other
// subsystems' headers.
#include "update/peers.h"

// --- MCU boot mode and BLE DFU ---
#include "vehicle/mcu_link.h"

namespace updatepeer {

int mcu_baud() {
  int b = get_mcu_baud();
  return b > 0 ? b : 38400;
}
int mcu_line_mark(int taken) { return mcu_set_dfu_uart_status(taken); }
int mcu_line_close() { return CloseMCUCom(); }
int mcu_line_open() { return OpenMCUCom(); }

}  // namespace updatepeer
// --- end of MCU boot mode and BLE DFU ---
