#include "modem/nv_check.h"

#include "core/not_built.h"

int check_default_nv() { IOT_NOT_BUILT("check_default_nv"); return 0; }
