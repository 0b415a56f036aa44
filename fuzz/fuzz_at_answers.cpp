// The AT answer parsers: a pty stands in for the modem's AT port /dev/smd7 of
// the sandbox and answers every command with the input (followed by a final
// "OK", as the modem ends every answer); the service's readers of +CSQ,
// +CNUM, +SIMLOCKSTATE and +CGDCONT take it through their real exchange.
// (The +LCTSN reader pauses 100 ms between its tries and the NV item checks
// seconds, so they are not driven here.) The field reader and the +PSRAT name search also take
// the input directly.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_sandbox.h"
#include "modem/lib/qv_api.h"
#include "modem/lib/qv_internal.h"
#include "modem/lte_manager.h"
#include "modem/nv_check.h"

namespace {
std::mutex g_mu;
std::string g_answer;
int g_master = -1;

// Answers each command (whatever arrives in one read) with the current answer.
void respond() {
  for (;;) {
    char buf[256];
    ssize_t n = ::read(g_master, buf, sizeof buf);
    if (n <= 0) {
      usleep(1000);
      continue;
    }
    std::string out;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      out = g_answer + "\r\nOK\r\n";
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = ::write(g_master, out.data() + done, out.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

void setup() {
  fuzzkit::sandbox_root();
  int slave = -1;
  char name[128];
  if (openpty(&g_master, &slave, name, nullptr, nullptr) != 0) std::abort();
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);  // slave kept open: the master never sees a hang-up
  if (symlink(name, fuzzkit::sandbox_path("/dev/smd7").c_str()) != 0) std::abort();
  std::thread(respond).detach();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t which = data[0];
  std::string answer(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 200));
  // A NUL hides the final "OK" from the readers, which then wait out their
  // time-out (their right answer, but a second lost per input here).
  for (char& c : answer)
    if (c == '\0') c = ' ';
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_answer = answer;
  }
  char out[64];
  int state = 0;
  switch (which % 4) {
    case 0:
      get_csq();
      break;
    case 1:
      QV_SIM_GetNumber(out, sizeof out);
      break;
    case 2:
      QV_SIM_Get_Operator_Lockstate(&state);
      break;
    default:
      check_cgdcont();
      break;
  }
  std::string text = answer;  // terminated copy for the direct readers
  char field[32];
  qvlib::qv_at_field(text.c_str(), "+CNUM:", field, sizeof field);
  qvlib::qv_psrat_index(text.c_str());
  return 0;
}
