// What the firmware updates take from the other subsystems, in one place.
#pragma once

namespace updatepeer {

// --- MCU boot mode and BLE DFU: the MCU line of the vehicle links ---
// The MCU line's speed (38400 until the link has started).
int mcu_baud();
// Marks the MCU line as taken by the update (1) or given back (0); sleeps 1 s.
int mcu_line_mark(int taken);
// Closes the MCU link's descriptor (its receiver has left it when this returns).
int mcu_line_close();
// Reopens the MCU link's descriptor; 1 on success.
int mcu_line_open();
// --- end of MCU boot mode and BLE DFU ---

}  // namespace updatepeer
