#include "power/keepalive.h"

int init_rk410() { return 1; }
