// Both vehicle lines on pty pairs inside a sandbox, with helpers to build
// frames (with the tests' own CRC) and to collect what the service writes to
// either line.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/frame_crc.h"
#include "support/sandbox.h"
#include "vehicle/factory_line.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/vehicle_state.h"

namespace vt {

using Bytes = std::vector<uint8_t>;

inline Bytes frame(uint8_t target, uint8_t source, uint16_t id, const Bytes& data = {}) {
  Bytes f = {0x02,
             target,
             source,
             static_cast<uint8_t>(id),
             static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(data.size()),
             static_cast<uint8_t>(data.size() >> 8)};
  for (uint8_t b : data) f.push_back(b);
  uint16_t crc = testsupport::crc16_ibm3740(f.data() + 1, f.size() - 1);
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(0x03);
  return f;
}

inline uint16_t id_of(const Bytes& f) { return static_cast<uint16_t>(f[3] | (f[4] << 8)); }
inline Bytes data_of(const Bytes& f) { return Bytes(f.begin() + 7, f.end() - 3); }

// Splits a byte stream into BusFrames (skipping anything else, such as the
// BlePackage header and trailer around a frame).
inline std::vector<Bytes> frames_in(const std::string& s) {
  std::vector<Bytes> out;
  size_t i = 0;
  while (i + 10 <= s.size()) {
    if (static_cast<uint8_t>(s[i]) != 0x02) {
      ++i;
      continue;
    }
    size_t n = static_cast<uint8_t>(s[i + 5]) | (static_cast<uint8_t>(s[i + 6]) << 8);
    if (i + n + 10 > s.size() || static_cast<uint8_t>(s[i + n + 9]) != 0x03) {
      ++i;
      continue;
    }
    Bytes f(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + n + 10));
    uint16_t crc = testsupport::crc16_ibm3740(f.data() + 1, f.size() - 4);
    if ((f[n + 7] | (f[n + 8] << 8)) != crc) {
      ++i;
      continue;
    }
    out.push_back(f);
    i += n + 10;
  }
  return out;
}

// Reads from FD until STOP (checked on what arrived so far) or TIMEOUT_MS.
template <class Stop>
std::string collect(int fd, int timeout_ms, Stop stop) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!stop(out)) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads from FD until what arrived ends with the N-th copy of END (or
// TIMEOUT_MS). An exchange closed by a marker answer waits for two when the
// request was the marker's own query: a slow line delivers them apart.
inline std::string collect_until(int fd, int timeout_ms, const std::string& end, size_t n = 1) {
  return collect(fd, timeout_ms, [&](const std::string& s) {
    if (s.size() < end.size() || s.compare(s.size() - end.size(), end.size(), end) != 0)
      return false;
    size_t seen = 0;
    for (size_t at = s.find(end); at != std::string::npos; at = s.find(end, at + end.size()))
      ++seen;
    return seen >= n;
  });
}

// Waits for the first frame with message id ID on FD.
inline bool wait_frame(int fd, uint16_t id, Bytes* got, int timeout_ms = 15000) {
  bool found = false;
  collect(fd, timeout_ms, [&](const std::string& s) {
    for (auto& f : frames_in(s))
      if (id_of(f) == id) {
        if (got) *got = f;
        found = true;
      }
    return found;
  });
  return found;
}

// All frames that arrive on FD within MS.
inline std::vector<Bytes> frames_for(int fd, int ms) {
  return frames_in(collect(fd, ms, [](const std::string&) { return false; }));
}

class LinkTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.write("/iot/conf/iot.ini",
                  "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName="
                  "bike\nMqttUserPass=pw\n"
                  "MqttTestHost=10.0.0.1\nMqttTestPort=1884\n"
                  "MqttOfficialHost=broker.example.invalid\nMqttOfficialPort=8883\n"
                  "WorkingMode=1\nReportingInterval=3600\nTidyDataInterval=30\n"
                  "BatteryReportInterval=3600\nLowPowerThreshold=0\n"
                  "OrderNumber=ORDER-0001\nBackupBatteryModel=BK-01\nBackupBatteryCapacity=0\n");
    ASSERT_EQ(1, iniFileLoad(kIniPath));
    set_TestMode(0);  // an in-memory flag an earlier case may have left on
    set_factory_mode(1);  // keeps both polls quiet; tests switch it off when they need them
    lock.link_as(sandbox, "/dev/ttyHSL1");
    mcu.link_as(sandbox, "/dev/ttyHSL2");
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
    ASSERT_EQ(1, init_mcu_usart());
    ASSERT_EQ(1, init_lock_usart());
  }
  void to_lock(const Bytes& b) { lock.write(b.data(), b.size()); }
  void to_mcu(const Bytes& b) { mcu.write(b.data(), b.size()); }
  testsupport::PtyPair lock, mcu;
};

}  // namespace vt
