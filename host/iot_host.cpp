// Reference host loader: loads the service library of a device root and plays
// the module's power. A "reboot" of the service (reserved exit status) starts
// the library again, re-reading the selector file; a "power-off" stops.
//
// A library the selector names for the first time is on trial until it proves
// itself: its first subscribed session to the broker, which the service marks
// in /run/libiot.proven with its process id. When it does not get there within
// the trial time, or ends three times before it does, the host selects the last
// library that proved itself again, leaves a note for the service and starts
// that one. A library that is not on trial is started again whenever it ends
// (a crash or any other exit), as a device's init does; only a power-off, a
// stop of the host (SIGTERM, SIGINT, SIGHUP: passed on, then the host exits 0)
// or a library the host cannot load end the host.
//
//   iot-host --root DIR [--lib DEVICE_PATH] [--trial-seconds N] [--lpm]
//               [--mcu-update PORT PACKAGE] [--factory]
//
// --lpm also starts the service's backup-battery sleep cycle (host_power.h).
// --factory: once the service's start-up has finished, open its dealer line
// (init_factory_usart), as a factory test station's host does.
// --parent PID: the host ends with the process PID that started it. The kernel
// sends that signal when the THREAD that forked the host ends, so the host must
// be started from the parent's main thread (or a thread that lives as long as
// the parent); the host also checks getppid() in its loop and stops when its
// parent is gone.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_power.h"
#include "platform/actions.h"
#include "update/self_update.h"

namespace {

constexpr const char* kSelector = "/iot/conf/libiot.ini";
constexpr const char* kDefaultLib = "/iot/lib/libIotSvr.so";
constexpr const char* kTrialState = "/iot/conf/iot-host.state";
constexpr int kTrialStarts = 3;  // ends before start-up done that send a library back
constexpr int kDefaultTrialSeconds = 180;

std::string root_dir;
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t stop_requested = 0;  // SIGTERM, SIGINT or SIGHUP reached the host
constexpr int kStopGraceSeconds = 15;      // then a service that did not stop is killed
bool factory = false;
bool with_lpm = false;

// What the host remembers across starts (and its own restarts).
struct TrialState {
  std::string good;   // last library that reached start-up done
  std::string trial;  // library on trial, "" when none
  int failures = 0;   // ends of the trial library before start-up done
};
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

// Replaces a file of the root with TEXT: temporary file, fsync, rename.
bool write_file_atomic(const char* device_path, const std::string& text) {
  std::string file = mapped(device_path);
  std::string tmp = file + ".host-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

TrialState load_state() {
  TrialState st;
  FILE* f = std::fopen(mapped(kTrialState).c_str(), "r");
  if (!f) return st;
  char line[160];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    if (std::strncmp(line, "good=", 5) == 0) st.good = line + 5;
    if (std::strncmp(line, "trial=", 6) == 0) st.trial = line + 6;
    if (std::strncmp(line, "failures=", 9) == 0) st.failures = std::atoi(line + 9);
  }
  std::fclose(f);
  return st;
}

void save_state(const TrialState& st) {
  std::string text = "good=" + st.good + "\ntrial=" + st.trial +
                     "\nfailures=" + std::to_string(st.failures) + "\n";
  if (!write_file_atomic(kTrialState, text))
    std::fprintf(stderr, "iot-host: cannot write %s\n", kTrialState);
}

// Signals meant for the service are passed on. A fault of the host itself
// (SIGSEGV raised by the kernel, not sent by a process) is not: the default
// action ends the host instead of faulting again for ever.
void forward_signal(int sig, siginfo_t* info, void*) {
  if (sig == SIGSEGV && info && info->si_code > 0) {
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) stop_requested = 1;
  if (child_pid > 0) kill(child_pid, sig);
}

// True when the service process PID has marked its first subscribed session.
bool proven_by(pid_t pid) {
  FILE* f = std::fopen(mapped(kProvenMarker).c_str(), "r");
  if (!f) return false;
  long marked = 0;
  bool ok = std::fscanf(f, "pid=%ld", &marked) == 1 && marked == static_cast<long>(pid);
  std::fclose(f);
  return ok;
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

using flag_fn = int (*)();
struct FactoryStart {
  flag_fn startup_done;
  flag_fn open_dealer_line;
};

// Waits for the end of the service's start-up, then opens the dealer line.
void* factory_start(void* arg) {
  auto* fs = static_cast<FactoryStart*>(arg);
  while (fs->startup_done() != 1) usleep(100 * 1000);
  int ok = fs->open_dealer_line();
  std::printf("iot-host: dealer line %s\n", ok == 1 ? "opened" : "could not be opened");
  std::fflush(stdout);
  return nullptr;
}

// The host's event callback: motion and fall events of the service, on the console.
struct HostCallbacks {
  int (*on_bt_msg)(const unsigned char* bytes, int len);
  int (*on_event)(const char* kind, const char* event);
};

int host_on_event(const char* kind, const char* event) {
  std::printf("iot-host: event %s/%s\n", kind, event);
  std::fflush(stdout);
  return 1;
}

// Tells the host (one byte on a pipe) when the service's start-up-done flag is set.
struct DoneWatch {
  int (*done)();
  int fd;
};

void* watch_start_up(void* arg) {
  DoneWatch* w = static_cast<DoneWatch*>(arg);
  while (w->done() == 0) ::usleep(100 * 1000);
  if (::write(w->fd, "1", 1) < 0) {
  }
  ::close(w->fd);
  return nullptr;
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

void start_factory_thread(void* lib, const std::string& file) {
  static FactoryStart fs;
  fs.startup_done = reinterpret_cast<flag_fn>(dlsym(lib, "get_app_init_success"));
  fs.open_dealer_line = reinterpret_cast<flag_fn>(dlsym(lib, "init_factory_usart"));
  if (!fs.startup_done || !fs.open_dealer_line) {
    std::fprintf(stderr, "iot-host: %s has no dealer line (init_factory_usart)\n", file.c_str());
    return;
  }
  pthread_t t;
  if (pthread_create(&t, nullptr, factory_start, &fs) == 0) pthread_detach(t);
}

[[noreturn]] void run_service(const std::string& device_path, int done_fd, bool first_start) {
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
  if (factory) start_factory_thread(lib, file);
  using init_cb_fn = int (*)(HostCallbacks*);
  if (auto init_cb = reinterpret_cast<init_cb_fn>(dlsym(lib, "init_cb"))) {
    static HostCallbacks callbacks = {nullptr, host_on_event};
    init_cb(&callbacks);
  }
  static DoneWatch watch;
  watch.done = reinterpret_cast<int (*)()>(dlsym(lib, "get_app_init_success"));
  watch.fd = done_fd;
  pthread_t t;
  if (!watch.done || pthread_create(&t, nullptr, watch_start_up, &watch) != 0)
    ::close(done_fd);
  else
    pthread_detach(t);  // it ends by itself; nobody joins it
  if (with_lpm && !start_power_duties(lib, root_dir)) {
    std::fprintf(stderr, "iot-host: %s lacks the sleep-cycle operations\n", file.c_str());
    _exit(127);
  }
  if (first_start && !mcu_update_port.empty()) {
    pthread_t t;
    if (pthread_create(&t, nullptr, mcu_update_thread, lib) == 0) pthread_detach(t);
  }
  entry(device_path.c_str());
  _exit(0);  // call_iotmain does not return
}

// Goes back to the library that last started well and leaves the note the
// service logs at its next start.
void roll_back(TrialState& st, const std::string& why) {
  std::string note = "the host went back from " + st.trial + " to " + st.good + ": " + why + "\n";
  // The note goes first: a power cut after it leaves a note beside an unswitched
  // selector, which only costs the trial library its backup (the next start
  // tries it again, on trial); the other order could lose the note for good.
  // Both are written before the line says it went back.
  if (!write_file_atomic(kRollbackNote, note))
    std::fprintf(stderr, "iot-host: cannot write %s\n", kRollbackNote);
  if (!write_file_atomic(kSelector, st.good))
    std::fprintf(stderr, "iot-host: cannot write the selector\n");
  std::printf("iot-host: %s", note.c_str());
  st.trial.clear();
  st.failures = 0;
  save_state(st);
}

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void usage() {
  std::fprintf(stderr,
               "usage: iot-host --root DIR [--lib DEVICE_PATH] [--trial-seconds N] [--lpm]\n"
               "               [--mcu-update PORT PACKAGE] [--factory] [--parent PID]\n");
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
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the host's lines interleave with the service's
  std::string root, lib_arg;
  int trial_seconds = kDefaultTrialSeconds;
  pid_t parent_pid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--lib" && i + 1 < argc) {
      lib_arg = argv[++i];
    } else if (a == "--factory") {
      factory = true;
    } else if (a == "--trial-seconds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      trial_seconds = std::atoi(argv[++i]);
    } else if (a == "--lpm") {
      with_lpm = true;
    } else if (a == "--parent" && i + 1 < argc && std::atoi(argv[i + 1]) > 1) {
      parent_pid = std::atoi(argv[++i]);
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
  // --parent PID (a bench, a test): the host ends when PID, which started it, ends, even killed,
  // and its service with it; nothing started for a run outlives the run.
  if (parent_pid > 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) std::perror("iot-host: prctl");
    if (getppid() != parent_pid) {
      std::fprintf(stderr, "iot-host: parent %d has already ended\n", static_cast<int>(parent_pid));
      return 2;
    }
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
  sa.sa_sigaction = forward_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGSEGV})
    sigaction(s, &sa, nullptr);

  TrialState st = load_state();
  for (int start = 0;; ++start) {
    if (stop_requested) {
      std::printf("iot-host: stopped\n");
      return 0;
    }
    // --lib names the first start; a restart follows the selector as the module would.
    std::string device_path = (start == 0 && !lib_arg.empty()) ? lib_arg : read_selector();
    if (device_path.empty()) device_path = kDefaultLib;
    bool on_trial = !st.good.empty() && device_path != st.good;
    if (on_trial && st.trial != device_path) {
      st.trial = device_path;
      st.failures = 0;
      save_state(st);
    }
    if (on_trial)
      std::printf("iot-host: %s on trial (%d of %d starts, %d s to reach the broker)\n",
                  device_path.c_str(), st.failures + 1, kTrialStarts, trial_seconds);
    std::remove(mapped(kProvenMarker).c_str());  // a marker of an earlier start proves nothing
    int done_pipe[2];
    if (pipe2(done_pipe, O_CLOEXEC) != 0) {
      std::perror("iot-host: pipe");
      return 1;
    }
    std::fflush(stdout);
    pid_t host_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("iot-host: fork");
      return 1;
    }
    if (pid == 0) {
      // The host is the module's power: when it ends, killed or not, its service
      // ends too, so that a host started again never finds an old service still
      // running on the same lines and files.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        std::perror("iot-host: the service will not end with the host: prctl");
      if (getppid() != host_pid) _exit(127);  // the host ended before the call
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGSEGV})
        signal(s, SIG_DFL);
      ::close(done_pipe[0]);
      run_service(device_path, done_pipe[1], start == 0);
    }
    ::close(done_pipe[1]);
    child_pid = pid;
    if (stop_requested) kill(pid, SIGTERM);  // the stop came while the service was forked
    int status = 0;
    bool started = false, proven = false, timed_out = false;
    int done_fd = done_pipe[0];
    double deadline = now_s() + trial_seconds;
    double stop_deadline = 0;
    auto keep_proven = [&]() {
      proven = true;
      std::printf("iot-host: %s reached the broker, kept\n", device_path.c_str());
      st.good = device_path;
      st.trial.clear();
      st.failures = 0;
      save_state(st);
    };
    for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) break;
      if (done_fd >= 0) {
        pollfd p{done_fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
          char c = 0;
          if (::read(done_fd, &c, 1) == 1 && c == '1') {
            started = true;
            // A library that is not on trial is the one to come back to once it
            // has started up (on a fresh device there is no other).
            if (!on_trial && (st.good != device_path || !st.trial.empty())) {
              st.good = device_path;
              st.trial.clear();
              st.failures = 0;
              save_state(st);
            }
          }
          ::close(done_fd);
          done_fd = -1;
        }
      } else {
        ::usleep(200 * 1000);
      }
      if (on_trial && !proven && proven_by(pid)) keep_proven();
      if (parent_pid > 0 && getppid() != parent_pid) {
        // The parent-death signal missed (the thread that started the host ended
        // before its process did, or the other way round): the host ends all the same.
        std::fprintf(stderr, "iot-host: parent %d ended, the service is ended\n",
                     static_cast<int>(parent_pid));
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
      }
      if (stop_requested) {
        if (stop_deadline == 0) stop_deadline = now_s() + kStopGraceSeconds;
        if (now_s() > stop_deadline) {
          std::printf("iot-host: the service did not stop within %d s, killed\n",
                      kStopGraceSeconds);
          kill(pid, SIGKILL);
        }
        continue;  // no trial verdict on a library being stopped
      }
      if (on_trial && !proven && now_s() > deadline) {
        timed_out = true;
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
    }
    if (done_fd >= 0) ::close(done_fd);
    child_pid = 0;
    if (on_trial && !proven && proven_by(pid)) keep_proven();  // marked just before it ended
    std::remove(mapped(kProvenMarker).c_str());
    bool powered_off = WIFEXITED(status) && WEXITSTATUS(status) == plat::kExitPowerOff;
    if (stop_requested) {
      std::printf("iot-host: stopped\n");
      return 0;
    }
    if (powered_off && !timed_out) {
      std::printf("iot-host: service powered off\n");
      return 0;
    }
    if (on_trial && !proven) {
      st.failures += 1;
      save_state(st);
      if (timed_out) {
        roll_back(st, "no subscribed session within " + std::to_string(trial_seconds) + " s");
      } else if (st.failures >= kTrialStarts) {
        roll_back(st, std::to_string(st.failures) + " ends before its first subscribed session");
      } else {
        std::printf("iot-host: %s ended before its first subscribed session, starting it again\n",
                    device_path.c_str());
      }
      sleep(1);
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == plat::kExitReboot) {
      std::printf("iot-host: service rebooted, starting again\n");
      sleep(1);
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !started) {
      return 127;  // the library could not be loaded: the host has nothing to start
    }
    if (WIFSIGNALED(status))
      std::printf("iot-host: service ended by signal %d, starting it again\n", WTERMSIG(status));
    else
      std::printf("iot-host: service ended with status %d, starting it again\n",
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    sleep(1);
  }
}
