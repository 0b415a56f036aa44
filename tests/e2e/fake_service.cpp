// A stand-in service library for testing the host loader's power handling.
// Each start appends its library path to $IOT_ROOT/run/fake-starts.txt, then
// acts on $IOT_ROOT/run/fake-plan.txt, one word per start: "reboot-ex"
// (switch the selector to libIotSvrEx.so and exit with the reboot status),
// "reboot", "poweroff", "exit:N", "segv" (crashes) or "hang" (never starts up);
// "up-" in front ("up-segv", "up-hang") first sets the start-up-done flag,
// "proven-" also marks a first subscribed session for the host the way the
// service does (/run/libiot.proven with its process id), then 0.5 s later the
// rest of the word happens.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/actions.h"

namespace {
std::string under_root(const char* p) {
  const char* r = std::getenv("IOT_ROOT");
  return std::string(r ? r : "") + p;
}
}  // namespace

std::atomic<int> started_up{0};  // read by the host's start-up watch

extern "C" __attribute__((visibility("default"))) int get_app_init_success() { return started_up.load(); }

extern "C" __attribute__((visibility("default"))) void call_iotmain(const char* path) {
  int start = 0;
  if (FILE* f = std::fopen(under_root("/run/fake-starts.txt").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) ++start;
    std::fclose(f);
  }
  if (FILE* f = std::fopen(under_root("/run/fake-starts.txt").c_str(), "a")) {
    std::fprintf(f, "%s\n", path ? path : "(null)");
    std::fclose(f);
  }
  std::vector<std::string> plan;
  if (FILE* f = std::fopen(under_root("/run/fake-plan.txt").c_str(), "r")) {
    char word[64];
    while (std::fscanf(f, "%63s", word) == 1) plan.emplace_back(word);
    std::fclose(f);
  }
  std::string step = start < static_cast<int>(plan.size()) ? plan[start] : "exit:3";
  std::fflush(stdout);
  for (const char* mark : {"up-", "proven-"}) {
    if (step.rfind(mark, 0) != 0) continue;
    step = step.substr(std::strlen(mark));
    started_up = 1;
    if (mark[0] == 'p') {
      std::string tmp = under_root("/run/libiot.proven.tmp");
      if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "pid=%ld lib=%s\n", static_cast<long>(getpid()), path ? path : "");
        std::fclose(f);
        std::rename(tmp.c_str(), under_root("/run/libiot.proven").c_str());
      }
    }
    usleep(500 * 1000);
  }
  if (step == "reboot-ex") {
    if (FILE* f = std::fopen(under_root("/iot/conf/libiot.ini").c_str(), "w")) {
      std::fputs("/iot/lib/libIotSvrEx.so", f);
      std::fclose(f);
    }
    std::_Exit(plat::kExitReboot);
  }
  if (step == "reboot") std::_Exit(plat::kExitReboot);
  if (step == "segv") raise(SIGSEGV);
  if (step == "hang")
    for (;;) pause();
  if (step == "poweroff") std::_Exit(plat::kExitPowerOff);
  std::_Exit(std::atoi(step.c_str() + 5));
}
