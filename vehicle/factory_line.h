// The dealer and factory test line /dev/ttyHSL3.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"

int write_data_to_ecu(const uint8_t* bytes, int len);
int opencpu_ECU_recv_register(line_recv_fn handler);
int dev_ECU_recv_handler(const uint8_t* frame, int len);
int init_pelta_ecu();

// Factory test mode flag (the line's test mode itself comes later); the poll
// threads pause while it is on.
int get_factory_mode();
void set_factory_mode(int on);
