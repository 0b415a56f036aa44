// The host's part of the backup-battery sleep cycle (iot-host --lpm): once the
// service has started it calls init_lpm; it keeps the service's backup-battery
// record mBakBatInfo filled from the board's power report and feeds the MCU
// watchdog with rp410_timer while the service has it on.
#pragma once

#include <string>

// Starts the host thread for the service library LIB (a dlopen handle) of the
// device root ROOT_DIR ("" for the real root). False when the library lacks
// the operations.
bool start_power_duties(void* lib, const std::string& root_dir);
