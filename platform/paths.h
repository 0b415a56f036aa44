// One device per process: every absolute device path is resolved below the sandbox
// root named by IOT_ROOT (unset or empty: "/", the real device).
#pragma once

#include <string>

namespace plat {

// The root directory without a trailing slash ("" for the real device): a
// copy, so a thread reading it is never torn by reload_root() in another.
std::string root();

// Maps an absolute device path ("/iot/log", "/dev/ttyHSL1") into the root.
// Relative paths ("iot/conf/iot.ini") are returned unchanged: the host loader
// changes into the root before starting the service.
std::string path(const char* device_path);
inline std::string path(const std::string& p) { return path(p.c_str()); }

// Re-reads IOT_ROOT (tests change it between fixtures).
void reload_root();

}  // namespace plat
