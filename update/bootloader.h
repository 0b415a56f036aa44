// Controller, display and lock-controller firmware through their bootloaders.
// Each hand-over reads its HEX file from /iot/conf, runs the bootloader sequence
// with its attempts and returns 1 when the device runs the new image, 0 otherwise.
#pragma once

// Display: "/iot/conf/DC35_CAN.hex".
int handle_ota_diaplay_task();
// Motor controller: SELECTOR 1 the CW40 file "/iot/conf/CW40.hex", otherwise the C20
// file "/iot/conf/C20.hex"; the key line is held around the transfer.
int handle_ota_motor_task(int selector);
// Lock controller: "/iot/conf/GD32.hex", on its own line.
int handle_ota_gd_task();
