// The vehicle state store: motor controller, three batteries, status bits,
// the module's backup battery and the error-code queue. All-ones means
// unknown (battery temperatures: 0x00FF). Every field is written and read
// under one short store mutex; the accessors hand out copies, so no reader
// ever sees a half-written value.
#pragma once

#include <cstdint>

#include "core/export.h"

#pragma pack(push, 1)
struct McInfo {
  uint32_t odo;
  uint16_t odorange;
  uint32_t ErrorStatus;
  uint16_t MotorPowerOut;
  uint16_t HumanPower;
  uint16_t BikeSpeed;
  uint16_t Candence;
  uint8_t CurrentSupportLevel;
  uint8_t reserved[5];
  uint8_t SerialNumber[24];
  uint8_t SoftwareVersion[4];
  uint8_t BootVersion[4];
  uint8_t Model[20];
  uint8_t Branch[30];
};

struct BatteryInfo {
  uint8_t BatteryNumber;
  uint8_t Battery1Enable, Battery2Enable, Battery3Enable;
  uint16_t BatteryErrorCode[3];
  uint8_t BatterySoC, Battery2SoC, Battery3SoC;
  uint16_t BatteryPackageVoltage[3];
  int16_t BatteryCurrent[3];
  uint16_t BatteryTemperature[3];
  uint16_t BatteryCapacity[3];
  uint8_t BatteryCharging[3];
  uint8_t BatterySocSource[3];
};

struct IotBattery {
  uint16_t iot_battery_pack_voltage;
  uint8_t iot_battery_pack_charging;
  uint8_t reserved;
  uint8_t main_battery_status;
};

// Identity registers of one battery (84 bytes); the seven leading bytes
// belong to the caller.
struct BatteryDetail {
  uint8_t lead[7];
  uint8_t Manufacturer[10];
  uint8_t Model[10];
  uint8_t ManufactureDate[4];
  uint8_t SN[24];
  uint8_t Protocol[4];
  uint8_t SW_Version[4];
  uint8_t HW_Version[4];
  uint8_t Health;
  uint16_t Full_Capacity;
  uint16_t CapacityLeft;
  uint16_t Cycle_Count;
  uint16_t Last_Charged;
  uint16_t SOC;
  uint16_t Voltage;
  uint16_t Current;
  uint16_t Temperature;
};

struct DisplayExtraInfo {
  uint8_t SoftwareVersion[4];
  uint8_t Model[20];
  uint8_t Branch[30];
};
struct GdExtraInfo {
  uint8_t SoftwareVersion[4];
};
struct BleExtraInfo {
  uint8_t lead[5];
  uint8_t SoftwareVersion[4];
};
#pragma pack(pop)

static_assert(sizeof(BatteryDetail) == 84, "battery detail layout");

// Status bits of Bits_Field8.
constexpr uint8_t kBitBikeOn = 0x01;
constexpr uint8_t kBitMotorLocked = 0x02;
constexpr uint8_t kBitLightOn = 0x08;
constexpr uint8_t kBitsCharging = 0xC0;

// Accessors: copies, no I/O.
McInfo motor_info_get_protocol();
BatteryInfo battery_info_get_protocol();
IotBattery get_iot_battery_info();
uint8_t* get_Bits_Field8_t(uint8_t* out);
void clear_Bits_Field8_t();
int get_BikeOnStatus();
int get_system_status();
int get_MotorLockStatus();
void clear_mc_info_t();
void clear_battery_info_t();
IOT_API int handle_battery(const uint8_t* frame, int len);

// The ageing check, once per supervision pass.
void check_sys_status();

// Error-code queue (at most 15 codes; a full queue drops new codes whole).
int errorCode_init();
// Tests only: every field of the store, its ageing counters and the error
// queue back to their start-up values.
void vstate_reset_for_test();
int errorCode_push(uint16_t code);
int errorCode_read(uint16_t* out);  // 0 in OUT when the queue is empty
int errorCode_count_read();         // queued bytes

// Writers used by the bus and MCU-line handlers (one field or one related
// group per call, each under the store mutex).
namespace vstate {
enum class Mc {
  odo,
  odorange,
  ErrorStatus,
  MotorPowerOut,
  HumanPower,
  BikeSpeed,
  Candence,
  CurrentSupportLevel
};
void set_mc(Mc field, uint32_t v);
void set_mc_bytes_serial(const uint8_t* data, int n);    // SerialNumber
void set_mc_bytes_software(const uint8_t* data, int n);  // SoftwareVersion
// Battery slot of a source address: 0, 1, 2, or -1 for any other source.
int battery_slot(uint8_t source);
enum class Bat { ErrorCode, PackVoltage, Current, Temperature, Capacity, Charging };
void set_battery(Bat field, int slot, uint16_t v);
// A state-of-charge message from battery SLOT (source SOURCE).
void battery_soc(int slot, uint8_t soc, uint8_t source);
void set_bit(uint8_t mask, bool on);
void set_charging_bits(uint8_t two_bits);
void system_status_seen(bool on);  // 0xF107: counter reset and bike_on
void set_iot_voltage(uint16_t v);
void set_iot_charging(uint8_t v);
void set_main_battery_status(uint8_t v);
// Staleness counters for tests.
uint32_t sys_status_count();
uint32_t bms_status_count(int slot);
}  // namespace vstate

// On-demand reads: 1 when the answer arrived, 0 when every attempt failed
// (the destination is then untouched).
int get_display_software_version(uint8_t* out4);
int get_display_model(uint8_t* out20);
int get_display_branch(uint8_t* out30);
int get_motor_software_version(uint8_t* out4);
int get_motor_boot_version(uint8_t* out4);
int get_motor_sn(uint8_t* out24);
int get_motor_model(uint8_t* out20);
int get_motor_branch(uint8_t* out30);
int get_gd_software_version(uint8_t* out4);
int get_ble_software_version(uint8_t* out4);

// One read per battery register, e.g. get_Battery2Voltage_info(&detail).
#define IOT_BATTERY_FIELDS(X)                                                              \
  X(Manufacturer)                                                                          \
  X(Model)                                                                                 \
  X(ManufactureDate)                                                                       \
  X(SN) X(Protocol) X(SW_Version) X(HW_Version) X(Health) X(Full_Capacity) X(CapacityLeft) \
      X(Cycle_Count) X(Last_Charged) X(SOC) X(Voltage) X(Current) X(Temperature)
#define IOT_DECLARE_BATTERY_READ(F)             \
  int get_Battery1##F##_info(BatteryDetail* d); \
  int get_Battery2##F##_info(BatteryDetail* d); \
  int get_Battery3##F##_info(BatteryDetail* d);
IOT_BATTERY_FIELDS(IOT_DECLARE_BATTERY_READ)
#undef IOT_DECLARE_BATTERY_READ

// The register read of battery NUM (1-3), register ENTRY (0-15) into D.
int battery_register_read(int num, int entry, BatteryDetail* d);

// Compositions.
int get_extra_display_info_t(DisplayExtraInfo* out);
int get_extra_motor_info_t(McInfo* out);
int get_extra_gd_info_t(GdExtraInfo* out);
int get_extra_ble_info_t(BleExtraInfo* out);
int get_battery1_response_info(BatteryDetail* out);
int get_battery2_response_info(BatteryDetail* out);
int get_battery3_response_info(BatteryDetail* out);
int ping_ble_status();

// Commands to battery 1 (no answer awaited).
int enable_mainpower_out();            // 0
int set_bms_standby_time(uint16_t v);  // 1
