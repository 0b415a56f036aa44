// Reference host loader: loads the service library of a device root and plays
// the module's power. A "reboot" of the service (reserved exit status) starts
// the library again, re-reading the selector file; a "power-off" stops.
//
//   iot-host --root DIR [--lib DEVICE_PATH] [--mcu-update PORT PACKAGE]
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/actions.h"

namespace {

constexpr const char* kSelector = "/iot/conf/libiot.ini";
constexpr const char* kDefaultLib = "/iot/lib/libIotSvr.so";

std::string root_dir;
volatile sig_atomic_t child_pid = 0;
std::string mcu_update_port, mcu_update_package;  // --mcu-update

std::string mapped(const std::string& device_path) { return root_dir + device_path; }

// The device path named by the selector file, or "" when it names none.
std::string read_selector() {
  FILE* f = std::fopen(mapped(kSelector).c_str(), "rb");
  if (!f) return "";
  char buf[65] = {0};
  size_t n = std::fread(buf, 1, 64, f);
  std::fclose(f);
  if (n < 6) return "";
  buf[n] = 0;
  buf[std::strcspn(buf, "\r\n")] = 0;
  std::string p(buf);
  // Only absolute device paths without parent steps are loaded.
  if (p.empty() || p[0] != '/' || p.find("..") != std::string::npos) {
    std::fprintf(stderr, "iot-host: selector names an unusable path, ignored\n");
    return "";
  }
  return p;
}

void forward_signal(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

// Directory of this executable's build or install tree, where the service
// libraries are found when the device root has none installed.
std::string own_lib_dir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));   // .../host
  return dir.substr(0, dir.rfind('/'));  // .../ (the libraries sit here)
}

// The file to load for a device path: the one inside the root, or, for a root
// without an installed library, the library of the same name next to the host.
std::string library_file(const std::string& device_path) {
  std::string file = mapped(device_path);
  struct stat st;
  if (stat(file.c_str(), &st) == 0) return file;
  std::string name = device_path.substr(device_path.rfind('/') + 1);
  std::string dir = std::getenv("IOT_LIB_DIR") ? std::getenv("IOT_LIB_DIR") : own_lib_dir();
  std::string alt = dir + "/" + name;
  if (!dir.empty() && stat(alt.c_str(), &st) == 0) {
    std::fprintf(stderr, "iot-host: %s is not installed in the root, loading %s\n",
                 device_path.c_str(), alt.c_str());
    return alt;
  }
  return file;
}

// --mcu-update: once the service has started, the host asks it to update the
// BLE board (uart_mcu_update) from one of its own threads and prints the result.
void* mcu_update_thread(void* lib) {
  using flag_fn = int (*)();
  using update_fn = int (*)(const char*, const char*);
  using level_fn = void (*)(int);
  auto started = reinterpret_cast<flag_fn>(dlsym(lib, "get_app_init_success"));
  auto update = reinterpret_cast<update_fn>(dlsym(lib, "uart_mcu_update"));
  auto level = reinterpret_cast<level_fn>(dlsym(lib, "logger_set_info_level"));
  if (!started || !update) {
    std::fprintf(stderr, "iot-host: the library has no uart_mcu_update\n");
    return nullptr;
  }
  while (started() != 1) sleep(1);
  if (level) level(1);  // the update's progress lines on the console
  std::printf("iot-host: uart_mcu_update(%s, %s)\n", mcu_update_port.c_str(),
              mcu_update_package.c_str());
  std::fflush(stdout);
  int rc = update(mcu_update_port.c_str(), mcu_update_package.c_str());
  std::printf("iot-host: uart_mcu_update returned %d\n", rc);
  std::fflush(stdout);
  return nullptr;
}

[[noreturn]] void run_service(const std::string& device_path, bool first_start) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string file = library_file(device_path);
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "iot-host: cannot load %s: %s\n", file.c_str(), dlerror());
    _exit(127);
  }
  using entry_fn = void (*)(const char*);
  auto entry = reinterpret_cast<entry_fn>(dlsym(lib, "call_iotmain"));
  if (!entry) {
    std::fprintf(stderr, "iot-host: %s has no call_iotmain\n", file.c_str());
    _exit(127);
  }
  if (first_start && !mcu_update_port.empty()) {
    pthread_t t;
    if (pthread_create(&t, nullptr, mcu_update_thread, lib) == 0) pthread_detach(t);
  }
  entry(device_path.c_str());
  _exit(0);  // call_iotmain does not return
}

void usage() {
  std::fprintf(stderr,
               "usage: iot-host --root DIR [--lib DEVICE_PATH] [--mcu-update PORT PACKAGE]\n");
}

}  // namespace

// Functions the library resolves from its host.
extern "C" __attribute__((visibility("default"))) int set_varda_tk2_moving_lock(int v) {
  std::printf("iot-host: set_varda_tk2_moving_lock(%d)\n", v);
  std::fflush(stdout);
  return 0;
}
extern "C" __attribute__((visibility("default"))) int set_varda_tk2_moving_unlock(int v) {
  std::printf("iot-host: set_varda_tk2_moving_unlock(%d)\n", v);
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  std::string root, lib_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--lib" && i + 1 < argc) {
      lib_arg = argv[++i];
    } else if (a == "--mcu-update" && i + 2 < argc) {
      mcu_update_port = argv[++i];
      mcu_update_package = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  if (root.empty()) {
    usage();
    return 2;
  }
  char abs_root[PATH_MAX];
  if (!realpath(root.c_str(), abs_root)) {
    std::fprintf(stderr, "iot-host: no such root %s: %s\n", root.c_str(), std::strerror(errno));
    return 2;
  }
  root_dir = abs_root;
  if (root_dir == "/") root_dir.clear();
  if (chdir(abs_root) != 0) {
    std::fprintf(stderr, "iot-host: cannot enter %s\n", abs_root);
    return 2;
  }
  setenv("IOT_ROOT", abs_root, 1);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGSEGV})
    sigaction(s, &sa, nullptr);

  for (int start = 0;; ++start) {
    // --lib names the first start; a restart follows the selector as the module would.
    std::string device_path = (start == 0 && !lib_arg.empty()) ? lib_arg : read_selector();
    if (device_path.empty()) device_path = kDefaultLib;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("iot-host: fork");
      return 1;
    }
    if (pid == 0) {
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGSEGV})
        signal(s, SIG_DFL);
      run_service(device_path, start == 0);
    }
    child_pid = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_pid = 0;
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code == plat::kExitReboot) {
        std::printf("iot-host: service rebooted, starting again\n");
        sleep(1);
        continue;
      }
      if (code == plat::kExitPowerOff) {
        std::printf("iot-host: service powered off\n");
        return 0;
      }
      return code;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
  }
}
