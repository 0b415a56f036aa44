// The phone app's (and the BLE chip's) messages addressed to the service on
// the MCU line: identity and state replies, forwarded queries, the working
// and test modes, the settings with their echo, the text settings and the
// server switch. Replies go to the app wrapped as BlePackages.
#include <cstdio>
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

using app_handler_fn = int (*)(const uint8_t* frame, int len);
// One row of the dispatch table: a message id and the function that answers it.
struct AppHandlerItem {
  uint16_t id;
  app_handler_fn fn;
};

constexpr int kServerTextMax = 127;  // longest server text the app may send

// This is the length the frame declares, not what is present. Handlers use it to tell a query (0)
// from a value, and has_data before reading the bytes.
int data_len(const uint8_t* f) { return frame_data_len(f); }

// A value frame must carry the data bytes its handler reads; a shorter one is
// ignored with a log line.
bool has_data(const uint8_t* f, int len, int need) {
  // The available count is the declared length capped by len - 10. An 11-byte frame declaring 2
  // data bytes has 1 available, so a handler that needs 2 ignores it.
  if (frame_data_avail(f, len) >= need) return true;
  mlog(LOG_ERROR, "%d/%s app message %04x with %d data bytes ignored (needs %d)\n", __LINE__,
       "local_OpenCPU_frame", frame_msg_id(f), frame_data_avail(f, len), need);
  return false;
}

// The answer to the requester: target = its source, source 0x06, the same id,
// sent to the app as a BlePackage.
int app_answer(const uint8_t* req, const uint8_t* data, int n) {
  uint8_t r[kBlePackageFrameMax];
  int total =
      bus_frame_build(r, sizeof r, frame_source(req), kAddrService, frame_msg_id(req), data, n);
  // The builder returns 0 when the data plus 10 framing bytes exceed the buffer. Nothing is sent
  // then, and the caller gets -1.
  if (total == 0) {
    mlog(LOG_ERROR, "%d/%s answer of %d data bytes refused (too long for the app)\n", __LINE__,
         "app_answer", n);
    return -1;
  }
  post_BlePackageProtocol(r, total);
  return 0;
}

void handover(const uint8_t* f, int len) {
  // Passes the frame on only if its id is the one a request is currently tagged with; otherwise
  // the frame is dropped without a log line.
  if (get_request_mcu_cond_tag() == frame_msg_id(f)) mcu_request_handover(f, len);
}

// ---- forwarded queries
int forward_query_or_handover(const uint8_t* f, int len) {
  // An empty frame is a question for the BLE chip. One with data is taken as the answer to a
  // question the service asked, and goes to the waiting request.
  if (data_len(f) == 0)
    forward_to_ble_chip(f, len, false);
  else
    handover(f, len);
  return 0;
}

// ---- modes
int handle_ctal_qbex_activation(const uint8_t* f, int len) {
  mlog(LOG_DEBUG, "## handle_ctal_qbex_activation  \r");
  uint8_t mode;
  // With data the message sets the mode, without data it only reads it; both ways end in the same
  // status answer.
  if (data_len(f) != 0) {
    if (!has_data(f, len, 1)) return -1;
    mode = frame_data(f)[0];
    // The stored mode is reduced to 0 or 1, while the answer echoes the byte received: 5 is stored
    // as 1 and answered as 5.
    set_workingMode(mode != 0 ? 1 : 0);
  } else {
    mode = static_cast<uint8_t>(get_workingMode());
  }
  return answer_status(f, mode, app_answer);
}

int handle_test_mode(const uint8_t* f, int len) {
  // While an update runs the request is dropped without an answer, for queries as well as for
  // changes.
  if (vehiclepeer::ota_running() == 1) return -1;
  mlog(LOG_DEBUG, "## handle_test_mode  \r");
  uint8_t mode;
  if (data_len(f) != 0) {
    if (!has_data(f, len, 1)) return -1;
    // The request is still answered here, with mode 0, but the stored test mode is left as it is.
    if (get_workingMode() == 1) {
      mode = 0;  // an activated bike has no test mode
    } else {
      mode = frame_data(f)[0];
      set_TestMode(mode != 0 ? 1 : 0);
    }
  } else {
    mode = static_cast<uint8_t>(get_TestMode());
  }
  return answer_status(f, mode, app_answer);
}

// ---- identity and state
int handle_imei_msg(const uint8_t* f, int len) {
  (void)len;
  // The shared answer functions take app_answer as their sender, which is what makes their reply
  // go out wrapped for the app.
  return answer_identity(f, Identity::kImei, 10, "IMEI get failed \r", app_answer);
}
int handle_model_msg(const uint8_t* f, int len) {
  (void)len;
  // Six characters without a terminator; the frame's length field tells the app where the text
  // ends.
  static const uint8_t model[6] = {'Q', 'B', 'e', 'x', '2', '0'};
  return app_answer(f, model, 6);
}
int handle_sn_msg(const uint8_t* f, int len) {
  (void)len;
  // Zeroed first, so the log line and the answer see an empty text if nothing is written into it.
  char sn[32] = {0};
  vehiclepeer::module_sn(sn, sizeof sn);
  mlog(LOG_DEBUG, "SN_buf %s\r\n", sn);
  return answer_text(f, sn, app_answer);
}
int handle_app_version(const uint8_t* f, int len) {
  (void)len;
  // A constant of this source, not read from the module: changing the reported version means
  // editing these bytes.
  static const uint8_t v[4] = {0x01, 0x03, 0x00, 0x0F};
  return app_answer(f, v, 4);
}
int handle_iccid_msg(const uint8_t* f, int len) {
  (void)len;
  return answer_identity(f, Identity::kIccid, 5, nullptr, app_answer);
}
int handle_lte_network(const uint8_t* f, int len) {
  (void)len;
  int mcc = 0, mnc = 0, cell = 0, lac = 0, rsrp = 0;
  vehiclepeer::cellinfo(&mcc, &mnc, &cell, &lac, &rsrp);
  mlog(LOG_DEBUG, "cell_id   --  %d   --- \r\n", cell);
  mlog(LOG_DEBUG, "lac_id    --  %d   --- \r\n", lac);
  // Both codes go out low byte first: an mcc of 460 (0x01CC) becomes CC 01. The cell, lac and rsrp
  // values are not part of the answer.
  const uint8_t d[4] = {static_cast<uint8_t>(mcc), static_cast<uint8_t>(mcc >> 8),
                        static_cast<uint8_t>(mnc), static_cast<uint8_t>(mnc >> 8)};
  return app_answer(f, d, 4);
}
int handle_4g_signal(const uint8_t* f, int len) {
  (void)len;
  uint8_t csq = vehiclepeer::csq();
  mlog(LOG_DEBUG, "4g_signal   --  %d   --- \r\n", csq);
  return app_answer(f, &csq, 1);
}
// The fix, or zeros without one.
void read_gps(vehiclepeer::GpsValues* g) {
  // A missing fix shows only in the log. The callers carry on and answer the app anyway.
  if (vehiclepeer::gps_fix(g) != 1) mlog(LOG_DEBUG, "gps_info failed \r");
}
int handle_gps_signal(const uint8_t* f, int len) {
  (void)len;
  vehiclepeer::GpsValues g;
  read_gps(&g);
  mlog(LOG_DEBUG, "gps_signal   --  %d   --- \r\n", static_cast<int>(g.snr_sum));
  // Low byte first: a sum of 300 (0x012C) is sent as 2C 01.
  const uint8_t d[2] = {static_cast<uint8_t>(g.snr_sum), static_cast<uint8_t>(g.snr_sum >> 8)};
  return app_answer(f, d, 2);
}
int handle_gps_longitude_latitude(const uint8_t* f, int len) {
  (void)len;
  vehiclepeer::GpsValues g;
  read_gps(&g);
  uint8_t d[8];
  // Longitude comes first, then latitude, four bytes each. The cast to unsigned keeps the bit
  // pattern, so a negative coordinate travels in two's complement: -1 is FF FF FF FF.
  put_le32(d, static_cast<uint32_t>(coord_i32(g.longitude)));
  put_le32(d + 4, static_cast<uint32_t>(coord_i32(g.latitude)));
  return app_answer(f, d, 8);
}
int handle_gyroscope(const uint8_t* f, int len) {
  (void)len;
  // The app's motion message carries the accelerometer.
  return answer_accelerometer(f, "", app_answer);
}

// ---- values addressed to the service
int handle_battery_voltage(const uint8_t* f, int len) {
  if (data_len(f) == 0) {
    forward_to_ble_chip(f, len, false);
    return 0;
  }
  if (!has_data(f, len, 2)) return -1;
  // This value is sent high byte first, unlike the id and length in the frame header: bytes 10 68
  // give 0x1068, which is 4200.
  uint16_t v = static_cast<uint16_t>(frame_data(f)[0] * 256 + frame_data(f)[1]);
  vstate::set_iot_voltage(v);
  mlog(LOG_DEBUG, "## battery_pack_voltage: %d  \r\n", v);
  return 0;
}

int handle_main_battery_status(const uint8_t* f, int len) {
  // A frame without data carries no status; it is ignored.
  if (!has_data(f, len, 1)) return -1;
  uint8_t st = frame_data(f)[0];
  vstate::set_main_battery_status(st);
  mlog(LOG_DEBUG, "## main_battery_status: %d  \r\n", st);
  // The status is stored whoever sent it; the source decides only what follows. The BLE chip's
  // frame may complete a waiting request, the app gets its value echoed, and other senders get no
  // reply.
  if (frame_source(f) == kAddrBle)
    handover(f, len);
  else if (frame_source(f) == kAddrApp)
    answer_status(f, st, app_answer);
  return 0;
}

int handle_power_on_off(const uint8_t* f, int len) {
  if (data_len(f) == 0) return -1;
  // Nothing is stored here. The app gets its two bytes echoed, while a frame from the BLE chip is
  // offered to the waiting request.
  if (frame_source(f) == kAddrApp) {
    if (!has_data(f, len, 2)) return -1;
    return app_answer(f, frame_data(f), 2);
  }
  if (frame_source(f) == kAddrBle) handover(f, len);
  return 0;
}

// ---- settings with echo
int handle_common_interval(const uint8_t* f, int len) {
  // The setting is defined by the getter and setter passed in. A further 16-bit setting needs only
  // such a call and a row in the table.
  return answer_u16_setting(f, len, get_mqtt_report_interval, set_mqtt_report_interval, false,
                            app_answer);
}
int handle_tidy_interval(const uint8_t* f, int len) {
  return answer_u16_setting(f, len, get_tidyData_report_interval, set_tidyData_report_interval,
                            false, app_answer);
}
int handle_battery_interval(const uint8_t* f, int len) {
  return answer_u16_setting(f, len, get_battery_report_interval, set_battery_report_interval, false,
                            app_answer);
}
int handle_backup_bms_capacity(const uint8_t* f, int len) {
  return answer_u16_setting(f, len, get_backupbattery_capacity, set_backupbattery_capacity, true,
                            app_answer);
}
int handle_sleep_interval(const uint8_t* f, int len) {
  // An empty frame skips the source checks and reaches the shared body from any sender. With data,
  // a sender other than the app or the BLE chip gets -1 and no answer.
  if (data_len(f) != 0) {
    // Only the app sets the threshold; the BLE chip's value answers a request.
    if (frame_source(f) == kAddrBle) {
      handover(f, len);
      return 0;
    }
    if (frame_source(f) != kAddrApp) return -1;
  }
  return answer_u16_setting(f, len, get_lowpower_threshold, set_lowpower_threshold, false,
                            app_answer);
}

// ---- text settings
int handle_order_number(const uint8_t* f, int len) {
  // The setting is described by the constant passed in, so the two text messages differ in nothing
  // else.
  return answer_text_setting(f, len, kOrderNumberSetting, app_answer);
}
int handle_backup_bms_model(const uint8_t* f, int len) {
  return answer_text_setting(f, len, kBackupBmsModelSetting, app_answer);
}

// ---- server switch
// The switched server, host and port, as one change on trial. The official
// server is the fallback that the bike bus's server profile and a failed trial
// return to: a phone never changes it. Nothing on this line proves who the
// phone is: the BLE authorisation key doubles as the system-backup flag, which
// every self-update sets to 1 until the backup has run.
int store_server(const char* host, int port) {
  const SettingWrite writes[2] = {{"MqttHost", set_domain_name, host, nullptr, 0},
                                  {"MqttPort", nullptr, nullptr, set_port_number, port}};
  return store_broker_switch(writes, 2, "handle_url_msg");
}

int handle_url_msg(const uint8_t* f, int len) {
  if (vehiclepeer::ota_running() == 1) return -1;
  MqttConf cur;
  std::memset(&cur, 0, sizeof cur);
  if (get_mqttinfo(&cur) != 1) return answer_status(f, 0x02, app_answer);
  cur.hostip[sizeof cur.hostip - 1] = 0;
  char cur_text[sizeof cur.hostip + 8];
  int cur_n = std::snprintf(cur_text, sizeof cur_text, "%s:%u", cur.hostip, cur.port);
  const uint8_t* cur_bytes = reinterpret_cast<const uint8_t*>(cur_text);
  int n = data_len(f);
  if (n == 0) {
    frame_dump("--->>> url_info <<<---", cur_bytes, cur_n);
    return app_answer(f, cur_bytes, cur_n);
  }
  frame_dump("--->>> cur_url <<<---", cur_bytes, cur_n);
  if (!has_data(f, len, n)) return -1;
  const uint8_t* recv = frame_data(f);
  frame_dump("--->>> recv_url <<<---", recv, n);
  if (n == cur_n && std::memcmp(recv, cur_text, static_cast<size_t>(n)) == 0) {
    mlog(LOG_DEBUG, "No_need_to_switch \r");
    return app_answer(f, recv, n);
  }
  mlog(LOG_DEBUG, "ready_to_switch \r");
  char text[kServerTextMax + 1] = {0};
  char host[sizeof cur.hostip] = {0};
  int port = 0;
  bool well_formed = n <= kServerTextMax && !std::memchr(recv, 0, static_cast<size_t>(n));
  if (well_formed) std::memcpy(text, recv, static_cast<size_t>(n));
  if (!well_formed || vehiclepeer::split_server_text(text, host, sizeof host, &port) != 1) {
    mlog(LOG_ERROR,
         "%d/%s server text of %d bytes refused (host:port, host of at most %d "
         "characters, port 1..65535)\n",
         __LINE__, "handle_url_msg", n, static_cast<int>(sizeof host) - 1);
    return answer_status(f, 0x02, app_answer);
  }
  mlog(LOG_DEBUG, "domain_info-> %s \r\n", host);
  mlog(LOG_DEBUG, "port-> %d \r\n", port);
  mlog(LOG_DEBUG, "%d/%s the switch is on trial; the official server stays\n", __LINE__,
       "handle_url_msg");
  if (store_server(host, port) != 1) return answer_status(f, 0x02, app_answer);
  app_answer(f, recv, n);
  mlog(LOG_DEBUG, "ready to restart \r");
  reboot_system_now();
  return 0;
}

// The documented handlers that share a generic body.
constexpr app_handler_fn handle_acc_io_status = forward_query_or_handover;
constexpr app_handler_fn handle_ble_app_version = forward_query_or_handover;
constexpr app_handler_fn handle_gd_app_version = forward_query_to_lock;
// These names are only aliases. A change in forward_query_to_ble affects all four messages bound
// to it here.
constexpr app_handler_fn handle_ble_mac = forward_query_to_ble;
constexpr app_handler_fn handle_ble_connect = forward_query_to_ble;
constexpr app_handler_fn handle_battery_charging = forward_query_to_ble;
constexpr app_handler_fn handle_ble_eeprom = forward_query_to_ble;

// Searched from the top and the first matching id wins, so a second row with the same id would
// never run. The order of the rows has no other effect.
constexpr AppHandlerItem ble_handle_item[] = {
    {0xF403, handle_acc_io_status},
    {0xF401, handle_ctal_qbex_activation},
    {0xF400, handle_imei_msg},
    {0xF41B, handle_model_msg},
    {0xF41D, handle_test_mode},
    {0xF42E, handle_url_msg},
    {0xF417, handle_sn_msg},
    {0xF418, handle_app_version},
    {0xF408, handle_iccid_msg},
    {0xF419, handle_lte_network},
    {0xF40B, handle_4g_signal},
    {0xF409, handle_gps_signal},
    {0xF40A, handle_gps_longitude_latitude},
    {0xF40C, handle_gyroscope},
    {0xF413, handle_ble_app_version},
    {0xF414, handle_ble_mac},
    {0xF416, handle_ble_connect},
    {0xF40D, handle_gd_app_version},
    {0xF402, handle_battery_voltage},
    {0xF404, handle_main_battery_status},
    {0xF41A, handle_battery_charging},
    {0xF415, handle_ble_eeprom},
    {0xF42A, handle_power_on_off},
    {0xF428, handle_common_interval},
    {0xF429, handle_tidy_interval},
    {0xF42C, handle_sleep_interval},
    {0xF430, handle_battery_interval},
    {0x0158, handle_order_number},
    {0xF42B, handle_backup_bms_model},
    {0xF42D, handle_backup_bms_capacity},
};
// Adding or removing a row stops the build until this number is changed as well.
static_assert(sizeof ble_handle_item / sizeof ble_handle_item[0] == 30,
              "the app table has 30 entries");

}  // namespace

// Needs a full 10-byte frame, so that the header fields and framing bytes exist for the handlers.
// Start byte and CRC are not checked here. The return value is the handler's own; 0 also stands
// for a frame that is too short or an id not in the table.
int local_OpenCPU_frame(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  uint16_t id = frame_msg_id(frame);
  mlog(LOG_DEBUG, "## ble_msg_id =%x \r\n", id);
  for (const auto& item : ble_handle_item)
    if (item.id == id) return item.fn(frame, len);
  return 0;
}
