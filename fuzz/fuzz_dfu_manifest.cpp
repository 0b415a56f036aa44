// The DFU package manifest matcher on any text: a manifest it accepts lists
// at most three images of known kinds, and the finder returns only those.
// The text is passed in a buffer of exactly its length (no terminator).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "update/dfu_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  std::vector<char> text(data, data + size);
  DfuImageList list;
  if (dfu_manifest_parse(text.data(), static_cast<int>(text.size()), &list) != 0) return 0;
  if (list.count < 0 || list.count > kDfuImagesMax) std::abort();
  for (int i = 0; i < list.count; ++i)
    if (list.images[i].kind < kDfuApplication || list.images[i].kind > kDfuSoftdeviceBootloader)
      std::abort();
  for (int kind = 0; kind <= 5; ++kind) {
    const DfuImage* img = dfu_manifest_find(list, kind);
    if (img && img->kind != kind) std::abort();
  }
  return 0;
}
