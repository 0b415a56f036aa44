/*
 * Turns the manifest text into an image list by comparing jsmn's flat token array with fixed token
 * patterns. jsmn lists a parent before its children, so one position walking forward through the
 * array covers the nesting. The parser matches the head, then an object of one or two images, then
 * one image pattern per image, each successful match moving the position on. Members must
 * therefore appear in exactly the order the patterns give, and a failed parse hands back no partly
 * filled list.
 */
#include "update/dfu_manifest.h"

#include <jsmn.h>

#include <cstring>

#include "update/dfu_log.h"

namespace {

enum Keep { kKeepNone, kKeepBin, kKeepDat };

// One element of a pattern: the token's type and child count, optionally the
// text it must equal, and whether its text is kept as a file name.
struct PatternItem {
  jsmntype_t type;
  // jsmn counts a key's value as its child, so a key has size 1 and a string used as a value has
  // size 0. For an object this is the number of its members.
  int size;
  const char* text;
  Keep keep;
};

constexpr PatternItem manifest_head[] = {
    {JSMN_OBJECT, 1, nullptr, kKeepNone},
    {JSMN_STRING, 1, "manifest", kKeepNone},
};
constexpr PatternItem one_image[] = {{JSMN_OBJECT, 1, nullptr, kKeepNone}};
constexpr PatternItem two_images[] = {{JSMN_OBJECT, 2, nullptr, kKeepNone}};

#define IMAGE_FILES                                                             \
  {JSMN_STRING, 1, "bin_file", kKeepNone}, {JSMN_STRING, 0, nullptr, kKeepBin}, \
      {JSMN_STRING, 1, "dat_file", kKeepNone}, {                                \
    JSMN_STRING, 0, nullptr, kKeepDat                                           \
  }

constexpr PatternItem application_image[] = {
    {JSMN_STRING, 1, "application", kKeepNone}, {JSMN_OBJECT, 2, nullptr, kKeepNone}, IMAGE_FILES};
constexpr PatternItem bootloader_image[] = {
    {JSMN_STRING, 1, "bootloader", kKeepNone}, {JSMN_OBJECT, 2, nullptr, kKeepNone}, IMAGE_FILES};
constexpr PatternItem softdevice_image[] = {
    {JSMN_STRING, 1, "softdevice", kKeepNone}, {JSMN_OBJECT, 2, nullptr, kKeepNone}, IMAGE_FILES};
// This is the longest pattern, with 12 tokens. Two such images after the 3 leading tokens make 27,
// which still fits the limit of 30.
constexpr PatternItem softdevice_bootloader_image[] = {
    {JSMN_STRING, 1, "softdevice_bootloader", kKeepNone},
    {JSMN_OBJECT, 3, nullptr, kKeepNone},
    IMAGE_FILES,
    {JSMN_STRING, 1, "info_read_only_metadata", kKeepNone},
    {JSMN_OBJECT, 2, nullptr, kKeepNone},
    {JSMN_STRING, 1, "bl_size", kKeepNone},
    {JSMN_PRIMITIVE, 0, nullptr, kKeepNone},
    {JSMN_STRING, 1, "sd_size", kKeepNone},
    {JSMN_PRIMITIVE, 0, nullptr, kKeepNone},
};
#undef IMAGE_FILES

struct Pattern {
  const PatternItem* items;
  int count;
};
template <size_t N>
constexpr Pattern pattern(const PatternItem (&items)[N]) {
  return Pattern{items, static_cast<int>(N)};
}

// The image kinds in the order they are tried.
struct ImagePattern {
  int kind;
  Pattern pattern;
};
constexpr ImagePattern image_patterns[] = {
    {kDfuApplication, pattern(application_image)},
    {kDfuBootloader, pattern(bootloader_image)},
    {kDfuSoftdevice, pattern(softdevice_image)},
    {kDfuSoftdeviceBootloader, pattern(softdevice_bootloader_image)},
};
static_assert(sizeof image_patterns / sizeof image_patterns[0] == 4, "four image kinds");

struct Tokens {
  const char* text;
  const jsmntok_t* tok;
  int count;
};

// A token is a range of the text without a terminator, and a string's range leaves out its quotes.
// The lengths must agree first, so a mere prefix of a longer key doesn't match.
bool text_equals(const Tokens& t, const jsmntok_t& tok, const char* want) {
  size_t n = static_cast<size_t>(tok.end - tok.start);
  return std::strlen(want) == n && std::memcmp(t.text + tok.start, want, n) == 0;
}

// Matches the tokens from *POS against P; on success consumes them, keeps the
// file names in IMAGE (when given) and returns true.
bool match(const Tokens& t, int* pos, const Pattern& p, DfuImage* image) {
  // This bound comes before any indexing. On failure *POS stays put, so the caller can try the
  // next pattern at the same token.
  if (*pos + p.count > t.count) return false;
  for (int i = 0; i < p.count; ++i) {
    const jsmntok_t& tok = t.tok[*pos + i];
    const PatternItem& want = p.items[i];
    if (tok.type != want.type || tok.size != want.size) return false;
    if (want.text && !text_equals(t, tok, want.text)) return false;
  }
  // Names are copied only after the whole pattern has matched, so a rejected kind leaves nothing
  // behind in the image.
  if (image) {
    for (int i = 0; i < p.count; ++i) {
      const jsmntok_t& tok = t.tok[*pos + i];
      std::string s(t.text + tok.start, static_cast<size_t>(tok.end - tok.start));
      if (p.items[i].keep == kKeepBin) image->bin_file = s;
      if (p.items[i].keep == kKeepDat) image->dat_file = s;
    }
  }
  *pos += p.count;
  return true;
}

}  // namespace

int dfu_manifest_parse(const char* text, int len, DfuImageList* out) {
  if (!text || len < 0 || !out) return 1;
  *out = DfuImageList{};
  jsmn_parser parser;
  jsmntok_t tokens[kManifestTokensMax];
  jsmn_init(&parser);
  int n = jsmn_parse(&parser, text, static_cast<size_t>(len), tokens, kManifestTokensMax);
  // A negative result covers malformed or cut-off JSON and also a manifest that needs more than 30
  // tokens. Empty text gives 0 tokens and fails at the head match instead.
  if (n < 0) {
    logger_error("Cannot parse package manifest json (%d)!", n);
    return 1;
  }
  Tokens t{text, tokens, n};
  int pos = 0;
  if (!match(t, &pos, pattern(manifest_head), nullptr)) {
    logger_error("Cannot get json manifest object!");
    return 1;
  }
  int images = 0;
  if (match(t, &pos, pattern(one_image), nullptr))
    images = 1;
  else if (match(t, &pos, pattern(two_images), nullptr))
    images = 2;
  if (images == 0) {
    logger_error("Cannot get json number of DFU images!");
    return 1;
  }
  for (int i = 0; i < images; ++i) {
    if (i >= kDfuImagesMax) {
      logger_error("No data storage for json DFU image object!");
      return 1;
    }
    DfuImage& img = out->images[i];
    bool found = false;
    for (const ImagePattern& ip : image_patterns) {
      if (match(t, &pos, ip.pattern, &img)) {
        img.kind = ip.kind;
        found = true;
        break;
      }
    }
    if (!found) {
      logger_error("Cannot find json DFU image object!");
      *out = DfuImageList{};
      return 1;
    }
    out->count = i + 1;
  }
  // Each token has to be consumed. A second top-level value after the manifest object, for
  // instance, leaves tokens over and voids the images already read.
  if (pos != n) {
    logger_error("Incoherent json object structure detected!");
    *out = DfuImageList{};
    return 1;
  }
  return 0;
}

// When a kind is listed twice, the earlier one is returned. The pointer refers into LIST, so it
// lasts only as long as that list stays alive and unchanged.
const DfuImage* dfu_manifest_find(const DfuImageList& list, int kind) {
  for (int i = 0; i < list.count && i < kDfuImagesMax; ++i)
    if (list.images[i].kind == kind) return &list.images[i];
  return nullptr;
}
