// The bike-bus message handlers of the lock-controller line.
#include "vehicle/bus_messages.h"

#include <cstdio>
#include <cmath>
#include <cstring>

#include "core/broker_settings.h"
#include "core/config.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/peers.h"
#include "vehicle/service_answers.h"
#include "vehicle/vehicle_state.h"

namespace {

using vstate::Bat;
using vstate::Mc;

// Largest payload that still fits the 64-byte buffer bus_reply builds its frame in; raise the two
// together.
constexpr int kReplyDataMax = 64 - kFrameOverhead;

inline int data_len(const uint8_t* f) { return frame_data_len(f); }
// Takes the received length as well as the frame, while data_len looks at the frame alone.
// Handlers test both before they read data bytes.
inline int data_avail(const uint8_t* f, int len) { return frame_data_avail(f, len); }
inline uint16_t le16(const uint8_t* d) { return get_le16(d); }
// The bytes are widened before shifting so that d[3] << 24 cannot run into the sign bit of an int.
// Bytes 10 27 00 00 give 0x2710, which is 10000.
inline uint32_t le32(const uint8_t* d) {
  return static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
         (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// True when the frame carries the message id that the current request is tagged with. Handlers
// test it before a handover, so that a frame with another id is not passed on as the answer.
bool tag_is(const uint8_t* f) { return get_request_com_cond_tag() == frame_msg_id(f); }
void handover(const uint8_t* f, int len) { lock_request_handover(f, len); }

// Hand-over of an answer addressed to the service.
void handover_if_for_service(const uint8_t* f, int len) {
  if (frame_target(f) == kAddrService && tag_is(f)) handover(f, len);
}

// A two-byte status reply (status, 0x00).
int reply2(const uint8_t* req, uint8_t status) { return answer_status(req, status, bus_reply); }

// A copy with source 0x06 sent back to the lock controller line.
void relay_back(const uint8_t* f, int len) {
  relay_as_service(f, len, "relay_back", write_data_to_GD);
}

// A query passed to the lock controller: target 0x08, the request's source.
void pass_to_lock(const uint8_t* f) { forward_query_to_lock(f, kFrameOverhead); }

// Leaves the calling handler with -1 while an OTA update runs. It contains a return, so it works
// only inside functions that return int; the do/while makes it one statement after an if.
#define OTA_GUARD()                                 \
  do {                                              \
    if (vehiclepeer::ota_running() == 1) return -1; \
  } while (0)
// Relies on the caller's parameters being named f and len. It has to come before the first read of
// frame_data, because it is what keeps a short frame from being read past its end.
#define NEED_DATA(n)                                             \
  do {                                                           \
    if (data_len(f) == 0 || data_avail(f, len) < (n)) return -1; \
  } while (0)
// Refuses a frame that carries data, so that a value arriving under a query's id is not answered
// as if it were a question.
#define QUERY_ONLY()                 \
  do {                               \
    if (data_len(f) != 0) return -1; \
  } while (0)

// ---- accepted and ignored
int handle_ignored(const uint8_t*, int) { return 0; }

// ---- running values
int handle_odo(const uint8_t* f, int len) {
  // Four data bytes are required because le32 reads d[0] to d[3].
  NEED_DATA(4);
  vstate::set_mc(Mc::odo, le32(frame_data(f)));
  return 0;
}
int handle_odoRange(const uint8_t* f, int len) {
  NEED_DATA(4);
  // The raw value is divided by 10000 and then cut to 16 bits: 1230000 is stored as 123, while
  // 655360000 gives 65536 and wraps to 0.
  vstate::set_mc(Mc::odorange, (le32(frame_data(f)) / 10000u) & 0xFFFF);
  return 0;
}
int handle_supportLevel(const uint8_t* f, int len) {
  NEED_DATA(1);
  vstate::set_mc(Mc::CurrentSupportLevel, frame_data(f)[0]);
  return 0;
}
int handle_motor_pwr_out(const uint8_t* f, int len) {
  NEED_DATA(2);
  vstate::set_mc(Mc::MotorPowerOut, le16(frame_data(f)));
  return 0;
}
int handle_human_pwr(const uint8_t* f, int len) {
  NEED_DATA(2);
  vstate::set_mc(Mc::HumanPower, le16(frame_data(f)));
  return 0;
}
int handle_error(const uint8_t* f, int len) {
  NEED_DATA(1);
  const uint8_t* d = frame_data(f);
  // The source address decides both the width of the code and where it is stored. A battery sends
  // one byte and the motor one or two; with data 2C 01 a battery stores 0x2C and the motor 0x012C.
  uint8_t src = frame_source(f);
  int slot = vstate::battery_slot(src);
  uint16_t code;
  if (slot >= 0) {
    code = d[0];
    vstate::set_battery(Bat::ErrorCode, slot, code);
  } else if (src == kAddrMotor) {
    code = data_avail(f, len) >= 2 ? le16(d) : d[0];
    vstate::set_mc(Mc::ErrorStatus, code);
  } else {
    // Errors from other sources are accepted but neither stored nor pushed, and code stays unset
    // on this path, so the return must come before the push below.
    return 0;
  }
  // Zero is stored above, which clears the earlier code, but it is not pushed as an error.
  if (code != 0) errorCode_push(code);
  return 0;
}
int handle_sys_status(const uint8_t* f, int len) {
  NEED_DATA(1);
  uint8_t d0 = frame_data(f)[0];
  // The state is updated for every frame with data, whoever it is addressed to. The handover is
  // narrower: the reported byte must equal the current system power and the frame must be a
  // broadcast with the awaited id.
  vstate::system_status_seen(d0 != 0);
  if (d0 == get_system_power() && frame_target(f) == kAddrBroadcast && tag_is(f)) handover(f, len);
  return 0;
}
int handle_cmd_motor_lock(const uint8_t* f, int len) {
  NEED_DATA(1);
  // Only bit 0 counts, so 0x03 locks and 0x02 unlocks. The bit follows each such frame, whether or
  // not a request is waiting for it.
  vstate::set_bit(kBitMotorLocked, frame_data(f)[0] & 0x01);
  // get_ctrl_lock_info sends this same id, 0x011A, and expects the answer to echo its first byte.
  if (tag_is(f)) handover(f, len);
  return 0;
}
int handle_cmd_motor_light(const uint8_t* f, int len) {
  NEED_DATA(1);
  vstate::set_bit(kBitLightOn, frame_data(f)[0] & 0x01);
  // The light command goes to the display, so a frame with this id from another device updates the
  // light bit but is not taken as its answer.
  if (tag_is(f) && frame_source(f) == kAddrDisplay) handover(f, len);
  return 0;
}
int handle_main_battery_charging(const uint8_t* f, int len) {
  NEED_DATA(1);
  uint8_t d0 = frame_data(f)[0];
  // The two low bits go to the shared charging bits, while the whole byte is kept for the battery
  // that sent it.
  vstate::set_charging_bits(d0 & 0x03);
  vstate::set_battery(Bat::Charging, vstate::battery_slot(frame_source(f)), d0);
  return 0;
}
int handle_battery_soc(const uint8_t* f, int len) {
  NEED_DATA(1);
  uint8_t src = frame_source(f);
  int slot = vstate::battery_slot(src);
  uint8_t soc = frame_data(f)[0];
  // A source that is no battery is not recorded, yet its frame can still be handed over below. The
  // slot also indexes the three log formats, so a fourth battery slot needs a fourth format.
  if (slot >= 0) {
    vstate::battery_soc(slot, soc, src);
    static const char* const lines[3] = {"## battery_info.BatterySoC = %d \r\n",
                                         "## battery_info.Battery2SoC = %d \r\n",
                                         "## battery_info.Battery3SoC = %d \r\n"};
    mlog(LOG_DEBUG, lines[slot], soc);
  }
  handover_if_for_service(f, len);
  return 0;
}
// Common body of the 16-bit battery values. A frame with fewer than two data bytes is refused
// before the handover, so a waiting request does not receive it. Bytes 34 12 are stored as 0x1234.
int battery_word(const uint8_t* f, int len, Bat field) {
  NEED_DATA(2);
  vstate::set_battery(field, vstate::battery_slot(frame_source(f)), le16(frame_data(f)));
  handover_if_for_service(f, len);
  return 0;
}
int handle_battery_temperature(const uint8_t* f, int len) {
  return battery_word(f, len, Bat::Temperature);
}
int handle_battery_pack_voltage(const uint8_t* f, int len) {
  return battery_word(f, len, Bat::PackVoltage);
}
int handle_battery_real_current(const uint8_t* f, int len) {
  return battery_word(f, len, Bat::Current);
}
int handle_left_capacity(const uint8_t* f, int len) { return battery_word(f, len, Bat::Capacity); }

// ---- answers to the service's own requests
int answer_only(const uint8_t* f, int len) {
  // An empty frame is a query, not an answer, and is refused. An answer meant for another device
  // or another request returns 0 without effect.
  if (data_len(f) == 0) return -1;
  handover_if_for_service(f, len);
  return 0;
}
int handle_softWareVersion(const uint8_t* f, int len) {
  OTA_GUARD();
  if (frame_target(f) != kAddrService || data_len(f) == 0) return -1;
  // 0x0002 is the id this handler is registered under, so the test means that a version request is
  // pending. In that case the frame is only handed over; otherwise a motor version is stored.
  if (get_request_com_cond_tag() == 0x0002) {
    handover(f, len);
  } else if (frame_source(f) == kAddrMotor) {
    vstate::set_mc_bytes_software(frame_data(f), data_avail(f, len));
  }
  return 0;
}
// Routes by data and target. Data for the service or the bootloader may answer a pending request,
// data for another target is relayed back, an empty frame to the service is passed to the lock
// controller, and another empty frame is refused.
int handle_bootVersion(const uint8_t* f, int len) {
  uint8_t t = frame_target(f);
  if (data_len(f) != 0) {
    if (t == kAddrService || t == kAddrBootloader) {
      if (tag_is(f)) handover(f, len);
    } else {
      relay_back(f, len);
    }
    return 0;
  }
  if (t != kAddrService) return -1;
  pass_to_lock(f);
  return 0;
}
int handle_serialnumber(const uint8_t* f, int len) {
  if (frame_target(f) != kAddrService || data_len(f) == 0) return -1;
  // Unlike the software version, a motor serial number is stored even when it is also handed over
  // to a waiting request.
  if (frame_source(f) == kAddrMotor) vstate::set_mc_bytes_serial(frame_data(f), data_avail(f, len));
  if (tag_is(f)) handover(f, len);
  return 0;
}
int handle_bootMessage(const uint8_t* f, int len) {
  int n = data_len(f);
  uint8_t t = frame_target(f), s = frame_source(f);
  // The order of the branches sorts the traffic: data to the service from a device other than the
  // lock controller is upgrade data. Data from the lock controller, or data to the bootloader,
  // falls through to the next test.
  if (n != 0 && t == kAddrService && s != kAddrLock) {
    vehiclepeer::opencpu_upgrade(1, f, len);
    return 0;
  }
  if (n != 0 && (t == kAddrBootloader || (t == kAddrService && s == kAddrLock))) {
    // 7 is this handler's own table id, so this is the same check as tag_is.
    if (get_request_com_cond_tag() == 7) handover(f, len);
    return 0;
  }
  if (n == 0 && t == kAddrService) {
    // The probe: 1 ready for a transfer, 0 while an OTA update runs.
    uint8_t r[12];
    const uint8_t d[2] = {static_cast<uint8_t>(vehiclepeer::ota_running() == 1 ? 0 : 1), 0x00};
    // Source and target change places, so the probe's answer returns to the sender. The 12-byte
    // buffer holds the frame with its two data bytes.
    bus_frame_build(r, sizeof r, s, t, frame_msg_id(f), d, 2);
    r[0] = f[0];
    write_data_to_GD(r, sizeof r);
    return 0;
  }
  return -1;
}
int handle_cmd_model_msg(const uint8_t* f, int len) {
  // An empty frame asks for the model and gets six characters without a terminating zero. A frame
  // with data is treated as an answer to a request of the service.
  if (data_len(f) == 0) {
    static const uint8_t model[6] = {'Q', 'B', 'e', 'x', '2', '0'};
    bus_reply(f, model, 6);
    return 0;
  }
  handover_if_for_service(f, len);
  return 0;
}
int handle_cmd_branch(const uint8_t* f, int len) {
  OTA_GUARD();
  return answer_only(f, len);
}
// Serves both lock-controller version ids. It needs no test of which one arrived, because tag_is
// compares with the frame's own id and the other paths pass the frame on.
int handle_cmd_gd_version(const uint8_t* f, int len) {
  OTA_GUARD();
  if (data_len(f) != 0) {
    if (frame_target(f) != kAddrService)
      relay_back(f, len);
    else if (tag_is(f))
      handover(f, len);
    return 0;
  }
  // A query goes to the lock controller whatever its target is, in contrast to handle_bootVersion,
  // which accepts only queries addressed to the service.
  pass_to_lock(f);
  return 0;
}
int handle_slave_master_mode(const uint8_t* f, int len) {
  mlog(LOG_DEBUG, "## handle_slave_master_mode: %d \r\n", data_len(f));
  uint8_t s = frame_source(f);
  // These answers are addressed to the bootloader rather than the service, so
  // handover_if_for_service would miss them. Other frames return 0 without effect.
  if (frame_target(f) == kAddrBootloader && (s == kAddrMotor || s == kAddrDisplay) && tag_is(f))
    handover(f, len);
  return 0;
}

// ---- queries from bus devices
int reply_text(const uint8_t* f, const char* text) { return answer_text(f, text, bus_reply); }
int handle_cmd_imei_msg(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  char imei[32] = {0};
  vehiclepeer::imei(imei);
  // imei() is given no buffer size, so the last byte is forced to zero to keep strlen and the
  // reply inside the array.
  imei[sizeof imei - 1] = 0;
  // A short result is only logged; the reply goes out with whatever was read.
  if (std::strlen(imei) < 10) mlog(LOG_DEBUG, "IMEI get failed \r");
  reply_text(f, imei);
  return 0;
}
int handle_cmd_sn_msg(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  char sn[32] = {0};
  // The buffer size is passed here, so no terminator is added afterwards as it is for the IMEI and
  // the ICCID.
  vehiclepeer::module_sn(sn, sizeof sn);
  mlog(LOG_DEBUG, "SN_buf %s\r\n", sn);
  reply_text(f, sn);
  return 0;
}
int handle_cmd_iccid_msg(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  char iccid[40] = {0};
  vehiclepeer::iccid(iccid);
  iccid[sizeof iccid - 1] = 0;
  reply_text(f, iccid);
  return 0;
}
int handle_cmd_app_version(const uint8_t* f, int len) {
  (void)len;
  // There is no OTA guard here, so the version can also be asked for while an update runs.
  QUERY_ONLY();
  // The factory line answers its version query from a separate copy of these four bytes, so the
  // two must be changed together.
  static const uint8_t v[4] = {0x01, 0x03, 0x00, 0x0F};
  bus_reply(f, v, 4);
  return 0;
}
int handle_cmd_lte_network(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  int mcc = 0, mnc = 0, cell = 0, lac = 0, rsrp = 0;
  vehiclepeer::cellinfo(&mcc, &mnc, &cell, &lac, &rsrp);
  mlog(LOG_DEBUG, "cell_id   --  %d   --- \r\n", cell);
  mlog(LOG_DEBUG, "lac_id    --  %d   --- \r\n", lac);
  // Only the country and network codes are sent, low byte first; cell and area are just logged. An
  // mcc of 460 is 0x01CC and goes out as CC 01.
  const uint8_t d[4] = {static_cast<uint8_t>(mcc), static_cast<uint8_t>(mcc >> 8),
                        static_cast<uint8_t>(mnc), static_cast<uint8_t>(mnc >> 8)};
  bus_reply(f, d, 4);
  return 0;
}
int handle_cmd_4g_signal(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  // The value is sent as read, whereas the factory line stays silent for values of 32 and above.
  uint8_t csq = vehiclepeer::csq();
  mlog(LOG_DEBUG, "4g_signal   --  %d   --- \r\n", csq);
  bus_reply(f, &csq, 1);
  return 0;
}
// An unread fix reads as zeros.
bool read_gps(vehiclepeer::GpsValues* g) {
  if (vehiclepeer::gps_fix(g) != 1) {
    mlog(LOG_DEBUG, "gps_info failed \r");
    return false;
  }
  return true;
}
int handle_cmd_gps_signal(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  vehiclepeer::GpsValues g;
  // The result is ignored on purpose of the reply: a failed fix is logged and the device still
  // gets an answer.
  read_gps(&g);
  mlog(LOG_DEBUG, "gps_signal   --  %d   --- \r\n", static_cast<int>(g.snr_sum));
  // The low 16 bits are sent, low byte first: a sum of 300 goes out as 2C 01.
  const uint8_t d[2] = {static_cast<uint8_t>(g.snr_sum), static_cast<uint8_t>(g.snr_sum >> 8)};
  bus_reply(f, d, 2);
  return 0;
}
int handle_cmd_gps_longitude_latitude(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  vehiclepeer::GpsValues g;
  read_gps(&g);
  uint8_t d[8];
  // Longitude comes first and latitude second, four bytes each, the same layout as on the factory
  // line.
  put_le32(d, coord_u32(g.longitude));
  put_le32(d + 4, coord_u32(g.latitude));
  bus_reply(f, d, 8);
  return 0;
}
int handle_satellites_count(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  vehiclepeer::GpsValues g;
  read_gps(&g);
  // The count is cut to one byte and the second byte is fixed at zero.
  const uint8_t d[2] = {static_cast<uint8_t>(g.satellites & 0xFF), 0x00};
  bus_reply(f, d, 2);
  return 0;
}
int handle_cmd_gsensor(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  // The factory line uses the same body with its own text and send function, so a change of the
  // answer's layout affects both lines.
  answer_accelerometer(f, "", bus_reply);
  return 0;
}
int handle_cmd_gyroscope(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  QUERY_ONLY();
  answer_gyroscope(f, "", bus_reply);
  return 0;
}
int handle_cmd_activation(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  mlog(LOG_DEBUG, "## handle_ctal_qbex_activation  \r");
  // An empty frame only reads the working mode. A zero byte is answered with 0x02 and changes
  // nothing.
  if (data_len(f) == 0) return reply2(f, static_cast<uint8_t>(get_workingMode()));
  uint8_t d0 = frame_data(f)[0];
  if (d0 == 0) return reply2(f, 0x02);
  // The reply has to leave before the reboot below. It echoes the received byte, but the stored
  // mode is 1 for each non-zero value: a 5 is answered with 5 and stored as 1.
  reply2(f, d0);
  set_workingMode(1);
  mlog(LOG_DEBUG, "activate_success \r");
  reboot_system_now();
  return 0;
}
int handle_cmd_test_mode(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  mlog(LOG_DEBUG, "## handle_cmd_test_mode  \r");
  if (data_len(f) == 0) return reply2(f, static_cast<uint8_t>(get_TestMode()));
  uint8_t d0 = frame_data(f)[0];
  // The mode is stored as 0 or 1 while the reply echoes the raw byte, so writing 5 is answered
  // with 5 and sets the mode to 1.
  set_TestMode(d0 != 0 ? 1 : 0);
  return reply2(f, d0);
}
int handle_cmd_url(const uint8_t* f, int len) {
  (void)len;
  OTA_GUARD();
  MqttConf cur;
  std::memset(&cur, 0, sizeof cur);
  bool have = get_mqttinfo(&cur) == 1;
  // The terminator is forced before strlen runs over the stored host.
  cur.hostip[sizeof cur.hostip - 1] = 0;
  // The active profile is not stored but derived from the length of the host: 15 characters give
  // profile 0, 16 give profile 1. With no settings it is -1, which no received byte can equal.
  int profile = have ? (std::strlen(cur.hostip) > 15 ? 1 : 0) : -1;
  if (data_len(f) == 0) return reply2(f, have ? static_cast<uint8_t>(profile) : 0x02);
  uint8_t d0 = frame_data(f)[0];
  // Asking for the profile already in use is confirmed without touching the stored settings.
  if (have && d0 == profile) return reply2(f, d0);
  mlog(LOG_DEBUG, "ready_to_update_profile \r");
  MqttConf next;
  std::memset(&next, 0, sizeof next);
  // Zero selects the test settings and a non-zero byte the official ones. If they cannot be read,
  // the answer is 0x02 and the current server stays.
  bool ok = d0 != 0 ? get_official_mqttinfo(&next) == 1 : get_test_mqttinfo(&next) == 1;
  if (!ok) return reply2(f, 0x02);
  next.hostip[sizeof next.hostip - 1] = 0;
  // Host and port as one change: a refused or failed write keeps the
  // previous server and answers the failure status.
  if (store_broker_settings(next.hostip, next.port, nullptr, nullptr) != 1) return reply2(f, 0x02);
  return reply2(f, d0);
}
// Settings with echo: report intervals, threshold, capacity.
int interval_setting(const uint8_t* f, int len, int (*get)(), int (*set)(int), bool always) {
  // The getter and setter decide which setting is meant. The three report intervals pass false for
  // always; the low-power threshold and the backup capacity pass true.
  return answer_u16_setting(f, len, get, set, always, bus_reply);
}
int handle_cmd_common_interval(const uint8_t* f, int len) {
  return interval_setting(f, len, get_mqtt_report_interval, set_mqtt_report_interval, false);
}
int handle_cmd_tidy_interval(const uint8_t* f, int len) {
  return interval_setting(f, len, get_tidyData_report_interval, set_tidyData_report_interval,
                          false);
}
int handle_cmd_battery_interval(const uint8_t* f, int len) {
  return interval_setting(f, len, get_battery_report_interval, set_battery_report_interval, false);
}
int handle_cmd_sleep_interval(const uint8_t* f, int len) {
  return interval_setting(f, len, get_lowpower_threshold, set_lowpower_threshold, true);
}
int handle_cmd_backup_bms_capacity(const uint8_t* f, int len) {
  return interval_setting(f, len, get_backupbattery_capacity, set_backupbattery_capacity, true);
}
int handle_cmd_order_number(const uint8_t* f, int len) {
  // The setting's descriptor carries what distinguishes the order number from the backup battery
  // model; the query and write logic is shared.
  return answer_text_setting(f, len, kOrderNumberSetting, bus_reply);
}
int handle_cmd_backup_bms_model(const uint8_t* f, int len) {
  return answer_text_setting(f, len, kBackupBmsModelSetting, bus_reply);
}
int handle_pcba_can_test(const uint8_t* f, int len) {
  // The request echoed with target and source swapped and a new CRC.
  if (len > 64) return -1;
  uint8_t r[64];
  std::memcpy(r, f, static_cast<size_t>(len));
  r[1] = f[2];
  r[2] = f[1];
  // The checksum is recomputed after the address bytes are exchanged; done earlier, it would not
  // belong to the frame that is sent.
  bus_frame_fix_crc(r, len);
  write_data_to_GD(r, len);
  return 0;
}

// ---- queries passed on to the BLE chip
int handle_cmd_acc_io_status(const uint8_t* f, int len) {
  // The last argument tells the forwarder whether the frame carries a value or is a bare query.
  forward_to_ble_chip(f, len, data_len(f) != 0);
  return 0;
}
int handle_cmd_battery_charging(const uint8_t* f, int len) {
  // Adds the OTA guard to the shared body; the handler registered directly for 0xF403 forwards
  // during an update too.
  OTA_GUARD();
  return handle_cmd_acc_io_status(f, len);
}
int ble_query_only(const uint8_t* f, int len) {
  OTA_GUARD();
  return forward_query_to_ble(f, len);
}

// ---- display messages
int handle_disp_ctrl(const uint8_t* f, int len) {
  OTA_GUARD();
  int n = data_len(f);
  // The declared data must fit the relay buffer and must also have been received in full. Without
  // the second test a frame could announce more bytes than len covers.
  if (n + kFrameOverhead > kRelayFrameMax || n + kFrameOverhead > len) {
    mlog(LOG_ERROR, "%d/%s frame of %d data bytes not relayed\n", __LINE__, "handle_disp_ctrl", n);
    return -1;
  }
  const uint8_t* d = frame_data(f);
  uint8_t r0 = n > 0 ? d[0] : 0, r1 = n > 1 ? d[1] : 0;
  uint8_t out[kRelayFrameMax];
  // The frame is built with the input's data length but without data; its first data byte, at
  // index 7, is filled in next.
  int total = bus_frame_build(out, sizeof out, kAddrApp, kAddrDisplay, 0xF103, nullptr, n);
  // Packs two input bytes into one: bits 0 to 3 of r0 stay, bit 5 of r0 moves to bit 4, and bit 0
  // of r1 moves to bit 5. With r0 = 0x2A and r1 = 0x01 the parts are 0x0A, 0x10 and 0x20, giving
  // 0x3A.
  if (n > 0) out[7] = static_cast<uint8_t>((r0 & 0x0F) | (((r0 >> 5) & 1) << 4) | ((r1 & 1) << 5));
  // Byte 7 changed after the frame was built, so the checksum must be renewed before the frame is
  // posted.
  bus_frame_fix_crc(out, total);
  frame_dump("--->>> APP_CTRL_F103 <<<---", out, total);
  post_BlePackageProtocol(out, total);
  return 0;
}
int handle_disp_status(const uint8_t* f, int len) {
  OTA_GUARD();
  if (frame_target(f) != kAddrService) return 0;
  // Six bytes are needed because d[5] is the last one read.
  if (data_avail(f, len) < 6) return -1;
  const uint8_t* d = frame_data(f);
  // The speed has 10 bits: the top two bits of d[2] are its lowest bits and d[3] holds the upper
  // eight. With d[2] = 0x80 and d[3] = 0x19 this is 2 | 100 = 102.
  vstate::set_mc(Mc::BikeSpeed, ((d[2] >> 6) | (d[3] << 2)) & 0x3FF);
  vstate::set_mc(Mc::Candence, d[5]);
  return 0;
}

// The documented handlers that share a generic body.
constexpr bus_handler_fn handle_state = handle_ignored;
constexpr bus_handler_fn handle_bikeId = handle_ignored;
constexpr bus_handler_fn handle_nextServiceTurn = handle_ignored;
constexpr bus_handler_fn handle_bikeServiceRequired = handle_ignored;
constexpr bus_handler_fn handle_wokenForLoraCh = handle_ignored;
constexpr bus_handler_fn handle_movementDetected = handle_ignored;
constexpr bus_handler_fn handle_batteryLevel = handle_ignored;
constexpr bus_handler_fn handle_rotationRpm = handle_ignored;
constexpr bus_handler_fn handle_hardwareVersion = answer_only;
constexpr bus_handler_fn handle_configHmiUartProtocol = answer_only;
constexpr bus_handler_fn handle_cmd_gd_app_version = handle_cmd_gd_version;
constexpr bus_handler_fn handle_cmd_gd_boot_version = handle_cmd_gd_version;
constexpr bus_handler_fn handle_battery_manufacturer = answer_only;
constexpr bus_handler_fn handle_battery_model = answer_only;
constexpr bus_handler_fn handle_battery_manufacture_date = answer_only;
constexpr bus_handler_fn handle_full_capacity = answer_only;
constexpr bus_handler_fn handle_battery_cycle_count = answer_only;
constexpr bus_handler_fn handle_battery_last_charge = answer_only;
constexpr bus_handler_fn handle_battery_health_degree = answer_only;
constexpr bus_handler_fn handle_cmd_ble_app_version = ble_query_only;
constexpr bus_handler_fn handle_cmd_ble_mac = ble_query_only;
constexpr bus_handler_fn handle_cmd_ble_connect = ble_query_only;
constexpr bus_handler_fn handle_cmd_ble_eeprom = ble_query_only;
constexpr bus_handler_fn handle_cmd_battery_voltage = ble_query_only;

// Maps each message id to its handler. Entries are grouped by kind and not sorted by id, so a
// lookup has to scan them.
constexpr BusHandlerItem handle_item[] = {
    // accepted and ignored
    {0x0001, handle_state},
    {0x0008, handle_bikeId},
    {0x0101, handle_nextServiceTurn},
    {0x011B, handle_bikeServiceRequired},
    {0x011C, handle_wokenForLoraCh},
    {0x0121, handle_movementDetected},
    {0x070A, handle_batteryLevel},
    {0x090B, handle_rotationRpm},
    // running values
    {0x010D, handle_odo},
    {0x0120, handle_odoRange},
    {0x0117, handle_supportLevel},
    {0x0711, handle_motor_pwr_out},
    {0x0710, handle_human_pwr},
    {0x1002, handle_error},
    {0xF107, handle_sys_status},
    {0x011A, handle_cmd_motor_lock},
    {0x0119, handle_cmd_motor_light},
    {0xF523, handle_main_battery_charging},
    {0xF507, handle_battery_soc},
    {0xF504, handle_battery_temperature},
    {0xF505, handle_battery_pack_voltage},
    {0xF506, handle_battery_real_current},
    {0xF508, handle_left_capacity},
    // answers to the service's requests
    {0x0002, handle_softWareVersion},
    {0x0003, handle_bootVersion},
    {0x0004, handle_serialnumber},
    {0x0005, handle_hardwareVersion},
    {0x0006, handle_configHmiUartProtocol},
    {0x0007, handle_bootMessage},
    {0xF41B, handle_cmd_model_msg},
    {0xF41C, handle_cmd_branch},
    {0xF40D, handle_cmd_gd_app_version},
    {0xF40E, handle_cmd_gd_boot_version},
    {0xF500, handle_battery_manufacturer},
    {0xF501, handle_battery_model},
    {0xF502, handle_battery_manufacture_date},
    {0xF509, handle_full_capacity},
    {0xF50A, handle_battery_cycle_count},
    {0xF50B, handle_battery_last_charge},
    {0xF50E, handle_battery_health_degree},
    {0xFF12, handle_slave_master_mode},
    // queries from bus devices
    {0xF400, handle_cmd_imei_msg},
    {0xF417, handle_cmd_sn_msg},
    {0xF408, handle_cmd_iccid_msg},
    {0xF418, handle_cmd_app_version},
    {0xF419, handle_cmd_lte_network},
    {0xF40B, handle_cmd_4g_signal},
    {0xF409, handle_cmd_gps_signal},
    {0xF40A, handle_cmd_gps_longitude_latitude},
    {0xF420, handle_satellites_count},
    {0xF424, handle_cmd_gsensor},
    {0xF40C, handle_cmd_gyroscope},
    {0xF401, handle_cmd_activation},
    {0xF41D, handle_cmd_test_mode},
    {0xF41E, handle_cmd_url},
    {0xF428, handle_cmd_common_interval},
    {0xF429, handle_cmd_tidy_interval},
    {0xF430, handle_cmd_battery_interval},
    {0xF42C, handle_cmd_sleep_interval},
    {0x0158, handle_cmd_order_number},
    {0xF42B, handle_cmd_backup_bms_model},
    {0xF42D, handle_cmd_backup_bms_capacity},
    {0xF425, handle_pcba_can_test},
    // passed on to the BLE chip
    {0xF403, handle_cmd_acc_io_status},
    {0xF41A, handle_cmd_battery_charging},
    {0xF413, handle_cmd_ble_app_version},
    {0xF414, handle_cmd_ble_mac},
    {0xF416, handle_cmd_ble_connect},
    {0xF415, handle_cmd_ble_eeprom},
    {0xF402, handle_cmd_battery_voltage},
    // display
    {0xF105, handle_disp_ctrl},
    {0xF106, handle_disp_status},
};
// Catches an entry added or lost by accident; a deliberate change must update this number and the
// count named in the header.
static_assert(sizeof handle_item / sizeof handle_item[0] == 72, "the bus table has 72 entries");

// Sends one two-byte command up to three times until the device echoes its first byte. On failure
// the last exchange result is returned, which could equal a command byte, so callers should judge
// success by the flag.
int bike_command(uint8_t target, uint8_t source, uint16_t id, const uint8_t cmd[2],
                 uint16_t* flag) {
  uint8_t req[12];
  bus_frame_build(req, sizeof req, target, source, id, cmd, 2);
  int result = 0;
  if (flag) *flag = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint8_t answer[kLineAnswerMax];
    // Cleared for each attempt, so that an echo check cannot match bytes left from the one before.
    std::memset(answer, 0, sizeof answer);
    result = request_lock_com(id, req, sizeof req, 2, answer);
    // The length is checked before the contents: index 7 is the first data byte and exists only in
    // an answer longer than the bare framing.
    if (result >= kFrameOverhead + 1 && frame_msg_id(answer) == id && frame_data_len(answer) > 0 &&
        answer[7] == cmd[0]) {
      if (flag) *flag = 1;
      return cmd[0];
    }
  }
  return result;
}

}  // namespace

// The returned array is static and constant, so the caller may keep the pointer and must not free
// it. A null count is allowed.
const BusHandlerItem* bus_handler_table(int* count) {
  if (count) *count = static_cast<int>(sizeof handle_item / sizeof handle_item[0]);
  return handle_item;
}

int get_ctrl_lock_info(const uint8_t cmd[2], uint16_t* flag) {
  // A null command returns 0 and leaves the flag as it was; a non-null one must point to two
  // bytes.
  if (!cmd) return 0;
  return bike_command(kAddrMotor, kAddrAuth, 0x011A, cmd, flag);
}

int get_ctrl_light_info(const uint8_t cmd[2], uint16_t* flag) {
  if (!cmd) return 0;
  // Same exchange as the lock command, but addressed to the display and sent under the service
  // address.
  return bike_command(kAddrDisplay, kAddrService, 0x0119, cmd, flag);
}

int bus_reply(const uint8_t* request, const uint8_t* data, int n) {
  if (!request || n < 0) return 0;
  // Refused rather than cut: an oversized reply is logged and 0 is returned with nothing sent.
  if (n > kReplyDataMax) {
    mlog(LOG_ERROR, "%d/%s reply of %d data bytes refused (at most %d)\n", __LINE__, "bus_reply", n,
         kReplyDataMax);
    return 0;
  }
  uint8_t r[64];
  // The request's source becomes the target, and the sender is the service address even if the
  // request was addressed elsewhere. The id is repeated so the device can match the reply.
  int total = bus_frame_build(r, sizeof r, frame_source(request), kAddrService,
                              frame_msg_id(request), data, n);
  return write_data_to_GD(r, total);
}
