#include "vehicle/lock_link.h"

#include <mutex>

#include "core/not_built.h"

namespace {
std::mutex lock_buf_mutex;
}

int init_lock_usart() { IOT_NOT_BUILT("init_lock_usart"); return 0; }
int write_data_to_GD(const uint8_t*, int) { return 0; }
int write_data_to_lock(const uint8_t*, int) { return 0; }
int lock_write_com(const uint8_t*, int) { return 0; }
int opencpu_GD32_recv_register(line_recv_fn) { return 0; }
int dev_GD32_recv_handler(const uint8_t*, int) { return 0; }
int lock_usart_CloseCom() { return 1; }
int request_lock_com(uint16_t, const uint8_t*, int, int, uint8_t*) { return 0; }
int request_lock_ms_data(uint16_t, const uint8_t*, int, int, uint8_t*) { return 0; }
int request_com_mutex_init() { return 0; }
int request_com_mutex_locked() { return 0; }
int request_com_mutex_unlock() { return 0; }
uint16_t get_request_com_cond_tag() { return 0; }
void lock_request_handover(const uint8_t*, int) {}
int lock_com_size_read() { return 0; }
int lock_com_buf_read(uint8_t*, int) { return 0; }
int com_uart_read_thread_create() { return 0; }
int com_uart_read_thread_destroy() { return 0; }
int bus_dispatch(const uint8_t*, int) { return 0; }
void lock_buf_lock() { lock_buf_mutex.lock(); }
void lock_buf_unlock() { lock_buf_mutex.unlock(); }
