// The manifest of a DFU package: "manifest.json" tokenised with jsmn (at most
// 30 tokens) and matched against the accepted shapes, giving the image list.
#pragma once

#include <string>

constexpr int kManifestTokensMax = 30;
constexpr int kDfuImagesMax = 3;

enum DfuImageKind {
  kDfuApplication = 1,
  kDfuBootloader = 2,
  kDfuSoftdevice = 3,
  kDfuSoftdeviceBootloader = 4,
};

struct DfuImage {
  int kind = 0;
  std::string bin_file;  // image entry name
  std::string dat_file;  // init-packet entry name
};

struct DfuImageList {
  int count = 0;
  DfuImage images[kDfuImagesMax];
};

// Reads the manifest TEXT (LEN bytes, no terminator needed) into OUT.
// 0 on success; 1 after logging the reason ("Cannot parse package manifest
// json (%d)!", "Cannot get json manifest object!", ...).
int dfu_manifest_parse(const char* text, int len, DfuImageList* out);

// The first listed image of KIND, or null.
const DfuImage* dfu_manifest_find(const DfuImageList& list, int kind);
