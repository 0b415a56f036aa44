// The AT answer parsers: the AT port stand-in of fuzz/at_modem.h answers
// every command with the input (followed by the final "OK", echoed as the
// input's first byte says); the service's readers of +CSQ, +CNUM,
// +SIMLOCKSTATE and +CGDCONT take it through their real exchange. (+LCTSN and
// the NV and EFS answers have harnesses of their own.) The field reader and
// the +PSRAT name search also take the input directly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/at_modem.h"
#include "fuzz/fuzz_sandbox.h"
#include "modem/lib/qv_api.h"
#include "modem/lib/qv_internal.h"
#include "modem/lte_manager.h"
#include "modem/nv_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzzkit::at_modem_start(), nv_set_sleep_hook([](unsigned) {}), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t which = data[0];
  std::string answer(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 200));
  static const fuzzkit::AtEcho kEcho[] = {fuzzkit::AtEcho::kNone, fuzzkit::AtEcho::kOwnChunk,
                                          fuzzkit::AtEcho::kOneChunk, fuzzkit::AtEcho::kNone};
  fuzzkit::at_modem_script({answer}, kEcho[(which >> 2) & 3]);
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
