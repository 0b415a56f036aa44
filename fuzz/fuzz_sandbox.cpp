/*
 * Builds a throwaway directory tree under /tmp, points the root setting and the working directory
 * at it and starts logging. The stored root doubles as the "already made" flag, so the path and
 * write helpers can go through sandbox_root() each time. No lock guards it, so the first call has
 * to finish before other threads ask for a path.
 */
#include "fuzz/fuzz_sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "platform/paths.h"

namespace fuzzkit {

namespace {
std::string g_root;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_sandbox() {
  // Depth-first order empties a directory before remove() reaches it; FTW_PHYS keeps symbolic
  // links from being followed out of the tree.
  if (!g_root.empty()) ::nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string& p) {
  // Makes each parent first: "/a/b" gives "/a", then "/a/b". Existing directories just fail mkdir.
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0777);
}
}  // namespace

const std::string& sandbox_root() {
  if (!g_root.empty()) return g_root;
  char tmpl[] = "/tmp/iot-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_root = tmpl;
  for (const char* d : {"/iot/conf", "/iot/log", "/iot/lib", "/run", "/dev", "/media/ram", "/etc",
                        "/proc", "/sys", "/tmp"})
    make_dirs(g_root + d);
  ::setenv("IOT_ROOT", g_root.c_str(), 1);
  plat::reload_root();
  if (::chdir(g_root.c_str()) != 0) std::abort();
  std::atexit(remove_sandbox);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  mLogInit(LOG_TRACE, LOG_OUT_CONSOLE);
  iot_log_init(LOG_TRACE, LOG_OUT_CONSOLE);
  return g_root;
}

std::string sandbox_path(const char* device_path) { return sandbox_root() + device_path; }

void sandbox_write(const char* device_path, const std::string& content) {
  std::FILE* f = std::fopen(sandbox_path(device_path).c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace fuzzkit
