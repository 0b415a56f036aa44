// On-demand reads of identity registers and the two battery commands.
#include <cstddef>
#include <cstring>

#include "core/dev_opencpu.h"
#include "core/log.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/vehicle_state.h"

namespace {

// Address pair and message id of one frame; in the two command rows len equals the data bytes
// sent, 2 in row 6 and 4 in row 7.
struct Template {
  uint8_t target, source;
  uint16_t id;
  uint16_t len;
};

// Rows are picked by literal position: the get_ functions pass it to extra(), set_bms_standby_time
// takes row 6 and enable_mainpower_out row 7. A row inserted in the middle would make later
// callers use the wrong register, so new rows belong at the end.
constexpr Template extra_read[12] = {
    {kAddrDisplay, kAddrService, 0x0002, 0},  {kAddrDisplay, kAddrService, 0xF41B, 0},
    {kAddrDisplay, kAddrService, 0xF41C, 0},  {kAddrMotor, kAddrService, 0x0002, 0},
    {kAddrMotor, kAddrService, 0x0003, 0},    {kAddrMotor, kAddrService, 0x0004, 0},
    {kAddrBattery1, kAddrService, 0xF533, 2}, {kAddrBattery1, kAddrDisplay, 0xF107, 4},
    {kAddrMotor, kAddrService, 0xF41B, 0},    {kAddrMotor, kAddrService, 0xF41C, 0},
    {kAddrLock, kAddrService, 0xF40D, 0},     {kAddrBle, kAddrService, 0xF413, 0},
};

// Battery register table: message id, offset and width of the field.
struct BatteryReg {
  uint16_t id;
  size_t offset;
  int width;
  bool is_word;  // 16-bit field from data bytes 0-1
};
#define REG_BYTES(id, f) \
  { id, offsetof(BatteryDetail, f), sizeof(BatteryDetail::f), false }
#define REG_WORD(id, f) \
  { id, offsetof(BatteryDetail, f), 2, true }
// The order must stay that of IOT_BATTERY_FIELDS, because the reg_ constants made from that list
// index this table. SOC, for example, is thirteenth in both, so reg_SOC is 12 and selects 0xF507.
const BatteryReg battery_read[16] = {
    REG_BYTES(0xF500, Manufacturer),
    REG_BYTES(0xF501, Model),
    REG_BYTES(0xF502, ManufactureDate),
    REG_BYTES(0x0004, SN),
    REG_BYTES(0x0006, Protocol),
    REG_BYTES(0x0002, SW_Version),
    REG_BYTES(0x0005, HW_Version),
    REG_BYTES(0xF50E, Health),
    REG_WORD(0xF509, Full_Capacity),
    REG_WORD(0xF508, CapacityLeft),
    REG_WORD(0xF50A, Cycle_Count),
    REG_WORD(0xF50B, Last_Charged),
    REG_WORD(0xF507, SOC),
    REG_WORD(0xF505, Voltage),
    REG_WORD(0xF506, Current),
    REG_WORD(0xF504, Temperature),
};
#undef REG_BYTES
#undef REG_WORD
constexpr uint8_t battery_targets[3] = {kAddrBattery1, kAddrBattery2, kAddrBattery3};

enum class Line { lock, mcu };

// One read: up to ATTEMPTS exchanges; on a matching answer copies at most CAP
// data bytes into OUT and returns the data length (>= 0); -1 when none came.
int read_register(Line line, uint8_t target, uint16_t id, int attempts, int wait_s, uint8_t* out,
                  int cap) {
  uint8_t req[kFrameOverhead];
  bus_frame_build(req, sizeof req, target, kAddrService, id, nullptr, 0);
  for (int a = 0; a < attempts; ++a) {
    uint8_t answer[kLineAnswerMax];
    // Cleared for each attempt, so bytes left from an earlier answer cannot pass for this one.
    std::memset(answer, 0, sizeof answer);
    int got = line == Line::lock ? request_lock_com(id, req, sizeof req, wait_s, answer)
                                 : request_mcu_data(id, req, sizeof req, wait_s, answer);
    if (got == 0) {
      mlog(LOG_DEBUG, "not response \r");
      continue;
    }
    if (frame_msg_id(answer) != id) continue;
    int n = frame_data_len(answer);
    if (n > got - kFrameOverhead) n = got - kFrameOverhead;  // never beyond what came
    if (n < 0) n = 0;
    // Copying stops at cap but the full length is returned: with cap 20 and 30 data bytes, 20 are
    // copied and 30 comes back. Callers must not take the result as the count of bytes in out.
    int take = n < cap ? n : cap;
    if (take > 0) std::memcpy(out, frame_data(answer), static_cast<size_t>(take));
    return n;
  }
  return -1;
}

// Runs one read row and turns the length into 1 or 0; an answer without data still counts as 1.
// Row 11, the BLE chip, goes over the MCU line with a wait of 2, the other rows over the lock line
// with a wait of 1.
int extra(int entry, int attempts, uint8_t* out, int cap, const char* ok_line) {
  const Template& t = extra_read[entry];
  int n = read_register(entry == 11 ? Line::mcu : Line::lock, t.target, t.id, attempts,
                        entry == 11 ? 2 : 1, out, cap);
  if (n < 0) return 0;
  if (ok_line) mlog(LOG_DEBUG, ok_line, n);
  return 1;
}

}  // namespace

// The buffer must have room for the cap passed here. A shorter answer fills only the front and
// leaves the remaining bytes as they were.
int get_display_software_version(uint8_t* o) { return extra(0, 3, o, 4, "version_recv  \r"); }
int get_display_model(uint8_t* o) { return extra(1, 3, o, 20, nullptr); }
int get_display_branch(uint8_t* o) { return extra(2, 3, o, 30, nullptr); }
int get_motor_software_version(uint8_t* o) { return extra(3, 3, o, 4, "version response \r"); }
int get_motor_boot_version(uint8_t* o) { return extra(4, 3, o, 4, "version response \r"); }
int get_motor_sn(uint8_t* o) { return extra(5, 3, o, 24, "sn response \r"); }
int get_motor_model(uint8_t* o) { return extra(8, 3, o, 20, "model response :%d\r\n"); }
int get_motor_branch(uint8_t* o) { return extra(9, 3, o, 30, "branch response :%d\r\n"); }
int get_gd_software_version(uint8_t* o) { return extra(10, 5, o, 4, nullptr); }
int get_ble_software_version(uint8_t* o) { return extra(11, 5, o, 4, nullptr); }

// Arguments out of range or a null d give 0 without any bus traffic. Fields of other registers
// stay as they are, so repeated calls can build up one BatteryDetail.
int battery_register_read(int num, int entry, BatteryDetail* d) {
  if (!d || num < 1 || num > 3 || entry < 0 || entry > 15) return 0;
  const BatteryReg& r = battery_read[entry];
  uint8_t value[32];
  // The zeros complete a word register answered with fewer than two bytes: a single byte 0x05 is
  // stored as 0x0005. The 32 bytes cover the widest field, SN with 24.
  std::memset(value, 0, sizeof value);
  int n = read_register(Line::lock, battery_targets[num - 1], r.id, 3, 2, value,
                        r.is_word ? 2 : r.width);
  if (n < 0) return 0;
  uint8_t* field = reinterpret_cast<uint8_t*>(d) + r.offset;
  if (r.is_word) {
    std::memcpy(field, value, 2);  // data bytes 0-1, little-endian as the field
  } else {
    int take = n < r.width ? n : r.width;
    std::memcpy(field, value, static_cast<size_t>(take));
  }
  return 1;
}

#define IOT_DEFINE_BATTERY_READ(F)                                                              \
  int get_Battery1##F##_info(BatteryDetail* d) { return battery_register_read(1, reg_##F, d); } \
  int get_Battery2##F##_info(BatteryDetail* d) { return battery_register_read(2, reg_##F, d); } \
  int get_Battery3##F##_info(BatteryDetail* d) { return battery_register_read(3, reg_##F, d); }
namespace {
// One constant per field, counted from 0 in list order. It has to come before the expansion below,
// whose 48 functions use these names.
enum RegIndex {
#define IOT_REG_ENUM(F) reg_##F,
  IOT_BATTERY_FIELDS(IOT_REG_ENUM)
#undef IOT_REG_ENUM
};
}  // namespace
IOT_BATTERY_FIELDS(IOT_DEFINE_BATTERY_READ)
#undef IOT_DEFINE_BATTERY_READ

int get_extra_display_info_t(DisplayExtraInfo* out) {
  if (!out) return 0;
  // The results of the single reads are dropped: a register that did not answer leaves its bytes
  // as the caller set them, and 1 only means that out was not null.
  get_display_software_version(out->SoftwareVersion);
  frame_dump("--->>> soft_recv <<<---", out->SoftwareVersion, 4);
  get_display_model(out->Model);
  frame_dump("--->>> model_recv <<<---", out->Model, 20);
  get_display_branch(out->Branch);
  frame_dump("--->>> branch_recv <<<---", out->Branch, 30);
  return 1;
}

// Fills the identity fields straight into the caller's struct; values such as odo and the stored
// motor state are not touched.
int get_extra_motor_info_t(McInfo* out) {
  if (!out) return 0;
  get_motor_sn(out->SerialNumber);
  frame_dump("--->>> sn_recv <<<---", out->SerialNumber, 24);
  get_motor_software_version(out->SoftwareVersion);
  frame_dump("--->>> mc_soft_recv <<<---", out->SoftwareVersion, 4);
  get_motor_boot_version(out->BootVersion);
  frame_dump("--->>> boot_recv <<<---", out->BootVersion, 4);
  get_motor_model(out->Model);
  frame_dump("--->>> model_recv <<<---", out->Model, 20);
  get_motor_branch(out->Branch);
  frame_dump("--->>> branch_recv <<<---", out->Branch, 30);
  return 1;
}

int get_extra_gd_info_t(GdExtraInfo* out) {
  if (!out) return 0;
  get_gd_software_version(out->SoftwareVersion);
  frame_dump("--->>> gd_software_version <<<---", out->SoftwareVersion, 4);
  return 1;
}

int get_extra_ble_info_t(BleExtraInfo* out) {
  if (!out) return 0;
  get_ble_software_version(out->SoftwareVersion);
  frame_dump("--->>> ble_software_version <<<---", out->SoftwareVersion, 4);
  return 1;
}

namespace {
// Returns 1 even if no register answered. A silent battery costs 16 registers times 3 attempts, 48
// exchanges, before this returns.
int battery_all(int num, BatteryDetail* out) {
  if (!out) return 0;
  for (int e = 0; e < 16; ++e) battery_register_read(num, e, out);
  return 1;
}
}  // namespace
int get_battery1_response_info(BatteryDetail* out) { return battery_all(1, out); }
int get_battery2_response_info(BatteryDetail* out) { return battery_all(2, out); }
int get_battery3_response_info(BatteryDetail* out) { return battery_all(3, out); }

int ping_ble_status() {
  uint8_t v[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  int r = get_ble_software_version(v);
  frame_dump("--->>> ping_ble_status <<<---", v, 4);
  return r;
}

// Row 7 carries the display's address as source, unlike the service address the reads use. The
// return value is a constant and says nothing about delivery.
int enable_mainpower_out() {
  const Template& t = extra_read[7];
  const uint8_t data[4] = {0x02, 0x00, 0x00, 0x00};
  uint8_t f[14];
  int n = bus_frame_build(f, sizeof f, t.target, t.source, t.id, data, 4);
  write_data_to_GD(f, n);
  return 0;
}

int set_bms_standby_time(uint16_t v) {
  const Template& t = extra_read[6];
  // Low byte first: 300 is 0x012C and goes out as 0x2C 0x01.
  const uint8_t data[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
  uint8_t f[12];
  int n = bus_frame_build(f, sizeof f, t.target, t.source, t.id, data, 2);
  write_data_to_GD(f, n);
  return 1;
}
