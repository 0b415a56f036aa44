// The device-operations table through which the service reaches the broker,
// the three serial lines and the motion sensors, and the host callbacks. The
// table's instance (dev_opencpu) is filled and registered at start-up by the
// service; everything else calls the forwarding functions below.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/export.h"

using yun_recv_fn = int (*)(const char* topic, const uint8_t* payload, int len);
using line_recv_fn = int (*)(const uint8_t* frame, int len);

// Acceleration for the host: x, y, z in g and a fourth field without a value.
struct GsensorInfo {
  float x, y, z;
  int32_t reserved;
};
// Rotation for the host: x, y, z.
struct GyroscopeInfo {
  float x, y, z;
};

struct DeviceOps {
  int (*init)();
  int (*deinit)();
  int (*mqtt_connect)(MqttConf* conf);
  int (*mqtt_disconnect)();
  int (*mqtt_pub)(const char* text, int len);
  int (*mqtt_post)(const char* topic, const char* text, int len);
  int (*mqtt_recv_register)(yun_recv_fn handler);
  int (*send_to_bluetooth)(const uint8_t* bytes, int len);
  int (*send_to_GD32)(const uint8_t* bytes, int len);
  int (*send_to_ECU)(const uint8_t* bytes, int len);
  int (*bluetooth_recv_register)(line_recv_fn handler);
  int (*GD32_recv_register)(line_recv_fn handler);
  int (*ECU_recv_register)(line_recv_fn handler);
  int (*get_gsensor_info)(GsensorInfo* out);
  int (*get_gyroscope_info)(GyroscopeInfo* out);
};

int dev_opencpu_register(DeviceOps* ops);
int dev_opencpu_unregister();

// Forwarding functions: the slot's result, or 0 without a table or slot.
int dev_opencpu_init();
int dev_opencpu_deinit();
int dev_mqtt_connect(MqttConf* conf);
int dev_mqtt_disconnect();
int dev_mqtt_pub(const char* text, int len);
int dev_mqtt_post(const char* topic, const char* text, int len);
int dev_mqtt_recv_register(yun_recv_fn handler);
int dev_send_to_bluetooth(const uint8_t* bytes, int len);
int dev_send_to_GD32(const uint8_t* bytes, int len);
int dev_send_to_ECU(const uint8_t* bytes, int len);
int dev_bluetooth_recv_register(line_recv_fn handler);
int dev_GD32_recv_register(line_recv_fn handler);
int dev_ECU_recv_register(line_recv_fn handler);
int dev_get_gsensor_info(GsensorInfo* out);
int dev_get_gyroscope_info(GyroscopeInfo* out);

// Host callbacks.
struct IotCallbacks {
  int (*on_bt_msg)(const uint8_t* bytes, int len);
  int (*on_event)(const char* kind, const char* event);
};
extern IotCallbacks iot_cb;

// The host registers its callbacks; the service passes BLE messages and sensor
// events to them (0 when none is registered).
IOT_API int init_cb(IotCallbacks* cb);
IOT_API int cb_bt_msg(const uint8_t* bytes, int len);
IOT_API int cb_event_msg(const char* kind, const char* event);
