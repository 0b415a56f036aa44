#include "vehicle/factory_line.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/thread_kit.h"
#include "platform/actions.h"
#include "platform/paths.h"
#include "platform/serial.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/peers.h"
#include "vehicle/serial_line.h"
#include "vehicle/service_answers.h"

namespace {

constexpr const char* kEcuDevice = "/dev/ttyHSL3";
constexpr int kEcuBaud = 115200;
constexpr const char* kNetLed = "/sys/bus/platform/drivers/ledctrl/net_led";
constexpr const char* kGpsLed = "/sys/bus/platform/drivers/ledctrl/gps_led";
constexpr int kEcuBufs = 5;
// Also the upper limit for a whole frame, since a frame has to fit into one buffer.
constexpr int kEcuBufSize = 2100;
constexpr int kDumpMax = 254;  // longer frames are handled without a dump
// Passed to receive as its wait time, and reused as the pause after a read error.
constexpr int kInterByteMs = 100;

using factory_fn = int (*)(const uint8_t* frame, int len);

std::atomic<int> factory_test_status{0};
plat::SerialPort usart_ecu_port;  // the line; its lock serialises the writes
std::atomic<line_recv_fn> ecu_recv_cb{nullptr};
std::atomic<bool> threads_started{false};

// Receive buffers: 0 free, 1 being filled (receiver), 2 holding a frame (handler).
uint8_t ecu_buf_list[kEcuBufs][kEcuBufSize];
// The state decides who may touch a buffer's bytes: the receiver at 1, the handler at 2. States,
// lengths and sequence numbers are read and written under the mutex, but the bytes are used
// without it by the current owner.
int ecu_buf_list_v[kEcuBufs];
int ecu_buf_len[kEcuBufs];
unsigned ecu_buf_seq[kEcuBufs];  // arrival order of the held frames
unsigned ecu_next_seq = 0;
std::mutex usart_ecu_buf_mutex;
// Never destroyed: the line's threads wait on them until the process ends.
std::condition_variable& usart_ecu_buf_cond = *new std::condition_variable;  // a frame is held
std::condition_variable& ecu_buf_free_cond = *new std::condition_variable;   // a buffer is free

struct {
  uint8_t bytes[64];
} pelta_ecu;  // cleared at start-up; nothing reads it

int write_request(const uint8_t* bytes, int len) { return write_data_to_ecu(bytes, len); }
LineRequest ecu_request(write_request, "%d/%s write_com data .\n", nullptr);

// ---- receiver

// Bytes read for the buffer being filled that belong to the next frame (only
// after a resynchronisation inside a refused frame).
uint8_t carry[kEcuBufSize];
// Used only by the receiver thread, so it needs no lock.
int carry_len = 0;

// Hands the receiver an empty buffer in state 1, or -1 after about a second without one. The
// timeout lets the caller return and look at the port again instead of blocking for good.
int take_free_buffer() {
  std::unique_lock<std::mutex> g(usart_ecu_buf_mutex);
  auto free_slot = [] {
    for (int i = 0; i < kEcuBufs; ++i)
      if (ecu_buf_list_v[i] == 0) return i;
    return -1;
  };
  int slot = free_slot();
  if (slot < 0) {
    // All five hold frames: read nothing until the handler frees one.
    ecu_buf_free_cond.wait_for(g, std::chrono::seconds(1), [&] { return free_slot() >= 0; });
    slot = free_slot();
    if (slot < 0) return -1;
  }
  ecu_buf_list_v[slot] = 1;
  std::memset(ecu_buf_list[slot], 0, kEcuBufSize);
  return slot;
}

// Gives back a buffer that holds no frame. Nobody is notified, because the only thread that waits
// for a free buffer is the receiver, which is the one calling this.
void release_buffer(int slot) {
  std::lock_guard<std::mutex> g(usart_ecu_buf_mutex);
  ecu_buf_list_v[slot] = 0;
}

void ecu_push_buf_to_handle(int slot, int total) {
  {
    std::lock_guard<std::mutex> g(usart_ecu_buf_mutex);
    // Only a buffer in state 1 may be pushed; this stops a second push of the same slot from
    // overwriting a frame the handler is using.
    if (slot < 0 || slot >= kEcuBufs || ecu_buf_list_v[slot] != 1) {
      mlog(LOG_ERROR, "%d/%s  -push failed--- \r\n", __LINE__, "ecu_push_buf_to_handle");
      return;
    }
    // State, length and order change under one lock, so a handler that sees state 2 also sees the
    // matching length.
    ecu_buf_list_v[slot] = 2;
    ecu_buf_len[slot] = total;
    ecu_buf_seq[slot] = ecu_next_seq++;
  }
  usart_ecu_buf_cond.notify_one();
}

// Framing inside one buffer: BUF holds HAVE bytes. Returns the total of a
// valid frame at its start, or 0 with NEED set to the bytes still missing.
// Bytes before a start byte, refused and invalid frames are dropped; the hunt
// resumes at the next start byte after a dropped one.
int settle(uint8_t* buf, int& have, int& need) {
  auto drop = [&](int n) {
    // Source and destination overlap, hence memmove and not memcpy.
    std::memmove(buf, buf + n, static_cast<size_t>(have - n));
    have -= n;
  };
  // Each pass either returns or drops at least one byte, so the loop ends. With an empty buffer it
  // asks for 7 bytes.
  for (;;) {
    int start = 0;
    while (start < have && buf[start] != kFrameStart) ++start;
    if (start > 0) drop(start);
    // The data length is read from the header, so seven bytes must be there before the total can
    // be worked out.
    if (have < 7) {
      need = 7 - have;
      return 0;
    }
    int total = frame_data_len(buf) + kFrameOverhead;
    // Such a frame could never be completed in the buffer. Just its start byte is dropped, because
    // a real frame may begin among the bytes after it.
    if (total > kEcuBufSize) {
      mlog(LOG_ERROR, "%d/%s frame of %d bytes refused (at most %d)\n", __LINE__,
           "test_factory_com_recv", total, kEcuBufSize);
      drop(1);
      continue;
    }
    if (have < total) {
      // Asking for exactly the missing bytes keeps a read within the buffer and within this frame:
      // with 20 of 32 bytes present, need is 12.
      need = total - have;
      return 0;
    }
    if (check_pelta_msg_valid(buf, total)) return total;
    mlog(LOG_DEBUG, "%d/%s check_error \n", __LINE__, "test_factory_com_recv");
    // A failed check also drops one byte only, and the hunt goes on in what was already read. This
    // is how more bytes than one frame can be left in the buffer.
    drop(1);
  }
}

// One frame into one buffer: returns when a frame is held, the line closes or
// no buffer is free.
void test_factory_com_recv() {
  if (!usart_ecu_port.is_open()) {
    // Bytes kept from before the close must not be joined to data of a reopened line. The pause
    // keeps the thread from spinning while the port is closed.
    carry_len = 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  int slot = take_free_buffer();
  if (slot < 0) return;
  uint8_t* buf = ecu_buf_list[slot];
  // Carried bytes are settled before the first read, since they may already hold a complete frame.
  int have = carry_len;
  std::memcpy(buf, carry, static_cast<size_t>(carry_len));
  carry_len = 0;
  int need = 0;
  for (;;) {
    int total = settle(buf, have, need);
    if (total > 0) {
      // Bytes behind the frame are saved before the push, because the handler owns the buffer
      // afterwards. With 40 bytes held and a frame of 12, 28 are carried over.
      carry_len = have - total;
      std::memcpy(carry, buf + total, static_cast<size_t>(carry_len));
      ecu_push_buf_to_handle(slot, total);
      return;
    }
    int n = usart_ecu_port.receive(buf + have, need, kInterByteMs);
    if (n > 0) {
      have += n;
    } else if (n == 0) {
      // On an idle line this repeats with the same buffer: have stays 0 and settle asks for a new
      // header again.
      have = 0;  // silence inside a frame: the partial frame is dropped
    } else if (n == plat::SerialPort::kClosed) {
      break;
    } else if (n != plat::SerialPort::kAgain) {
      // An error other than closed or try-again drops the partial frame. On try-again nothing is
      // dropped and the read is repeated.
      have = 0;
      // A hung-up line reports readable forever; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kInterByteMs));
    }
  }
  carry_len = 0;
  // The buffer must go back when the line closes; otherwise each close would lose one of the five.
  release_buffer(slot);
}

void* factory_uart_recv_loop(void*) {
  name_this_thread("ecu_rx");
  charge_line_log("HSL3");
  for (;;) test_factory_com_recv();
  return nullptr;
}

// ---- handler

void* factory_uart_handle_loop(void*) {
  name_this_thread("ecu_hd");
  charge_line_log("HSL3");
  auto held = [](int* slot) {
    *slot = -1;
    for (int i = 0; i < kEcuBufs; ++i)
      if (ecu_buf_list_v[i] == 2 &&
          (*slot < 0 || ecu_buf_seq[i] - ecu_buf_seq[*slot] > 0x7FFFFFFFu))
        *slot = i;
    return *slot >= 0;
  };
  for (;;) {
    int slot;
    {
      std::unique_lock<std::mutex> g(usart_ecu_buf_mutex);
      usart_ecu_buf_cond.wait_for(g, std::chrono::seconds(2), [&] { return held(&slot); });
      if (!held(&slot)) continue;
    }
    const uint8_t* f = ecu_buf_list[slot];
    int total = ecu_buf_len[slot];
    if (total <= kDumpMax) {
      frame_dump("--->>> factory_mode_recv <<<---", f, total);
      mlog(LOG_DEBUG, "[factory_mode] ## msg_id =%x \r\n", frame_msg_id(f));
    }
    factory_dispatch(f, total);
    {
      std::lock_guard<std::mutex> g(usart_ecu_buf_mutex);
      ecu_buf_list_v[slot] = 0;
    }
    ecu_buf_free_cond.notify_one();
  }
  return nullptr;
}

// ---- commands

// The answer to the tool: target = the request's source, source = its target.
int ecu_answer(const uint8_t* req, const uint8_t* data, int n) {
  uint8_t r[kFrameOverhead + kRxDataMax];
  int total = bus_frame_build(r, sizeof r, frame_source(req), frame_target(req), frame_msg_id(req),
                              data, n);
  // A frame that could not be built gives -1, and so does a partial write; 0 means the whole
  // answer was written.
  if (total == 0) return -1;
  return write_data_to_ecu(r, total) == total ? 0 : -1;
}

int data_len(const uint8_t* f) { return frame_data_len(f); }

// Commands call this before reading data bytes; it logs the refusal, so they can simply return -1.
bool has_data(const uint8_t* f, int len, int need) {
  if (frame_data_avail(f, len) >= need) return true;
  mlog(LOG_ERROR, "%d/%s dealer message %04x with %d data bytes ignored (needs %d)\n", __LINE__,
       "factory_dispatch", frame_msg_id(f), frame_data_avail(f, len), need);
  return false;
}

int start_factory_mode(const uint8_t* f, int len) {
  // Before start-up is complete the mode is left alone and the tool gets no answer.
  if (vehiclepeer::startup_done() == 0) {
    mlog(LOG_DEBUG, " [factory_mode] unable to enter factory mode ,do not need to send\r");
    return -1;
  }
  if (!has_data(f, len, 1)) return -1;
  uint8_t mode = frame_data(f)[0];
  // Every reader takes 1 as on: any non-zero byte switches the mode on.
  set_factory_mode(mode != 0 ? 1 : 0);
  mlog(LOG_DEBUG, mode != 0 ? " [factory_mode] start factory mode  \r"
                            : " [factory_mode] end factory mode \r");
  // The answer echoes the byte as received, so a 5 is answered with 5 although the stored mode is
  // 1.
  return answer_status(f, mode, ecu_answer);
}

int opencpu_app_version(const uint8_t* f, int len) {
  (void)len;
  static const uint8_t v[4] = {0x01, 0x03, 0x00, 0x0F};
  return ecu_answer(f, v, 4);
}

// A value goes on with its first two data bytes, a query without data.
int forward_to_ble(const uint8_t* f, int len) {
  bool value = data_len(f) != 0;
  // A value with a single data byte is refused here instead of being passed on incomplete.
  if (value && !has_data(f, len, 2)) return -1;
  forward_to_ble_chip(f, len, value);
  return 0;
}

int pcba_can_test(const uint8_t* f, int len) {
  // The frame goes to the lock-controller line unchanged, and the tool gets no answer from this
  // command itself.
  write_data_to_GD(f, len);
  return 0;
}

int sn_msg(const uint8_t* f, int len) {
  (void)len;
  return answer_identity(f, Identity::kSerialNumber, 5, "get_sn failed ,do not need to send\r",
                         ecu_answer);
}
int imei_msg(const uint8_t* f, int len) {
  (void)len;
  return answer_identity(f, Identity::kImei, 10,
                         "[factory_mode] IMEI get failed,do not need to send \r", ecu_answer);
}
int iccid_msg(const uint8_t* f, int len) {
  (void)len;
  return answer_identity(f, Identity::kIccid, 5, "get_iccid failed ,do not need to send\r",
                         ecu_answer);
}
int model_msg(const uint8_t* f, int len) {
  (void)len;
  mlog(LOG_DEBUG, "## model_data_len: %d \r\n", data_len(f));
  // A model frame with data is refused here, while the bus handler of the same id treats it as an
  // answer.
  if (data_len(f) != 0) return -1;
  static const uint8_t model[6] = {'Q', 'B', 'e', 'x', '2', '0'};
  return ecu_answer(f, model, 6);
}

// The production-mark commands read the marks from NV, as the exported checks do.
int mark_answer(const uint8_t* f, int status, const char* read_fmt, const char* unset_text) {
  mlog(LOG_DEBUG, read_fmt, status);
  // An unset mark is reported by silence: the tool gets no frame, not one with a zero status.
  if (status == 0) {
    mlog(LOG_DEBUG, "%s", unset_text);
    return -1;
  }
  return answer_status(f, static_cast<uint8_t>(status), ecu_answer);
}
int lte_calibration(const uint8_t* f, int len) {
  (void)len;
  // A mark can only be queried; a frame with data is refused before the modem is asked.
  if (data_len(f) != 0) return -1;
  return mark_answer(f, check_lte_calibration(),
                     " [factory_mode] read lte calibration status  = %d\r\n",
                     " [factory_mode] lte calibration status=0,do not need to send\r");
}
int PCBA_test1(const uint8_t* f, int len) {
  (void)len;
  if (data_len(f) != 0) return -1;
  return mark_answer(f, check_PCBA_test1(), " [factory_mode] read PCBA test1 mode status  = %d\r\n",
                     " [factory_mode] test1 mode status=0,,do not need to send\r");
}
int PCBA_test2(const uint8_t* f, int len) {
  (void)len;
  if (data_len(f) != 0) return -1;
  return mark_answer(f, check_PCBA_test2(), " [factory_mode] read PCBA test2 mode status  = %d\r\n",
                     " [factory_mode] test2 mode status=0,,do not need to send\r");
}

int get_4g_signal(const uint8_t* f, int len) {
  (void)len;
  uint8_t csq = vehiclepeer::csq();
  mlog(LOG_DEBUG, "[factory_mode] 4g_signal   --  %d   --- \r\n", csq);
  // Values from 32 up count as no reading and are not sent: 31 is answered, 99 is not.
  if (csq >= 32) {
    mlog(LOG_DEBUG, "get 4g_signal failed ,do not need to send\r");
    return -1;
  }
  return ecu_answer(f, &csq, 1);
}
int lte_network(const uint8_t* f, int len) {
  (void)len;
  int mcc = 0, mnc = 0, cell = 0, lac = 0, rsrp = 0;
  vehiclepeer::cellinfo(&mcc, &mnc, &cell, &lac, &rsrp);
  mlog(LOG_DEBUG, "[factory_mode] cell_id   --  %d   --- \r\n", cell);
  mlog(LOG_DEBUG, "[factory_mode] lac_id    --  %d   --- \r\n", lac);
  // A cell id of zero counts as not registered, and the tool gets no answer.
  if (cell == 0) {
    mlog(LOG_DEBUG, "get cell_id failed ,do not need to send\r");
    return -1;
  }
  uint8_t d[12];
  put_le32(d, static_cast<uint32_t>(cell));
  put_le32(d + 4, static_cast<uint32_t>(lac));
  // Twelve bytes in the order cell, area, signal power. The cast keeps a negative power in two's
  // complement: -95 becomes 0xFFFFFFA1.
  put_le32(d + 8, static_cast<uint32_t>(rsrp));
  return ecu_answer(f, d, 12);
}
int gps_signal(const uint8_t* f, int len) {
  (void)len;
  vehiclepeer::GpsValues g;
  // A failed fix is only logged and the answer is still sent, unlike the position query below.
  if (vehiclepeer::gps_fix(&g) != 1) mlog(LOG_DEBUG, "gps_info failed \r");
  mlog(LOG_DEBUG, "[factory_mode] gps_signal   --  %d   --- \r\n", static_cast<int>(g.snr_sum));
  const uint8_t d[2] = {static_cast<uint8_t>(g.snr_sum), static_cast<uint8_t>(g.snr_sum >> 8)};
  return ecu_answer(f, d, 2);
}
int gps_longitude_latitude(const uint8_t* f, int len) {
  (void)len;
  vehiclepeer::GpsValues g;
  // Without a fix nothing is sent, so the tool cannot mistake zeros for a position.
  if (vehiclepeer::gps_fix(&g) != 1) {
    mlog(LOG_DEBUG, "[factory_mode] gps_info failed,do not need to send \r");
    return -1;
  }
  uint8_t d[8];
  put_le32(d, coord_u32(g.longitude));
  put_le32(d + 4, coord_u32(g.latitude));
  return ecu_answer(f, d, 8);
}
int satellites_count(const uint8_t* f, int len) {
  if (!has_data(f, len, 1)) return -1;
  // The first data byte selects what gps_snr_count counts, so this query needs data, unlike the
  // bus query of the same id. The count is cut to its low byte.
  int n = vehiclepeer::gps_snr_count(frame_data(f)[0]);
  mlog(LOG_DEBUG, "[factory_mode] satellites count:%d \n", n);
  return answer_status(f, static_cast<uint8_t>(n & 0xFF), ecu_answer);
}
int get_gyroscope(const uint8_t* f, int len) {
  (void)len;
  return answer_gyroscope(f, "[factory_mode]", ecu_answer);
}
int get_gsensor(const uint8_t* f, int len) {
  (void)len;
  return answer_accelerometer(f, "[factory_mode] ", ecu_answer);
}

// Writes VALUE to an LED node of the board and records the write.
int led_write(const char* node, const char* value) {
  // Opened without O_CREAT, so a missing node is an error that returns 0 and not a newly created
  // file.
  int fd = ::open(plat::path(node).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    mlog(LOG_ERROR, "%d/%s cannot open %s: %s\n", __LINE__, "led_write", node,
         std::strerror(errno));
    return 0;
  }
  size_t n = std::strlen(value);
  // Only a complete write counts as success. The event below is recorded either way, once the node
  // could be opened.
  bool ok = ::write(fd, value, n) == static_cast<ssize_t>(n);
  ::close(fd);
  plat::record_event("sysfs_write",
                     "\"path\":" + plat::json_str(node) + ",\"value\":" + plat::json_str(value));
  return ok ? 1 : 0;
}
// The LED tests echo the request's head and first two data bytes.
int led_echo(const uint8_t* f, int len) {
  if (!has_data(f, len, 2)) return -1;
  return ecu_answer(f, frame_data(f), 2);
}
int net_led_test(const uint8_t* f, int len) {
  // Checked before the LED is touched, so a request that is too short leaves the LED as it was.
  if (!has_data(f, len, 2)) return -1;
  led_write(kNetLed, "1");
  return led_echo(f, len);
}
int gps_led_test(const uint8_t* f, int len) {
  if (!has_data(f, len, 2)) return -1;
  led_write(kGpsLed, "1");
  // The pulse blocks the handler thread for 250 ms; frames arriving meanwhile wait in the other
  // buffers.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  led_write(kGpsLed, "0");
  return led_echo(f, len);
}
// Accepts the id without acting, so that factory_dispatch reports it as known.
int handle_boot_message(const uint8_t*, int) { return 0; }

// The documented handlers that share a generic body.
constexpr factory_fn gd_app_version = forward_query_to_lock;
constexpr factory_fn gd_boot_version = forward_query_to_lock;
constexpr factory_fn ble_app_version = forward_query_to_ble;
constexpr factory_fn ble_mac = forward_query_to_ble;
constexpr factory_fn ble_connect = forward_query_to_ble;
constexpr factory_fn ble_eeprom = forward_query_to_ble;
constexpr factory_fn backup_battery_voltage = forward_query_to_ble;
// These two ids can carry a value as well as a query, so they use forward_to_ble and not the
// query-only forwarder.
constexpr factory_fn acc_io_status = forward_to_ble;
constexpr factory_fn battery_charging = forward_to_ble;

struct FactoryItem {
  uint16_t id;
  factory_fn fn;
};
// The first match wins, so a repeated id would not be reached. The first entry is tested
// separately in factory_dispatch, and the scan starts at the second.
constexpr FactoryItem handle_factory_item[] = {
    {0xF41F, start_factory_mode},
    {0xF418, opencpu_app_version},
    {0xF40D, gd_app_version},
    {0x0003, gd_boot_version},
    {0xF413, ble_app_version},
    {0xF414, ble_mac},
    {0xF416, ble_connect},
    {0xF415, ble_eeprom},
    {0xF402, backup_battery_voltage},
    {0xF403, acc_io_status},
    {0xF41A, battery_charging},
    {0xF425, pcba_can_test},
    {0xF417, sn_msg},
    {0xF400, imei_msg},
    {0xF408, iccid_msg},
    {0xF41B, model_msg},
    {0xF421, lte_calibration},
    {0xF422, PCBA_test1},
    {0xF423, PCBA_test2},
    {0xF40B, get_4g_signal},
    {0xF419, lte_network},
    {0xF409, gps_signal},
    {0xF40A, gps_longitude_latitude},
    {0xF420, satellites_count},
    {0xF40C, get_gyroscope},
    {0xF424, get_gsensor},
    {0xF426, net_led_test},
    {0xF427, gps_led_test},
    {0x0007, handle_boot_message},
};
static_assert(sizeof handle_factory_item / sizeof handle_factory_item[0] == 29,
              "the factory table has 29 entries");

// One production mark: NV item COMMAND, the mark character after the value's
// first (index 26 of the echoed answer), up to three attempts.
int check_production_mark(const char* cmd, const char* name, bool calibration) {
  // Blocks the calling thread: a failed modem command costs a second, so three failures take about
  // three seconds and end in 0.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char resp[512];
    std::memset(resp, 0, sizeof resp);
    if (vehiclepeer::at_command(cmd, resp, sizeof resp) < 2) {
      mlog(LOG_ERROR, "%d/%s failed\n", __LINE__, name);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    resp[sizeof resp - 1] = 0;
    mlog(LOG_DEBUG, "set NV %s [%s]\n", name, resp);
    const char* value = std::strstr(resp, "VRW:\"");
    char mark = 0;
    // The matched text is five characters long, so value[5] is the first character of the value
    // and value[6] the mark. For VRW:"01" the mark is '1'. Testing value[5] first avoids reading
    // beyond the end of a cut-off response.
    if (value && value[5] != 0) mark = value[6];
    // The two PCBA marks are decided by the first response, and a missing mark counts as 0. The
    // calibration mark also accepts 'F', and an unexpected character leads to another attempt
    // without a pause.
    if (!calibration) return mark == '1' ? 1 : 0;
    if (mark == '1' || mark == 'F') return 1;
    if (mark == '0') return 0;
  }
  return 0;
}

}  // namespace

int factory_dispatch(const uint8_t* frame, int len) {
  // The result tells whether the id is known, not whether the command succeeded; a frame shorter
  // than the bare framing counts as unknown.
  if (!frame || len < kFrameOverhead) return 0;
  uint16_t id = frame_msg_id(frame);
  // 0xF41F is served first; the mode gates nothing here.
  if (id == handle_factory_item[0].id) {
    handle_factory_item[0].fn(frame, len);
    return 1;
  }
  for (size_t i = 1; i < sizeof handle_factory_item / sizeof handle_factory_item[0]; ++i) {
    if (handle_factory_item[i].id == id) {
      handle_factory_item[i].fn(frame, len);
      return 1;
    }
  }
  return 0;
}

int write_data_to_ecu(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  frame_dump("write_data_to_DealerTool:", bytes, len);
  // Answers from the handler thread and requests from other threads meet here; the port's lock
  // keeps their bytes apart.
  return usart_ecu_port.write(bytes, len);
}

int ecu_usart_CloseCom() {
  // The threads keep running: the receiver gives its buffer back and polls once a second until a
  // port is installed again.
  usart_ecu_port.close();
  return 1;
}

int opencpu_ECU_recv_register(line_recv_fn handler) {
  ecu_recv_cb.store(handler);
  return 0;
}
int dev_ECU_recv_handler(const uint8_t*, int) { return 0; }

int init_pelta_ecu() {
  std::memset(&pelta_ecu, 0, sizeof pelta_ecu);
  return 1;
}

int factory_test_init() {
  mlog(LOG_DEBUG, "%d/%s **************** factory test init ****************\n", __LINE__,
       "factory_test_init");
  return 1;
}

int get_factory_mode() { return factory_test_status.load(); }
int set_factory_mode(int mode) {
  // The value is stored as given. The tool's command reduces it to 0 or 1 beforehand, so other
  // callers must pass 0 or 1 themselves.
  factory_test_status.store(mode);
  return mode;
}

int set_net_led() { return led_write(kNetLed, "1"); }

int check_lte_calibration() {
  return check_production_mark("at+nvrw=0,50003\r\n", "check_lte_calibration", true);
}
int check_PCBA_test1() {
  return check_production_mark("at+nvrw=0,50004\r\n", "check_PCBA_test1", false);
}
int check_PCBA_test2() {
  return check_production_mark("at+nvrw=0,50005\r\n", "check_PCBA_test2", false);
}

int request_ecu_data(uint16_t, const uint8_t* req, int len, int wait_s, uint8_t* answer) {
  // A negative wait is treated as zero; the seconds are then turned into milliseconds, so 2
  // becomes 2000.
  if (wait_s < 0) wait_s = 0;
  return ecu_request.run("request_ecu_data", 1, req, len, wait_s * 1000, answer);
}
int request_ecu_ms_data(uint16_t, const uint8_t* req, int len, int, uint8_t* answer) {
  // The wait is fixed at 100 ms; the caller's wait argument is unnamed and has no effect.
  return ecu_request.run("request_ecu_ms_data", 1, req, len, 100, answer);
}

int init_factory_usart() {
  int fd = plat::serial_open(kEcuDevice, kEcuBaud, true);
  if (fd < 0) {
    // errno is saved first, because the logging calls may change it.
    int e = errno;
    mlog(LOG_ERROR, "start open com usart_ecu_fd[%d][%s]---------------------- .\n", e,
         std::strerror(e));
    mlog(LOG_ERROR, "%d/%s open_com_failed.\n", __LINE__, "init_factory_usart");
    return 0;
  }
  usart_ecu_port.install(fd);
  mlog(LOG_DEBUG, "open com success :%s.\n", kEcuDevice);
  mlog(LOG_DEBUG, "\n ecu_open_com return:%d\n", 1);
  // exchange returns the earlier value, so only the first successful call starts the threads. A
  // later call just installs a new port for them, which keeps a single receiver and a single
  // handler.
  if (!threads_started.exchange(true)) {
    tk::Thread_start(factory_uart_handle_loop, nullptr);
    tk::Thread_start(factory_uart_recv_loop, nullptr);
  }
  return 1;
}
