// The package manifest: the accepted shapes and the refusals, as a table of
// manifest texts with the image list or the error line they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/dfu_manifest.h"

namespace {

// One expected image. The test compares it field by field with the parsed list, so the order of a
// case's Want entries is part of what is checked.
struct Want {
  int kind;
  const char* bin;
  const char* dat;
};

// Builds one manifest member, such as "application": {"bin_file": "app.bin", "dat_file":
// "app.dat"}. EXTRA goes in unchanged between the dat_file value and the closing brace, so it has
// to bring its own leading comma. Nothing is escaped: a quote or backslash in an argument would
// break the JSON.
std::string image(const char* kind, const char* bin, const char* dat, const char* extra = "") {
  return std::string("\"") + kind + "\": {\"bin_file\": \"" + bin + "\", \"dat_file\": \"" + dat +
         "\"" + extra + "}";
}
// Wraps the members in the root object. An empty string gives {"manifest": {}}, which is still
// well-formed JSON and so reaches the check on the number of images.
std::string manifest(const std::string& members) { return "{\"manifest\": {" + members + "}}"; }

const std::string kApp = image("application", "app.bin", "app.dat");
const std::string kSd = image("softdevice", "sd.bin", "sd.dat");
// Starts with a comma because image() pastes it straight after the dat_file value. It adds six
// tokens: the key, its object, two names and two numbers.
const std::string kMeta =
    ", \"info_read_only_metadata\": {\"bl_size\": 24576, \"sd_size\": 151016}";

TEST(Manifest, AcceptedShapesAndRefusals) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Want> images;  // empty: refused
    // Part of the expected stderr text. It is read for refused cases alone, so accepted rows can
    // leave it null.
    const char* error;
  } cases[] = {
      {"one application", manifest(kApp), {{kDfuApplication, "app.bin", "app.dat"}}, nullptr},
      {"pretty-printed",
       "{\n    \"manifest\": {\n        " + kApp + "\n    }\n}\n",
       {{kDfuApplication, "app.bin", "app.dat"}},
       nullptr},
      {"application and softdevice, in manifest order",
       manifest(kApp + ", " + kSd),
       {{kDfuApplication, "app.bin", "app.dat"}, {kDfuSoftdevice, "sd.bin", "sd.dat"}},
       nullptr},
      {"bootloader",
       manifest(image("bootloader", "bl.bin", "bl.dat")),
       {{kDfuBootloader, "bl.bin", "bl.dat"}},
       nullptr},
      {"softdevice_bootloader with its metadata",
       manifest(image("softdevice_bootloader", "sb.bin", "sb.dat", kMeta.c_str()) + ", " + kApp),
       {{kDfuSoftdeviceBootloader, "sb.bin", "sb.dat"}, {kDfuApplication, "app.bin", "app.dat"}},
       nullptr},
      {"dat_file before bin_file",
       manifest("\"application\": {\"dat_file\": \"app.dat\", \"bin_file\": \"app.bin\"}"),
       {},
       "Cannot find json DFU image object!"},
      {"unknown image kind",
       manifest(image("firmware", "f.bin", "f.dat")),
       {},
       "Cannot find json DFU image object!"},
      {"softdevice_bootloader without metadata",
       manifest(image("softdevice_bootloader", "sb.bin", "sb.dat")),
       {},
       "Cannot find json DFU image object!"},
      {"metadata on an application",
       manifest(image("application", "a.bin", "a.dat", kMeta.c_str())),
       {},
       "Cannot find json DFU image object!"},
      {"file name not a string",
       manifest("\"application\": {\"bin_file\": 7, \"dat_file\": \"app.dat\"}"),
       {},
       "Cannot find json DFU image object!"},
      {"three images",
       manifest(kApp + ", " + kSd + ", " + image("bootloader", "b", "d")),
       {},
       "Cannot get json number of DFU images!"},
      {"no images", manifest(""), {}, "Cannot get json number of DFU images!"},
      {"other root member",
       "{\"manifest\": {" + kApp + "}, \"dfu_version\": 0.5}",
       {},
       "Cannot get json manifest object!"},
      {"root is no object", "[" + manifest(kApp) + "]", {}, "Cannot get json manifest object!"},
      {"tokens after the manifest",
       manifest(kApp) + " 1",
       {},
       "Incoherent json object structure detected!"},
      {"mismatched brackets",
       "{\"manifest\": {\"application\": ]}}",
       {},
       "Cannot parse package manifest json (-2)!"},
      {"cut short", "{\"manifest\": {" + kApp, {}, "Cannot parse package manifest json (-3)!"},
  };
  for (const Case& c : cases) {
    DfuImageList list;
    // Google Test allows one stderr capture at a time, so each one started here is collected
    // before the next case begins.
    testing::internal::CaptureStderr();
    int rc = dfu_manifest_parse(c.text.data(), static_cast<int>(c.text.size()), &list);
    // Collected before the checks, because a failing ASSERT leaves the test and would otherwise
    // leave the capture running.
    std::string err = testing::internal::GetCapturedStderr();
    if (c.images.empty()) {
      EXPECT_EQ(1, rc) << c.what;
      EXPECT_NE(std::string::npos, err.find(c.error)) << c.what << ": " << err;
      // A refusal must leave the list without entries, also when the text names usable images, as
      // with three images or tokens after the manifest.
      EXPECT_EQ(0, list.count) << c.what;
      continue;
    }
    // Fatal, because the image comparison below means nothing when the parse failed; the captured
    // text then says why.
    ASSERT_EQ(0, rc) << c.what << ": " << err;
    // The count is settled before the loop, which uses the expected size to index list.images.
    ASSERT_EQ(static_cast<int>(c.images.size()), list.count) << c.what;
    for (size_t i = 0; i < c.images.size(); ++i) {
      EXPECT_EQ(c.images[i].kind, list.images[i].kind) << c.what;
      EXPECT_EQ(c.images[i].bin, list.images[i].bin_file) << c.what;
      EXPECT_EQ(c.images[i].dat, list.images[i].dat_file) << c.what;
    }
  }
}

// 30 tokens: a softdevice_bootloader and an application need 21; a manifest
// that needs 31 fails while tokenising, with jsmn's "not enough tokens" (-1).
TEST(Manifest, ThirtyTokensAtMost) {
  // Its tokens: 3 for the root object, the "manifest" key and its object, 12 for this member with
  // its metadata and 6 for kApp, 21 in all.
  std::string sb = image("softdevice_bootloader", "sb.bin", "sb.dat", kMeta.c_str());
  std::string fits = manifest(sb + ", " + kApp);
  DfuImageList list;
  EXPECT_EQ(0, dfu_manifest_parse(fits.data(), static_cast<int>(fits.size()), &list));
  // 21 tokens + 9 extra primitives = 30: tokenised, then refused as incoherent.
  std::string thirty = fits + " 1 2 3 4 5 6 7 8 9";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, dfu_manifest_parse(thirty.data(), static_cast<int>(thirty.size()), &list));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Incoherent json object structure"));
  // One more primitive makes 31 tokens. The change from the incoherent-structure message to code
  // -1 shows that the limit lies exactly between these two texts.
  std::string more = thirty + " 10";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, dfu_manifest_parse(more.data(), static_cast<int>(more.size()), &list));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "Cannot parse package manifest json (-1)!"));
}

// A repeated kind is not refused by the parser; the lookup settles it by returning the earlier
// entry.
TEST(Manifest, FirstImageOfAKindIsTheOneFound) {
  std::string text = manifest(kApp + ", " + image("application", "other.bin", "other.dat"));
  DfuImageList list;
  ASSERT_EQ(0, dfu_manifest_parse(text.data(), static_cast<int>(text.size()), &list));
  // Fatal, since the next line dereferences the result. A kind that is not in the list gives null,
  // as the last check shows.
  ASSERT_NE(nullptr, dfu_manifest_find(list, kDfuApplication));
  EXPECT_EQ("app.bin", dfu_manifest_find(list, kDfuApplication)->bin_file);
  EXPECT_EQ(nullptr, dfu_manifest_find(list, kDfuSoftdevice));
}

}  // namespace
