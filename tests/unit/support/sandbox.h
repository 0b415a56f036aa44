// Test fixtures: a fresh sandbox root per test and pty pairs for serial lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// Creates a temporary root, sets IOT_ROOT to it, changes into it and creates
// the device tree the service expects (iot/conf, iot/log, run, dev, media/ram).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::string& root() const { return root_; }
  // Absolute host path of a device path inside the sandbox.
  std::string path(const std::string& device_path) const;
  void write(const std::string& device_path, const std::string& content) const;
  std::string read(const std::string& device_path) const;
  bool exists(const std::string& device_path) const;
  // Entry names of a device directory (without "." and ".."), sorted.
  std::vector<std::string> list(const std::string& device_dir) const;
  // Today's hour files under /iot/log (by the local date), concatenated.
  std::string log_today() const;

 private:
  std::string root_;
  std::string old_cwd_;
};

// A fixture whose every test runs in its own sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
};

// A pty pair; the slave's name is symlinked at a device path of the sandbox
// (for example /dev/ttyHSL1) so the service opens it as its serial line. The
// pair removes its links before it closes the pty: once closed, the pty's
// number goes to the next pty opened on the machine (another test's line), and
// a service thread still reopening the link (the AT port at every command)
// would write into that one.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  int master() const { return master_; }
  const std::string& slave_name() const { return slave_name_; }
  // The slave descriptor this pair keeps open itself (not the service's).
  int slave_fd() const { return slave_keep_; }
  void link_as(const Sandbox& sb, const std::string& device_path) const;
  // Writes all bytes to the master side.
  void write(const void* data, size_t len) const;
  // Reads what arrives within TIMEOUT_MS (stops early when MAX bytes arrived).
  std::string read_for(int timeout_ms, size_t max = 65536) const;

 private:
  int master_ = -1;
  int slave_keep_ = -1;  // kept open so the master never sees a hang-up
  std::string slave_name_;
  // Links made by link_as; removed before the pty is closed (see ~PtyPair).
  mutable std::vector<std::string> links_;
};

// A UNIX stream socket listening at host path PATH (an old file there is
// removed first), the modem socket's peers in tests; a failure is a test failure.
int listen_unix(const std::string& path, int backlog = 4);

}  // namespace testsupport
