// MQTT session to the cloud broker (device-operations slots 2 to 6).
#pragma once

#include "core/dev_opencpu.h"

int opencpu_mqtt_connect(MqttConf* conf);
int opencpu_mqtt_disconnect();
int opencpu_mqtt_pub(const char* text, int len);
int opencpu_mqtt_post(const char* topic, const char* text, int len);
int opencpu_mqtt_recv_register(yun_recv_fn handler);
int init_mqtt();
void check_mqqt_connected();
void* rp410_recovery_handle_task(void* arg);
