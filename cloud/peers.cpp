#include "cloud/peers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/micro_degrees.h"
#include "core/peer_hooks.h"
#include "modem/lte_manager.h"
#include "modem/sntp.h"
#include "platform/paths.h"
#include "power/low_power.h"
#include "sensing/gps.h"
#include "sensing/motion.h"
#include "update/bootloader.h"
#include "update/self_update.h"
#include "vehicle/bus_messages.h"
#include "vehicle/factory_line.h"
#include "vehicle/vehicle_state.h"

namespace cloudpeer {

namespace {
std::atomic<const PeerHooks*> g_hooks{nullptr};
}  // namespace

// Only the pointer is stored, so the table must stay alive for as long as it is installed.
void set_hooks(const PeerHooks* hooks) { g_hooks = hooks; }

#define HOOK(name, ...) IOT_PEER_HOOK(g_hooks, name, __VA_ARGS__)

// ---- modem ------------------------------------------------------------------

int imei(char* out, int cap) {
  // HOOK precedes the argument check, so a hook has to cope with a null out or a cap of 0 itself.
  HOOK(imei, out, cap);
  if (!out || cap <= 0) return 0;
  char buf[64];
  std::memset(buf, 0, sizeof buf);
  get_imei(buf);
  buf[sizeof buf - 1] = '\0';
  // The result is cut to fit and always terminated: with cap 16, at most 15 characters and the
  // terminator are written. The return value is the copied length, so a caller cannot tell from it
  // that text was cut.
  size_t n = strnlen(buf, static_cast<size_t>(cap - 1));
  std::memcpy(out, buf, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int topic_imei(char* out, int cap) {
  // The length tested is the one after cutting, so cap must be at least 11; a buffer of 10 holds 9
  // characters and fails even with a full IMEI.
  if (imei(out, cap) < 10) {
    dmsg("IMEI get failed \r");
    return 0;
  }
  return 1;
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
  // 0xFF remains the answer if the getter writes nothing.
  uint8_t v = 0xFF;
  get_lte_csq(&v);
  return v;
}

void cellinfo(PositionValues* pos) {
  HOOK(cellinfo, pos);
  int mcc = -1, mnc = -1, cell = -1, lac = -1, rsrp = 0;
  // All four ids are reset together because a failed call may already have written some of them.
  // rsrp is fetched only to satisfy the signature and is not passed on.
  if (get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp) != 1)
    mcc = mnc = cell = lac = -1;  // no serving cell: all ones, as the records define unknown
  pos->mcc = mcc;
  pos->mnc = mnc;
  pos->cell_id = cell;
  pos->lac_id = lac;
}

int lte_data_up() {
  HOOK(lte_data_up);
  return get_lte_data_status() == 1 ? 1 : 0;
}

void lte_release() {
  HOOK(lte_release);
  release_lte();
}
void airplane_on() {
  HOOK(airplane, 1);
  network_set_airplane_on();
}
void airplane_off() {
  HOOK(airplane, 0);
  network_set_airplane_off();
}
void dial_mqtt_success() { set_dial_mqtt_success(); }
uint8_t module_version() { return static_cast<uint8_t>(get_tlw310_version()); }
int online_status() { return get_iot_online_status(); }
// The leading :: is essential: without it the name resolves to this wrapper, which would then call
// itself without end.
void set_sysboot_code(int code) { ::set_sysboot_code(code); }

// ---- positioning ------------------------------------------------------------

int gps_fix(PositionValues* pos) {
  HOOK(gps_fix, pos);
  GpsInfo g;
  std::memset(&g, 0xFF, sizeof g);
  if (iot_get_gps_info(&g) != 1) return 0;
  pos->lat_e6 = micro_degrees(g.latitude);
  pos->lon_e6 = micro_degrees(g.longitude);
  pos->altitude = static_cast<uint16_t>(static_cast<int32_t>(g.altitude));
  pos->snr_sum = static_cast<uint16_t>(g.snr_sum);
  return 1;
}

uint8_t alarm_bits() {
  uint8_t v = 0;
  get_alarm_info_t(&v);
  return v;
}

void clear_alarm_bits() { clear_alarm_info_t(); }

// ---- vehicle ------------------------------------------------------------------

int factory_mode() {
  HOOK(factory_mode);
  return get_factory_mode();
}

void net_led_on() { set_net_led(); }

void mc_values(McValues* out) {
  HOOK(mc_values, out);
  McInfo m = motor_info_get_protocol();
  out->odo = m.odo;
  out->odorange = m.odorange;
  out->ErrorStatus = m.ErrorStatus;
  out->MotorPowerOut = m.MotorPowerOut;
  out->HumanPower = m.HumanPower;
  out->BikeSpeed = m.BikeSpeed;
  out->Candence = m.Candence;
  out->CurrentSupportLevel = m.CurrentSupportLevel;
}

void battery_values(BatteryValues* out) {
  HOOK(battery_values, out);
  BatteryInfo b = battery_info_get_protocol();
  out->BatteryNumber = b.BatteryNumber;
  // The charge levels come as three separately named fields, so they are mapped by hand; the other
  // per-battery values are arrays and share the loop. Index 0 is the first battery.
  out->soc[0] = b.BatterySoC;
  out->soc[1] = b.Battery2SoC;
  out->soc[2] = b.Battery3SoC;
  for (int i = 0; i < 3; ++i) {
    out->voltage[i] = b.BatteryPackageVoltage[i];
    out->current[i] = b.BatteryCurrent[i];
    out->temperature[i] = b.BatteryTemperature[i];
    out->capacity[i] = b.BatteryCapacity[i];
    out->charging[i] = b.BatteryCharging[i];
    out->soc_source[i] = b.BatterySocSource[i];
    out->error_code[i] = b.BatteryErrorCode[i];
  }
}

uint16_t backup_voltage() { return get_iot_battery_info().iot_battery_pack_voltage; }

uint8_t status_bits() {
  uint8_t v = 0;
  get_Bits_Field8_t(&v);
  return v;
}

uint16_t error_code_take() {
  HOOK(error_code_take);
  uint16_t code = 0;
  errorCode_read(&code);
  return code;
}

int bike_on() {
  HOOK(bike_on);
  return get_BikeOnStatus() ? 1 : 0;
}

int motor_lock(uint8_t c0, uint8_t c1, uint16_t* flag) {
  HOOK(motor_lock, c0, c1, flag);
  const uint8_t cmd[2] = {c0, c1};
  *flag = 0;
  get_ctrl_lock_info(cmd, flag);
  // The 1 does not depend on what the vehicle side did; the outcome is in flag. bike_power
  // differs, as its return value comes from the call itself.
  return 1;
}

int light(uint8_t c0, uint8_t c1, uint16_t* flag) {
  HOOK(light, c0, c1, flag);
  const uint8_t cmd[2] = {c0, c1};
  *flag = 0;
  get_ctrl_light_info(cmd, flag);
  return 1;
}

int bike_power(uint8_t on, uint16_t* flag) {
  *flag = 0;
  return get_ctrl_ecu_info(on, flag) ? 1 : 0;
}

void extra_motor(ExtraValues* v) {
  McInfo m;
  // Presetting to 0xFF makes fields the getter does not fill read as all ones. The copies below
  // are fixed-length and add no terminator, so the texts must not be handled as C strings.
  std::memset(&m, 0xFF, sizeof m);
  get_extra_motor_info_t(&m);
  std::memcpy(v->mc_software, m.SoftwareVersion, 4);
  std::memcpy(v->mc_boot, m.BootVersion, 4);
  std::memcpy(v->mc_serial, m.SerialNumber, 24);
  std::memcpy(v->mc_model, m.Model, 20);
  std::memcpy(v->mc_branch, m.Branch, 30);
}

void extra_display(ExtraValues* v) {
  DisplayExtraInfo d;
  std::memset(&d, 0xFF, sizeof d);
  get_extra_display_info_t(&d);
  std::memcpy(v->disp_software, d.SoftwareVersion, 4);
  std::memcpy(v->disp_model, d.Model, 20);
  std::memcpy(v->disp_branch, d.Branch, 30);
}

void extra_gd(ExtraValues* v) {
  GdExtraInfo g;
  std::memset(&g, 0xFF, sizeof g);
  get_extra_gd_info_t(&g);
  std::memcpy(v->gd_software, g.SoftwareVersion, 4);
}

void extra_ble(ExtraValues* v) {
  BleExtraInfo b;
  std::memset(&b, 0xFF, sizeof b);
  get_extra_ble_info_t(&b);
  std::memcpy(v->ble_software, b.SoftwareVersion, 4);
}

int battery_detail(int slot, uint8_t detail[kBatteryDetailLen]) {
  HOOK(battery_detail, slot, detail);
  // The struct is copied out as raw bytes below, so its size must match the record exactly; a
  // changed field or padding stops the build here.
  static_assert(sizeof(BatteryDetail) == kBatteryDetailLen, "battery detail layout");
  BatteryDetail d;
  std::memset(&d, 0xFF, sizeof d);
  switch (slot) {
    case 1:
      get_battery1_response_info(&d);
      break;
    case 2:
      get_battery2_response_info(&d);
      break;
    case 3:
      get_battery3_response_info(&d);
      break;
    default:
      dmsg("no battery->%d \r\n", slot);
      // Slots count from 1, so 0 or 4 lands here. The whole record is still filled, so the caller
      // never sends stale bytes even if it ignores the 0.
      std::memset(detail, 0xFF, kBatteryDetailLen);
      return 0;
  }
  std::memcpy(detail, &d, kBatteryDetailLen);
  // 1 means only that the slot number exists; if the getter wrote nothing, the detail is all 0xFF
  // here too.
  return 1;
}

int system_backup() { return ota_opencpu_recovery_handle(); }
void report_rollback() { report_host_rollback(); }
int library_proven() { return self_update_library_proven(); }
void session_proven() { report_session_proven(); }

int update_motor(int selector) { return handle_ota_motor_task(selector); }
int update_display() { return handle_ota_diaplay_task(); }
int update_gd32() { return handle_ota_gd_task(); }
// Unlike the other update calls, this one forwards the request id and record to its handler.
void update_module(const char* id, const uint8_t* rec, int len) {
  handle_openCPU_ota_task(id, rec, len);
}

}  // namespace cloudpeer
