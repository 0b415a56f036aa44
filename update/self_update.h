// Module self-update over the bike bus.
#pragma once

#include <cstdint>

// Takes one transfer command of message 0x0007 from LINE; 1 when it was handled.
int handle_opencpu_upgrade_task(int line, const uint8_t* frame, int len);

// System partition backup after a self-update; 2 on success, 0 when it cannot run.
int ota_opencpu_recovery_handle();
