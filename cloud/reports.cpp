#include "cloud/reports.h"

#include "core/not_built.h"

int init_rk410x() { IOT_NOT_BUILT("init_rk410x"); return 0; }
