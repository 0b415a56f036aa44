// Bike-bus messages: the 72 handlers of the lock-controller line and the two
// bike commands of the cloud (motor lock, light).
#pragma once

#include <cstdint>

using bus_handler_fn = int (*)(const uint8_t* frame, int len);
struct BusHandlerItem {
  uint16_t id;
  bus_handler_fn fn;
};

// The dispatch table, 72 entries; COUNT receives its size.
const BusHandlerItem* bus_handler_table(int* count);

// Motor lock (0x011A) and light (0x0119): up to 3 exchanges of 2 s; FLAG is 1
// when the device echoed C0. Returns C0 on success, else the last result.
int get_ctrl_lock_info(const uint8_t cmd[2], uint16_t* flag);
int get_ctrl_light_info(const uint8_t cmd[2], uint16_t* flag);

// Sends a reply to a bus device on the lock-controller line: target = the
// request's source, source = 0x06, the request's id, DATA.
int bus_reply(const uint8_t* request, const uint8_t* data, int n);
