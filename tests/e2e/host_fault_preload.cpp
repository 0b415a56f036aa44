// Preloaded into iot-host by a test: the host process itself (not the service
// it forks) faults with SIGSEGV the first time it waits for the service.
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
pid_t host_pid = 0;
__attribute__((constructor)) void remember_host() { host_pid = getpid(); }
}  // namespace

// no_sanitize: a fault of the processor, not UBSan's report of a null store.
extern "C" __attribute__((visibility("default"), no_sanitize("undefined"))) pid_t waitpid(
    pid_t pid, int* status, int options) {
  using waitpid_fn = pid_t (*)(pid_t, int*, int);
  static waitpid_fn real = reinterpret_cast<waitpid_fn>(dlsym(RTLD_NEXT, "waitpid"));
  if (getpid() == host_pid) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;  // a real fault of the host
  }
  return real(pid, status, options);
}
