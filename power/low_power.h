// Low-power manager and board pins.
#pragma once

#include <cstdint>

void check_lowPower();
// Switches the bike's power (ON non-zero) through the key line; *FLAG 1 when confirmed.
int get_ctrl_ecu_info(uint8_t on, uint16_t* flag);
int init_lte_gpio();
int init_can_gpio();
