#include "vehicle/lock_link.h"

#include "core/not_built.h"

int init_lock_usart() { IOT_NOT_BUILT("init_lock_usart"); return 0; }
int write_data_to_GD(const uint8_t*, int) { return 0; }
int opencpu_GD32_recv_register(line_recv_fn) { return 0; }
int dev_GD32_recv_handler(const uint8_t*, int) { return 0; }
