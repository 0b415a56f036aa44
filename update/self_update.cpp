#include "update/self_update.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "core/log.h"
#include "core/signed_image.h"
#include "core/sysutil.h"
#include "platform/actions.h"
#include "platform/paths.h"
#include "update/elf_check.h"
#include "update/hex_image.h"
#include "update/peers.h"
#include "update/update_claim.h"

namespace {

constexpr uint16_t kMsgBoot = 0x0007;
constexpr uint8_t kCmdStart = 0x20;
constexpr uint8_t kCmdChunk = 0x08;
constexpr uint8_t kCmdVerify = 0x10;
constexpr uint8_t kCmdRestart = 0x40;
constexpr uint32_t kReplyEvery = 2048;
// A transfer whose sender stays silent this long is abandoned: its OTA mode ends.
constexpr int kTransferIdleS = 30;

enum Status : uint8_t { kStarted = 0, kRestart = 1, kProgress = 2, kRefused = 8 };

// Bus-road transfer state: used only by the lock-controller line's handler thread.
FirmwareInfo firmware_info;
bool transfer_broken = false;  // a chunk was refused: nothing is installed until a new start
bool transfer_open = false;    // a start came and no install, refusal or restart ended it yet
bool transfer_installed = false;  // the last transfer installed its library (until a new start)

// The names the two roads hold the one-update-at-a-time claim under.
constexpr const char* kBusUpdate = "module library (bus)";
constexpr const char* kCloudUpdate = "module library (cloud)";

// The bus transfer holds the update claim as long as its own claim (renewed by
// each frame, lapsing after kTransferIdleS of silence).
int bus_claim_live() { return updatepeer::bus_transfer_claimed(); }

// The transfer ends: its OTA mode and its update claim with it.
void end_transfer() {
  transfer_open = false;
  updatepeer::bus_transfer_claim(0);
  update_release_of(kBusUpdate);
}

// Takes the update claim for a new bus transfer (the OTA mode first: the claim
// lives as long as it); 0, with the claim's log line, when another update runs.
bool start_bus_claim() {
  updatepeer::bus_transfer_claim(kTransferIdleS);
  if (update_claimed_by() == kBusUpdate) return true;  // a new start of this transfer
  if (update_claim_while(kBusUpdate, bus_claim_live) == 1) return true;
  updatepeer::bus_transfer_claim(0);
  return false;
}

// Reads four bytes low byte first: 78 56 34 12 gives 0x12345678. Each byte is widened before its
// shift, so a top byte of 0x80 or more cannot land in the sign bit of an int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The 12-byte reply to REQ with STATUS, on LINE (0 dealer line, 1 lock controller, 2 BLE chip).
void send_reply(int line, const uint8_t* req, uint8_t status) {
  // Source and target of the request are swapped, so the reply goes back to its sender under the
  // same message id. The declared data length is 2: the status and a zero byte.
  uint8_t r[12] = {0x02, req[2], req[1], req[3], req[4], 0x02, 0x00, status, 0x00, 0, 0, 0x03};
  // The CRC covers r[1] to r[8], from the target to the last data byte, and is stored low byte
  // first. It has to be computed after the status is in place.
  uint16_t crc = crc16_ccitt(r + 1, 8);
  r[9] = static_cast<uint8_t>(crc);
  r[10] = static_cast<uint8_t>(crc >> 8);
  switch (line) {
    case 0:
      dev_send_to_ECU(r, sizeof r);
      break;
    case 1:
      dev_send_to_GD32(r, sizeof r);
      break;
    case 2:
      dev_send_to_bluetooth(r, sizeof r);
      break;
    default:
      break;
  }
}

// Acceptance callback shared by both roads: 1 lets the file become the slot's library, 0 refuses
// it.
int check_library(const char* host_file, void*) {
  char why[160];
  if (elf_library_check(host_file, why, sizeof why)) return 1;
  mlog(LOG_ERROR, "self-update: the new library is refused: %s\n", why);
  std::printf("self-update: library refused: %s\r\n", why);
  return 0;
}

void print_slot(const char* slot) {
  dmsg(std::strcmp(slot, kLibSlotA) == 0 ? "savefile is libIotSvr.so \r"
                                         : "savefile is libIotSvrEx.so \r");
}

std::atomic<bool> session_proven{false};  // this process marked its first subscribed session
std::atomic<int> running_override{-1};     // test hook; -1: ask the loader

// The slot this library was loaded from: 1 slot A, 2 slot B, 0 another file.
// The file the loader mapped, else the device path the host started it as (a
// root without installed libraries loads them from the build tree).
int running_slot() {
  int forced = running_override.load();
  if (forced >= 0) return forced;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&handle_opencpu_upgrade_task), &info) && info.dli_fname) {
    if (plat::path(kLibSlotA) == info.dli_fname) return 1;
    if (plat::path(kLibSlotB) == info.dli_fname) return 2;
  }
  int type = updatepeer::running_library();
  return type == 1 || type == 2 ? type : 0;
}

const char* slot_path(int type) { return type == 1 ? kLibSlotA : type == 2 ? kLibSlotB : nullptr; }

// The library the host last saw prove itself ("" when it keeps none).
std::string host_proven_library() {
  char text[512];
  std::memset(text, 0, sizeof text);
  int n = read_file2buf(kHostTrialState, text, sizeof text - 1);
  if (n <= 0) return "";
  text[n] = '\0';
  for (char* line = std::strtok(text, "\r\n"); line; line = std::strtok(nullptr, "\r\n"))
    if (std::strncmp(line, "good=", 5) == 0) return line + 5;
  return "";
}

// Why no new library may be installed now (null when one may), with the slot
// it would go to: not while the running library is still on trial (the slot
// left is then the proven library, the one the host goes back to), and never
// over the proven library.
const char* install_refusal(const char* slot) {
  if (!self_update_library_proven()) return "the running library is still on trial";
  std::string good = host_proven_library();
  if (slot && !good.empty() && good == slot) return "that slot holds the last proven library";
  return nullptr;
}

// The selector, or null when it cannot be read.
const char* read_selector(char* buf) {
  // The result points into the caller's buffer, which must hold 65 bytes and outlive every use of
  // the selector.
  if (get_so_libiot(buf, 65) != 1) return nullptr;
  return buf;
}

// A slot about to be rewritten is no longer what the next start loads: when the
// selector names it (an install waiting for its restart), the selector goes back
// to the running library first, so that a write cut short or refused (its old
// file possibly removed for room) never leaves a selector naming a broken file.
bool unselect(const char* slot) {
  char buf[65] = {0};
  const char* sel = read_selector(buf);
  if (!sel || std::strcmp(sel, slot) != 0) return true;
  const char* running = slot_path(running_slot());
  if (!running || std::strcmp(running, slot) == 0) {
    mlog(LOG_ERROR, "self-update: %s is selected and the running library is unknown\n", slot);
    return false;
  }
  if (set_so_libiot(running) != 1) {
    mlog(LOG_ERROR, "self-update: the selector could not be set back to %s\n", running);
    return false;
  }
  mlog(LOG_DEBUG, "self-update: %s replaces the library waiting in %s\n", running, slot);
  return true;
}

// True when the selector names a library slot other than the running one:
// an install is waiting for the restart.
bool install_pending() {
  char buf[65] = {0};
  const char* sel = read_selector(buf);
  if (!sel) return false;
  int named = std::strcmp(sel, kLibSlotA) == 0 ? 1 : std::strcmp(sel, kLibSlotB) == 0 ? 2 : 0;
  return named != 0 && named != running_slot();
}

// After a signature refusal: the selector goes back to BEFORE when the download
// pointed it away from an install waiting for its restart, provided that library
// is still whole in its slot (the download may have removed it for room; the
// selector then stays on the running library).
void restore_selector(const std::string& before) {
  if (before != kLibSlotA && before != kLibSlotB) return;
  char buf[65] = {0};
  const char* now = read_selector(buf);
  if (now && before == now) return;
  char why[160];
  if (!elf_library_check(plat::path(before.c_str()).c_str(), why, sizeof why)) {
    mlog(LOG_ERROR, "self-update: %s is gone (%s), the running library stays selected\n",
         before.c_str(), why);
    return;
  }
  if (set_so_libiot(before.c_str()) == 1)
    mlog(LOG_DEBUG, "self-update: the selector names %s again\n", before.c_str());
}

int cloud_slot(char* out, int cap, void*) {
  char buf[65] = {0};
  const char* sel = read_selector(buf);
  if (!sel) dmsg("get_so_libiot()=0  \r");
  const char* slot = choose_library_slot(Road::cloud, sel, running_slot());
  if (const char* why = install_refusal(slot)) {
    mlog(LOG_ERROR, "self-update: no new library into %s: %s\n", slot, why);
    return 0;
  }
  if (!unselect(slot)) return 0;
  print_slot(slot);
  std::snprintf(out, static_cast<size_t>(cap), "%s", slot);
  return 1;
}

// Writes the first N image bytes into SLOT (temporary name, checked, renamed).
int install_image(const char* slot, const uint8_t* image, uint32_t n) {
  AtomicFile f;
  if (!atomic_file_open(&f, slot, 0755)) {
    mlog(LOG_ERROR, "self-update: cannot create %s\n", slot);
    return 0;
  }
  // Room counted with what the old inactive library frees; it is removed first
  // when the new one does not fit beside it. SLOT is never the running library
  // nor the proven one (choose_library_slot, install_refusal).
  if (!atomic_file_make_room(&f, n, 1)) {
    mlog(LOG_ERROR, "self-update: no room for %u bytes in %s\n", n, slot);
    atomic_file_abort(&f);
    return 0;
  }
  if (!atomic_file_write(&f, image, n)) {
    mlog(LOG_ERROR, "self-update: writing %s failed\n", slot);
    atomic_file_abort(&f);
    return 0;
  }
  return atomic_file_commit(&f, check_library, nullptr);
}

void verify_and_install(int line, const uint8_t* frame) {
  FirmwareInfo& fw = firmware_info;
  uint32_t n = fw.length;
  dmsg("## total_len =%d \r\n", static_cast<int>(n));
  uint8_t status = kRefused;
  if (transfer_broken) {
    mlog(LOG_ERROR, "self-update: a chunk of this transfer was refused, nothing installed\n");
  } else if (n < 4 || n > fw.received) {
    mlog(LOG_ERROR, "self-update: announced length %u refused (%u bytes received)\n", n,
         fw.received);
  } else {
    uint32_t stored = le32(fw.image + n - 4);
    uint32_t computed = CRCCCITT8bit(fw.image, static_cast<int>(n - 4), 0xFFFFFFFFu, 0);
    dmsg("## ReadCRC =%x \r\n", stored);
    dmsg("## FirmWareCRC =%x \r\n", computed);
    if (stored != computed) {
      dmsg("\r\n ## FirmWareCRC check failed \r");
    } else {
      dmsg("\r\n ## FirmWareCRC OK \r");
      // With a provisioned key the image ends in its signature block (inside
      // the CRC): the library is the bytes before it, checked before anything.
      uint32_t lib_len = n - 4;
      SignedHeader hdr;
      int checked = 0;
      bool signed_ok = true;
      if (signed_key_present()) {
        const uint8_t* block = nullptr;
        size_t block_len = 0;
        if (lib_len >= static_cast<uint32_t>(kSignatureBlockLen)) {
          lib_len -= kSignatureBlockLen;
          block = fw.image + lib_len;
          block_len = kSignatureBlockLen;
        }
        signed_ok = signed_image_gate("bus transfer", kSignedTargetModule, fw.image, lib_len, block,
                                      block_len, &hdr, &checked) == 1;
      }
      char buf[65] = {0};
      const char* slot = choose_library_slot(Road::bus, read_selector(buf), running_slot());
      const char* why = install_refusal(slot);
      if (signed_ok) {
        print_slot(slot);
        dmsg("save_file -> %s\r\n", slot);
      }
      if (!signed_ok) {
      } else if (why) {
        mlog(LOG_ERROR, "self-update: no new library into %s: %s\n", slot, why);
      } else if (!unselect(slot)) {
      } else if (install_image(slot, fw.image, lib_len) && set_so_libiot(slot) == 1) {
        mlog(LOG_DEBUG, "self-update: %u bytes installed in %s, selected\n", lib_len, slot);
        status = kProgress;
        transfer_installed = true;
        if (checked) signed_image_installed(hdr);
      }
    }
  }
  fw.received = 0;
  end_transfer();  // installed or refused: the bus goes back to its polls
  send_reply(line, frame, status);
}

}  // namespace

FirmwareInfo* get_firmware_info() { return &firmware_info; }

const char* choose_library_slot(Road road, const char* selector, int running_type) {
  // 21 is the full length of the slot A path, so text after it, such as a line end, does not
  // matter. The slot B path already differs at its 19th character, E instead of the dot.
  bool names_a = selector && std::strncmp(selector, kLibSlotA, 21) == 0;
  const char* slot;
  // Both roads pick the slot the selector does not name. They part only when it cannot be read:
  // cloud takes A, bus takes B.
  if (road == Road::cloud)
    slot = names_a ? kLibSlotB : kLibSlotA;
  else
    slot = (selector && !names_a) ? kLibSlotA : kLibSlotB;
  // The running library is the one to come back to: it is never overwritten.
  const char* running = running_type == 1 ? kLibSlotA : running_type == 2 ? kLibSlotB : nullptr;
  if (running && std::strcmp(slot, running) == 0) {
    // Comparing pointers is enough because slot was assigned from these same constants. With
    // running_type 1 and slot A chosen, the result becomes slot B.
    slot = slot == kLibSlotA ? kLibSlotB : kLibSlotA;
    mlog(LOG_DEBUG, "self-update: %s is running, the new library goes to %s\n", running, slot);
  }
  return slot;
}

int get_so_filename(char* out) { return out ? get_so_libiot(out, 65) : 0; }

void handle_openCPU_ota_task(const char* id, const uint8_t* rec, int len) {
  char saved[65] = {0};
  if (!self_update_library_proven()) {
    // The other slot holds the library the host goes back to: it stays.
    mlog(LOG_ERROR, "self-update: cloud update refused: the running library is still on trial\n");
    updatepeer::answer_ota(id, rec, 0);
    return;
  }
  UpdateClaim claim(kCloudUpdate);  // held until the restart, or the failure's answer
  if (!claim.held()) {
    updatepeer::answer_ota(id, rec, 0);
    return;
  }
  // The selector as it was: a signature refusal leaves it so (see restore_selector).
  char before_buf[65] = {0};
  const char* before_sel = read_selector(before_buf);
  std::string before = before_sel ? before_sel : "";
  SignedHeader hdr;
  int checked = 0;
  int sig_refused = 0;
  int got = updatepeer::fetch_firmware(rec, len, 5, cloud_slot, check_library, saved, sizeof saved,
                                       &hdr, &checked, &sig_refused);
  if (got < 0) return;
  if (got == 0 && sig_refused) restore_selector(before);
  int result = 0;
  if (got == 1) {
    // The selector is switched last, once the library is in its slot.
    if (set_so_libiot(saved) == 1) {
      result = 1;
      if (checked) signed_image_installed(hdr);
    } else {
      mlog(LOG_ERROR, "self-update: the selector could not be switched to %s\n", saved);
    }
  }
  updatepeer::answer_ota(id, rec, result);
  if (result != 1) return;
  set_systerm_backup(1);
  dmsg("ready to restart \r");
  mlog(LOG_DEBUG, "self-update: %s installed, restarting\n", saved);
  updatepeer::wait_answers_delivered();  // the answer leaves before the module restarts
  reboot_system_now();
}

int handle_opencpu_upgrade_task(int line, const uint8_t* frame, int len) {
  if (!frame || len < 10) return 0;
  int n = frame[5] | (frame[6] << 8);
  if (n < 1 || n + 10 > len || (frame[3] | (frame[4] << 8)) != kMsgBoot) return 0;
  const uint8_t* d = frame + 7;
  FirmwareInfo& fw = firmware_info;
  switch (d[0]) {
    case kCmdStart:
      if (!self_update_library_proven()) {
        mlog(LOG_ERROR, "self-update: bus transfer refused: the running library is still on trial\n");
        send_reply(line, frame, kRefused);
        break;
      }
      if (!start_bus_claim()) {
        transfer_open = false;
        send_reply(line, frame, kRefused);
        break;
      }
      std::memset(&fw, 0, sizeof fw);
      transfer_broken = false;
      transfer_installed = false;
      transfer_open = true;
      send_reply(line, frame, kStarted);
      break;
    case kCmdChunk: {
      if (transfer_open && !updatepeer::bus_transfer_claimed()) {
        // The sender was silent past the idle time: the transfer was abandoned.
        mlog(LOG_ERROR, "self-update: chunk after %d s of silence refused, transfer abandoned\n",
             kTransferIdleS);
        transfer_broken = true;
        end_transfer();
        send_reply(line, frame, kRefused);
        break;
      }
      if (transfer_open) updatepeer::bus_transfer_claim(kTransferIdleS);
      uint32_t chunk = n >= 7 ? static_cast<uint32_t>(d[5] | (d[6] << 8)) : 0;
      if (n < 7 || 7 + chunk > static_cast<uint32_t>(n)) {
        mlog(LOG_ERROR, "self-update: malformed chunk of %d data bytes refused\n", n);
        transfer_broken = true;
        end_transfer();
        send_reply(line, frame, kRefused);
        break;
      }
      if (chunk > kFirmwareMax - fw.received) {
        mlog(LOG_ERROR, "self-update: chunk past %d bytes refused\n", kFirmwareMax);
        transfer_broken = true;
        end_transfer();
        send_reply(line, frame, kRefused);
        break;
      }
      fw.length = le32(d + 1);
      std::memcpy(fw.image + fw.received, d + 7, chunk);
      fw.received += chunk;
      dmsg("## firmware_info_len =%d \r\n", static_cast<int>(fw.received));
      if (fw.received % kReplyEvery == 0) send_reply(line, frame, kProgress);
      break;
    }
    case kCmdVerify:
      verify_and_install(line, frame);
      break;
    case kCmdRestart: {
      // A restart belongs to a transfer that installed, and never cuts into
      // another running update (a bootloader hand-over, a cloud job, the BLE
      // board): any bus node can send 0x40, so a stray one is refused.
      const char* busy = update_claimed_by();
      if (busy == kBusUpdate) busy = nullptr;  // this transfer's own claim
      if (!busy && updatepeer::ota_claimed() && !updatepeer::bus_transfer_claimed())
        busy = "firmware";
      if (!transfer_installed || busy) {
        if (busy)
          mlog(LOG_ERROR, "self-update: restart refused: the %s update is running\n", busy);
        else
          mlog(LOG_ERROR, "self-update: restart refused: no transfer installed a library\n");
        send_reply(line, frame, kRefused);
        break;
      }
      transfer_installed = false;
      end_transfer();
      // The backup keeps the system with its new library: without an install
      // (the selector still names the running library) the restart is only a restart.
      if (install_pending()) set_systerm_backup(1);
      dmsg("ready to restart \r");
      reboot_system();
      send_reply(line, frame, kRestart);
      break;
    }
    default:
      break;
  }
  return 0;
}

int ota_opencpu_recovery_handle() {
  plat::host_shell("rm -rf /iot/log/*");
  log_reopen_hour_files();  // the channels let go of the removed hour files
  plat::host_shell("umount /sdcard/");
  plat::host_shell("mount -t ubifs /dev/ubi0_0 /sdcard");
  if (!check_file_exist("/sdcard/iot/bin/iotSvr")) {
    mlog(LOG_ERROR, "recover remount fs failed.\n");
    return 0;
  }
  plat::host_shell("rm -rf /run/fs.ubifs");
  plat::host_shell("mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs -m 2048 -e 126976 -c 2146 -F");
  dmsg(" fsfile_size=%d\r\n", get_filesize("/run/fs.ubifs"));
  plat::host_shell("rm -rf /run/fs.ubifs");
  // The backup partition is formatted only with an image that exists.
  bool image = check_file_exist("/run/runsysfs.ubi") == 1;
  if (image) {
    plat::host_shell("ubiformat /dev/mtd16 -f /run/runsysfs.ubi");
    plat::host_shell("rm -rf /run/runsysfs.ubi");
  } else {
    mlog(LOG_ERROR, "recover sys_bak: /run/runsysfs.ubi missing, backup partition not written\n");
  }
  plat::host_shell("umount /sdcard/");
  if (!image) return 0;
  mlog(LOG_DEBUG, "recover sys_bak success.\n");
  return 2;
}

void report_host_rollback() {
  char note[512];
  std::memset(note, 0, sizeof note);
  int n = read_file2buf(kRollbackNote, note, sizeof note - 1);
  if (n <= 0) return;
  note[n] = '\0';
  note[std::strcspn(note, "\r\n")] = '\0';
  std::printf("self-update rollback: %s\r\n", note);
  std::fflush(stdout);
  mlog(LOG_ERROR, "self-update rollback: %s\n", note);
  // The backup the failed update asked for would keep the library that was
  // given up, and its first step clears the logs that tell why: it is dropped
  // before the note is.
  if (get_systerm_backup() != 0 && set_systerm_backup(0) != 1)
    mlog(LOG_ERROR, "self-update rollback: the backup flag could not be cleared\n");
  std::remove(plat::path(kRollbackNote).c_str());
}

int self_update_library_proven() {
  if (session_proven.load()) return 1;
  std::string good = host_proven_library();
  if (good.empty()) return 1;  // no trial: the host keeps no proven library
  const char* running = slot_path(running_slot());
  return running && good == running ? 1 : 0;
}

void self_update_reset_for_test(int running_type) {
  session_proven = false;
  running_override = running_type;
}

void report_session_proven() {
  session_proven = true;
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    const char* lib = "?";
    if (dladdr(reinterpret_cast<void*>(&report_session_proven), &info) && info.dli_fname)
      lib = info.dli_fname;
    char text[320];
    int n =
        std::snprintf(text, sizeof text, "pid=%ld lib=%s\n", static_cast<long>(::getpid()), lib);
    if (n < 0) return;
    // Written whole and renamed, so the host never reads half a marker.
    std::string file = plat::path(kProvenMarker);
    ::mkdir(plat::path("/run").c_str(), 0755);  // a bare root may have none
    std::string tmp = file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f && std::fwrite(text, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    if (f && std::fclose(f) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), file.c_str()) == 0) return;
    std::remove(tmp.c_str());
    mlog(LOG_ERROR, "self-update: the session marker %s could not be written\n", kProvenMarker);
  });
}

void clear_update_leftovers() {
  const char* files[] = {kLibSlotA,
                         kLibSlotB,
                         boot_image_file(BootTarget::display),
                         boot_image_file(BootTarget::c20),
                         boot_image_file(BootTarget::cw40),
                         boot_image_file(BootTarget::gd32),
                         kSignatureDownload};
  for (const char* file : files) {
    int n = atomic_file_sweep(file);
    if (n > 0) mlog(LOG_ERROR, "update: removed %d unfinished download(s) of %s\n", n, file);
  }
  // A job's signature is read at once after its download: one left behind
  // belongs to a job that a restart cut.
  std::remove(plat::path(kSignatureDownload).c_str());
  // No hand-over runs at start-up: a controller image left by a restart or a
  // power cut in the middle of one would only take room for good.
  for (BootTarget t : {BootTarget::display, BootTarget::c20, BootTarget::cw40, BootTarget::gd32}) {
    const char* file = boot_image_file(t);
    std::string path = plat::path(file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0)
      mlog(LOG_ERROR, "update: removed %s left by an earlier hand-over\n", file);
    else
      mlog(LOG_ERROR, "update: cannot remove %s: %s\n", file, std::strerror(errno));
  }
}
