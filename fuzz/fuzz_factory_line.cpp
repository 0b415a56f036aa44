// The dealer line's command table: frames of every command id of the table
// (and any other id) with data of any length and a declared length that may
// not match it, through the table's dispatch, with the line open on a real
// pty (answers are written to it and drained), the AT port stand-in
// answering the production-mark reads with the input and the modem socket
// stand-in giving the identity (IMEI, ICCID). When the input says
// so, the frame's bytes also go down the line itself, through its receiver
// thread, its buffers and its handler thread. (The GPS LED test holds the LED
// on for 250 ms, too long for a fuzzer's input: its id is left out here; the
// dealer line's unit tests run it.)
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/at_modem.h"
#include "fuzz/fuzz_sandbox.h"
#include "fuzz/modem_peer.h"
#include "service/entry.h"
#include "vehicle/bus_frame.h"
#include "vehicle/factory_line.h"

namespace {
constexpr uint16_t kIds[] = {0xF41F, 0xF418, 0xF40D, 0x0003, 0xF413, 0xF414, 0xF416,
                             0xF415, 0xF402, 0xF403, 0xF41A, 0xF425, 0xF417, 0xF400,
                             0xF408, 0xF41B, 0xF421, 0xF422, 0xF423, 0xF40B, 0xF419,
                             0xF409, 0xF40A, 0xF420, 0xF40C, 0xF424, 0xF426, 0x0007};
constexpr uint16_t kGpsLedTest = 0xF427;  // left out (see above)
int g_master = -1;

void drain() {
  char buf[4096];
  for (;;)
    if (::read(g_master, buf, sizeof buf) <= 0) ::usleep(1000);
}

void setup() {
  fuzzkit::at_modem_start();
  fuzzkit::ModemReply identity;
  identity.members =
      "\"resp\":{\"result\":0,\"error\":0,\"esn\":\"0\",\"imei\":\"861234567890123\","
      "\"meid\":\"0\",\"read_result\":{\"content\":\"98640010325476981032\"}}";
  fuzzkit::modem_peer_script({identity});
  int slave = -1;
  char name[128];
  if (openpty(&g_master, &slave, name, nullptr, nullptr) != 0) std::abort();
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);  // the slave stays open: no hang-up
  if (::symlink(name, fuzzkit::sandbox_path("/dev/ttyHSL3").c_str()) != 0) std::abort();
  fuzzkit::sandbox_write("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
  set_app_init_ok(1);
  if (init_factory_usart() != 1) std::abort();
  std::thread(drain).detach();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t mode = in.byte();
  uint8_t which = in.byte();
  uint8_t target = in.byte();
  uint8_t source = in.byte();
  uint16_t declared = in.u16();
  std::string body = in.text(120);
  std::string answer = in.text(120);
  uint16_t id = which < 2 * 28 ? kIds[which % 28] : static_cast<uint16_t>(which << 8 | mode);
  if (id == kGpsLedTest) return 0;
  std::vector<uint8_t> f(kFrameOverhead + body.size());
  f[0] = kFrameStart;
  f[1] = target;
  f[2] = source;
  f[3] = static_cast<uint8_t>(id);
  f[4] = static_cast<uint8_t>(id >> 8);
  uint16_t len = (mode & 1) ? declared : static_cast<uint16_t>(body.size());
  f[5] = static_cast<uint8_t>(len);
  f[6] = static_cast<uint8_t>(len >> 8);
  std::copy(body.begin(), body.end(), f.begin() + 7);
  f[f.size() - 1] = kFrameEnd;
  bus_frame_fix_crc(f.data(), static_cast<int>(f.size()));
  fuzzkit::at_modem_script({answer}, fuzzkit::AtEcho::kOwnChunk);
  factory_dispatch(f.data(), static_cast<int>(f.size()));
  if (mode & 2) {
    // Down the line as the dealer tool would send it (any bytes around it).
    std::string noise = in.rest();
    std::vector<uint8_t> wire(noise.begin(), noise.end());
    wire.insert(wire.begin() + (wire.size() / 2), f.begin(), f.end());
    if (::write(g_master, wire.data(), wire.size()) < 0) return 0;
  }
  set_factory_mode(0);
  return 0;
}
