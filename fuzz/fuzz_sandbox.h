// Shared set-up of the fuzz harnesses: a sandbox root made once per process
// (IOT_ROOT, the device tree the service expects, removed at exit) and the
// log channels at full detail on the console, which is sent to /dev/null so
// every log line is still formatted without filling a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzkit {

// Makes the sandbox on the first call; returns its root.
const std::string& sandbox_root();

// Host path of a device path inside the sandbox.
std::string sandbox_path(const char* device_path);

// Writes CONTENT to a device path of the sandbox (whole file).
void sandbox_write(const char* device_path, const std::string& content);

// Reads a little-endian field from the fuzz input, advancing it; 0 past the end.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Up to MAX bytes as a string (length taken from the next byte).
  std::string text(size_t max) {
    size_t len = byte() % (max + 1);
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    n = 0;
    return s;
  }
};

}  // namespace fuzzkit
