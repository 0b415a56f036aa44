// The NV item and EFS file answers of the modem's provisioning checks and the
// factory line's production marks: the AT port stand-in answers the checks'
// reads and writes, in order, with the input's answers (up to 700 bytes each,
// more than the 512-byte answer buffers hold), echoed as the input says. Each
// check runs its whole read, write and read-back sequence (the pauses
// between its steps skipped) and returns one of its documented results.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/at_modem.h"
#include "fuzz/fuzz_sandbox.h"
#include "modem/nv_check.h"
#include "vehicle/factory_line.h"

namespace {
std::string long_text(fuzzkit::Reader& in) {
  size_t len = in.u16() % 701;
  if (len > in.n) len = in.n;
  std::string s(reinterpret_cast<const char*>(in.p), len);
  in.p += len;
  in.n -= len;
  return s;
}

int run_check(uint8_t which, const std::string& item, const std::string& value) {
  switch (which % 13) {
    case 0:
      return check_nvburs();
    case 1:
      return check_cgdcont();
    case 2:
      return check_gps_ldm();
    case 3:
      return check_ps();
    case 4:
      return check_data_qos();
    case 5:
      return disable_ims();
    case 6:
      return enable_ps();
    case 7:
      return enable_ims();
    case 8:
      return enable_data_qos();
    case 9:
      return check_nv_common(item.c_str(), value.c_str()) == 1 ? 2 : 0;
    case 10:
      return check_efs_common(item.c_str(), value.c_str()) == 1 ? 2 : 0;
    case 11:
      return check_lte_calibration() == 1 ? 2 : 0;
    default:
      return check_PCBA_test1() == 1 ? 2 : 0;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzzkit::at_modem_start(), nv_set_sleep_hook([](unsigned) {}), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t which = in.byte();
  uint8_t echo = in.byte();
  std::string item = in.text(40);
  std::string value = in.text(80);
  item = item.substr(0, item.find('\0'));
  value = value.substr(0, value.find('\0'));
  std::vector<std::string> answers;
  while (in.n && answers.size() < 8) answers.push_back(long_text(in));
  static const fuzzkit::AtEcho kEcho[] = {fuzzkit::AtEcho::kOwnChunk, fuzzkit::AtEcho::kOneChunk,
                                          fuzzkit::AtEcho::kNone};
  fuzzkit::at_modem_script(answers, kEcho[echo % 3]);
  int r = run_check(which, item, value);
  if (r < 0 || r > 2) std::abort();
  return 0;
}
