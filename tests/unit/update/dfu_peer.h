// A scripted DFU peer on a pty: splits what the host sends into SLIP packets
// (with its own decoder) and answers each with literal bytes from a script.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace dfutest {

using Bytes = std::vector<uint8_t>;

// The test's own SLIP encoding of an answer.
inline Bytes slip(const Bytes& in) {
  Bytes out;
  for (uint8_t b : in) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

inline Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Peer {
 public:
  // SCRIPT gets each decoded packet and returns the raw bytes to answer (may be empty).
  Peer(const testsupport::PtyPair& pty, std::function<Bytes(const Bytes&)> script)
      : pty_(pty), script_(std::move(script)), thread_([this] { run(); }) {}
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Bytes> packets() {
    std::lock_guard<std::mutex> g(m_);
    return packets_;
  }
  // The packets once at least N arrived, or what arrived within TIMEOUT_MS.
  std::vector<Bytes> wait_packets(size_t n, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<Bytes> got = packets();
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void run() {
    Bytes cur;
    bool esc = false;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[512];
      ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        uint8_t b = buf[i];
        if (b == 0xC0) {
          if (!cur.empty()) {
            {
              std::lock_guard<std::mutex> g(m_);
              packets_.push_back(cur);
            }
            Bytes answer = script_(cur);
            if (!answer.empty()) pty_.write(answer.data(), answer.size());
          }
          cur.clear();
          esc = false;
        } else if (esc) {
          cur.push_back(b == 0xDC ? 0xC0 : 0xDB);
          esc = false;
        } else if (b == 0xDB) {
          esc = true;
        } else {
          cur.push_back(b);
        }
      }
    }
  }
  const testsupport::PtyPair& pty_;
  std::function<Bytes(const Bytes&)> script_;
  std::mutex m_;
  std::vector<Bytes> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dfutest
