#include "platform/paths.h"

#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

std::string read_root_env() {
  const char* env = std::getenv("IOT_ROOT");
  std::string r = env ? env : "";
  // "/" and "" both mean the real device; keep no trailing slash so that
  // root() + "/iot/log" never doubles it.
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}

std::string& root_storage() {
  static std::string r = read_root_env();
  return r;
}

}  // namespace

std::string root() {
  std::lock_guard<std::mutex> lk(root_mutex());
  return root_storage();
}

std::string path(const char* device_path) {
  if (!device_path) return std::string();
  if (device_path[0] != '/') return device_path;  // relative: the host chdirs into the root
  std::lock_guard<std::mutex> lk(root_mutex());
  return root_storage() + device_path;
}

void reload_root() {
  std::lock_guard<std::mutex> lk(root_mutex());
  root_storage() = read_root_env();
}

}  // namespace plat
