// libFuzzer: -close_fd_mask=2 (the DFU host reports every refused response on standard error)
// SLIP decoding of the DFU host and its response check: the decoder on every
// prefix of the input with output buffers of any capacity (nothing may be
// written beyond it), encode-then-decode of the input giving it back, the
// response check on whatever decoded, and the write size for any MTU staying
// within the 128-byte encode limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "update/dfu_host.h"
#include "update/dfu_uart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  fuzzkit::Reader in{data, size};
  uint8_t cap = in.byte();
  uint8_t opcode = in.byte();
  uint16_t mtu = in.u16();
  std::vector<uint8_t> wire(in.p, in.p + in.n);
  for (size_t n = 0; n <= wire.size() && n <= 400; ++n) {
    std::vector<uint8_t> prefix(wire.begin(), wire.begin() + n);
    std::vector<uint8_t> out(cap % 140);
    int out_len = -1;
    SlipStatus st = slip_decode(prefix.data(), static_cast<int>(n), out.data(),
                                static_cast<int>(out.size()), &out_len);
    if (st == SlipStatus::kComplete) {
      if (out_len < 0 || out_len > static_cast<int>(out.size())) std::abort();
      dfu_check_response(opcode, out.data(), out_len);
    }
  }
  // Encode then decode: the packet comes back as it was.
  if (wire.size() <= 128) {
    uint8_t enc[300];
    int elen = slip_encode(wire.data(), static_cast<int>(wire.size()), enc, sizeof enc);
    if (elen < 0) std::abort();
    uint8_t dec[128];
    int dlen = -1;
    SlipStatus st = slip_decode(enc, elen, dec, sizeof dec, &dlen);
    if (!wire.empty()) {
      if (st != SlipStatus::kComplete || dlen != static_cast<int>(wire.size()) ||
          std::memcmp(dec, wire.data(), wire.size()) != 0)
        std::abort();
    }
  }
  int per = dfu_write_data_max(mtu);
  if (per < 0 || per + 1 > 128) std::abort();  // opcode and data within the limit
  uint8_t packet[1 + 128] = {0x08};
  if (per > 0 && per + 1 <= static_cast<int>(sizeof packet)) {
    uint8_t enc[300];
    if (slip_encode(packet, per + 1, enc, sizeof enc) < 0) std::abort();
  }
  return 0;
}
