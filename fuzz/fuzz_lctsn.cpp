// The +LCTSN answer (the module's serial number): the reader on the input as
// a terminated answer of any text, into buffers of any size (it keeps within
// them, returns the length it wrote, and takes nothing from past the prefix's
// line), and, when the first byte says so, get_sn through the AT port
// stand-in with the input as the modem's answer, when that holds a number
// (an answer without one costs get_sn two pauses of 100 ms between its tries;
// the unit tests take that way).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/at_modem.h"
#include "fuzz/fuzz_sandbox.h"
#include "modem/lte_manager.h"

namespace {
void check(const std::string& answer, const char* out, int cap, int n) {
  if (n < 0 || n > 32 || (cap > 0 && n > cap - 1)) std::abort();
  if (cap <= 0) return;
  if (std::strlen(out) != static_cast<size_t>(n)) std::abort();
  if (std::strpbrk(out, "\"\r\n")) std::abort();
  if (n > 0) {
    size_t at = answer.find("+LCTSN:");
    if (at == std::string::npos || answer.find(out, at + 7) == std::string::npos) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string answer(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 300));
  std::string text = answer.substr(0, answer.find('\0'));
  int cap = mode & 0x3F;
  std::unique_ptr<char[]> out(new char[cap > 0 ? cap : 1]);
  check(text, out.get(), cap, sn_from_answer(text.c_str(), cap > 0 ? out.get() : nullptr, cap));
  if (cap > 0) check(text, out.get(), cap, sn_from_answer(text.c_str(), out.get(), cap));
  char direct[33];
  // (within the first 100 characters: the exchange's buffer holds the echo and 114 more)
  bool has_number = sn_from_answer(text.substr(0, 100).c_str(), direct, sizeof direct) > 0;
  if ((mode & 0xC0) == 0xC0 && has_number) {
    static const fuzzkit::AtEcho kEcho[] = {fuzzkit::AtEcho::kOwnChunk, fuzzkit::AtEcho::kOneChunk};
    fuzzkit::at_modem_script({answer}, kEcho[mode & 1]);
    char sn[33];
    int n = get_sn(sn, sizeof sn);
    if (n < 0 || n > 32 || std::strlen(sn) != static_cast<size_t>(n)) std::abort();
  }
  return 0;
}
