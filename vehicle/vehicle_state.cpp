#include "vehicle/vehicle_state.h"

void check_sys_status() {}
