#include "power/keepalive.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/log.h"
#include "power/peers.h"

namespace {

constexpr uint8_t kClass = 0xFF;
constexpr uint8_t kKeepAlive = 0xFF;
constexpr uint8_t kSetPeriod = 0xA0;
constexpr uint8_t kWatchdogOn = 0xB1;
constexpr uint8_t kWatchdogOff = 0xB0;
constexpr uint16_t kPeriod = 60;  // in the MCU's unit

// Starts at 1, so rp410_timer() sends keep-alives even before mcu_ping_init() has run.
std::atomic<int> mPing_enable{1};

// Orders the flag with the frames: a keep-alive of the host's thread is sent
// under it while the flag is on, and the switch-off clears the flag and sends
// B0 under it, so no keep-alive follows a switch-off.
std::mutex& flag_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: the host's thread may run at exit
  return *m;
}

// Writes one 9-byte frame: '^' 00 09 FF CMD VALUE(BE) CRC(BE).
int send_watchdog_frame(uint8_t cmd, uint16_t value) {
  // High byte first: the period 60 is sent as 00 3C, so a keep-alive's payload is FF 00 3C.
  const uint8_t payload[3] = {cmd, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  uint8_t f[9];
  int total = powerpeer::caret_build(f, sizeof f, kClass, payload, sizeof payload);
  if (total == 0) return 0;
  powerpeer::mcu_write(f, total);
  return 1;
}

}  // namespace

int ping_timer() {
  send_watchdog_frame(kKeepAlive, kPeriod);
  return 1;
}

int ping_set_timeout() {
  send_watchdog_frame(kSetPeriod, kPeriod);
  return 1;
}

int ping_enable() {
  send_watchdog_frame(kWatchdogOn, kPeriod);
  return 1;
}

int ping_disable() {
  send_watchdog_frame(kWatchdogOff, 1);
  return 1;
}

int mcu_ping_init() {
  ping_set_timeout();
  powerpeer::pause_ms(500);
  std::lock_guard<std::mutex> lk(flag_mutex());
  ping_enable();
  mPing_enable = 1;
  orvel_log(LOG_DEBUG, "%d/%s MCU WATCHDOG Enable\n", __LINE__, __func__);
  return 1;
}

int iot_ctl_mcu_watchdog(int on) {
  if (on) {
    mcu_ping_init();
    powerpeer::pause_ms(100);
    ping_timer();
    powerpeer::pause_ms(100);
    ping_timer();
  } else {
    {
      std::lock_guard<std::mutex> lk(flag_mutex());
      mPing_enable = 0;
      ping_disable();
    }
    orvel_log(LOG_DEBUG, "%d/%s MCU WATCHDOG Disable\n", __LINE__, __func__);
  }
  return 1;
}

int rp410_timer() {
  std::lock_guard<std::mutex> lk(flag_mutex());
  if (mPing_enable.load() == 1) ping_timer();
  return 1;
}

int get_ping_status() { return mPing_enable.load(); }

int init_rk410() { return 1; }
