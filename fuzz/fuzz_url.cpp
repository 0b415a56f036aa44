// The download URL and the app's "host:port" text splitters on any text of
// up to 255 characters, into heap buffers of exactly their documented sizes
// (so a write past them is caught): what they accept has a terminated host
// and path within their fields and a port of 1..65535.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/ota.h"
#include "fuzz/fuzz_sandbox.h"

namespace {
bool terminated(const char* p, size_t cap) { return std::memchr(p, '\0', cap) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::sandbox_root();
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.size() >= kUrlTextMax) text.resize(kUrlTextMax - 1);
  if (data[0] & 1) text = (data[0] & 2 ? "https://" : "http://") + text;
  std::unique_ptr<char[]> url(new char[text.size() + 1]);
  std::memcpy(url.get(), text.c_str(), text.size() + 1);

  std::unique_ptr<char[]> host(new char[kUrlHostMax]);
  std::unique_ptr<char[]> path(new char[kUrlPathMax]);
  int port = -1, tls = -1;
  if (get_url_info(url.get(), host.get(), &port, path.get(), &tls) == 1) {
    if (!terminated(host.get(), kUrlHostMax) || !terminated(path.get(), kUrlPathMax)) std::abort();
    if (port < 1 || port > 65535 || (tls != 0 && tls != 1)) std::abort();
  }
  std::unique_ptr<char[]> lhost(new char[kUrlHostMax]);
  std::unique_ptr<char[]> lport(new char[6]);
  if (get_lock_url_info(url.get(), lhost.get(), lport.get()) == 1) {
    if (!terminated(lhost.get(), kUrlHostMax) || !terminated(lport.get(), 6)) std::abort();
    size_t digits = std::strlen(lport.get());
    long v = std::strtol(lport.get(), nullptr, 10);
    if (digits < 1 || digits > 5 || v < 1 || v > 65535) std::abort();
  }
  return 0;
}
