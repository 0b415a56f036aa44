#include "cloud/mqtt_session.h"

#include "core/not_built.h"

int opencpu_mqtt_connect(MqttConf*) { IOT_NOT_BUILT("opencpu_mqtt_connect"); return 0; }
int opencpu_mqtt_disconnect() { return 0; }
int opencpu_mqtt_pub(const char*, int) { IOT_NOT_BUILT("opencpu_mqtt_pub"); return 0; }
int opencpu_mqtt_post(const char*, const char*, int) { IOT_NOT_BUILT("opencpu_mqtt_post"); return 0; }
int opencpu_mqtt_recv_register(yun_recv_fn) { return 0; }
int init_mqtt() { IOT_NOT_BUILT("init_mqtt"); return 0; }
void check_mqqt_connected() {}
void* rp410_recovery_handle_task(void*) { return nullptr; }
