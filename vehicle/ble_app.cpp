// Frames the BLE chip and the phone app address to the service on the MCU
// line: the backup-battery values, the key-line and version answers, the
// power and sleep messages. The remaining app messages arrive later.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "vehicle/bus_frame.h"
#include "vehicle/mcu_link.h"
#include "vehicle/vehicle_state.h"

namespace {

using app_handler_fn = int (*)(const uint8_t* frame, int len);
struct AppHandlerItem {
  uint16_t id;
  app_handler_fn fn;
};

int data_avail(const uint8_t* f, int len) { return frame_data_avail(f, len); }

// Reply to the requester through the app wrapper.
int app_reply(const uint8_t* req, const uint8_t* data, int n) {
  uint8_t r[kRelayFrameMax];
  int total =
      bus_frame_build(r, sizeof r, frame_source(req), kAddrService, frame_msg_id(req), data, n);
  if (total == 0) return -1;
  post_BlePackageProtocol(r, total);
  return 0;
}

void handover(const uint8_t* f, int len) {
  if (get_request_mcu_cond_tag() == frame_msg_id(f)) mcu_request_handover(f, len);
}

int handle_forward_or_handover(const uint8_t* f, int len) {
  if (frame_data_len(f) == 0)
    forward_to_ble_chip(f, len, false);
  else
    handover(f, len);
  return 0;
}

int handle_battery_voltage(const uint8_t* f, int len) {
  if (frame_data_len(f) == 0) {
    forward_to_ble_chip(f, len, false);
    return 0;
  }
  if (data_avail(f, len) < 2) return -1;
  uint16_t v = static_cast<uint16_t>(frame_data(f)[0] * 256 + frame_data(f)[1]);
  vstate::set_iot_voltage(v);
  mlog(LOG_DEBUG, "## battery_pack_voltage: %d  \r\n", v);
  return 0;
}

int handle_main_battery_status(const uint8_t* f, int len) {
  // A frame without data carries no status; it is ignored.
  if (data_avail(f, len) < 1) return -1;
  uint8_t st = frame_data(f)[0];
  vstate::set_main_battery_status(st);
  mlog(LOG_DEBUG, "## main_battery_status: %d  \r\n", st);
  if (frame_source(f) == kAddrBle) {
    handover(f, len);
  } else if (frame_source(f) == kAddrApp) {
    const uint8_t d[2] = {st, 0x00};
    app_reply(f, d, 2);
  }
  return 0;
}

int handle_power_on_off(const uint8_t* f, int len) {
  if (frame_data_len(f) == 0) return -1;
  if (frame_source(f) == kAddrApp) {
    if (data_avail(f, len) < 2) return -1;
    uint8_t r[12];
    bus_frame_build(r, sizeof r, kAddrApp, kAddrService, frame_msg_id(f), frame_data(f), 2);
    post_BlePackageProtocol(r, sizeof r);
  } else if (frame_source(f) == kAddrBle) {
    handover(f, len);
  }
  return 0;
}

int handle_sleep_interval(const uint8_t* f, int len) {
  if (frame_data_len(f) == 0) {
    int v = get_lowpower_threshold();
    const uint8_t d[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return app_reply(f, d, 2);
  }
  if (frame_source(f) == kAddrBle) {
    handover(f, len);
    return 0;
  }
  if (frame_source(f) != kAddrApp || data_avail(f, len) < 2) return -1;
  int v = frame_data(f)[0] | (frame_data(f)[1] << 8);
  if (v != get_lowpower_threshold()) set_lowpower_threshold(v);
  return app_reply(f, frame_data(f), 2);
}

// The documented handlers that share a generic body.
constexpr app_handler_fn handle_acc_io_status = handle_forward_or_handover;
constexpr app_handler_fn handle_ble_app_version = handle_forward_or_handover;

constexpr AppHandlerItem ble_handle_item[] = {
    {0xF403, handle_acc_io_status},   {0xF413, handle_ble_app_version},
    {0xF402, handle_battery_voltage}, {0xF404, handle_main_battery_status},
    {0xF42A, handle_power_on_off},    {0xF42C, handle_sleep_interval},
};

}  // namespace

int local_OpenCPU_frame(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  uint16_t id = frame_msg_id(frame);
  mlog(LOG_DEBUG, "## ble_msg_id =%x \r\n", id);
  for (const auto& item : ble_handle_item)
    if (item.id == id) return item.fn(frame, len);
  return 0;
}
