// The lock-controller line /dev/ttyHSL1 (gateway to the bike bus).
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"

int init_lock_usart();
int write_data_to_GD(const uint8_t* bytes, int len);
int opencpu_GD32_recv_register(line_recv_fn handler);
int dev_GD32_recv_handler(const uint8_t* frame, int len);
