#include "update/dfu_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/zip_archive.h"
#include "update/dfu_log.h"
#include "update/dfu_manifest.h"

namespace {

// Transfer state (process-wide: one run at a time).
std::mutex run_mutex;
// Holds what the target reported in the last successful dfu_serial_open. Until then it is 0, for
// which dfu_write_data_max gives 0 and streaming is refused.
std::atomic<uint16_t> mtu{0};
// Advanced by each dfu_serial_open, wrapping from 255 to 0. It is not atomic, so opens must not
// overlap; under dfu_send_package run_mutex ensures that.
uint8_t ping_id = 0;
std::atomic<int (*)()> delay_hook{nullptr};

// The smallest MTU that leaves room for data: 5 gives (5 - 1) / 2 - 1 = 1 byte, while 4 gives 0.
constexpr uint16_t kMtuMin = 5;
// A write packet is at most 128 bytes (the encode limit): MTU 257 gives
// ((257 - 1) / 2) - 1 = 127 data bytes after the opcode.
constexpr uint16_t kMtuClamp = 2 * kSlipEncodeMax + 1;

// The bytes are widened before the shift, since a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Lowest byte first: 256 is written as 00 01 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "b0, b1, ..." in decimal, at most 1023 characters.
void log_bytes(const char* arrow, const uint8_t* bytes, int len) {
  // Leaves before any formatting, as every packet of a transfer passes through here.
  if (logger_get_info_level() < 3) return;
  char text[1024];
  int used = 0;
  text[0] = 0;
  for (int i = 0; i < len; ++i) {
    int w = std::snprintf(text + used, sizeof text - static_cast<size_t>(used), i ? ", %u" : "%u",
                          bytes[i]);
    // snprintf returns the length it wanted to write, so a sum that reaches the buffer size means
    // the number was cut. The text then ends after the last whole number.
    if (w < 0 || used + w >= static_cast<int>(sizeof text)) {
      text[used] = 0;
      break;
    }
    used += w;
  }
  logger_info_3("SLIP: %s [%s]", arrow, text);
}

// One request and its validated response; RSP receives it (128 bytes).
int request(uart_drv_t* port, const uint8_t* req, int len, uint8_t* rsp, int* rsp_len) {
  // The opcode in req[0] is also the one the response has to echo. RSP needs kDfuBufSize bytes
  // whatever length is expected, because the receive is given that limit.
  if (dfu_serial_send(port, req, len) != 0) return 1;
  return dfu_serial_get_rsp(port, req[0], rsp, rsp_len);
}

// A request whose response must be WANT bytes long; otherwise BAD is logged.
int sized_request(uart_drv_t* port, const uint8_t* req, int len, uint8_t* rsp, int want,
                  const char* bad) {
  int n = 0;
  if (request(port, req, len, rsp, &n) != 0) return 1;
  // The exact length is what lets callers index the payload, such as rsp[3], without a bounds
  // check of their own.
  if (n != want) {
    logger_error("%s", bad);
    return 1;
  }
  return 0;
}

// For requests where only the result code matters; a payload is dropped.
int simple_request(uart_drv_t* port, const uint8_t* req, int len) {
  uint8_t rsp[kDfuBufSize];
  int n = 0;
  return request(port, req, len, rsp, &n);
}

// An entry of the open package read whole into OUT.
enum class Read { kOk, kNoEntry, kFailed };
// The size is compared with MAX before the buffer is allocated, so a huge entry costs no memory. A
// size of 0 passes that comparison; for images begin_transfer refuses it later.
Read read_entry(iotzip::Archive* a, const char* name, long max, std::vector<uint8_t>* out) {
  if (iotzip::zip_entry_open(a, name) != 0) return Read::kNoEntry;
  long size = iotzip::zip_entry_size(a);
  if (size < 0 || size > max) {
    if (size > max) logger_error("Package entry %s is larger than %ld bytes.", name, max);
    return Read::kFailed;
  }
  out->assign(static_cast<size_t>(size), 0);
  if (iotzip::zip_entry_read(a, out->data(), size) != size) return Read::kFailed;
  return Read::kOk;
}

// Only opens the entry. One that is over the size limit passes here and is refused when
// dfu_send_object reads it.
bool entry_present(iotzip::Archive* a, const std::string& name) {
  return iotzip::zip_entry_open(a, name.c_str()) == 0;
}

// Both files are in memory before the port is used, so an unreadable entry stops this image before
// its session starts. After that the first nonzero result skips the remaining steps and is
// returned, including the 2 of a failed offset or CRC comparison.
int dfu_send_object(uart_drv_t* port, iotzip::Archive* a, const DfuImage& img) {
  std::vector<uint8_t> dat, bin;
  Read r = read_entry(a, img.dat_file.c_str(), kDfuEntryMax, &dat);
  if (r != Read::kOk) {
    logger_error(r == Read::kNoEntry ? "Cannot open package DAT file!"
                                     : "Cannot read package DAT file!");
    return 1;
  }
  r = read_entry(a, img.bin_file.c_str(), kDfuEntryMax, &bin);
  if (r != Read::kOk) {
    logger_error(r == Read::kNoEntry ? "Cannot open package BIN file!"
                                     : "Cannot read package BIN file!");
    return 1;
  }
  int err = dfu_serial_open(port);
  if (!err) err = dfu_serial_send_init_packet(port, dat.data(), static_cast<uint32_t>(dat.size()));
  if (!err) err = dfu_serial_send_firmware(port, bin.data(), static_cast<uint32_t>(bin.size()));
  if (!err) err = dfu_serial_close(port);
  return err;
}

struct SendStep {
  int kind;
  const char* message;
};
// Images are sent in this order, whatever the manifest's order.
constexpr SendStep send_order[] = {
    {kDfuSoftdeviceBootloader, "Sending SoftDevice+Bootloader image."},
    {kDfuSoftdevice, "Sending SoftDevice image."},
    {kDfuBootloader, "Sending Bootloader image."},
    {kDfuApplication, "Sending Application image."},
};

}  // namespace

// A response is the response marker, the echoed opcode, a result code and then any payload, so
// three bytes are the minimum and 1 is the only accepted result.
int dfu_check_response(uint8_t opcode, const uint8_t* rsp, int len) {
  if (!rsp || len < 3 || rsp[0] != kDfuOpResponse || rsp[1] != opcode) {
    logger_error("Invalid response!");
    return 1;
  }
  if (rsp[2] != 1) {
    // A byte after a failing result is logged as its detail: 0x0B followed by 0x04 appears as
    // 0xB04.
    unsigned code = len > 3 ? (static_cast<unsigned>(rsp[2]) << 8) | rsp[3] : rsp[2];
    logger_error("Bad result code (0x%X)!", code);
    return 1;
  }
  return 0;
}

// SLIP can escape each byte into two and adds an end byte, hence the minus one and the halving;
// the last minus one is the write opcode. MTU 64 gives 63 / 2 = 31, so 30 data bytes, and at worst
// 31 * 2 + 1 = 63 bytes on the line.
int dfu_write_data_max(uint16_t reported) {
  if (reported < kMtuMin) return 0;
  uint16_t m = reported > kMtuClamp ? kMtuClamp : reported;
  return ((m - 1) / 2) - 1;
}

uint16_t dfu_current_mtu() { return mtu.load(); }
void dfu_set_mtu_for_test(uint16_t m) { mtu.store(m); }

// An installed hook replaces the five-second wait entirely. dfu_send_package ignores the return
// value.
int delay_connect() {
  int (*hook)() = delay_hook.load();
  if (hook) return hook();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

// Passing null brings the real wait back.
void dfu_set_delay_for_test(int (*fn)()) { delay_hook.store(fn); }

int dfu_serial_send(uart_drv_t* port, const uint8_t* bytes, int len) {
  log_bytes("-->", bytes, len);
  return uart_slip_send(port, bytes, len);
}

// RSP must have room for kDfuBufSize bytes; LEN may be null. *LEN is 0 after a failed receive, but
// holds the received length when the response itself is refused.
int dfu_serial_get_rsp(uart_drv_t* port, uint8_t opcode, uint8_t* rsp, int* len) {
  int n = 0;
  if (len) *len = 0;
  if (uart_slip_receive(port, rsp, kDfuBufSize, &n) != 0) return 1;
  log_bytes("<--", rsp, n);
  if (len) *len = n;
  return dfu_check_response(opcode, rsp, n);
}

int dfu_serial_ping(uart_drv_t* port, uint8_t id) {
  const uint8_t req[2] = {kDfuOpPing, id};
  uint8_t rsp[kDfuBufSize];
  if (sized_request(port, req, sizeof req, rsp, 4, "Bad ping id!") != 0) return 1;
  if (rsp[3] != id) {
    logger_error("Bad ping id!");
    return 1;
  }
  return 0;
}

// A receipt notification of 0 means the target sends nothing between write packets, which
// dfu_serial_stream_data_crc relies on: it reads no response until its CRC request.
int dfu_serial_open(uart_drv_t* port) {
  ++ping_id;
  if (dfu_serial_ping(port, ping_id) != 0) return 1;
  const uint8_t prn[3] = {kDfuOpSetPrn, 0x00, 0x00};
  logger_info_2("Set Packet Receipt Notification %u", 0u);
  if (simple_request(port, prn, sizeof prn) != 0) return 1;
  const uint8_t get_mtu[1] = {kDfuOpGetMtu};
  uint8_t rsp[kDfuBufSize];
  if (sized_request(port, get_mtu, sizeof get_mtu, rsp, 5, "Invalid MTU!") != 0) return 1;
  // Low byte first: 0x83 0x00 is 131, which allows (131 - 1) / 2 - 1 = 64 data bytes a packet. A
  // value that is too small is stored as well and refused only when streaming.
  mtu.store(static_cast<uint16_t>(rsp[3] | (rsp[4] << 8)));
  return 0;
}

// Nothing is sent, and the port stays open for its owner.
int dfu_serial_close(uart_drv_t*) { return 0; }

int dfu_serial_select_obj(uart_drv_t* port, uint8_t type, uint32_t* max_size, uint32_t* offset,
                          uint32_t* crc) {
  logger_info_2("Selecting Object: type:%u", type);
  const uint8_t req[2] = {kDfuOpSelect, type};
  uint8_t rsp[kDfuBufSize];
  if (sized_request(port, req, sizeof req, rsp, 15, "Invalid object response!") != 0) return 1;
  // Three header bytes and three 32-bit values make up the 15 bytes. The outputs may be null and
  // are written only on success.
  uint32_t m = le32(rsp + 3), o = le32(rsp + 7), c = le32(rsp + 11);
  logger_info_2("Object selected:  max_size:%u offset:%u crc:0x%08X", m, o, c);
  if (max_size) *max_size = m;
  if (offset) *offset = o;
  if (crc) *crc = c;
  return 0;
}

int dfu_serial_create_obj(uart_drv_t* port, uint8_t type, uint32_t size) {
  uint8_t req[6] = {kDfuOpCreate, type};
  put_le32(req + 2, size);
  return simple_request(port, req, sizeof req);
}

int dfu_serial_execute_obj(uart_drv_t* port) {
  const uint8_t req[1] = {kDfuOpExecute};
  return simple_request(port, req, sizeof req);
}

// CRC is carried from call to call: it enters as the checksum of the OFFSET bytes already sent and
// leaves covering this piece too. Returns 1 when sending or the response fails, 2 when the
// target's offset or CRC differs.
int dfu_serial_stream_data_crc(uart_drv_t* port, const uint8_t* bytes, uint32_t len,
                               uint32_t offset, uint32_t* crc) {
  uint32_t running = crc ? *crc : 0;
  logger_info_2("Streaming Data: len:%u offset:%u crc:0x%08X", len, offset, running);
  if (!bytes || len == 0) {
    logger_error("Invalid data!");
    return 1;
  }
  int per_packet = dfu_write_data_max(mtu.load());
  if (per_packet <= 0) {
    logger_error("MTU is too small to send data!");
    return 1;
  }
  uint8_t packet[kDfuBufSize];
  for (uint32_t sent = 0; sent < len;) {
    uint32_t n = len - sent;
    // With 127 bytes a packet, 300 bytes go out as 127, 127 and 46.
    if (n > static_cast<uint32_t>(per_packet)) n = static_cast<uint32_t>(per_packet);
    packet[0] = kDfuOpWrite;
    std::memcpy(packet + 1, bytes + sent, n);
    if (dfu_serial_send(port, packet, static_cast<int>(n + 1)) != 0) return 1;
    sent += n;
  }
  // Continues from the earlier pieces because the target's CRC is compared as one over the whole
  // transfer so far, not over this piece. *CRC is updated even if the comparison below fails.
  running = crc32_compute(bytes, len, &running);
  if (crc) *crc = running;

  const uint8_t req[1] = {kDfuOpCrc};
  uint8_t rsp[kDfuBufSize];
  if (sized_request(port, req, sizeof req, rsp, 11, "Invalid CRC response!") != 0) return 1;
  uint32_t got_offset = le32(rsp + 3), got_crc = le32(rsp + 7);
  int result = 0;
  // A wrong offset does not return at once, so that a CRC mismatch is logged too.
  if (offset + len != got_offset) {
    logger_error("Invalid offset (%u -> %u)!", offset + len, got_offset);
    result = 2;
  }
  if (running != got_crc) {
    logger_error("Invalid CRC (0x%08X -> 0x%08X)!", running, got_crc);
    return 2;
  }
  return result;
}

namespace {
// The start of an object transfer: the progress line, a check that there is
// something to send (EMPTY is the refusal) and the select that gives the
// largest object the target takes.
int begin_transfer(uart_drv_t* port, uint8_t type, const uint8_t* bytes, uint32_t len,
                   const char* starting, const char* empty, uint32_t* max_size) {
  logger_info_1("%s", starting);
  if (!bytes || len == 0) {
    logger_error("%s", empty);
    return 1;
  }
  // The offset and CRC the target reports are not asked for: a transfer starts from byte 0 and
  // does not resume an earlier one.
  return dfu_serial_select_obj(port, type, max_size, nullptr, nullptr) != 0 ? 1 : 0;
}
}  // namespace

int dfu_serial_send_init_packet(uart_drv_t* port, const uint8_t* bytes, uint32_t len) {
  uint32_t max_size = 0;
  if (begin_transfer(port, kDfuObjCommand, bytes, len, "Sending init packet...",
                     "Invalid init packet!", &max_size) != 0)
    return 1;
  // The init packet is sent as a single object, so unlike the firmware it cannot be split to fit.
  if (len > max_size) {
    logger_error("Init packet too big!");
    return 1;
  }
  if (dfu_serial_create_obj(port, kDfuObjCommand, len) != 0) return 1;
  uint32_t crc = 0;
  int err = dfu_serial_stream_data_crc(port, bytes, len, 0, &crc);
  if (err) return err;
  return dfu_serial_execute_obj(port);
}

int dfu_serial_send_firmware(uart_drv_t* port, const uint8_t* bytes, uint32_t len) {
  uint32_t max_size = 0;
  if (begin_transfer(port, kDfuObjData, bytes, len, "Sending firmware file...",
                     "Invalid firmware data!", &max_size) != 0)
    return 1;
  if (max_size == 0) {
    logger_error("Invalid object size!");
    return 1;
  }
  uint32_t offset = 0, crc = 0;
  int result = 0;
  while (offset < len) {
    uint32_t n = len - offset < max_size ? len - offset : max_size;
    if (dfu_serial_create_obj(port, kDfuObjData, n) != 0) return 1;
    // A stream that failed ends the transfer: the object on the target is not
    // the one we meant, and executing it would commit corrupted firmware.
    result = dfu_serial_stream_data_crc(port, bytes + offset, n, offset, &crc);
    if (result) return result;
    offset += n;
    if (offset < len) {
      int err = dfu_serial_execute_obj(port);
      if (err) return err;
    }
  }
  // The last execute activates the image. A target that restarts at once may
  // not answer it; one that answers with an error code has refused the image.
  const uint8_t req[1] = {kDfuOpExecute};
  if (dfu_serial_send(port, req, sizeof req) != 0) return 1;
  uint8_t rsp[kDfuBufSize];
  int n = 0;
  int got = uart_slip_receive_or_silence(port, rsp, kDfuBufSize, &n);
  if (got == 0) {
    log_bytes("<--", rsp, n);
    if (dfu_check_response(kDfuOpExecute, rsp, n) != 0) return 1;
  } else if (got < 0) {
    // Every object's CRC held: silence here is the target restarting into its new image.
    logger_info_1("No answer to the last execute: the target restarted.");
  }
  return result;
}

int dfu_send_package(dfu_param_t* param) {
  if (!param || !param->p_uart || !param->p_pkg_file) return 1;
  std::unique_lock<std::mutex> one(run_mutex, std::try_to_lock);
  if (!one.owns_lock()) {
    logger_error("Another DFU run is in progress!");
    return 1;
  }
  iotzip::Archive* a = iotzip::zip_open(param->p_pkg_file, 0, 'r');
  if (!a) {
    logger_error("Cannot open ZIP package file!");
    return 1;
  }
  std::vector<uint8_t> manifest;
  Read r = read_entry(a, "manifest.json", kDfuManifestMax, &manifest);
  if (r != Read::kOk) {
    logger_error(r == Read::kNoEntry ? "Cannot open package manifest file!"
                                     : "Cannot read package manifest file!");
    iotzip::zip_close(a);
    return 1;
  }
  DfuImageList list;
  if (dfu_manifest_parse(reinterpret_cast<const char*>(manifest.data()),
                         static_cast<int>(manifest.size()), &list) != 0) {
    iotzip::zip_close(a);
    return 1;
  }
  // Every entry that will be sent must be in the package, and whole (its
  // CRC-32 as the archive records it), before anything goes out.
  for (const SendStep& step : send_order) {
    const DfuImage* img = dfu_manifest_find(list, step.kind);
    if (!img) continue;
    bool dat = entry_present(a, img->dat_file), bin = entry_present(a, img->bin_file);
    if (!dat || !bin) {
      logger_error(!dat ? "Cannot open package DAT file!" : "Cannot open package BIN file!");
      logger_error("The package holds no entry \"%s\" named in its manifest.",
                   (!dat ? img->dat_file : img->bin_file).c_str());
      iotzip::zip_close(a);
      return 1;
    }
    std::vector<uint8_t> bytes;
    for (bool is_dat : {true, false}) {
      const std::string& name = is_dat ? img->dat_file : img->bin_file;
      if (read_entry(a, name.c_str(), kDfuEntryMax, &bytes) != Read::kOk) {
        logger_error(is_dat ? "Cannot read package DAT file!" : "Cannot read package BIN file!");
        logger_error("The package entry \"%s\" cannot be read whole (damaged or too large).",
                     name.c_str());
        iotzip::zip_close(a);
        return 1;
      }
    }
  }
  int result = 0;
  for (const SendStep& step : send_order) {
    const DfuImage* img = dfu_manifest_find(list, step.kind);
    if (!img) continue;
    logger_info_1("%s", step.message);
    result = dfu_send_object(param->p_uart, a, *img);
    if (result) break;
    // Between the images of a two-image package the target restarts.
    if (list.count == 2 && step.kind != kDfuApplication) delay_connect();
  }
  iotzip::zip_close(a);
  return result;
}
