#include "vehicle/bus_messages.h"

const BusHandlerItem* bus_handler_table(int* count) {
  if (count) *count = 0;
  return nullptr;
}
int get_ctrl_lock_info(const uint8_t*, uint16_t* flag) {
  if (flag) *flag = 0;
  return 0;
}
int get_ctrl_light_info(const uint8_t*, uint16_t* flag) {
  if (flag) *flag = 0;
  return 0;
}
int bus_reply(const uint8_t*, const uint8_t*, int) { return 0; }
