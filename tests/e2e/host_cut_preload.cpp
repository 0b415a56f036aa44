// Preloaded into iot-host by a test: the power is cut (the host killed, its
// service with it) right after the first of the two files a rollback writes,
// the selector or the rollback note, was renamed into place.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {
pid_t host_pid = 0;
__attribute__((constructor)) void remember_host() { host_pid = getpid(); }

bool ends_with(const char* s, const char* tail) {
  size_t n = std::strlen(s), m = std::strlen(tail);
  return n >= m && std::strcmp(s + n - m, tail) == 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using rename_fn = int (*)(const char*, const char*);
  static rename_fn real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
  int r = real(from, to);
  if (getpid() == host_pid && r == 0 && ends_with(from, ".host-tmp") &&
      (ends_with(to, "/iot/conf/libiot.ini") || ends_with(to, "/iot/conf/libiot.rollback")))
    kill(getpid(), SIGKILL);
  return r;
}
