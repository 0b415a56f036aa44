// Operations of other subsystems that the firmware updates call.
#pragma once

// --- MCU boot mode and BLE DFU: the MCU line of the vehicle links ---
#include "vehicle/mcu_link.h"  // mcu_set_dfu_uart_status, CloseMCUCom, OpenMCUCom, get_mcu_baud

namespace updpeer {
// The MCU line's speed (38400 until the link has started).
inline int mcu_baud() {
  int b = get_mcu_baud();
  return b > 0 ? b : 38400;
}
// Marks the MCU line as taken by the update (1) or given back (0); sleeps 1 s.
inline int mcu_line_mark(int taken) { return mcu_set_dfu_uart_status(taken); }
// Closes the MCU link's descriptor (its receiver has left it when this returns).
inline int mcu_line_close() { return CloseMCUCom(); }
// Reopens the MCU link's descriptor; 1 on success.
inline int mcu_line_open() { return OpenMCUCom(); }
}  // namespace updpeer
// --- end of MCU boot mode and BLE DFU ---
