#include "vehicle/mcu_link.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/checksum.h"
#include "core/log.h"
#include "core/ring_fifo.h"
#include "core/thread_kit.h"
#include "vehicle/bus_frame.h"
#include "vehicle/factory_line.h"
#include "vehicle/lock_link.h"
#include "vehicle/peers.h"
#include "vehicle/serial_line.h"

namespace {

constexpr const char* kMcuDevice = "/dev/ttyHSL2";

// The line; its lock (mcu_com_mutex in the protocol's terms) serialises the
// writes and is held while the descriptor is closed or replaced.
plat::SerialPort hCom;
// 0 until init_mcu_usart runs. It is kept for get_mcu_baud; OpenMCUCom does not read it.
std::atomic<int> mcu_baud{0};

// Receive ring (validated frames, receiver -> handler).
uint8_t ble_uart_msg[256];
LineRing ble_com_fifo(ble_uart_msg, sizeof ble_uart_msg);

std::atomic<line_recv_fn> bluetooth_recv_cb{nullptr};

// Key line frames to the BLE chip (0xF403 with two data bytes).
constexpr uint8_t set_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02,
                                     0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
// Differs from the frame above in its first data byte, 01 instead of 00, and so in its checksum.
// The checksums are stored ready made, so a changed byte needs a new one.
constexpr uint8_t reset_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02,
                                       0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
constexpr uint16_t ble_read[2] = {0xF402, 0xF404};

// BLE message queue for the host.
std::mutex g_bt_buf_mutex;
std::condition_variable& g_bt_buf_cond =
    *new std::condition_variable;  // never destroyed: threads wait on it until the end
// Slot i of the three arrays describes one message, and g_bt_buf_mutex guards them together. A
// slot is wiped when it is emptied, so the bytes behind a shorter message are zero.
uint8_t bt_buf_list[4][kBtMsgMax];
int bt_buf_list_status[4];  // 0 free, 2 full
int bt_buf_list_len[4];

std::mutex g_mac_mutex;
std::condition_variable& g_mac_info_cond =
    *new std::condition_variable;  // never destroyed: threads wait on it until the end
// Guarded by g_mac_mutex. The address counts as unknown while its first three bytes are all zero.
uint8_t g_bt_mac_info[6];

std::atomic<uint8_t> ctl_system_power{3};
std::atomic<int> g_dfu_uart_status{0};

std::atomic<bool> rx_threads_started{false};
std::atomic<unsigned> ble_poll_generation{0};
// Works like the poll generation: a receiver runs only while this equals the number it was started
// with.
std::atomic<unsigned> ble_rx_generation{0};
std::atomic<bool> bt_queue_started{false};

void push_frame(void*, const uint8_t* frame, int len) {
  if (!ble_com_fifo.push_waiting(frame, len, kRingWaitMs))
    ble_com_fifo.log_drop("lte_uart_recv_loop", len);
}

void* lte_uart_recv_loop(void* arg) {
  name_this_thread("mcu_rx");
  charge_line_log("HSL2");
  unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  FrameAssembler framer("lte_uart_recv", push_frame, nullptr);
  while (ble_rx_generation.load() == gen) serial_rx_step(hCom, framer);
  return nullptr;
}

void* lte_uart_handle_loop(void*) {
  name_this_thread("mcu_hd");
  charge_line_log("HSL2");
  static uint8_t batch[sizeof ble_uart_msg];
  line_handle_loop(ble_com_fifo, batch, sizeof batch, "lte_uart_handle", bluetooth_recv_cb);
}

// The poll also rests while the MCU update owns the line.
bool ble_poll_paused() {
  return get_factory_mode() == 1 || vehiclepeer::ota_running() == 1 ||
         g_dfu_uart_status.load() != 0;
}

void* communication_with_ble_loop(void* arg) {
  name_this_thread("mcu_poll");
  unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  while (ble_poll_generation.load() == gen) {
    // Tells whether this pass already slept. If it is cut short before its first frame, the
    // one-second sleep below keeps a paused loop from spinning.
    bool sent = false;
    for (uint16_t id : ble_read) {
      // Checked before each frame, so a pause or stop that comes during the five-second sleep
      // takes effect before the next query.
      if (ble_poll_paused() || ble_poll_generation.load() != gen) break;
      uint8_t f[kFrameOverhead];
      bus_frame_build(f, sizeof f, kAddrBle, kAddrService, id, nullptr, 0);
      write_data_to_bluetooth(f, sizeof f);
      sent = true;
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return nullptr;
}

void* bt_msg_loop(void*) {
  name_this_thread("bt_msg");
  for (;;) {
    uint8_t msg[kBtMsgMax];
    // -1 means nothing was taken; 0 cannot serve, because the queue accepts empty messages.
    int len = -1;
    {
      std::unique_lock<std::mutex> g(g_bt_buf_mutex);
      // Waits only while nothing is queued, so queued messages go out back to
      // back; every queued message wakes it, so it needs no time-out.
      g_bt_buf_cond.wait(g, [] {
        for (int st : bt_buf_list_status)
          if (st == 2) return true;
        return false;
      });
      for (int i = 0; i < 4; ++i) {
        if (bt_buf_list_status[i] == 2) {
          len = bt_buf_list_len[i];
          // The message is copied out and its slot freed under the lock, so the callback can take
          // its time, or queue a message itself, without blocking the queue.
          std::memcpy(msg, bt_buf_list[i], sizeof msg);
          std::memset(bt_buf_list[i], 0, sizeof bt_buf_list[i]);
          bt_buf_list_status[i] = 0;
          bt_buf_list_len[i] = 0;
          break;
        }
      }
    }
    if (len >= 0) cb_bt_msg(msg, len);  // outside the queue lock
  }
  return nullptr;
}

// Gives 0 when the frame cannot be built and 1 once it was handed to the line; a short write shows
// up only in the log. The six extra bytes are four of header and two of checksum.
int caret_send(uint8_t cmd, const uint8_t* payload, int n) {
  uint8_t f[kForwardPayloadMax + 6];
  int total = caret_frame_build(f, sizeof f, cmd, payload, n);
  if (total == 0) return 0;
  write_data_to_mcu(f, total);
  return 1;
}

// Declared before its body so that mcu_request can take its address.
int write_request(const uint8_t* bytes, int len);
// Requests on this line: a request that went out is dumped.
LineRequest mcu_request(write_request, "%d/%s write mcu data failed.\n",
                        "--->>> request_bluetooth_data <<<---");
static_assert(LineRequest::kAnswerMax == kLineAnswerMax, "one answer size on every line");

// Returns 1 whatever was written; a short write is only logged.
int write_checked(const uint8_t* bytes, int len) {
  int w = write_com(bytes, len);
  if (w != len)
    mlog(LOG_ERROR, "%d/%s -----write to com failed---%d---%d---\n", __LINE__,
         "write_data_to_bluetooth", len, w);
  return 1;
}

}  // namespace

// May be called with the line already open: the new descriptor then replaces the old one. On
// failure it returns 0 and leaves hCom as it was.
int OpenMCUCom() {
  int fd = serial_line_open(kMcuDevice);
  if (fd < 0) {
    int e = errno;
    mlog(LOG_ERROR, "start open com hCom[%d][%s]------ .\n", e, std::strerror(e));
    return 0;
  }
  hCom.install(fd);  // the previous descriptor, if any, is closed once unused
  mlog(LOG_DEBUG, "%s open com success :%s.\n", "OpenMCUCom", kMcuDevice);
  return 1;
}

int CloseMCUCom() {
  hCom.close();
  return 1;
}

int write_com(const uint8_t* bytes, int len) { return hCom.write(bytes, len); }

namespace {
int write_request(const uint8_t* bytes, int len) { return write_com(bytes, len); }
}  // namespace

// Null or empty input writes nothing and still returns 1. write_data_to_mcu behaves the same but
// leaves out the dump.
int write_data_to_bluetooth(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 1;
  frame_dump("--->>> write_data_to_bluetooth <<<---", bytes, len);
  return write_checked(bytes, len);
}

int write_data_to_mcu(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 1;
  return write_checked(bytes, len);
}

int opencpu_bluetooth_recv_register(line_recv_fn handler) {
  bluetooth_recv_cb.store(handler);
  return 0;
}

int dev_bluetooth_recv_handler(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  frame_dump("--->>> ble_recv <<<---", frame, len);
  if (frame_target(frame) == kAddrService)
    local_OpenCPU_frame(frame, len);
  else if (frame_target(frame) == kAddrDealerTool)
    router_dealer_data(frame, len);
  else
    downlink_app_frame(frame, len);
  return 0;
}

// Wraps a frame for the app: five fixed bytes, one length byte, the frame, two closing bytes. A
// 12-byte frame becomes a 20-byte package with length byte 12. A frame over the limit is refused
// whole, not cut. The result is 0 in every case.
int post_BlePackageProtocol(const uint8_t* frame, int len) {
  if (!frame || len <= 0) return 0;
  if (len > kBlePackageFrameMax) {
    mlog(LOG_ERROR, "%d/%s frame of %d bytes too long for the app (at most %d)\n", __LINE__,
         "post_BlePackageProtocol", len, kBlePackageFrameMax);
    return 0;
  }
  uint8_t pkg[kBlePackageFrameMax + 8];
  pkg[0] = 0x41;
  pkg[1] = 0x54;
  pkg[2] = 0x3E;
  pkg[3] = 0x00;
  pkg[4] = 0x05;
  pkg[5] = static_cast<uint8_t>(len & 0xFF);
  std::memcpy(pkg + 6, frame, static_cast<size_t>(len));
  pkg[6 + len] = 0x0D;
  pkg[7 + len] = 0x0A;
  write_data_to_bluetooth(pkg, len + 8);
  return 0;
}

int post_Imei(const uint8_t* frame, int len) { return post_BlePackageProtocol(frame, len); }

namespace {
// Copies a frame into the relay buffer COPY (kRelayFrameMax bytes); refuses a
// longer one with a log line naming FUNC.
bool copy_for_relay(const uint8_t* frame, int len, uint8_t* copy, const char* func) {
  if (len > kRelayFrameMax) {
    mlog(LOG_ERROR, "%d/%s frame of %d bytes not relayed (at most %d)\n", __LINE__, func, len,
         kRelayFrameMax);
    return false;
  }
  std::memcpy(copy, frame, static_cast<size_t>(len));
  return true;
}
}  // namespace

// Sends a copy with the service as its source, leaving the caller's frame untouched. SEND picks
// the way out, such as write_data_to_GD for the lock line or post_BlePackageProtocol for the app.
// The result 1 means handed over; what SEND returned is not used.
int relay_as_service(const uint8_t* frame, int len, const char* site,
                     int (*send)(const uint8_t* bytes, int len)) {
  uint8_t copy[kRelayFrameMax];
  // The order matters: null and short frames are refused before the copy reads from them.
  if (!frame || len < kFrameOverhead || !copy_for_relay(frame, len, copy, site)) return 0;
  copy[2] = kAddrService;
  // The source byte is covered by the checksum, so the old one no longer fits.
  bus_frame_fix_crc(copy, len);
  send(copy, len);
  return 1;
}

// Builds a new frame for the BLE chip that keeps the sender and id of FRAME. At most two data
// bytes go along, which is what the buffer holds: five bytes of data are cut to two, giving a
// 12-byte frame. Without WITH_DATA it is a bare 10-byte query. FRAME must be a complete frame.
void forward_to_ble_chip(const uint8_t* frame, int len, bool with_data) {
  uint8_t q[kFrameOverhead + 2];
  int n = with_data ? frame_data_avail(frame, len) : 0;
  if (n > 2) n = 2;
  int total = bus_frame_build(q, sizeof q, kAddrBle, frame_source(frame), frame_msg_id(frame),
                              frame_data(frame), n);
  write_data_to_bluetooth(q, total);
}

// Three ways out: frames for the app return wrapped on this line, ids 0xF400 to 0xF4FF go to the
// lock line with the service as source, and the others go to the lock line too, unchanged except
// for two ids. The result is always 0.
int downlink_app_frame(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  uint8_t copy[kRelayFrameMax];
  if (!copy_for_relay(frame, len, copy, "downlink_app_frame")) return 0;
  uint16_t id = frame_msg_id(frame);
  int n = frame_data_len(frame);
  if (frame_target(frame) == kAddrApp) {
    copy[2] = kAddrService;
    int total = len;
    // The two data bytes change places for the app: 12 34 goes out as 34 12. They are read from
    // FRAME because COPY is rebuilt, and longer data is reduced to these two bytes.
    if (id == 0xF402 && n >= 2) {
      uint8_t hi = frame[7], lo = frame[8];
      total = bus_frame_build(copy, sizeof copy, kAddrApp, kAddrService, id, nullptr, 2);
      copy[7] = lo;
      copy[8] = hi;
    }
    // Must come last, after the source byte and the swapped data are in place.
    bus_frame_fix_crc(copy, total);
    post_BlePackageProtocol(copy, total);
    return 0;
  }
  if ((id >> 8) == 0xF4) {
    relay_as_service(frame, len, "downlink_app_frame", write_data_to_GD);
    return 0;
  }
  mlog(LOG_DEBUG, "## ble_msg_id =%x \r\n", id);
  // These two become motor requests from the service with the id raised by two: 0xF103 turns into
  // 0xF105 and 0xF104 into 0xF106. Other ids keep their addresses and checksum.
  if (id == 0xF103 || id == 0xF104) {
    copy[1] = kAddrMotor;
    copy[2] = kAddrService;
    copy[3] = static_cast<uint8_t>(copy[3] + 2);
    copy[4] = 0xF1;
    bus_frame_fix_crc(copy, len);
  }
  write_data_to_GD(copy, len);
  return 0;
}

// Passes bus frames on to the app. Frames the service sent itself are dropped, and 0xF40D goes out
// with the service as its source, while the rest keep their sender.
int router_ble_data(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  if (frame_source(frame) == kAddrService) return 0;
  if (frame_msg_id(frame) == 0xF40D) {
    relay_as_service(frame, len, "router_ble_data", post_BlePackageProtocol);
    return 0;
  }
  post_BlePackageProtocol(frame, len);
  return 0;
}

int router_dealer_data(const uint8_t* frame, int len) {
  if (!frame || len < kFrameOverhead) return 0;
  if (frame_source(frame) == kAddrService) return 0;
  return relay_as_service(frame, len, "router_dealer_data", write_data_to_ecu);
}

// The wait is fixed at 2000 ms; the fourth argument is ignored.
int request_mcu_data(uint16_t id, const uint8_t* req, int len, int, uint8_t* answer) {
  return mcu_request.run("request_mcu_data", id, req, len, 2000, answer);
}

// Nothing to create or destroy, as the lock is part of the static mcu_request.
int request_mcu_mutex_init() { return 0; }
int request_mcu_mutex_deinit() { return 0; }
int request_mcu_mutex_locked() { return mcu_request.lock(); }
int request_mcu_mutex_unlock() { return mcu_request.unlock(); }

uint16_t get_request_mcu_cond_tag() { return mcu_request.tag(); }

void mcu_request_handover(const uint8_t* frame, int len) { mcu_request.handover(frame, len); }

int set_power_key_line(int flag) {
  if (flag)
    write_data_to_bluetooth(set_key_cmd, sizeof set_key_cmd);
  else
    write_data_to_bluetooth(reset_key_cmd, sizeof reset_key_cmd);
  return 0;
}

// Starting again replaces the running poll, since the older thread finds its number outdated
// before its next frame.
int ble_read_thread_create() {
  unsigned gen = ble_poll_generation.fetch_add(1) + 1;
  tk::Thread_start(communication_with_ble_loop,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(gen)));
  return 0;
}
int ble_read_thread_destroy() {
  ble_poll_generation.fetch_add(1);
  return 0;
}
int ble_recv_thread_create() {
  unsigned gen = ble_rx_generation.fetch_add(1) + 1;
  tk::Thread_start(lte_uart_recv_loop, reinterpret_cast<void*>(static_cast<uintptr_t>(gen)));
  return 0;
}
// Returns without waiting; the receiver leaves once its current step ends.
int ble_recv_thread_destroy() {
  ble_rx_generation.fetch_add(1);
  return 0;
}

// Messages still queued are discarded.
int init_bt_buf_items() {
  std::lock_guard<std::mutex> g(g_bt_buf_mutex);
  std::memset(bt_buf_list, 0, sizeof bt_buf_list);
  std::memset(bt_buf_list_status, 0, sizeof bt_buf_list_status);
  std::memset(bt_buf_list_len, 0, sizeof bt_buf_list_len);
  return 0;
}

// Stores the message in the first free slot; returns 0 when all four are full or the message is
// too long, so nothing is overwritten or cut. An empty message is valid and takes a slot.
int bt_push_to_empty_buf(const uint8_t* bytes, int len) {
  if (!bytes || len < 0) return 0;
  if (len > kBtMsgMax) {
    mlog(LOG_ERROR, "%d/%s message of %d bytes refused (at most %d)\n", __LINE__,
         "bt_push_to_empty_buf", len, kBtMsgMax);
    return 0;
  }
  int stored = 0;
  {
    std::lock_guard<std::mutex> g(g_bt_buf_mutex);
    for (int i = 0; i < 4; ++i) {
      if (bt_buf_list_status[i] == 0) {
        std::memcpy(bt_buf_list[i], bytes, static_cast<size_t>(len));
        bt_buf_list_len[i] = len;
        bt_buf_list_status[i] = 2;
        stored = 1;
        break;
      }
    }
  }
  // Signalled after the lock is released. A wake-up with nothing stored does no harm, as the
  // waiting thread checks the slots again.
  g_bt_buf_cond.notify_one();
  return stored;
}

int bt_msg_arrived_handle(const uint8_t* bytes, int len) {
  bt_push_to_empty_buf(bytes, len);
  return 1;
}

// Layout: 5E, 00, total length, command, payload, checksum with its high byte first. Command A2
// with payload 01 gives 5E 00 07 A2 01 and two checksum bytes computed over those five. A null
// payload with N above 0 is sent as zeros. The length must fit one byte, so N cannot go beyond
// 249. Returns 0, with OUT untouched, when the sizes do not fit.
int caret_frame_build(uint8_t* out, int cap, uint8_t cmd, const uint8_t* payload, int n) {
  if (!out || n < 0 || n > kForwardPayloadMax || n + 6 > cap) return 0;
  int total = n + 6;
  out[0] = 0x5E;
  out[1] = 0x00;
  out[2] = static_cast<uint8_t>(total);
  out[3] = cmd;
  if (n > 0) {
    if (payload)
      std::memcpy(out + 4, payload, static_cast<size_t>(n));
    else
      std::memset(out + 4, 0, static_cast<size_t>(n));
  }
  int crc = crc16_ibm(out, total - 2);
  out[total - 2] = static_cast<uint8_t>((crc >> 8) & 0xFF);
  out[total - 1] = static_cast<uint8_t>(crc & 0xFF);
  return total;
}

int forward_date_lte2bt(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  if (len > kForwardPayloadMax) {
    mlog(LOG_ERROR, "%d/%s payload of %d bytes refused (at most %d)\n", __LINE__,
         "forward_date_lte2bt", len, kForwardPayloadMax);
    return 0;
  }
  return caret_send(0x09, bytes, len);
}

int get_bt_mac_info_cmd() {
  const uint8_t zeros[7] = {0, 0, 0, 0, 0, 0, 0};
  return caret_send(0x0A, zeros, 7);
}

int disconnect_bt_device() {
  const uint8_t p = 0x01;
  return caret_send(0xA2, &p, 1);
}

int reboot_bt_device() {
  const uint8_t p = 0x02;
  int r = caret_send(0x54, &p, 1);
  mlog(LOG_DEBUG, "%d/%s --------ok\n", __LINE__, "reboot_bt_device");
  return r;
}

// The address lies in bytes 5 to 10, hence the minimum of 11. Storing it wakes the callers waiting
// in get_bt_mac_info.
int handle_bt_mac_info(const uint8_t* frame, int len) {
  if (!frame || len < 11) return 0;
  {
    std::lock_guard<std::mutex> g(g_mac_mutex);
    std::memcpy(g_bt_mac_info, frame + 5, 6);
  }
  g_mac_info_cond.notify_all();
  return 1;
}

// Asks up to three times and waits at most a second after each, so with no answer it returns 0
// after about three seconds. A known address is returned without asking. OUT6 may be null, and it
// is filled even when the result is 0.
int get_bt_mac_info(uint8_t* out6) {
  auto known = [] { return g_bt_mac_info[0] || g_bt_mac_info[1] || g_bt_mac_info[2]; };
  {
    std::unique_lock<std::mutex> g(g_mac_mutex);
    for (int attempt = 0; attempt < 3 && !known(); ++attempt) {
      // Released while sending so that handle_bt_mac_info can store an answer. One that arrives
      // before the lock is retaken is not missed, because the wait tests the address before it
      // sleeps.
      g.unlock();
      get_bt_mac_info_cmd();
      g.lock();
      g_mac_info_cond.wait_for(g, std::chrono::seconds(1), known);
    }
    if (out6) std::memcpy(out6, g_bt_mac_info, 6);
    return known() ? 1 : 0;
  }
}

int get_bt_name_info() { return 1; }

int mcu_bt_init() {
  init_bt_buf_items();
  get_bt_mac_info_cmd();
  {
    std::lock_guard<std::mutex> g(g_mac_mutex);
    std::memset(g_bt_mac_info, 0, sizeof g_bt_mac_info);
  }
  // Started after the queue has been emptied, and only once however often this is called.
  if (!bt_queue_started.exchange(true)) tk::Thread_start(bt_msg_loop, nullptr);
  return 1;
}

int mcu_bt_deinit() { return 1; }
void destroy_bt_mac_cond() {}

uint8_t get_system_power() { return ctl_system_power.load(); }
void set_system_power(uint8_t v) { ctl_system_power.store(v); }

// Blocks the caller for a second after the change, which gives a poll frame that had already
// passed its check time to go out.
int mcu_set_dfu_uart_status(int v) {
  g_dfu_uart_status.store(v);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 1;
}
int mcu_get_dfu_uart_status() { return g_dfu_uart_status.load(); }
int get_mcu_baud() { return mcu_baud.load(); }

// Empties the ring before the line opens. If the open fails, no thread is started and the flag
// stays clear, so a later call can still start them; after a success, further calls only reopen
// the line.
int init_mcu_usart() {
  mcu_baud.store(38400);
  ble_com_fifo.reset();
  if (!OpenMCUCom()) {
    mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, "init_mcu_usart");
    return 0;
  }
  if (!rx_threads_started.exchange(true)) {
    ble_recv_thread_create();
    tk::Thread_start(lte_uart_handle_loop, nullptr);
    ble_read_thread_create();
  }
  return 1;
}
