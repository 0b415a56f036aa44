// The serial lines' frame receiver: bytes arrive in reads of any size into the
// incremental framer; every frame it delivers must be a valid BusFrame of at
// most 64 bytes, and check_pelta_msg_valid must agree. The input is a list of
// segments (length, CRC-fix flag, bytes) so that valid frames are reachable.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "vehicle/bus_frame.h"
#include "vehicle/serial_line.h"

namespace {
struct Seen {
  unsigned frames = 0;
};

void sink(void* ctx, const uint8_t* frame, int len) {
  auto* seen = static_cast<Seen*>(ctx);
  ++seen->frames;
  if (len < kFrameOverhead || len > kRxFrameMax) std::abort();
  if (frame_data_len(frame) + kFrameOverhead != len) std::abort();
  if (check_pelta_msg_valid(frame, len) != 1) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  fuzzkit::Reader in{data, size};
  uint8_t chunking = in.byte();
  std::vector<uint8_t> stream;
  while (in.n) {
    uint8_t head = in.byte();
    std::string seg = in.text(80);
    size_t at = stream.size();
    stream.insert(stream.end(), seg.begin(), seg.end());
    if ((head & 1) && seg.size() >= kFrameOverhead)
      bus_frame_fix_crc(stream.data() + at, static_cast<int>(seg.size()));
  }
  // The validator on the raw stream at every length (it must never read past it).
  for (size_t len = 0; len <= stream.size() && len <= 300; ++len) {
    std::vector<uint8_t> exact(stream.begin(), stream.begin() + len);
    check_pelta_msg_valid(exact.data(), static_cast<int>(len));
  }
  Seen seen;
  FrameAssembler framer("fuzz_recv", sink, &seen);
  size_t pos = 0;
  int step = (chunking & 0x3F) + 1;
  while (pos < stream.size()) {
    size_t n = std::min<size_t>(step, stream.size() - pos);
    framer.feed(stream.data() + pos, static_cast<int>(n));
    pos += n;
    if (chunking & 0x40) framer.flush();
    if (framer.pending() < 0 || framer.pending() > kRxFrameMax) std::abort();
  }
  framer.flush();
  // The handler side frames what went through the line's ring afresh.
  // One ring for the process, as on a line (its wait object outlives it by design).
  static uint8_t storage[1024];
  static LineRing& ring = *new LineRing(storage, sizeof storage);
  ring.reset();
  ring.push(stream.data(), static_cast<int>(std::min<size_t>(stream.size(), 512)));
  uint8_t batch[512];
  int got = ring.pop(batch, sizeof batch);
  FrameAssembler again("fuzz_handle", sink, &seen);
  again.feed(batch, got);
  again.flush();
  return 0;
}
