// Low-power manager and board pins.
#pragma once

void check_lowPower();
int init_lte_gpio();
int init_can_gpio();
