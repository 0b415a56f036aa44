// Runs one firmware hand-over of the service against the bench, the way the
// OTA job or a factory path calls it: in the device sandbox named by IOT_ROOT,
// with the MCU and lock-controller lines open on their ptys.
//
//   boot_driver display | gd32 | motor SELECTOR   the hand-over
//   boot_driver run c20|cw40                      one motor-controller run below
//                                                 the hand-over (no key line):
//                                                 read, OTA mode, run, display master
//   boot_driver keyline STATE                     the key-line hold alone
//
// Prints "result=N seconds=S" and exits 0 when N is 1.
// BOOT_TIME_SCALE=P runs every wait of the sequences at P percent of its time;
// BOOT_LINGER_S=S keeps the lines (and their polls) running S seconds after the
// result line, so that a test sees the polls come back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cloud/ota.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/paths.h"
#include "power/low_power.h"
#include "update/boot_sequence.h"
#include "update/bootloader.h"
#include "update/hex_image.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"

namespace {

int motor_run(bool cw40) {
  set_ota_mode(1);
  int r = 0;
  if ((cw40 ? OnOpenCW40FirmwareButtonClick() : OnOpenControllerFirmwareButtonClick()) == 1) {
    r = cw40 ? Update_DM_CW40_Firmware() : Update_PT_Motor_Firmware();
    enable_display_master_mode();
  }
  set_ota_mode(0);
  return r;
}

int usage() {
  std::fprintf(stderr, "usage: boot_driver display|gd32|motor SEL|run c20|cw40|keyline STATE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* root = std::getenv("IOT_ROOT");
  if (!root || !*root || ::chdir(root) != 0) {
    std::fprintf(stderr, "boot_driver: IOT_ROOT must name the device sandbox\n");
    return 2;
  }
  plat::reload_root();
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  iniFileLoad(kIniPath);
  opencpu_GD32_recv_register(dev_GD32_recv_handler);
  opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
  if (init_mcu_usart() != 1 || init_lock_usart() != 1) {
    std::fprintf(stderr, "boot_driver: the lines did not open\n");
    return 2;
  }
  if (const char* scale = std::getenv("BOOT_TIME_SCALE")) {
    boot_set_time_scale_for_test(std::atoi(scale));
    hex_set_read_pause_for_test(boot_scaled_ms(1000));
  }
  if (std::getenv("BOOT_PROBE_POWER")) {  // review probe: a bike-power command mid hand-over
    std::thread([] {
      while (get_ota_mode() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      uint16_t flag = 0;
      int ok = get_ctrl_ecu_info(1, &flag);
      std::printf("probe: bike power on ran: %d\n", ok);
      std::fflush(stdout);
    }).detach();
  }
  auto t0 = std::chrono::steady_clock::now();
  int r = -1;
  const char* what = argv[1];
  if (!std::strcmp(what, "display")) {
    r = handle_ota_diaplay_task();
  } else if (!std::strcmp(what, "gd32")) {
    r = handle_ota_gd_task();
  } else if (!std::strcmp(what, "motor") && argc > 2) {
    r = handle_ota_motor_task(std::atoi(argv[2]));
  } else if (!std::strcmp(what, "run") && argc > 2) {
    r = motor_run(!std::strcmp(argv[2], "cw40"));
  } else if (!std::strcmp(what, "keyline") && argc > 2) {
    r = notify_ble_reset_key_line(std::atoi(argv[2]));
  } else {
    return usage();
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("result=%d seconds=%.3f ota_mode=%d\n", r, s, get_ota_mode());
  std::fflush(stdout);
  if (const char* linger = std::getenv("BOOT_LINGER_S"))
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(std::atof(linger) * 1000)));
  std::_Exit(r == 1 ? 0 : 1);  // the line threads never end
}
