#include "vehicle/vehicle_state.h"

#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/ring_fifo.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/peers.h"

namespace {

std::mutex store_mutex;  // every field of the store; never held across I/O

McInfo mc_info;
BatteryInfo battery_info;
uint8_t Bits_Field8 = 0;
IotBattery iot_battery = {};
// Counting passes of check_sys_status since the last system_status_seen; the array below counts
// the same for each battery since its last battery_soc.
uint32_t sys_status_count_ = 0;
uint32_t bms_status_count_[3] = {0, 0, 0};

// The error-code queue: 32 bytes, 16-bit codes low byte first; guarded by the
// lock line's buffer mutex.
uint8_t error_msg[32];
RingFifo error_fifo = {error_msg, sizeof error_msg, 0, 0};

// Takes no lock itself: the functions that call it at run time already hold store_mutex, which is
// not recursive.
void reset_mc_locked() { std::memset(&mc_info, 0xFF, sizeof mc_info); }

void reset_battery_locked() {
  uint8_t src[3];
  std::memcpy(src, battery_info.BatterySocSource, 3);  // the reset keeps the SoC sources
  std::memset(&battery_info, 0xFF, sizeof battery_info);
  for (int i = 0; i < 3; ++i) battery_info.BatteryTemperature[i] = 0x00FF;
  std::memcpy(battery_info.BatterySocSource, src, 3);
}

// Sets the unknown values during static initialisation. The zero fill comes first because
// reset_battery_locked keeps the SoC sources, which thus start at 0.
struct InitialValues {
  InitialValues() {
    std::memset(&battery_info, 0, sizeof battery_info);
    reset_mc_locked();
    reset_battery_locked();
  }
} initial_values;

}  // namespace

McInfo motor_info_get_protocol() {
  std::lock_guard<std::mutex> g(store_mutex);
  return mc_info;
}
BatteryInfo battery_info_get_protocol() {
  std::lock_guard<std::mutex> g(store_mutex);
  return battery_info;
}
IotBattery get_iot_battery_info() {
  std::lock_guard<std::mutex> g(store_mutex);
  return iot_battery;
}
uint8_t* get_Bits_Field8_t(uint8_t* out) {
  if (!out) return out;
  std::lock_guard<std::mutex> g(store_mutex);
  *out = Bits_Field8;
  return out;
}
void clear_Bits_Field8_t() {
  std::lock_guard<std::mutex> g(store_mutex);
  Bits_Field8 = 0;
}
int get_BikeOnStatus() {
  std::lock_guard<std::mutex> g(store_mutex);
  return Bits_Field8 & kBitBikeOn;
}
int get_system_status() { return get_BikeOnStatus(); }
int get_MotorLockStatus() {
  std::lock_guard<std::mutex> g(store_mutex);
  return (Bits_Field8 & kBitMotorLocked) ? 1 : 0;
}
void clear_mc_info_t() {
  std::lock_guard<std::mutex> g(store_mutex);
  reset_mc_locked();
}
void clear_battery_info_t() {
  std::lock_guard<std::mutex> g(store_mutex);
  reset_battery_locked();
}

int handle_battery(const uint8_t* frame, int len) {
  if (!frame || len < 10) return 0;
  mlog(LOG_DEBUG, "## handle_battery  \r");
  // The voltage comes high byte first: 0x10, 0x68 gives 4200. Byte 9 is the last one read, hence
  // the minimum length of 10.
  uint16_t v = static_cast<uint16_t>((frame[7] << 8) | frame[8]);
  {
    std::lock_guard<std::mutex> g(store_mutex);
    iot_battery.iot_battery_pack_voltage = v;
    iot_battery.iot_battery_pack_charging = frame[9];
  }
  mlog(LOG_DEBUG, "## voltage: %d  \r\n", v);
  return 1;
}

void check_sys_status() {
  // Counting pauses outside working and test mode and while ota_running reports 1, so silence then
  // does not age the values.
  if (!working_or_test_mode()) return;
  if (vehiclepeer::ota_running() == 1) return;
  std::lock_guard<std::mutex> g(store_mutex);
  // The fifth counted pass without a system status takes the bike as off and forgets the motor
  // values; the other status bits stay. For the batteries the limit is the twentieth pass.
  if (++sys_status_count_ > 4) {
    Bits_Field8 &= static_cast<uint8_t>(~kBitBikeOn);
    reset_mc_locked();
  }
  if (++bms_status_count_[0] > 19) reset_battery_locked();
  if (++bms_status_count_[1] > 19) battery_info.Battery2Enable = 0xFF;
  if (++bms_status_count_[2] > 19) battery_info.Battery3Enable = 0xFF;
  // An Enable is 1 once heard and 0xFF when unknown, so the sum gives the number: 1 + 255 + 255 =
  // 511 is one battery, 1 + 1 + 255 = 257 two, 3 three; all unknown, 765, gives 0.
  unsigned s =
      0u + battery_info.Battery1Enable + battery_info.Battery2Enable + battery_info.Battery3Enable;
  battery_info.BatteryNumber = s == 511 ? 1 : s == 257 ? 2 : s == 3 ? 3 : 0;
}

int errorCode_init() {
  lock_buf_lock();
  ring_fifo_init(&error_fifo, error_msg, sizeof error_msg);
  lock_buf_unlock();
  return 0;
}

void vstate_reset_for_test() {
  {
    std::lock_guard<std::mutex> g(store_mutex);
    std::memset(&battery_info, 0, sizeof battery_info);
    reset_mc_locked();
    reset_battery_locked();
    Bits_Field8 = 0;
    iot_battery = {};
    sys_status_count_ = 0;
    for (uint32_t& c : bms_status_count_) c = 0;
  }
  errorCode_init();
}

int errorCode_push(uint16_t code) {
  lock_buf_lock();
  uint32_t used = get_ring_fifo_size(&error_fifo);
  // One of the 32 bytes stays free. At 28 used bytes a code fits and makes 30; at 30 it would need
  // 32, over the limit of 31, and is dropped, still with return value 0.
  if (used + 2 <= sizeof error_msg - 1) {
    ring_fifo_push(&error_fifo, static_cast<uint8_t>(code & 0xFF));
    ring_fifo_push(&error_fifo, static_cast<uint8_t>(code >> 8));
  }
  lock_buf_unlock();
  return 0;
}

// The return value is 0 in every case, and a queued code 0 looks like an empty queue;
// errorCode_count_read tells them apart, counting two bytes per code.
int errorCode_read(uint16_t* out) {
  if (!out) return 0;
  lock_buf_lock();
  *out = 0;
  if (get_ring_fifo_size(&error_fifo) >= 2) {
    uint8_t lo = 0, hi = 0;
    ring_fifo_pop(&error_fifo, &lo);
    ring_fifo_pop(&error_fifo, &hi);
    *out = static_cast<uint16_t>(lo | (hi << 8));
  }
  lock_buf_unlock();
  return 0;
}

int errorCode_count_read() {
  lock_buf_lock();
  int n = static_cast<int>(get_ring_fifo_size(&error_fifo));
  lock_buf_unlock();
  return n;
}

namespace vstate {

// Narrower fields keep the low bits: 0x12345 for BikeSpeed is stored as 0x2345.
void set_mc(Mc field, uint32_t v) {
  std::lock_guard<std::mutex> g(store_mutex);
  switch (field) {
    case Mc::odo:
      mc_info.odo = v;
      break;
    case Mc::odorange:
      mc_info.odorange = static_cast<uint16_t>(v);
      break;
    case Mc::ErrorStatus:
      mc_info.ErrorStatus = v;
      break;
    case Mc::MotorPowerOut:
      mc_info.MotorPowerOut = static_cast<uint16_t>(v);
      break;
    case Mc::HumanPower:
      mc_info.HumanPower = static_cast<uint16_t>(v);
      break;
    case Mc::BikeSpeed:
      mc_info.BikeSpeed = static_cast<uint16_t>(v);
      break;
    case Mc::Candence:
      mc_info.Candence = static_cast<uint16_t>(v);
      break;
    case Mc::CurrentSupportLevel:
      mc_info.CurrentSupportLevel = static_cast<uint8_t>(v);
      break;
  }
}

void set_mc_bytes_serial(const uint8_t* data, int n) {
  if (!data || n <= 0) return;
  std::lock_guard<std::mutex> g(store_mutex);
  std::memcpy(mc_info.SerialNumber, data, n < 24 ? n : 24);
}

void set_mc_bytes_software(const uint8_t* data, int n) {
  if (!data || n <= 0) return;
  std::lock_guard<std::mutex> g(store_mutex);
  std::memcpy(mc_info.SoftwareVersion, data, n < 4 ? n : 4);
}

int battery_slot(uint8_t source) {
  switch (source) {
    case kAddrBattery1:
      return 0;
    case kAddrBattery2:
      return 1;
    case kAddrBattery3:
      return 2;
    default:
      return -1;
  }
}

// Ignores a slot outside 0-2, so the -1 of battery_slot may be passed straight in. A value stored
// here neither marks the battery present nor restarts its ageing; battery_soc does both.
void set_battery(Bat field, int slot, uint16_t v) {
  if (slot < 0 || slot > 2) return;
  std::lock_guard<std::mutex> g(store_mutex);
  switch (field) {
    case Bat::ErrorCode:
      battery_info.BatteryErrorCode[slot] = v;
      break;
    case Bat::PackVoltage:
      battery_info.BatteryPackageVoltage[slot] = v;
      break;
    case Bat::Current:
      battery_info.BatteryCurrent[slot] = static_cast<int16_t>(v);
      break;
    case Bat::Temperature:
      battery_info.BatteryTemperature[slot] = v;
      break;
    case Bat::Capacity:
      battery_info.BatteryCapacity[slot] = v;
      break;
    case Bat::Charging:
      battery_info.BatteryCharging[slot] = static_cast<uint8_t>(v);
      break;
  }
}

// Value, presence and counter change under one lock, so check_sys_status cannot run in between.
// BatteryNumber follows only at its next counting pass.
void battery_soc(int slot, uint8_t soc, uint8_t source) {
  if (slot < 0 || slot > 2) return;
  std::lock_guard<std::mutex> g(store_mutex);
  uint8_t* socs[3] = {&battery_info.BatterySoC, &battery_info.Battery2SoC,
                      &battery_info.Battery3SoC};
  uint8_t* enables[3] = {&battery_info.Battery1Enable, &battery_info.Battery2Enable,
                         &battery_info.Battery3Enable};
  *socs[slot] = soc;
  battery_info.BatterySocSource[slot] = source;
  *enables[slot] = 1;
  bms_status_count_[slot] = 0;
}

void set_bit(uint8_t mask, bool on) {
  std::lock_guard<std::mutex> g(store_mutex);
  if (on)
    Bits_Field8 |= mask;
  else
    Bits_Field8 &= static_cast<uint8_t>(~mask);
}

// Replaces both charging bits at once: 0x41 with two_bits 2 becomes 0x01 | 0x80 = 0x81.
void set_charging_bits(uint8_t two_bits) {
  std::lock_guard<std::mutex> g(store_mutex);
  Bits_Field8 = static_cast<uint8_t>((Bits_Field8 & ~kBitsCharging) | ((two_bits & 0x03) << 6));
}

// An off message restarts the count too, so the motor values are kept, unlike after silence.
void system_status_seen(bool on) {
  std::lock_guard<std::mutex> g(store_mutex);
  sys_status_count_ = 0;
  if (on)
    Bits_Field8 |= kBitBikeOn;
  else
    Bits_Field8 &= static_cast<uint8_t>(~kBitBikeOn);
}

void set_iot_voltage(uint16_t v) {
  std::lock_guard<std::mutex> g(store_mutex);
  iot_battery.iot_battery_pack_voltage = v;
}
void set_iot_charging(uint8_t v) {
  std::lock_guard<std::mutex> g(store_mutex);
  iot_battery.iot_battery_pack_charging = v;
}
void set_main_battery_status(uint8_t v) {
  std::lock_guard<std::mutex> g(store_mutex);
  iot_battery.main_battery_status = v;
}
uint32_t sys_status_count() {
  std::lock_guard<std::mutex> g(store_mutex);
  return sys_status_count_;
}
uint32_t bms_status_count(int slot) {
  if (slot < 0 || slot > 2) return 0;
  std::lock_guard<std::mutex> g(store_mutex);
  return bms_status_count_[slot];
}

}  // namespace vstate
