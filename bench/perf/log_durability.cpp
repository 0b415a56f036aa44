// Per-line cost of making SDK log lines durable: a global sync() after the
// line against an fdatasync of the line's own hour file (what orvel_log does),
// with an unflushed line as the baseline. Argument 1 adds a background writer
// that keeps other data dirty (as a firmware download or a settings rewrite
// would): sync() must flush that too, fdatasync only the hour file.
// Runs in a sandbox root under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "dirty_writer.h"
#include "platform/paths.h"

namespace {

const char kMsg[] = "mcu line rx id=0x%04x len=%d crc ok\n";

using benchperf::BackgroundWriter;

void BM_LineNoFlush(benchmark::State& state) {
  BackgroundWriter bg(state.range(0) != 0);
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(mlog(LOG_DEBUG, kMsg, i++, 16));
}

void BM_LineThenGlobalSync(benchmark::State& state) {
  BackgroundWriter bg(state.range(0) != 0);
  mLogInit(LOG_TRACE, LOG_OUT_FILE);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlog(LOG_DEBUG, kMsg, i++, 16));
    ::sync();
  }
}

void BM_SdkLineFdatasync(benchmark::State& state) {
  BackgroundWriter bg(state.range(0) != 0);
  iot_log_init(LOG_TRACE, LOG_OUT_FILE);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(orvel_log(LOG_DEBUG, kMsg, i++, 16));
}

BENCHMARK(BM_LineNoFlush)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineThenGlobalSync)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkLineFdatasync)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/iot-bench-log-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("IOT_ROOT", tmpl, 1);
  plat::reload_root();
  if (!iot_mkdirs("/iot/log")) {
    std::fprintf(stderr, "cannot create the log directory under %s\n", tmpl);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    rc = 1;
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::nftw(tmpl, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  return rc;
}
