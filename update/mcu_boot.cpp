#include "update/mcu_boot.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/signed_image.h"
#include "core/thread_kit.h"
#include "platform/paths.h"
#include "platform/serial.h"
#include "update/dfu_host.h"
#include "update/dfu_uart.h"
#include "update/peers.h"
#include "update/update_claim.h"

namespace {

constexpr const char* kMcuDevice = "/dev/ttyHSL2";
// The largest BLE package a signature check reads.
constexpr size_t kPackageMax = 16u << 20;

// The boot-mode port. Its receive thread reads through it, so closing the
// port never leaves the thread reading a descriptor number reused elsewhere.
plat::SerialPort hDfuCom;
// Each receive thread ends when the port it was started for is closed.
std::atomic<unsigned> dfu_port_generation{0};

// The answer being received: bytes, length and whether it is complete (one
// second of silence after its last byte), under answer_mutex.
std::mutex answer_mutex;
std::condition_variable& request_dfu_cond = *new std::condition_variable;  // outlives the threads
uint8_t dfu_recvbuf[kDfuRecvBufSize];
int dfu_recvbuf_len = 0;
bool dfu_answer_complete = false;
unsigned dfu_answer_dropped = 0;

// The probe frames, written raw.
constexpr uint8_t kAppVersionReq[] = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};
constexpr uint8_t kSwitchToBootReq[] = {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7};
constexpr uint8_t kBootPingReq[] = {0x09, 0x01, 0xC0};
constexpr uint8_t kBootResetReq[] = {0x0C, 0xC0};

void pause_s(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// A request whose answer is accepted when byte INDEX equals WANT (INDEX < 0:
// any answer). 1 accepted, 0 not, or the request's result when none came.
int probe(const uint8_t* req, int len, int index, uint8_t want) {
  uint8_t answer[kDfuRecvBufSize];
  int n = request_dfu_data(req, len, answer);
  // A reply shorter than the tested position counts as refused, so unwritten bytes of the local
  // buffer are never compared. With index 3, a 3-byte reply gives 0 and a 4-byte reply ending in
  // the wanted value gives 1.
  if (n <= 0) return n;
  if (index < 0) return 1;
  return n > index && answer[index] == want ? 1 : 0;
}

// The open comes first because it sets the generation the new thread is given; a thread started
// earlier would carry the old number and stop.
bool reopen_port() {
  if (OpenDfuCom(updatepeer::mcu_baud())) {
    dfu_recv_thread_start();
    return true;
  }
  orvel_log(LOG_ERROR, "open com failed.\n");
  return false;
}

}  // namespace

// The generation travels by value inside the pointer argument, so there is nothing to free and a
// later open cannot change what the thread received.
int dfu_recv_thread_start() {
  unsigned gen = dfu_port_generation.load();
  return tk::Thread_start(dfu_uart_recv_loop,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(gen))) != 0;
}

int OpenDfuCom(int speed) {
  int fd = plat::serial_open(kMcuDevice, speed == 115200 ? 115200 : 38400, true);
  if (fd < 0) {
    // errno is saved before logging, since the calls made for the log line may overwrite it.
    int e = errno;
    orvel_log(LOG_ERROR, "start open com hCom[%d][%s]------ .\n", e, std::strerror(e));
    return 0;
  }
  dfu_port_generation.fetch_add(1);
  hDfuCom.install(fd);
  orvel_log(LOG_DEBUG, "%s open com success :%s.\n", "OpenDfuCom", kMcuDevice);
  return 1;
}

int CloseDfuCom() {
  // The number changes before the port closes, so a receive loop whose read ends because of the
  // close already finds itself outdated.
  dfu_port_generation.fetch_add(1);
  hDfuCom.close();
  return 1;
}

int write_dfucom(const uint8_t* bytes, int len) {
  if (!bytes || len <= 0) return 0;
  // Input still pending belongs to no request. (Nothing is discarded after the
  // write: a fast answer may already be arriving then.)
  return hDfuCom.write(bytes, len, true);
}

int read_dfu_byte(uint8_t* out, int seconds) {
  if (!out) return 0;
  int r = hDfuCom.receive(out, 1, seconds * 1000);
  // Slows the receive loop down when reads fail at once instead of waiting out their timeout.
  if (r == -1) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // hung-up line
  return r == 1 ? 1 : 0;
}

void* dfu_uart_recv_loop(void* arg) {
  unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  if (!hDfuCom.is_open() || gen != dfu_port_generation.load()) {
    orvel_log(LOG_DEBUG, "%d/%s  ---- \r\n", __LINE__, "dfu_uart_recv_loop");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(answer_mutex);
    dfu_recvbuf_len = 0;
  }
  for (;;) {
    uint8_t b = 0;
    if (read_dfu_byte(&b, 1)) {
      std::lock_guard<std::mutex> g(answer_mutex);
      // Bytes beyond the buffer are counted, not stored: a 70-byte answer completes with its first
      // 64 bytes and 6 reported as dropped.
      if (dfu_recvbuf_len < kDfuRecvBufSize)
        dfu_recvbuf[dfu_recvbuf_len++] = b;
      else
        ++dfu_answer_dropped;
      continue;
    }
    if (!hDfuCom.is_open() || gen != dfu_port_generation.load()) {
      orvel_log(LOG_DEBUG, "%d/%s  break exit ... \r\n", __LINE__, "dfu_uart_recv_loop");
      return nullptr;
    }
    bool wake = false;
    int len = 0;
    unsigned dropped = 0;
    {
      std::lock_guard<std::mutex> g(answer_mutex);
      // Silence before the first byte is not an answer, and the flag test lets one answer wake the
      // requester once rather than after every further silent second.
      if (dfu_recvbuf_len > 0 && !dfu_answer_complete) {
        dfu_answer_complete = true;
        wake = true;
        len = dfu_recvbuf_len;
        dropped = dfu_answer_dropped;
      }
    }
    if (wake) {
      orvel_log(LOG_DEBUG, "dfu_recvbuf_len %d.\n", len);
      if (dropped)
        orvel_log(LOG_ERROR, "%d/%s answer longer than %d bytes, %u bytes dropped\n", __LINE__,
                  "dfu_uart_recv_loop", kDfuRecvBufSize, dropped);
      request_dfu_cond.notify_all();
    }
  }
}

int request_dfu_data(const uint8_t* bytes, int len, uint8_t* answer) {
  if (!bytes || len <= 0 || !answer) {
    orvel_log(LOG_ERROR, "data is NULL.\n");
    return 0;
  }
  orvel_log(LOG_DEBUG, "send data:\n");
  orvel_logHex(LOG_DEBUG, bytes, len);
  {
    // Cleared before the write: a leftover complete flag would end the wait at once with the old
    // answer, and clearing afterwards could erase a fast reply.
    std::lock_guard<std::mutex> g(answer_mutex);
    dfu_recvbuf_len = 0;
    dfu_answer_complete = false;
    dfu_answer_dropped = 0;
  }
  if (write_dfucom(bytes, len) != len) {
    orvel_log(LOG_ERROR, "write_com data .\n");
    return 0;
  }
  int n = 0;
  {
    std::unique_lock<std::mutex> g(answer_mutex);
    // The silent second counts against the two. A last byte at 0.3 s completes the answer near 1.3
    // s; one at 1.2 s would complete near 2.2 s, too late. The predicate also covers an answer
    // completed before the wait begins.
    if (!request_dfu_cond.wait_for(g, std::chrono::seconds(2),
                                   [] { return dfu_answer_complete; })) {
      g.unlock();
      orvel_log(LOG_DEBUG, "----%d/%s---wait cond faild----\n", __LINE__, "request_dfu_data");
      return 0;
    }
    n = dfu_recvbuf_len;
    std::memcpy(answer, dfu_recvbuf, static_cast<size_t>(n));
  }
  orvel_log(LOG_DEBUG, "recv data:\n");
  orvel_logHex(LOG_DEBUG, answer, n);
  return n;
}

int check_mcu_app_version() { return probe(kAppVersionReq, sizeof kAppVersionReq, 3, 0xB0); }

int call_mcu_switch_to_boot() { return probe(kSwitchToBootReq, sizeof kSwitchToBootReq, 3, 0xD4); }

int check_mcu_boot_mode() { return probe(kBootPingReq, sizeof kBootPingReq, 1, 0x09); }

int reset_dfu_boot_to_app() { return probe(kBootResetReq, sizeof kBootResetReq, -1, 0); }

int switch_mcu_to_boot() {
  updatepeer::mcu_line_mark(1);
  updatepeer::mcu_line_close();
  pause_s(1);
  if (!reopen_port()) return 0;
  pause_s(1);

  bool app = false;
  for (int i = 1; i <= 3 && !app; ++i) {
    orvel_log(LOG_DEBUG, "check_mcu_app_version %d.\n", i);
    app = check_mcu_app_version() == 1;
  }
  if (!app) {
    // An MCU that is already in its bootloader goes back to its application
    // for the next attempt.
    CloseDfuCom();
    pause_s(3);
    if (!reopen_port()) return 0;
    reset_dfu_boot_to_app();
    CloseDfuCom();
    orvel_log(LOG_DEBUG, "reset_dfu_boot_to_app,try again.\n");
    return 0;
  }
  orvel_log(LOG_DEBUG, "check_mcu_app_version success.\n");

  // Three refusals do not end the attempt; the bootloader ping after the reopening decides the
  // result.
  for (int i = 1; i <= 3; ++i) {
    if (call_mcu_switch_to_boot() == 1) {
      orvel_log(LOG_DEBUG, "call_mcu_switch_to_boot success.\n");
      break;
    }
    orvel_log(LOG_DEBUG, "call_mcu_switch_to_boot %d.\n", i);
  }

  CloseDfuCom();
  pause_s(3);
  if (!reopen_port()) return 0;
  for (int i = 1; i <= 3; ++i) {
    if (check_mcu_boot_mode() == 1) {
      orvel_log(LOG_DEBUG, "check_mcu_boot_mode success.\n");
      // Closed on success too, so this receive thread stops taking bytes from the line the DFU
      // host uses next.
      CloseDfuCom();
      return 1;
    }
  }
  CloseDfuCom();
  orvel_log(LOG_DEBUG, "check_mcu_boot_mode failed.\n");
  return 0;
}

int uart_mcu_update(const char* port_name, const char* package_path) {
  if (!port_name || !package_path) {
    orvel_log(LOG_ERROR, "%d/%s port or package missing\n", __LINE__, "uart_mcu_update");
    return 1;
  }
  // One update of any kind at a time: a bootloader hand-over holds the key line
  // through this board and must not see it restarted.
  UpdateClaim claim("BLE board");
  if (!claim.held()) {
    orvel_log(LOG_ERROR, "%d/%s refused: the %s update is running\n", __LINE__, "uart_mcu_update",
              update_claimed_by() ? update_claimed_by() : "other");
    return 1;
  }
  // With a provisioned key the package is checked against PACKAGE.sig before
  // the MCU link is touched: a refused package sends nothing to the board.
  SignedHeader hdr;
  int checked = 0;
  if (signed_key_present()) {
    std::string sig_path = std::string(package_path) + ".sig";
    uint8_t block[kSignatureBlockLen + 1];
    int block_len = signed_read_block(sig_path.c_str(), block, sizeof block);
    int ok = block_len < 0 ? signed_image_gate("BLE package", kSignedTargetBle, nullptr, 0, nullptr,
                                               0, &hdr, &checked)
                           : signed_file_gate("BLE package", kSignedTargetBle,
                                              plat::path(package_path).c_str(), kPackageMax, block,
                                              static_cast<size_t>(block_len), &hdr, &checked);
    if (!ok) {
      std::printf("___ err_code:%d _____\n", 1);
      std::fflush(stdout);
      return 1;
    }
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    orvel_log(LOG_TRACE, "switch_mcu_to_boot try %d.\n", attempt);
    if (switch_mcu_to_boot()) {
      orvel_log(LOG_TRACE, "switch_mcu_to_boot success.\n");
      break;
    }
    pause_s(1);
  }
  uart_drv_t port{port_name, 0};
  dfu_param_t param{&port, package_path};
  int err = uart_slip_open(&port);
  if (err == 0) {
    err = dfu_send_package(&param);
    uart_slip_close(&port);  // after a failed run too
  }
  std::printf("___ err_code:%d _____\n", err);
  std::fflush(stdout);
  if (err == 0 && checked) signed_image_installed(hdr);

  // The MCU link gets its line back in every outcome.
  if (!updatepeer::mcu_line_open())
    orvel_log(LOG_ERROR, "%d/%s MCU line not reopened\n", __LINE__, "uart_mcu_update");
  updatepeer::mcu_line_mark(0);
  return err;
}
