// A background writer that keeps other data dirty in the page cache (as a
// firmware download or a log burst would), so that a global sync() or an
// fsync that has to wait for the disk shows its cost in a benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

namespace benchperf {

// Keeps rewriting a 16 MiB file under the sandbox root in 256 KiB pieces
// without flushing it, while it exists (ON false: does nothing).
class BackgroundWriter {
 public:
  explicit BackgroundWriter(bool on) {
    if (on) th_ = std::thread([this] { run(); });
  }
  ~BackgroundWriter() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

 private:
  void run() {
    std::string file = plat::path("/iot/bg.dat");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::vector<char> chunk(256 * 1024, 'x');
    off_t off = 0;
    while (!stop_) {
      if (::pwrite(fd, chunk.data(), chunk.size(), off) < 0) break;
      off = (off + static_cast<off_t>(chunk.size())) % (16 << 20);
      if (off == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    ::unlink(file.c_str());
  }
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace benchperf
