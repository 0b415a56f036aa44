#include "modem/sntp.h"

#include "core/not_built.h"

int load_sntp() { IOT_NOT_BUILT("load_sntp"); return 0; }
