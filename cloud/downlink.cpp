#include "cloud/downlink.h"

#include "core/not_built.h"

int init_pelta_handle() { IOT_NOT_BUILT("init_pelta_handle"); return 0; }
int dev_yun_recv_handler(const char*, const uint8_t*, int) { return 0; }
