#include "vehicle/factory_line.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> factory_mode{0};
line_recv_fn ecu_recv_cb = nullptr;
struct {
  uint8_t bytes[64];
} pelta_ecu;  // cleared at start-up; nothing reads it
}  // namespace

int write_data_to_ecu(const uint8_t*, int) { return 0; }
int opencpu_ECU_recv_register(line_recv_fn handler) {
  ecu_recv_cb = handler;
  return 0;
}
int dev_ECU_recv_handler(const uint8_t*, int) { return 0; }
int init_pelta_ecu() {
  std::memset(&pelta_ecu, 0, sizeof pelta_ecu);
  return 1;
}

int get_factory_mode() { return factory_mode.load(); }
void set_factory_mode(int on) { factory_mode.store(on ? 1 : 0); }
