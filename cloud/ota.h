// Firmware-update requests from the cloud and the service-wide OTA mode.
#pragma once

#include <cstdint>

int get_ota_mode();
int set_ota_mode(int v);
void iot_ota_task_handle(const char* id, const uint8_t* rec, int len);
