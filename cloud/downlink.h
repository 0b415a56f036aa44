// Cloud receive queue and its dispatcher.
#pragma once

#include <cstdint>

int init_pelta_handle();
int dev_yun_recv_handler(const char* topic, const uint8_t* payload, int len);
