// MCU keep-alive hook.
#pragma once

int init_rk410();
