// The bootloader sequences of the display (0x03), the motor controller (0x01,
// C20 and CW40) over the bike bus and of the lock controller (0x08) on its own
// line: version check, switch to the bootloader, state check, sector erase,
// block transfer (erased blocks skipped), CRC check, switch to the application.
// Each run sends the image its reader last sealed (update/hex_image.h).
#pragma once

// One run each: 1 when the device runs the new image, 0 otherwise.
int UpdateDisplayFirmware();
int Update_PT_Motor_Firmware();  // C20
int Update_DM_CW40_Firmware();   // CW40
int UpdateGd32Firmware();

// The steps (1 on success, 0 on failure).
int check_display_boot_version();
int switch_display_to_bootloader();
int check_display_bootloader_state();
int erase_display_sectors();
int send_display_firmware();
int check_display_crc_cmd();
int switch_display_to_app();

int check_motor_boot_version();
int switch_motor_to_bootloader();
int check_motor_bootloader_state();
int erase_controller_sectors();
int send_controller_firmware();
int check_motor_crc_cmd();
int switch_motor_to_app();

int check_CW40_boot_version();
int switch_CW40_to_bootloader();
int check_CW40_bootloader_state();
int erase_CW40_sectors();
int send_CW40_firmware();
int check_CW40_crc_cmd();
int switch_CW40_to_app();

int check_gd_boot_version();
int check_bootloader_state();
int erase_gd32_sectors();
int send_gd32_firmware();
int check_gd32_firmware_crc_cmd();

// The display as bus slave (around a motor-controller update) and master again.
int enable_display_slave_mode();
int enable_display_master_mode();

// Lock controller: nothing to prepare.
int init_pelta_lock();

// Tests: every wait and pause of the sequences and hand-overs at PERCENT of
// its time (100 by default); a wait never gets shorter than 100 ms (or its own
// length, when shorter).
void boot_set_time_scale_for_test(int percent);
// The time SCALED by the factor above (milliseconds).
int boot_scaled_ms(int ms);
