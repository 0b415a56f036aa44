#include "power/low_power.h"

void check_lowPower() {}
int init_lte_gpio() { return 0; }
int init_can_gpio() { return 0; }
