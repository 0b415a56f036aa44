/*
 * Lays out cloud records byte by byte at fixed offsets, so the result does not depend on the
 * host's byte order or struct padding. A record starts with either the 6-byte header of
 * data_header or the 8-byte header of cloud_header, and the builder fills in the fields behind it.
 * Responses carry over the identifier of the request they answer. Finished bytes go through
 * record_to_hex to become text, and topic_request_id works the other way, taking the id out of an
 * incoming topic.
 */
#include "cloud/records.h"

#include <cctype>
#include <cstring>

#include "core/hex_text.h"

void put_u8(uint8_t* p, int off, uint32_t v) { p[off] = static_cast<uint8_t>(v); }

// Stores the low 16 bits of V and drops the rest without notice, so a -1 passed through s32
// becomes 0xFFFF.
void put_u16(uint8_t* p, int off, uint32_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, int off, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p, int off) {
  return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}

uint32_t get_u32(const uint8_t* p, int off) {
  return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
         (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}

namespace {

void data_header(uint8_t* out, uint8_t second, uint32_t id) {
  out[0] = 0x01;
  out[1] = second;
  put_u32(out, 2, id);
}

// A request holds its identifier in bytes 4..7, which are copied unchanged to the same place;
// without a request the identifier is 0xFFFFFFFF.
void cloud_header(uint8_t* out, const uint8_t* req) {
  put_u32(out, 0, kIoTVersion);
  if (req) {
    std::memcpy(out + 4, req + 4, 4);
  } else {
    put_u32(out, 4, 0xFFFFFFFFu);
  }
}

uint32_t s32(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// Byte 1 tells the receiver how to read bytes 6..17: 0 means a fix, 1 means the serving cell. Both
// variants fill the same 12 bytes, so the later offsets hold either way.
int build_tidy_record(const TidyValues& v, uint8_t* out) {
  std::memset(out, 0, kTidyRecordLen);
  const PositionValues& p = v.pos;
  data_header(out, p.fix ? 0x00 : 0x01, 0xFFFFFFFFu);
  if (p.fix) {
    put_u32(out, 6, s32(p.lat_e6));
    put_u32(out, 10, s32(p.lon_e6));
    put_u16(out, 14, p.altitude);
    put_u16(out, 16, p.snr_sum);
  } else {
    put_u32(out, 6, s32(p.mcc));
    put_u32(out, 10, s32(p.mnc));
    // lac_id comes before cell_id here, the reverse of the common record, and both keep their low
    // 16 bits: cell 0x0012ABCD goes out as CD AB.
    put_u16(out, 14, s32(p.lac_id));
    put_u16(out, 16, s32(p.cell_id));
  }
  put_u8(out, 18, v.csq);
  put_u32(out, 19, v.odo);
  put_u16(out, 23, v.odorange);
  put_u16(out, 25, v.backup_voltage);
  put_u8(out, 27, v.bits);
  put_u16(out, 28, v.error1);
  put_u16(out, 30, v.error2);
  put_u16(out, 32, v.interval);
  return kTidyRecordLen;
}

int build_common_record(const CommonValues& v, uint8_t* out) {
  std::memset(out, 0, kCommonRecordLen);
  cloud_header(out, nullptr);
  // The length field counts the bytes that follow it: 108 - 10 = 98.
  put_u16(out, 8, kCommonRecordLen - 10);
  const PositionValues& p = v.pos;
  // This record has separate room for the fix and the cell. The group not in use is filled with
  // 0xFF, here or from offset 60 on, so a coordinate of 0 stays a real value.
  put_u32(out, 10, p.fix ? s32(p.lat_e6) : 0xFFFFFFFFu);
  put_u32(out, 14, p.fix ? s32(p.lon_e6) : 0xFFFFFFFFu);
  put_u16(out, 18, p.fix ? p.altitude : 0xFFFF);
  put_u16(out, 20, p.fix ? p.snr_sum : 0xFFFF);
  put_u8(out, 22, v.csq);
  put_u32(out, 23, v.mc.odo);
  put_u16(out, 27, v.mc.odorange);
  put_u32(out, 29, v.mc.ErrorStatus);
  put_u16(out, 33, v.mc.MotorPowerOut);
  put_u16(out, 35, v.mc.HumanPower);
  put_u16(out, 37, v.mc.BikeSpeed);
  put_u16(out, 39, v.mc.Candence);
  put_u8(out, 41, v.mc.CurrentSupportLevel);
  put_u16(out, 42, 1);
  put_u16(out, 44, 1);
  put_u16(out, 46, v.backup_voltage);
  const BatteryValues& b = v.bat;
  put_u8(out, 48, b.soc[0]);
  put_u16(out, 49, b.voltage[0]);
  put_u16(out, 51, static_cast<uint16_t>(b.current[0]));
  put_u8(out, 53, b.temperature[0] & 0xFF);
  put_u16(out, 54, 0xFFFF);
  put_u16(out, 56, 0xFFFF);
  put_u8(out, 58, v.bits);
  put_u8(out, 59, v.alarm_bits);
  put_u32(out, 60, p.fix ? 0xFFFFFFFFu : s32(p.mcc));
  put_u32(out, 64, p.fix ? 0xFFFFFFFFu : s32(p.mnc));
  put_u32(out, 68, p.fix ? 0xFFFFFFFFu : s32(p.cell_id));
  put_u32(out, 72, p.fix ? 0xFFFFFFFFu : s32(p.lac_id));
  put_u8(out, 76, b.charging[0]);
  put_u8(out, 77, b.BatteryNumber);
  put_u8(out, 78, b.soc[1]);
  put_u16(out, 79, b.voltage[1]);
  put_u16(out, 81, static_cast<uint16_t>(b.current[1]));
  put_u32(out, 83, 0xFFFFFFFFu);
  put_u8(out, 87, b.charging[1]);
  put_u8(out, 88, b.temperature[1] & 0xFF);
  put_u8(out, 89, b.soc[2]);
  put_u16(out, 90, b.voltage[2]);
  put_u16(out, 92, static_cast<uint16_t>(b.current[2]));
  put_u16(out, 94, 0xFFFF);
  put_u16(out, 96, 0xFFFF);
  put_u8(out, 98, b.charging[2]);
  put_u8(out, 99, b.temperature[2] & 0xFF);
  put_u16(out, 100, b.error_code[0]);
  put_u16(out, 102, b.error_code[1]);
  put_u16(out, 104, b.error_code[2]);
  put_u16(out, 106, v.interval);
  return kCommonRecordLen;
}

int build_battery_record(const BatteryValues& v, int slot, uint16_t interval, uint8_t* out) {
  std::memset(out, 0, kBatteryRecordLen);
  // Another slot would index past the three-element arrays, so it falls back to the first slot
  // instead of failing.
  if (slot < 0 || slot > 2) slot = 0;
  data_header(out, 0x00, 0xFFFFFFFFu);
  put_u8(out, 6, v.soc_source[slot]);
  put_u16(out, 7, v.capacity[slot]);
  put_u16(out, 9, v.soc[slot]);
  put_u16(out, 11, v.voltage[slot]);
  put_u16(out, 13, static_cast<uint16_t>(v.current[slot]));
  put_u16(out, 15, v.temperature[slot]);
  put_u16(out, 17, interval);
  return kBatteryRecordLen;
}

int build_event_record(int event, uint16_t low_power_threshold, uint8_t* out) {
  std::memset(out, 0, kEventRecordLen);
  data_header(out, 0x00, 0xFFFFFFFFu);
  put_u8(out, 6, static_cast<uint32_t>(event));
  // Bytes 7..10 are used by event 3 alone; other events leave them zero, and the length stays 11.
  if (event == 3) {
    put_u16(out, 7, 2);
    put_u16(out, 9, low_power_threshold);
  }
  return kEventRecordLen;
}

int build_cmd_response(const uint8_t* req, const uint8_t* body, int body_len, uint8_t* out,
                       int* out_len) {
  // The longest body accepted is 1024 - 13 = 1011 bytes. The check comes before any write, so a
  // refusal leaves OUT untouched and reports a length of 0.
  if (!req || !out || body_len < 0 || body_len > kRecordMax - kCmdHeaderLen) {
    if (out_len) *out_len = 0;
    return 0;
  }
  cloud_header(out, req);
  out[8] = req[8];
  out[9] = req[9];
  out[10] = req[10];
  put_u16(out, 11, static_cast<uint32_t>(body_len));
  if (body_len > 0) {
    if (body) {
      std::memcpy(out + kCmdHeaderLen, body, static_cast<size_t>(body_len));
    } else {
      std::memset(out + kCmdHeaderLen, 0, static_cast<size_t>(body_len));
    }
  }
  if (out_len) *out_len = kCmdHeaderLen + body_len;
  return 1;
}

int build_ota_response(const uint8_t* req, uint8_t result, uint8_t* out, int* out_len) {
  cloud_header(out, req);
  out[8] = req ? req[8] : 0;
  out[9] = result;
  out[10] = 0;
  if (out_len) *out_len = kOtaResponseLen;
  return 1;
}

int build_extra_response(const uint8_t* req, const ExtraValues& v, uint8_t* out, int* out_len) {
  std::memset(out, 0, kExtraResponseLen);
  cloud_header(out, req);
  put_u16(out, 8, kExtraResponseLen - 10);
  std::memcpy(out + 10, v.mc_software, 4);
  std::memcpy(out + 14, v.mc_boot, 4);
  iccid_to_bytes(v.iccid, out + 18);
  std::memcpy(out + 28, v.mc_serial, 24);
  std::memcpy(out + 52, "QBex20", 6);
  std::memcpy(out + 58, v.disp_software, 4);
  std::memcpy(out + 62, v.disp_model, 20);
  std::memcpy(out + 82, v.disp_branch, 30);
  std::memcpy(out + 112, v.mc_model, 20);
  std::memcpy(out + 132, v.mc_branch, 30);
  std::memcpy(out + 162, v.gd_software, 4);
  std::memcpy(out + 166, v.ble_software, 4);
  // The text is copied without its terminator, and the rest of its field stays zero from the
  // memset. Twenty characters end at byte 189, so byte 190 is still zero; the next text leaves
  // byte 200 zero in the same way.
  std::memcpy(out + 170, v.order_number, strnlen(v.order_number, 20));
  std::memcpy(out + 191, v.backup_model, strnlen(v.backup_model, 9));
  put_u16(out, 201, v.backup_capacity);
  put_u8(out, 203, v.module_version);
  if (out_len) *out_len = kExtraResponseLen;
  return 1;
}

int build_battery_response(const uint8_t* req, uint8_t address, const uint8_t* detail, uint8_t* out,
                           int* out_len) {
  // The filler is 0xFF here, so without DETAIL bytes 7..83 stay 0xFF. DETAIL has the same offsets
  // as the response; its first 7 bytes give way to the header and the address.
  std::memset(out, 0xFF, kBatteryResponseLen);
  data_header(out, 0x00, req ? get_u32(req, 4) : 0xFFFFFFFFu);
  out[6] = address;
  if (detail) std::memcpy(out + 7, detail + 7, kBatteryDetailLen - 7);
  if (out_len) *out_len = kBatteryResponseLen;
  return 1;
}

int record_to_hex(const uint8_t* rec, int len, char* out, int cap) {
  if (!out || cap <= 0) return 0;
  int n = 0;
  // Text that does not fit is left out whole, never cut: 3 bytes need 6 characters and a
  // terminator, so with cap below 7 OUT is empty and 0 is returned.
  if (rec && len > 0 && cap > 2 * len) n = at_hex_to_chars(rec, len, out, cap - 1);
  out[n] = '\0';
  return n;
}

// Also returns 0 when cap is below 32, and -2 when "request" is not followed by a slash or no id
// comes after it. OUT is emptied first, so a failure does not leave an older id in it.
int topic_request_id(const char* topic, char* out, int cap) {
  if (out && cap > 0) out[0] = '\0';
  if (!topic || !out || cap < kRequestIdMax + 1) return 0;
  const char* pos = std::strstr(topic, "request");
  if (!pos) return 0;
  if (std::strncmp(pos, "request/", 8) != 0) return -2;
  // For a topic ending in "cmd/request/ab12", pos + 8 points at the 'a' and the id is "ab12". Only
  // white space ends the id, so a further slash would become part of it.
  const char* p = pos + 8;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  size_t n = static_cast<size_t>(p - start);
  if (n == 0) return -2;
  if (n > static_cast<size_t>(kRequestIdMax)) return -1;
  std::memcpy(out, start, n);
  out[n] = '\0';
  return 1;
}
