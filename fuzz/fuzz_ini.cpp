// The settings file's reader and writer: any file content is loaded and read,
// then a key is written; what the setter accepted must read back identical
// (from the snapshot and after loading the file afresh), and a refused value
// must leave the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "fuzz/fuzz_sandbox.h"

namespace {
std::string file_text() {
  std::ifstream f(fuzzkit::sandbox_path("/iot/conf/iot.ini"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void fail(const char* what, const std::string& key, const std::string& want,
          const std::string& got) {
  std::fprintf(stderr, "ini round trip: %s: key [%s] wrote [%s] read [%s]\n", what, key.c_str(),
               want.c_str(), got.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  fuzzkit::Reader in{data, size};
  uint8_t mode = in.byte();
  std::string key = in.text(20);
  std::string value = in.text(80);
  std::string file = in.rest();
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return 0;
  if (mode & 1) file = "[IotCfg]\n" + file;
  fuzzkit::sandbox_write("/iot/conf/iot.ini", file);
  if (!iniFileLoad(kIniPath)) return 0;
  char out[128];
  iniGetString(kIniSection, key.c_str(), out, sizeof out, "");
  iniGetInt(kIniSection, key.c_str(), 0);
  iniGetDouble(kIniSection, key.c_str(), 0);
  if (mode & 2) {
    int v = static_cast<int>(mode) * 1000 - 77;
    if (iniSetInt(kIniSection, key.c_str(), v, 10) == 1) {
      if (!iniFileLoad(kIniPath)) fail("reload", key, std::to_string(v), "");
      if (iniGetInt(kIniSection, key.c_str(), 0) != v) fail("int", key, std::to_string(v), "?");
    }
    return 0;
  }
  std::string before = file_text();
  if (iniSetString(kIniSection, key.c_str(), value.c_str()) == 1) {
    std::memset(out, 0, sizeof out);
    iniGetString(kIniSection, key.c_str(), out, sizeof out, "\x01");
    if (value != out) fail("snapshot", key, value, out);
    if (!iniFileLoad(kIniPath)) fail("reload", key, value, "");
    std::memset(out, 0, sizeof out);
    iniGetString(kIniSection, key.c_str(), out, sizeof out, "\x01");
    if (value != out) fail("file", key, value, out);
  } else if (file_text() != before) {
    fail("refused write changed the file", key, value, file_text());
  }
  return 0;
}
