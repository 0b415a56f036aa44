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
#include "vehicle/bus_frame.h"
#include "vehicle/bus_messages.h"
#include "vehicle/factory_line.h"
#include "vehicle/mcu_link.h"
#include "vehicle/peers.h"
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

std::atomic<line_recv_fn> GD32_recv_cb{nullptr};
// Number of the current poll thread. A thread keeps the number it was started with and ends when
// the two differ, so starting or stopping needs no handle to the old thread.
std::atomic<unsigned> poll_generation{0};
std::atomic<bool> threads_started{false};

struct PollEntry {
  uint8_t target;
  uint16_t id;
  uint8_t len;
};
constexpr uint8_t B = kAddrBroadcast;
// Ten groups of five: three queries to single modules, then the two broadcasts. At 300 ms an entry
// a pass takes about 15 s, while each broadcast value is renewed about every 1.5 s. A new entry
// lengthens both times.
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
  // The wait for room is bounded, so a stalled handler costs frames, which are logged, and does
  // not hold up reading for good.
  if (!lock_com_fifo.push_waiting(frame, len, kRingWaitMs))
    lock_com_fifo.log_drop("lock_uart_recv_loop", len);
}

void* lock_uart_recv_loop(void*) {
  name_this_thread("lock_rx");
  charge_line_log("HSL1");
  FrameAssembler framer("test_lock_com_recv", push_frame, nullptr);
  for (;;) serial_rx_step(usart_lock_fd, framer);
  return nullptr;
}

void* lock_uart_handle_loop(void*) {
  name_this_thread("lock_hd");
  charge_line_log("HSL1");
  static uint8_t batch[sizeof gd32_uart_msg];
  line_handle_loop(lock_com_fifo, batch, sizeof batch, "lock_uart_handle", GD32_recv_cb);
}

// Only the two broadcast ids carry live values; other entries go out with no data. The GPS sum is
// sent low byte first and is 0 without a fix: a sum of 300 (0x012C) becomes 2C 01. OUT needs room
// for 16 bytes.
uint8_t poll_frame(const PollEntry& e, uint8_t* out) {
  uint8_t data[2] = {0, 0};
  if (e.id == 0xF40B && e.len == 1) {
    data[0] = vehiclepeer::csq();
  } else if (e.id == 0xF409 && e.len == 2) {
    vehiclepeer::GpsValues g;
    uint32_t snr = vehiclepeer::gps_fix(&g) == 1 ? g.snr_sum : 0;
    data[0] = static_cast<uint8_t>(snr & 0xFF);
    data[1] = static_cast<uint8_t>((snr >> 8) & 0xFF);
  }
  return static_cast<uint8_t>(bus_frame_build(out, 16, e.target, kAddrService, e.id, data, e.len));
}

bool poll_paused() { return get_factory_mode() == 1 || vehiclepeer::ota_running() == 1; }

void* communication_with_gd32_loop(void* arg) {
  name_this_thread("lock_poll");
  unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  mlog(LOG_DEBUG, "communication_with_gd32_loop \r");
  while (poll_generation.load() == gen) {
    for (const PollEntry& e : ebike_read) {
      if (poll_generation.load() != gen) return nullptr;
      // A pause abandons the pass. After the one-second sleep the list starts again at its first
      // entry, not where it stopped.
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

// Dumps before writing, so the log shows the frame even when the line is closed and the write
// returns 0.
int write_labelled(const char* label, const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  frame_dump(label, bytes, len);
  return lock_write_com(bytes, len);
}

// Declared early because lock_request needs its address, while the body calls write_data_to_lock,
// which is defined further down.
int write_request(const uint8_t* bytes, int len);

// Requests on this line; a short write logs the line's own text.
LineRequest lock_request(write_request, "%d/%s write_com data .\n", nullptr, &lock_com_fifo);

int request_common(const char* name, uint16_t id, const uint8_t* req, int len, int wait_ms,
                   uint8_t* answer) {
  mlog(LOG_DEBUG, " request_ecu_data ready send \n");
  return lock_request.run(name, id, req, len, wait_ms, answer);
}

}  // namespace

int lock_write_com(const uint8_t* bytes, int len) { return usart_lock_fd.write(bytes, len); }

int write_data_to_GD(const uint8_t* bytes, int len) {
  return write_labelled("write_data_to_GD:", bytes, len);
}
int write_data_to_lock(const uint8_t* bytes, int len) {
  return write_labelled("write_data_to_lock req:", bytes, len);
}

namespace {
int write_request(const uint8_t* bytes, int len) { return write_data_to_lock(bytes, len); }
}  // namespace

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
  if (frame_target(frame) == kAddrDealerTool) {
    router_dealer_data(frame, len);
    return 0;
  }
  bus_dispatch(frame, len);
  return 0;
}

int bus_dispatch(const uint8_t* frame, int len) {
  // A frame from the service itself is a reflected copy of what it sent:
  // answering it could loop for ever (an echo answering its own echo).
  if (frame_source(frame) == kAddrService) return 0;
  int count = 0;
  const BusHandlerItem* table = bus_handler_table(&count);
  uint16_t id = frame_msg_id(frame);
  // The first row with the id wins, so a second row with the same id would not run.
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
  // A negative wait counts as 0; 3 seconds become 3000 ms.
  if (wait_s < 0) wait_s = 0;
  return request_common("request_lock_com", id, req, len, wait_s * 1000, answer);
}

int request_lock_ms_data(uint16_t id, const uint8_t* req, int len, int, uint8_t* answer) {
  return request_common("request_lock_ms_data", id, req, len, 100, answer);
}

int request_lock_answer(uint16_t id, uint8_t from, uint8_t to, const uint8_t* req, int len,
                        int wait_ms, uint8_t* answer) {
  mlog(LOG_DEBUG, " request_ecu_data ready send \n");
  return lock_request.run("request_lock_answer", id, req, len, wait_ms < 0 ? 0 : wait_ms, answer,
                          from, to);
}

int lock_line_quiet(uint16_t id, uint8_t from, uint8_t to, int quiet_ms, int max_ms) {
  return lock_request.quiet(id, from, to, quiet_ms < 1 ? 1 : quiet_ms, max_ms);
}

// Nothing to set up: the lock belongs to lock_request, which is built as a static object.
int request_com_mutex_init() { return 0; }
int request_com_mutex_locked() { return lock_request.lock(); }
int request_com_mutex_unlock() { return lock_request.unlock(); }

uint16_t get_request_com_cond_tag() { return lock_request.tag(); }

void lock_request_handover(const uint8_t* frame, int len) { lock_request.handover(frame, len); }

int lock_com_size_read() { return lock_com_fifo.size(); }

int lock_com_buf_read(uint8_t* out, int count) {
  if (!out || count <= 0) return 0;
  return lock_com_fifo.pop(out, count);
}

// Also replaces a running poll: the first call starts generation 1, a second starts generation 2,
// and thread 1 ends at its next check. The number travels in the thread's pointer argument, so no
// memory has to outlive the call.
int com_uart_read_thread_create() {
  unsigned gen = poll_generation.fetch_add(1) + 1;
  tk::Thread_start(communication_with_gd32_loop,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(gen)));
  return 0;
}

int com_uart_read_thread_destroy() {
  // Does not wait for the thread, which may still be in its sleep when this returns.
  poll_generation.fetch_add(1);  // the running pass ends at its next entry
  return 0;
}

// For callers that must hold the ring's mutex across several steps; each lock needs its matching
// unlock on the same thread.
void lock_buf_lock() { lock_com_fifo.mutex().lock(); }
void lock_buf_unlock() { lock_com_fifo.mutex().unlock(); }

// Clears the stored vehicle state, the ring and the error codes before any thread can touch them.
// A failed open is only logged: the threads start all the same and the result is still 1.
int init_lock_usart() {
  clear_mc_info_t();
  clear_battery_info_t();
  lock_com_fifo.reset();
  errorCode_init();
  int fd = serial_line_open(kLockDevice);
  if (fd < 0) {
    // Saved at once, since the log call may change errno.
    int e = errno;
    mlog(LOG_ERROR, "start open com usart_lock_fd[%d][%s]---------------------- .\n", e,
         std::strerror(e));
  } else {
    usart_lock_fd.install(fd);
    mlog(LOG_DEBUG, "open com success :%s.\n", kLockDevice);
  }
  // A repeated call reopens the line but starts no second set of threads.
  if (!threads_started.exchange(true)) {
    tk::Thread_start(lock_uart_handle_loop, nullptr);
    tk::Thread_start(lock_uart_recv_loop, nullptr);
    com_uart_read_thread_create();
  }
  return 1;
}
