// The hand-overs from an OTA job (or a direct caller) to the bootloader
// sequences: OTA mode, HEX reading, up to three runs, and for the motor
// controller the key line and the display's bus mode around them.
#include "update/bootloader.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "update/boot_sequence.h"
#include "update/hex_image.h"
#include "update/peers.h"
#include "update/update_claim.h"

namespace {

constexpr int kAttempts = 3;

int attempts(int (*run)()) {
  int result = 0;
  for (int i = 0; i < kAttempts; ++i) {
    result = run();
    if (result == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(boot_scaled_ms(1000)));
  }
  return result;
}

// Reads an image and, when it was sealed, runs the sequence; 0 otherwise
// (the device is not touched and stays in its application). A motor
// controller's display is made bus master again after the runs.
int read_and_flash(const char* what, int (*read)(), int (*run)(), bool motor) {
  if (read() != 1) {
    mlog(LOG_ERROR, "%d/%s %s firmware not flashed: its HEX file could not be read whole\n",
         __LINE__, __func__, what);
    return 0;
  }
  if (motor) dmsg("## prase_hex_firmware_OK \r");
  int result = attempts(run);
  if (motor) enable_display_master_mode();
  return result;
}

// A hand-over without the key line: OTA mode around the reading and the runs.
// One update of any kind at a time (update/update_claim.h): a second one is
// refused with a log line.
int handover(const char* what, int (*read)(), int (*run)()) {
  UpdateClaim claim(what);
  if (!claim.held()) return 0;
  updatepeer::ota_mode(1);
  int result = read_and_flash(what, read, run, false);
  updatepeer::ota_mode(0);
  return result;
}

}  // namespace

int handle_ota_diaplay_task() {
  return handover("display", OnOpenDisplayFirmwareButtonClick, UpdateDisplayFirmware);
}

int handle_ota_motor_task(int selector) {
  UpdateClaim claim("motor controller");
  if (!claim.held()) return 0;
  updatepeer::ota_mode(1);
  if (updatepeer::key_line(1) != 1) {
    mlog(LOG_ERROR, "%d/%s key line not held: motor controller not updated\n", __LINE__, __func__);
    // The board may have taken it without its confirmation reaching us: it
    // is released once, whatever it answers.
    updatepeer::key_line(0);
    updatepeer::ota_mode(0);
    return 0;
  }
  bool cw40 = selector == 1;
  int (*read)() = cw40 ? OnOpenCW40FirmwareButtonClick : OnOpenControllerFirmwareButtonClick;
  int (*run)() = cw40 ? Update_DM_CW40_Firmware : Update_PT_Motor_Firmware;
  int flashed = read_and_flash(cw40 ? "CW40" : "C20", read, run, true);
  updatepeer::ota_mode(0);
  int released = updatepeer::key_line(0);
  if (released != 1) mlog(LOG_ERROR, "%d/%s key line not released\n", __LINE__, __func__);
  return flashed == 1 && released == 1 ? 1 : 0;
}

int handle_ota_gd_task() {
  return handover("lock controller", OnOpenGd32FirmwareButtonClick, UpdateGd32Firmware);
}
