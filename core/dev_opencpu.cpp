// The device-operations table's registration and forwarding, and the host
// callbacks.
#include "core/dev_opencpu.h"

namespace {
// Passes device calls on through one shared table pointer, and host notifications through a
// separate pair of callbacks. The forwarders look the table up on each call, so it must be
// registered before a call can reach a device.
DeviceOps* registered_ops = nullptr;
}  // namespace

IotCallbacks iot_cb = {nullptr, nullptr};

int dev_opencpu_register(DeviceOps* ops) {
  // The first table wins: a second registration, even of the same pointer, gets 0 until
  // unregistering clears the slot.
  if (registered_ops) return 0;
  // Only the address is kept, so the table must outlive its registration, and a slot changed later
  // takes effect on the next call.
  registered_ops = ops;
  return 1;
}

int dev_opencpu_unregister() {
  // Runs before the pointer is cleared, so forwarders called from inside deinit still reach the
  // table.
  if (registered_ops && registered_ops->deinit) registered_ops->deinit();
  registered_ops = nullptr;
  return 1;
}

// A 0 can also be the slot's own result, so callers can't tell it from a missing slot.
#define IOT_FORWARD(slot, ...) \
  ((registered_ops && registered_ops->slot) ? registered_ops->slot(__VA_ARGS__) : 0)

int dev_opencpu_init() { return IOT_FORWARD(init); }
int dev_opencpu_deinit() { return IOT_FORWARD(deinit); }
int dev_mqtt_connect(MqttConf* conf) { return IOT_FORWARD(mqtt_connect, conf); }
int dev_mqtt_disconnect() { return IOT_FORWARD(mqtt_disconnect); }
int dev_mqtt_pub(const char* text, int len) { return IOT_FORWARD(mqtt_pub, text, len); }
int dev_mqtt_post(const char* topic, const char* text, int len) {
  return IOT_FORWARD(mqtt_post, topic, text, len);
}
int dev_mqtt_recv_register(yun_recv_fn handler) { return IOT_FORWARD(mqtt_recv_register, handler); }
int dev_send_to_bluetooth(const uint8_t* bytes, int len) {
  return IOT_FORWARD(send_to_bluetooth, bytes, len);
}
int dev_send_to_GD32(const uint8_t* bytes, int len) {
  return IOT_FORWARD(send_to_GD32, bytes, len);
}
int dev_send_to_ECU(const uint8_t* bytes, int len) { return IOT_FORWARD(send_to_ECU, bytes, len); }
int dev_bluetooth_recv_register(line_recv_fn handler) {
  return IOT_FORWARD(bluetooth_recv_register, handler);
}
int dev_GD32_recv_register(line_recv_fn handler) {
  return IOT_FORWARD(GD32_recv_register, handler);
}
int dev_ECU_recv_register(line_recv_fn handler) { return IOT_FORWARD(ECU_recv_register, handler); }
int dev_get_gsensor_info(GsensorInfo* out) { return IOT_FORWARD(get_gsensor_info, out); }
int dev_get_gyroscope_info(GyroscopeInfo* out) { return IOT_FORWARD(get_gyroscope_info, out); }

#undef IOT_FORWARD

// ---------------------------------------------------------------------------
// Host callbacks

int init_cb(IotCallbacks* cb) {
  // The pointers are copied, so the caller's struct may be temporary. A null cb keeps the earlier
  // callbacks; a null member switches that one off.
  if (cb) {
    iot_cb.on_bt_msg = cb->on_bt_msg;
    iot_cb.on_event = cb->on_event;
  }
  return 1;
}

int cb_bt_msg(const uint8_t* bytes, int len) {
  // A null buffer never reaches the host, while len is passed on as given.
  if (!bytes || !iot_cb.on_bt_msg) return 0;
  return iot_cb.on_bt_msg(bytes, len);
}

int cb_event_msg(const char* kind, const char* event) {
  if (!kind || !event || !iot_cb.on_event) return 0;
  return iot_cb.on_event(kind, event);
}
