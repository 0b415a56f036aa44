#include "cloud/peers.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/not_built.h"
#include "modem/lte_manager.h"
#include "sensing/gps.h"

namespace cloudpeer {

namespace {
std::atomic<const PeerHooks*> g_hooks{nullptr};
}  // namespace

void set_hooks(const PeerHooks* hooks) { g_hooks = hooks; }

#define HOOK(name, ...)                          \
  do {                                           \
    const PeerHooks* h_ = g_hooks.load();        \
    if (h_ && h_->name) return h_->name(__VA_ARGS__); \
  } while (0)

// ---- modem ------------------------------------------------------------------

int imei(char* out, int cap) {
  HOOK(imei, out, cap);
  if (!out || cap <= 0) return 0;
  char buf[64];
  std::memset(buf, 0, sizeof buf);
  get_imei(buf);
  buf[sizeof buf - 1] = '\0';
  size_t n = strnlen(buf, static_cast<size_t>(cap - 1));
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int iccid(char* out, int cap) {
  HOOK(iccid, out, cap);
  if (!out || cap <= 0) return 0;
  char buf[64];
  std::memset(buf, 0, sizeof buf);
  get_iccid(buf);
  buf[sizeof buf - 1] = '\0';
  size_t n = strnlen(buf, static_cast<size_t>(cap - 1));
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

uint8_t csq() {
  HOOK(csq);
  uint8_t v = 0xFF;
  get_lte_csq(&v);
  return v;
}

void cellinfo(PositionValues* pos) {
  HOOK(cellinfo, pos);
  int mcc = -1, mnc = -1, cell = -1, lac = -1, rsrp = 0;
  get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp);
  pos->mcc = mcc;
  pos->mnc = mnc;
  pos->cell_id = cell;
  pos->lac_id = lac;
}

int lte_data_up() {
  HOOK(lte_data_up); return get_lte_data_status() == 1 ? 1 : 0; }

int wan_ip_ok() { return lte_data_up(); }

void lte_release() {
  HOOK(lte_release); IOT_NOT_BUILT("release_lte"); }
void airplane_on() {
  HOOK(airplane, 1); IOT_NOT_BUILT("network_set_airplane_on"); }
void airplane_off() {
  HOOK(airplane, 0); IOT_NOT_BUILT("network_set_airplane_off"); }
void dial_mqtt_success() { set_dial_mqtt_success(); }
uint8_t module_version() { return 0; }

// ---- positioning ------------------------------------------------------------

int gps_fix(PositionValues* pos) {
  HOOK(gps_fix, pos);
  GpsInfo g;
  std::memset(&g, 0xFF, sizeof g);
  if (iot_get_gps_info(&g) != 1) return 0;
  pos->lat_e6 = static_cast<int32_t>(std::trunc(g.latitude * 1000000.0));
  pos->lon_e6 = static_cast<int32_t>(std::trunc(g.longitude * 1000000.0));
  pos->altitude = static_cast<uint16_t>(static_cast<int32_t>(g.altitude));
  pos->snr_sum = static_cast<uint16_t>(g.snr_sum);
  return 1;
}

uint8_t alarm_bits() { return 0; }
void clear_alarm_bits() {}

// ---- vehicle ------------------------------------------------------------------

int factory_mode() {
  HOOK(factory_mode); return 0; }
void net_led_on() {}

void mc_values(McValues* out) {
  HOOK(mc_values, out);
  out->odo = 0xFFFFFFFFu;
  out->odorange = 0xFFFF;
  out->ErrorStatus = 0xFFFFFFFFu;
  out->MotorPowerOut = 0xFFFF;
  out->HumanPower = 0xFFFF;
  out->BikeSpeed = 0xFFFF;
  out->Candence = 0xFFFF;
  out->CurrentSupportLevel = 0xFF;
}

void battery_values(BatteryValues* out) {
  HOOK(battery_values, out);
  std::memset(out, 0xFF, sizeof *out);
  out->BatteryNumber = 0;
  for (int i = 0; i < 3; ++i) {
    out->temperature[i] = 0x00FF;
    out->soc_source[i] = 0;
  }
}

uint16_t backup_voltage() { return 0; }
uint8_t status_bits() { return 0; }
uint16_t error_code_take() {
  HOOK(error_code_take); return 0; }
int bike_on() {
  HOOK(bike_on); return 0; }

int motor_lock(uint8_t c0, uint8_t c1, uint16_t* flag) {
  HOOK(motor_lock, c0, c1, flag);
  IOT_NOT_BUILT("get_ctrl_lock_info");
  *flag = 0;
  return 0;
}

int light(uint8_t c0, uint8_t c1, uint16_t* flag) {
  HOOK(light, c0, c1, flag);
  IOT_NOT_BUILT("get_ctrl_light_info");
  *flag = 0;
  return 0;
}

int bike_power(uint8_t, uint16_t* flag) {
  IOT_NOT_BUILT("get_ctrl_ecu_info");
  *flag = 0;
  return 0;
}

void extra_motor(ExtraValues*) {}
void extra_display(ExtraValues*) {}
void extra_gd(ExtraValues*) {}
void extra_ble(ExtraValues*) {}

int battery_detail(int slot, uint8_t detail[kBatteryDetailLen]) {
  HOOK(battery_detail, slot, detail);
  std::memset(detail, 0xFF, kBatteryDetailLen);
  return slot >= 1 && slot <= 3 ? 1 : 0;
}

int system_backup() {
  IOT_NOT_BUILT("ota_opencpu_recovery_handle");
  return 0;
}

}  // namespace cloudpeer
