// One sequence, four devices: each bootloader target is a row of timings,
// counts, addresses and console texts that drives the same steps.
#include "update/boot_sequence.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/paths.h"
#include "update/hex_image.h"
#include "update/peers.h"

namespace {

// Bus addresses: the devices, and who speaks to them (the bootloader address
// towards the bus devices, the service's own towards the lock controller).
constexpr uint8_t kAddrMotor = 0x01;
constexpr uint8_t kAddrDisplay = 0x03;
constexpr uint8_t kAddrService = 0x06;
constexpr uint8_t kAddrLock = 0x08;
constexpr uint8_t kAddrBootloader = 0xAA;
constexpr int kFrameOverhead = 10;  // a frame is its data length + 10 bytes

constexpr uint16_t kIdBootVersion = 0x0003;
constexpr uint16_t kIdBootCommand = 0x0007;
constexpr uint16_t kIdDisplayMode = 0xFF12;
constexpr uint8_t kCmdToBootloader = 0x20;
constexpr uint8_t kCmdErase = 0x01;
constexpr uint8_t kCmdBlock = 0x08;
constexpr uint8_t kCmdCheckCrc = 0x10;
constexpr uint8_t kCmdToApp = 0x40;
constexpr int kStateBootloader = 0;  // in the bootloader, ready
constexpr int kStateDone = 2;        // the command succeeded
constexpr int kStateApplication = 1;
constexpr int kBlockMax = 2048;
constexpr int kBlockHeader = 7;  // command, address (4), length (2)
constexpr int kAnswerBuf = 256;

// Tries of a request and the wait for each answer.
struct Tries {
  int count;
  int wait_s;
};
constexpr int kStateWaitMs = 100;  // the state query's wait
constexpr int kAppWaitMs = 1000;   // the motor controller's switch to its application
constexpr int kQuietTimes = 4;     // a drain gives up after this many quiet times (and 1 s)

std::atomic<int> time_scale_pct{100};
// Per image: the reading (its generation) of the hand-over in which an erase
// command was sent; 0 when none.
std::atomic<unsigned> erased_in[4];

// The console lines that differ between the devices.
struct Texts {
  const char* to_bootloader;  // null: nothing printed
  const char* state_err;
  const char* send;
  const char* send_err;
  const char* crc;
  const char* crc_err;
  const char* to_app;
  const char* to_app_err;
  const char* ok;
};

struct Profile {
  const char* name;
  BootTarget image;
  uint8_t target, source;
  Tries version;
  int state_tries;  // 100 ms each
  int first_sector, sectors;
  Tries erase;
  uint32_t first_block, block_step;  // in the bootloader's address unit
  int blocks, block_bytes;
  Tries block;
  Tries crc;
  bool display_slave;  // the display is made bus slave first (motor controller)
  bool app_confirmed;  // the switch to the application is a request (motor controller)
  bool gd_traces;      // the lock controller's per-sector and per-block lines
  Texts texts;
};

// clang-format off
constexpr Texts kMotorTexts(const char* to_bootloader, const char* send, const char* send_err,
                            const char* ok) {
  return {to_bootloader, "check_correct_bootloader_state err\r", send, send_err,
          "check_crc_cmd \r", "check_crc_cmd err\r", "switch_to_app \r", "switch_to_app err\r",
          ok};
}

// name, image, target, source, version tries, state tries, first sector, sectors, erase tries,
// first block, block step, blocks, block bytes, block tries, crc tries, flags, texts.
constexpr Profile kDisplay = {
    "display", BootTarget::display, kAddrDisplay, kAddrBootloader, {5, 2}, 10, 0, 120, {5, 2},
    0x08004000u, 2048, 120, 2048, {5, 5}, {3, 2}, false, false, false,
    {"switch_display_to_bootloader \r", "check_correct_bootloader_state err\r",
     "send_display_firmware \r", "send_display_firmware err\r", "check_display_crc_cmd \r",
     "check_display_crc_cmd err\r", "switch_display_to_app \r", "switch_display_to_app err\r",
     "OTA Display OK \r"}};

// C20: word addresses, 1024 words (2048 bytes) a block.
constexpr Profile kC20 = {
    "C20", BootTarget::c20, kAddrMotor, kAddrBootloader, {5, 2}, 10, 1, 7, {3, 2},
    0x3E8000u, 1024, 56, 2048, {3, 2}, {3, 2}, true, true, false,
    kMotorTexts("switch_motor_to_bootloader \r", "send_controller_firmware \r",
                "send_controller_firmware err\r", "OTA MC OK \r")};

constexpr Profile kCW40 = {
    "CW40", BootTarget::cw40, kAddrMotor, kAddrBootloader, {5, 2}, 5, 1, 7, {5, 2},
    0x08005000u, 2048, 110, 2048, {3, 5}, {3, 2}, true, true, false,
    kMotorTexts("switch_CW40_to_bootloader \r", "send_CW40_firmware \r",
                "send_CW40_firmware err\r", "OTA CW40 OK \r")};

// The lock controller is addressed by the service itself, on its own line.
constexpr Profile kGd32 = {
    "GD32", BootTarget::gd32, kAddrLock, kAddrService, {5, 1}, 10, 0, 112, {3, 2},
    0x08004000u, 1024, 112, 1024, {3, 2}, {3, 2}, false, false, true,
    {nullptr, "check_bootloader_state err\r", "send_controller_firmware \r",
     "send_controller_firmware err\r", "check_crc_cmd \r", "check_crc_cmd err\r",
     "switch_to_app \r", "switch_to_app err\r", "OTA GD32 OK \r"}};
// clang-format on

int data_len(const uint8_t* f) { return f[5] | (f[6] << 8); }

// The state in an answer: its first two data bytes, little-endian (-1 when
// the answer carries fewer).
int state_of(const uint8_t* answer, int n) {
  if (n < 12 || data_len(answer) < 2) return -1;
  return answer[7] | (answer[8] << 8);
}

void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(boot_scaled_ms(ms)));
}

// The bootloaders' answers name no request: a late answer, or a copy of one,
// arriving after the next request went out would be taken for its verdict.
// So after a try that went unanswered or got an answer it did not ask for
// (and after the step that had such a try), the line owes a drain: before the
// next request it must stay quiet, for that answer's id, a whole wait of the
// try that went astray. Answers arriving meanwhile are dropped and start the
// quiet time again. One hand-over runs at a time (update/update_claim.h).
struct Drain {
  bool owed = false;
  uint16_t id = 0;
  uint8_t frame[3] = {};  // the request's start: its target and source
  int quiet_ms = 0;
};
Drain drain;

void owe_drain(uint16_t id, const uint8_t* frame, int wait_ms) {
  if (drain.owed && drain.id == id && drain.frame[1] == frame[1] && drain.frame[2] == frame[2]) {
    if (wait_ms > drain.quiet_ms) drain.quiet_ms = wait_ms;
    return;
  }
  drain.owed = true;
  drain.id = id;
  std::memcpy(drain.frame, frame, sizeof drain.frame);
  drain.quiet_ms = wait_ms;
}

// 1 when the line is (or fell) quiet, 0 when a drain found no quiet time.
int settle() {
  if (!drain.owed) return 1;
  int quiet = boot_scaled_ms(drain.quiet_ms);
  int ok = updatepeer::quiet(drain.id, drain.frame, quiet, kQuietTimes * quiet + 1000);
  if (!ok)
    mlog(LOG_ERROR, "%d/%s answers of %#x keep arriving: the line never fell quiet\n", __LINE__,
         __func__, drain.id);
  drain.owed = false;
  return ok;
}

// One try of a request with its (scaled) wait, after any drain owed: 0 (and
// nothing sent) when the line did not fall quiet.
int ask(uint16_t id, const uint8_t* frame, int len, int wait_ms, uint8_t* answer) {
  if (!settle()) {
    owe_drain(id, frame, wait_ms);
    return 0;
  }
  return updatepeer::request(id, frame, len, boot_scaled_ms(wait_ms), answer);
}

int image_index(const Profile& p) { return static_cast<int>(p.image); }
void note_erase(const Profile& p) { erased_in[image_index(p)] = boot_image_generation(p.image); }
bool erased_this_handover(const Profile& p) {
  unsigned gen = boot_image_generation(p.image);
  return gen != 0 && erased_in[image_index(p)].load() == gen;
}

// Across hand-overs (and restarts): a marker file per device, written when an
// erase began and removed when a run ended with the device in its new
// application. A device found marked may hold a half-written application.
std::string erase_marker(const Profile& p) {
  char name[48];
  std::snprintf(name, sizeof name, "/iot/conf/boot_erased_%02x", p.target);
  return plat::path(name);
}
void mark_erased(const Profile& p) {
  std::string path = erase_marker(p);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    mlog(LOG_ERROR, "%d/%s %s erase marker %s not written\n", __LINE__, __func__, p.name,
         path.c_str());
    return;
  }
  std::fputs(p.name, f);
  std::fclose(f);
}
bool marked_erased(const Profile& p) {
  FILE* f = std::fopen(erase_marker(p).c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}
void clear_erased(const Profile& p) { std::remove(erase_marker(p).c_str()); }

int command_frame(const Profile& p, uint8_t* out, int cap, const uint8_t* data, int n) {
  return updatepeer::build_frame(out, cap, p.target, p.source, kIdBootCommand, data, n);
}

// Sends a command up to TRIES times, each waiting WAIT_S seconds, until the
// answer carries state WANT. NO_ANSWER is printed for each silent try.
int command_until(const uint8_t* frame, int len, int tries, int wait_s, int want,
                  const char* state_text, const char* no_answer) {
  uint8_t answer[kAnswerBuf];
  bool astray = false;
  for (int t = 0; t < tries; ++t) {
    int n = ask(kIdBootCommand, frame, len, wait_s * 1000, answer);
    if (n == 0) {
      if (no_answer) dmsg("%s", no_answer);
      owe_drain(kIdBootCommand, frame, wait_s * 1000);
      astray = true;
      continue;
    }
    int state = state_of(answer, n);
    if (state_text) dmsg(state_text, state);
    if (state == want) {
      // the step went astray before: its late answers may still come
      if (astray) owe_drain(kIdBootCommand, frame, wait_s * 1000);
      return 1;
    }
    owe_drain(kIdBootCommand, frame, wait_s * 1000);
    astray = true;
  }
  return 0;
}

int two_byte_command(const Profile& p, uint8_t cmd, uint8_t arg, uint8_t* out) {
  const uint8_t d[2] = {cmd, arg};
  return command_frame(p, out, kFrameOverhead + 2, d, 2);
}

// ---- the steps

int boot_version(const Profile& p) {
  uint8_t q[kFrameOverhead];
  int len = updatepeer::build_frame(q, sizeof q, p.target, p.source, kIdBootVersion, nullptr, 0);
  uint8_t answer[kAnswerBuf];
  for (int t = 0; t < p.version.count; ++t) {
    int n = ask(kIdBootVersion, q, len, p.version.wait_s * 1000, answer);
    if (n == 0 || data_len(answer) == 0) {
      dmsg("not response \r");
      owe_drain(kIdBootVersion, q, p.version.wait_s * 1000);
      continue;
    }
    dmsg("bootloader_version =%x \r\n", answer[7]);
    if (answer[7] == 2) return 1;
    owe_drain(kIdBootVersion, q, p.version.wait_s * 1000);
  }
  return 0;
}

int to_bootloader(const Profile& p) {
  uint8_t f[kFrameOverhead + 2];
  int len = two_byte_command(p, kCmdToBootloader, 0x00, f);
  int sent = updatepeer::send(f, len);
  pause_ms(100);
  return sent == len ? 1 : 0;
}

// The state check; *ANSWERED tells whether the device answered at all.
int bootloader_state(const Profile& p, bool* answered) {
  uint8_t q[kFrameOverhead];
  int len = command_frame(p, q, sizeof q, nullptr, 0);
  uint8_t answer[kAnswerBuf];
  for (int t = 0; t < p.state_tries; ++t) {
    int n = ask(kIdBootCommand, q, len, kStateWaitMs, answer);
    owe_drain(kIdBootCommand, q, kStateWaitMs);  // answered or not, a query's copies may follow
    if (n == 0) continue;
    if (answered) *answered = true;
    int state = state_of(answer, n);
    dmsg("bootloader_state =%d \r\n", state);
    if (state == kStateBootloader) return 1;
  }
  return 0;
}

int erase_sectors(const Profile& p) {
  dmsg("erase_controller_sectors \r");
  mark_erased(p);  // before the first erase command: it may be cut anywhere after
  for (int s = p.first_sector; s < p.first_sector + p.sectors; ++s) {
    if (p.gd_traces) dmsg("erase_gd32_sector %d  \r\n", s);
    uint8_t f[kFrameOverhead + 2];
    int len = two_byte_command(p, kCmdErase, static_cast<uint8_t>(s), f);
    note_erase(p);  // from here on the device may hold no application
    if (!command_until(f, len, p.erase.count, p.erase.wait_s, kStateDone, nullptr,
                       p.gd_traces ? "not response  \r" : nullptr))
      return 0;
  }
  return 1;
}

bool erased(const uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

int send_blocks(const Profile& p) {
  dmsg("%s", p.texts.send);
  uint8_t data[kBlockHeader + kBlockMax];
  uint8_t f[kFrameOverhead + kBlockHeader + kBlockMax];
  int ok = 0;
  for (int b = 0; b < p.blocks; ++b) {
    if (p.gd_traces) dmsg("block_word %d \r\n", b);
    uint8_t* bytes = data + kBlockHeader;
    if (boot_image_read(p.image, b * p.block_bytes, bytes, p.block_bytes) != p.block_bytes)
      return 0;
    if (erased(bytes, p.block_bytes)) continue;
    uint32_t address = p.first_block + static_cast<uint32_t>(b) * p.block_step;
    data[0] = kCmdBlock;
    for (int i = 0; i < 4; ++i) data[1 + i] = static_cast<uint8_t>(address >> (8 * i));
    data[5] = static_cast<uint8_t>(p.block_bytes & 0xFF);
    data[6] = static_cast<uint8_t>(p.block_bytes >> 8);
    int len = command_frame(p, f, sizeof f, data, kBlockHeader + p.block_bytes);
    ok = command_until(f, len, p.block.count, p.block.wait_s, kStateDone,
                       p.gd_traces ? "firmware_state =%d \r\n" : nullptr,
                       p.gd_traces ? "not response  \r" : nullptr);
    if (!ok) {
      mlog(LOG_ERROR, "%d/%s %s block %d at %#x not accepted\n", __LINE__, __func__, p.name, b,
           address);
      return 0;
    }
    if (!p.gd_traces) dmsg("ready send next frame \r");
  }
  return ok;  // the last block holds the seal, so it is never skipped
}

int check_crc(const Profile& p) {
  dmsg("%s", p.texts.crc);
  // The verdict must be the answer to this command, and it looks like a
  // block's: the line falls quiet for a block's wait first, so no late answer
  // or copy of one to a block can complete it.
  uint8_t f[kFrameOverhead + 2];
  int len = two_byte_command(p, kCmdCheckCrc, 0x00, f);
  owe_drain(kIdBootCommand, f, p.block.wait_s * 1000);
  return command_until(f, len, p.crc.count, p.crc.wait_s, kStateDone, nullptr, nullptr);
}

// The switch to the application: sent as it is (display, lock controller) or
// as a request until the device reports its application running (motor).
int to_app(const Profile& p) {
  uint8_t f[kFrameOverhead + 2];
  int len = two_byte_command(p, kCmdToApp, 0x00, f);
  if (!p.app_confirmed) return updatepeer::send(f, len) == len ? 1 : 0;
  uint8_t answer[kAnswerBuf];
  bool answered = false;
  for (int t = 0; t < 5; ++t) {
    int n = ask(kIdBootCommand, f, len, kAppWaitMs, answer);
    if (n == 0) {
      dmsg("response error \r");
      owe_drain(kIdBootCommand, f, kAppWaitMs);
      continue;
    }
    answered = true;
    int state = state_of(answer, n);
    dmsg("ApplicationState =%d \r\n", state);
    if (state == kStateApplication) return 1;
    owe_drain(kIdBootCommand, f, kAppWaitMs);
  }
  if (answered) return 0;  // its bootloader refused to start the application
  // No answer at all: the switch's answer may have been lost after the
  // device left its bootloader, whose later switches its application
  // ignores. A bootloader answers its state query; an application does not.
  uint8_t q[kFrameOverhead];
  int qlen = command_frame(p, q, sizeof q, nullptr, 0);
  for (int t = 0; t < 3; ++t) {
    if (ask(kIdBootCommand, q, qlen, kStateWaitMs, answer) != 0) return 0;
    owe_drain(kIdBootCommand, q, kStateWaitMs);
  }
  mlog(LOG_ERROR,
       "%d/%s %s confirmed no switch but answers no state query: it runs its "
       "application\n",
       __LINE__, __func__, p.name);
  return 1;
}

int display_mode(uint8_t slave) {
  const uint8_t d[2] = {slave, 0x00};
  uint8_t f[kFrameOverhead + 2];
  int len =
      updatepeer::build_frame(f, sizeof f, kAddrDisplay, kAddrBootloader, kIdDisplayMode, d, 2);
  uint8_t answer[kAnswerBuf];
  for (int t = 0; t < 3; ++t) {
    int n = ask(kIdDisplayMode, f, len, 1000, answer);
    if (n != 0) {
      int state = state_of(answer, n);
      if (slave ? state > 0 : state == 0) return 1;
    }
    owe_drain(kIdDisplayMode, f, 1000);
  }
  return 0;
}

int run(const Profile& p) {
  if (boot_image_sealed(p.image) != 1) {
    mlog(LOG_ERROR, "%d/%s %s image not sealed: nothing is flashed\n", __LINE__, __func__, p.name);
    return 0;
  }
  dmsg("check_boot_version \r");
  if (!boot_version(p)) {
    dmsg("check_boot_version err\r");
    return 0;
  }
  if (p.display_slave && !enable_display_slave_mode()) dmsg("display enter slave mode err\r");
  if (p.texts.to_bootloader) dmsg("%s", p.texts.to_bootloader);
  to_bootloader(p);
  bool answered = false;
  if (!bootloader_state(p, &answered)) {
    dmsg("%s", p.texts.state_err);
    if (answered && !erased_this_handover(p) && !marked_erased(p)) {
      // Alive but not in its bootloader state, its application untouched:
      // back to the application it has.
      mlog(LOG_ERROR, "%d/%s %s did not confirm its bootloader: switched back\n", __LINE__,
           __func__, p.name);
      to_app(p);
    } else if (answered) {
      // Erased earlier in this hand-over or in an earlier one: the
      // application may be half written. The bootloader stays, where the
      // next attempt reaches it.
      mlog(LOG_ERROR,
           "%d/%s %s did not confirm its bootloader: left in it (erased in this "
           "or an earlier update)\n",
           __LINE__, __func__, p.name);
    }
    return 0;
  }
  if (!erase_sectors(p)) {
    dmsg("erase_controller_sectors err\r");
    return 0;
  }
  if (!send_blocks(p)) {
    dmsg("%s", p.texts.send_err);
    return 0;
  }
  if (!check_crc(p)) {
    dmsg("%s", p.texts.crc_err);
    return 0;
  }
  dmsg("%s", p.texts.to_app);
  if (!to_app(p)) {
    dmsg("%s", p.texts.to_app_err);
    return 0;
  }
  clear_erased(p);
  dmsg("%s", p.texts.ok);
  return 1;
}

}  // namespace

int UpdateDisplayFirmware() { return run(kDisplay); }
int Update_PT_Motor_Firmware() { return run(kC20); }
int Update_DM_CW40_Firmware() { return run(kCW40); }
int UpdateGd32Firmware() { return run(kGd32); }

int check_display_boot_version() { return boot_version(kDisplay); }
int switch_display_to_bootloader() { return to_bootloader(kDisplay); }
int check_display_bootloader_state() { return bootloader_state(kDisplay, nullptr); }
int erase_display_sectors() { return erase_sectors(kDisplay); }
int send_display_firmware() { return send_blocks(kDisplay); }
int check_display_crc_cmd() { return check_crc(kDisplay); }
int switch_display_to_app() { return to_app(kDisplay); }

int check_motor_boot_version() { return boot_version(kC20); }
int switch_motor_to_bootloader() { return to_bootloader(kC20); }
int check_motor_bootloader_state() { return bootloader_state(kC20, nullptr); }
int erase_controller_sectors() { return erase_sectors(kC20); }
int send_controller_firmware() { return send_blocks(kC20); }
int check_motor_crc_cmd() { return check_crc(kC20); }
int switch_motor_to_app() { return to_app(kC20); }

int check_CW40_boot_version() { return boot_version(kCW40); }
int switch_CW40_to_bootloader() { return to_bootloader(kCW40); }
int check_CW40_bootloader_state() { return bootloader_state(kCW40, nullptr); }
int erase_CW40_sectors() { return erase_sectors(kCW40); }
int send_CW40_firmware() { return send_blocks(kCW40); }
int check_CW40_crc_cmd() { return check_crc(kCW40); }
int switch_CW40_to_app() { return to_app(kCW40); }

int check_gd_boot_version() { return boot_version(kGd32); }
int check_bootloader_state() { return bootloader_state(kGd32, nullptr); }
int erase_gd32_sectors() { return erase_sectors(kGd32); }
int send_gd32_firmware() { return send_blocks(kGd32); }
int check_gd32_firmware_crc_cmd() { return check_crc(kGd32); }

int enable_display_slave_mode() { return display_mode(1); }
int enable_display_master_mode() { return display_mode(0); }

int init_pelta_lock() { return 1; }

void boot_set_time_scale_for_test(int percent) { time_scale_pct = percent < 1 ? 1 : percent; }

int boot_scaled_ms(int ms) {
  int pct = time_scale_pct.load();
  if (pct == 100 || ms <= 0) return ms;
  long scaled = static_cast<long>(ms) * pct / 100;
  long floor = ms < kStateWaitMs ? ms : kStateWaitMs;
  return static_cast<int>(scaled < floor ? floor : scaled);
}
