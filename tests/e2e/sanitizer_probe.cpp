// A stand-in service library with one deliberate fault, for the test that a
// sanitizer report in the service fails an end-to-end test. The host starts
// it like the service; it does what $IOT_ROOT/run/probe.txt names: "ub" (a
// signed overflow), "heap" (a read after free) or "race" (two threads write
// one counter unguarded), then powers off (the host then ends; it starts a
// service that ends otherwise again). A second start (after a sanitizer ended
// the first) powers off at once. Built with the sanitizers of the build,
// which report the fault; a plain build reports nothing.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/actions.h"

namespace {
std::string under_root(const char* p) {
  const char* r = std::getenv("IOT_ROOT");
  return std::string(r ? r : "") + p;
}

int counter;  // written by two threads without a lock ("race")
void* bump(void*) {
  ++counter;
  return nullptr;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void call_iotmain(const char*) {
  std::string started = under_root("/run/probe.started");
  if (FILE* f = std::fopen(started.c_str(), "r")) {
    std::fclose(f);
    std::_Exit(plat::kExitPowerOff);
  }
  if (FILE* f = std::fopen(started.c_str(), "w")) std::fclose(f);
  char word[16] = "";
  if (FILE* f = std::fopen(under_root("/run/probe.txt").c_str(), "r")) {
    if (std::fscanf(f, "%15s", word) != 1) word[0] = '\0';
    std::fclose(f);
  }
  std::string kind = word;
  volatile int sink = 0;
  if (kind == "ub") {
    volatile int big = 0x7fffffff;
    sink = big + std::atoi("1");
  } else if (kind == "heap") {
    int* volatile p = static_cast<int*>(std::malloc(4 * sizeof(int)));
    std::free(p);
    sink = p[std::atoi("1")];  // volatile: the compiler leaves the fault to ASan
  } else if (kind == "race") {
    pthread_t t;
    if (pthread_create(&t, nullptr, bump, nullptr) == 0) {
      ++counter;
      pthread_join(t, nullptr);
    }
    sink = counter;
  }
  std::printf("probe: %s done (%d)\n", word, static_cast<int>(sink));
  std::fflush(stdout);
  std::_Exit(plat::kExitPowerOff);
}
