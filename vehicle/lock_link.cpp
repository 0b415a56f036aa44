#include "vehicle/lock_link.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/ring_fifo.h"
#include "core/thread_kit.h"
#include "modem/lte_manager.h"
#include "sensing/gps.h"
#include "vehicle/bus_frame.h"
#include "vehicle/bus_messages.h"
#include "vehicle/factory_line.h"
#include "vehicle/link_deps.h"
#include "vehicle/mcu_link.h"
#include "vehicle/serial_line.h"
#include "vehicle/vehicle_state.h"

namespace {

constexpr const char* kLockDevice = "/dev/ttyHSL1";

// The line; its lock (lock_com_mutex in the protocol's terms) serialises the
// writes and is held while the descriptor is closed.
plat::SerialPort usart_lock_fd;

// Receive ring (validated frames, receiver -> handler); the error-code queue
// shares its mutex.
uint8_t gd32_uart_msg[2048];
LineRing lock_com_fifo(gd32_uart_msg, sizeof gd32_uart_msg);

// Request state: one request at a time; the answer is handed over under
// request_resp_mutex so a fast answer is never missed.
std::mutex request_com_mutex;
std::mutex request_resp_mutex;
std::condition_variable& request_com_cond =
    *new std::condition_variable;  // never destroyed: threads wait on it until the end
std::atomic<uint16_t> request_com_cond_tag{0};
bool request_answered = false;
uint8_t request_com_resp_buf[kLineAnswerMax];

std::atomic<line_recv_fn> GD32_recv_cb{nullptr};
std::atomic<unsigned> poll_generation{0};
std::atomic<bool> threads_started{false};

struct PollEntry {
  uint8_t target;
  uint16_t id;
  uint8_t len;
};
constexpr uint8_t B = kAddrBroadcast;
constexpr PollEntry ebike_read[50] = {
    {0x01, 0x010D, 0}, {0x01, 0x1002, 0}, {0x01, 0x0117, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x01, 0x0711, 0}, {0x01, 0x0710, 0}, {0x01, 0x0120, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x01, 0x011A, 0}, {0x01, 0x0119, 0}, {0x01, 0xF106, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x05, 0xF504, 0}, {0x05, 0xF505, 0}, {0x05, 0xF506, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x05, 0xF507, 0}, {0x05, 0xF508, 0}, {0x05, 0xF523, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x05, 0x1002, 0}, {0x15, 0xF507, 0}, {0x15, 0xF504, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x15, 0xF505, 0}, {0x15, 0xF506, 0}, {0x15, 0xF508, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x15, 0xF523, 0}, {0x15, 0x1002, 0}, {0x25, 0xF507, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x25, 0xF504, 0}, {0x25, 0xF505, 0}, {0x25, 0xF506, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
    {0x25, 0xF508, 0}, {0x25, 0xF523, 0}, {0x25, 0x1002, 0}, {B, 0xF40B, 1}, {B, 0xF409, 2},
};

// Receiver: a valid frame goes whole into the ring, or not at all.
void push_frame(void*, const uint8_t* frame, int len) {
  if (!lock_com_fifo.push(frame, len)) lock_com_fifo.log_drop("lock_uart_recv_loop", len);
}

void* lock_uart_recv_loop(void*) {
  name_this_thread("lock_rx");
  FrameAssembler framer("test_lock_com_recv", push_frame, nullptr);
  for (;;) serial_rx_step(usart_lock_fd, framer);
  return nullptr;
}

void deliver(void*, const uint8_t* frame, int len) {
  line_recv_fn cb = GD32_recv_cb.load();
  if (cb) cb(frame, len);
}

void* lock_uart_handle_loop(void*) {
  name_this_thread("lock_hd");
  static uint8_t batch[sizeof gd32_uart_msg];
  for (;;) {
    int n = lock_com_fifo.wait_and_pop(batch, sizeof batch);
    if (n == 0) continue;
    FrameAssembler framer("lock_uart_handle", deliver, nullptr);  // fresh per wake-up
    framer.feed(batch, n);
  }
  return nullptr;
}

uint8_t poll_frame(const PollEntry& e, uint8_t* out) {
  uint8_t data[2] = {0, 0};
  if (e.id == 0xF40B && e.len == 1) {
    get_lte_csq(&data[0]);
  } else if (e.id == 0xF409 && e.len == 2) {
    GpsInfo g;
    std::memset(&g, 0, sizeof g);
    uint32_t snr = iot_get_gps_info(&g) == 1 ? g.snr_sum : 0;
    data[0] = static_cast<uint8_t>(snr & 0xFF);
    data[1] = static_cast<uint8_t>((snr >> 8) & 0xFF);
  }
  return static_cast<uint8_t>(bus_frame_build(out, 16, e.target, kAddrService, e.id, data, e.len));
}

bool poll_paused() { return get_factory_mode() == 1 || ota_running() == 1; }

void* communication_with_gd32_loop(void* arg) {
  name_this_thread("lock_poll");
  unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  mlog(LOG_DEBUG, "communication_with_gd32_loop \r");
  while (poll_generation.load() == gen) {
    for (const PollEntry& e : ebike_read) {
      if (poll_generation.load() != gen) return nullptr;
      if (poll_paused()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        break;
      }
      uint8_t f[16];
      int n = poll_frame(e, f);
      write_data_to_GD(f, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  return nullptr;
}

int request_common(const char* name, uint16_t id, const uint8_t* req, int len, int wait_ms,
                   uint8_t* answer) {
  mlog(LOG_DEBUG, " request_ecu_data ready send \n");
  std::lock_guard<std::mutex> one(request_com_mutex);
  if (!req || !answer || len <= 0) {
    mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, name);
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(request_resp_mutex);
    request_answered = false;
    request_com_cond_tag.store(id);
  }
  int result = 0;
  if (write_data_to_lock(req, len) < len) {
    mlog(LOG_ERROR, "%d/%s write_com data .\n", __LINE__, name);
  } else {
    std::unique_lock<std::mutex> g(request_resp_mutex);
    bool got = request_com_cond.wait_for(g, std::chrono::milliseconds(wait_ms),
                                         [] { return request_answered; });
    if (!got) {
      mlog(LOG_DEBUG, "----%d/%s---wait cond faild----\n", __LINE__, name);
    } else {
      int total = frame_data_len(request_com_resp_buf) + kFrameOverhead;
      if (total > kLineAnswerMax) total = kLineAnswerMax;
      std::memcpy(answer, request_com_resp_buf, static_cast<size_t>(total));
      result = total;
    }
  }
  {
    std::lock_guard<std::mutex> g(request_resp_mutex);
    request_com_cond_tag.store(0);
    request_answered = false;
  }
  return result;
}

int write_labelled(const char* label, const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  frame_dump(label, bytes, len);
  return lock_write_com(bytes, len);
}

}  // namespace

int lock_write_com(const uint8_t* bytes, int len) { return usart_lock_fd.write(bytes, len); }

int write_data_to_GD(const uint8_t* bytes, int len) {
  return write_labelled("write_data_to_GD:", bytes, len);
}
int write_data_to_lock(const uint8_t* bytes, int len) {
  return write_labelled("write_data_to_lock req:", bytes, len);
}

int opencpu_GD32_recv_register(line_recv_fn handler) {
  GD32_recv_cb.store(handler);
  return 0;
}

int dev_GD32_recv_handler(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  frame_dump("--->>> GD32_recv <<<---", frame, len);
  mlog(LOG_DEBUG, "## msg_id =%x \r\n", frame_msg_id(frame));
  if (frame_target(frame) == kAddrApp) {
    router_ble_data(frame, len);
    return 0;
  }
  bus_dispatch(frame, len);
  return 0;
}

int bus_dispatch(const uint8_t* frame, int len) {
  int count = 0;
  const BusHandlerItem* table = bus_handler_table(&count);
  uint16_t id = frame_msg_id(frame);
  for (int i = 0; i < count; ++i) {
    if (table[i].id == id) {
      table[i].fn(frame, len);
      return 1;
    }
  }
  return 0;
}

int lock_usart_CloseCom() {
  usart_lock_fd.close();  // under the line's lock, once the receiver has left it
  return 1;
}

int request_lock_com(uint16_t id, const uint8_t* req, int len, int wait_s, uint8_t* answer) {
  if (wait_s < 0) wait_s = 0;
  return request_common("request_lock_com", id, req, len, wait_s * 1000, answer);
}

int request_lock_ms_data(uint16_t id, const uint8_t* req, int len, int, uint8_t* answer) {
  return request_common("request_lock_ms_data", id, req, len, 100, answer);
}

int request_com_mutex_init() { return 0; }
int request_com_mutex_locked() {
  request_com_mutex.lock();
  return 0;
}
int request_com_mutex_unlock() {
  request_com_mutex.unlock();
  return 0;
}

uint16_t get_request_com_cond_tag() { return request_com_cond_tag.load(); }

void lock_request_handover(const uint8_t* frame, int len) {
  if (!frame || len <= 0) return;
  {
    std::lock_guard<std::mutex> g(request_resp_mutex);
    uint16_t tag = request_com_cond_tag.load();
    if (tag == 0 || tag != frame_msg_id(frame) || request_answered) return;
    std::memset(request_com_resp_buf, 0, sizeof request_com_resp_buf);
    std::memcpy(request_com_resp_buf, frame,
                static_cast<size_t>(len < kLineAnswerMax ? len : kLineAnswerMax));
    request_answered = true;
  }
  request_com_cond.notify_all();
}

int lock_com_size_read() { return lock_com_fifo.size(); }

int lock_com_buf_read(uint8_t* out, int count) {
  if (!out || count <= 0) return 0;
  return lock_com_fifo.pop(out, count);
}

int com_uart_read_thread_create() {
  unsigned gen = poll_generation.fetch_add(1) + 1;
  tk::Thread_start(communication_with_gd32_loop,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(gen)));
  return 0;
}

int com_uart_read_thread_destroy() {
  poll_generation.fetch_add(1);  // the running pass ends at its next entry
  return 0;
}

void lock_buf_lock() { lock_com_fifo.mutex().lock(); }
void lock_buf_unlock() { lock_com_fifo.mutex().unlock(); }

int init_lock_usart() {
  clear_mc_info_t();
  clear_battery_info_t();
  lock_com_fifo.reset();
  errorCode_init();
  int fd = serial_line_open(kLockDevice);
  if (fd < 0) {
    int e = errno;
    mlog(LOG_ERROR, "start open com usart_lock_fd[%d][%s]---------------------- .\n", e,
         std::strerror(e));
  } else {
    usart_lock_fd.install(fd);
    mlog(LOG_DEBUG, "open com success :%s.\n", kLockDevice);
  }
  if (!threads_started.exchange(true)) {
    tk::Thread_start(lock_uart_handle_loop, nullptr);
    tk::Thread_start(lock_uart_recv_loop, nullptr);
    com_uart_read_thread_create();
  }
  return 1;
}
