// Cloud records: topics, hex-text wrapping and the byte layout of every
// record exchanged with the broker. The builders here are pure: they take the
// values in plain records and write little-endian bytes into a caller's buffer.
#pragma once

#include <cstdint>

// Topic formats; the first %s is the IMEI, the second the request id.
constexpr const char* kTopicExtraReq = "pt/ebike/devices/%s/extra_data/request/+";
constexpr const char* kTopicCmdReq = "pt/ebike/devices/%s/cmd/request/+";
constexpr const char* kTopicOtaReq = "pt/ebike/devices/%s/ota/request/+";
constexpr const char* kTopicBatteryReq = "pt/ebike/devices/%s/battery/request/+";
constexpr const char* kTopicCommon = "pt/ebike/devices/%s/common/data/";
constexpr const char* kTopicTidy = "pt/ebike/devices/%s/tidy/data/";
constexpr const char* kTopicBattery = "pt/ebike/devices/%s/battery/data/";
constexpr const char* kTopicEvent = "pt/ebike/devices/%s/evt/data/";
constexpr const char* kTopicCmdResp = "pt/ebike/devices/%s/cmd/response/%s";
constexpr const char* kTopicOtaResp = "pt/ebike/devices/%s/ota/response/%s";
constexpr const char* kTopicExtraResp = "pt/ebike/devices/%s/extra_data/response/%s";
constexpr const char* kTopicBatteryResp = "pt/ebike/devices/%s/battery/response/%s";

constexpr uint32_t kIoTVersion = 0x0F000301u;
constexpr int kRecordMax = 1024;  // longest record, either direction
constexpr int kHexTextMax = 2 * kRecordMax;
constexpr int kTopicMax = 128;     // topic buffers, terminator included
constexpr int kRequestIdMax = 31;  // request identifier characters

constexpr int kCommonRecordLen = 108;
constexpr int kTidyRecordLen = 34;
constexpr int kBatteryRecordLen = 19;
constexpr int kEventRecordLen = 11;
constexpr int kCmdHeaderLen = 13;  // command request/response before the body
constexpr int kOtaResponseLen = 11;
constexpr int kExtraResponseLen = 204;
constexpr int kBatteryResponseLen = 84;
constexpr int kBatteryDetailLen = 84;  // the vehicle store's BatteryDetail record

// Little-endian field writers and readers.
void put_u8(uint8_t* p, int off, uint32_t v);
void put_u16(uint8_t* p, int off, uint32_t v);
void put_u32(uint8_t* p, int off, uint32_t v);
uint16_t get_u16(const uint8_t* p, int off);
uint32_t get_u32(const uint8_t* p, int off);

// Position for the tidy and common records: a GNSS fix or the serving cell.
struct PositionValues {
  bool fix;        // true: lat/lon/alt/snr hold the fix
  int32_t lat_e6;  // latitude x 1e6, truncated toward zero
  int32_t lon_e6;
  uint16_t altitude;  // metres, kept in 16 bits
  uint16_t snr_sum;
  int32_t mcc, mnc, cell_id, lac_id;  // -1 when unknown or a fix was used
};

// The motor controller values the reports carry.
struct McValues {
  uint32_t odo;
  uint16_t odorange;
  uint32_t ErrorStatus;
  uint16_t MotorPowerOut;
  uint16_t HumanPower;
  uint16_t BikeSpeed;
  uint16_t Candence;
  uint8_t CurrentSupportLevel;
};

// The traction battery values the reports carry; index 0..2 = slot 1..3.
struct BatteryValues {
  uint8_t BatteryNumber;
  uint8_t soc[3];
  uint16_t voltage[3];
  int16_t current[3];
  uint16_t temperature[3];
  uint16_t capacity[3];
  uint8_t charging[3];
  uint8_t soc_source[3];
  uint16_t error_code[3];
};

struct TidyValues {
  PositionValues pos;
  uint8_t csq;
  uint32_t odo;
  uint16_t odorange;
  uint16_t backup_voltage;  // iot_battery_pack_voltage
  uint8_t bits;             // Bits_Field8
  uint16_t error1, error2;  // oldest two queued error codes, 0 when none
  uint16_t interval;        // TidyDataInterval
};

struct CommonValues {
  PositionValues pos;
  uint8_t csq;
  McValues mc;
  BatteryValues bat;
  uint16_t backup_voltage;
  uint8_t bits;
  uint8_t alarm_bits;
  uint16_t interval;  // ReportingInterval
};

// Identity values of the extra-data response; byte arrays keep 0xFF where unknown.
struct ExtraValues {
  uint8_t mc_software[4];
  uint8_t mc_boot[4];
  uint8_t mc_serial[24];
  uint8_t mc_model[20];
  uint8_t mc_branch[30];
  uint8_t disp_software[4];
  uint8_t disp_model[20];
  uint8_t disp_branch[30];
  uint8_t gd_software[4];
  uint8_t ble_software[4];
  char iccid[32];         // text as read, terminated
  char order_number[21];  // at most 20 characters, terminated
  char backup_model[10];  // at most 9 characters, terminated
  uint16_t backup_capacity;
  uint8_t module_version;
};

// Each builder fills OUT (at least the record's length) and returns the record length.
int build_tidy_record(const TidyValues& v, uint8_t* out);
int build_common_record(const CommonValues& v, uint8_t* out);
// SLOT is 0..2.
int build_battery_record(const BatteryValues& v, int slot, uint16_t interval, uint8_t* out);
int build_event_record(int event, uint16_t low_power_threshold, uint8_t* out);

// Command response: header of REQ, then BODY of BODY_LEN bytes. *OUT_LEN = 13 + BODY_LEN.
// Returns 1, or 0 when the body does not fit a record.
int build_cmd_response(const uint8_t* req, const uint8_t* body, int body_len, uint8_t* out,
                       int* out_len);
int build_ota_response(const uint8_t* req, uint8_t result, uint8_t* out, int* out_len);
int build_extra_response(const uint8_t* req, const ExtraValues& v, uint8_t* out, int* out_len);
// DETAIL: the slot's 84-byte BatteryDetail record (bytes 7..83 are used).
int build_battery_response(const uint8_t* req, uint8_t address, const uint8_t* detail, uint8_t* out,
                           int* out_len);

// Hex text of a record into OUT (cap >= 2*len + 1, terminated); returns the text length.
int record_to_hex(const uint8_t* rec, int len, char* out, int cap);

// The request identifier of a request topic: the text after "request/" up to white
// space. 1 with the id in OUT (cap >= 32); 0 when the topic has no "request" part or
// no id; -1 when the id is longer than 31 characters (refused, never cut).
int topic_request_id(const char* topic, char* out, int cap);
