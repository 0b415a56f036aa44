// Closing or reopening a line while its receiver waits for input: the receiver
// must leave the old descriptor before it is closed, so a descriptor number
// that is reused right after the close (by a log file, a socket, ...) is never
// read by the line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace {

// The descriptors of this process, other than the pair's own, open on PTY's slave.
std::vector<int> service_fds_on(const testsupport::PtyPair& pty) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && pty.slave_name() == target && fd != pty.slave_fd()) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

class LineClose : public vt::LinkTest {};

TEST_F(LineClose, ReceiverNeverReadsADescriptorClosedUnderIt) {
  struct Case {
    const char* what;
    testsupport::PtyPair* line;
    int (*prepare)();  // opens the line afresh, or nothing
    int (*act)();      // closes or replaces the line's descriptor
  } cases[] = {
      {"MCU line closed", &mcu, OpenMCUCom, CloseMCUCom},
      {"MCU line reopened", &mcu, OpenMCUCom, OpenMCUCom},
      {"lock line closed", &lock, nullptr, lock_usart_CloseCom},
  };
  for (const Case& c : cases) {
    if (c.prepare) {
      ASSERT_EQ(1, c.prepare()) << c.what;
    }
    std::vector<int> fds = service_fds_on(*c.line);
    ASSERT_EQ(1u, fds.size()) << c.what;
    int old_fd = fds[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // receiver waits on it now

    c.act();
    ASSERT_EQ(-1, ::fcntl(old_fd, F_GETFD)) << c.what << ": old descriptor still open";

    // Another file takes the freed number at once and holds a valid frame.
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    vt::Bytes f = vt::frame(0x01, 0x04, 0xF102, {0x01});
    ASSERT_EQ(static_cast<ssize_t>(f.size()), ::write(p[1], f.data(), f.size()));
    if (p[0] != old_fd) {
      ASSERT_EQ(old_fd, ::dup2(p[0], old_fd));
      ::close(p[0]);
    }
    // Input on the old line wakes anything still waiting on the old file.
    const uint8_t poke = 0x55;
    c.line->write(&poke, 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int unread = -1;
    ASSERT_EQ(0, ::ioctl(old_fd, FIONREAD, &unread)) << c.what << " " << std::strerror(errno);
    EXPECT_EQ(static_cast<int>(f.size()), unread) << c.what << ": the line read another file";
    ::close(old_fd);
    ::close(p[1]);
  }
}

// Writes after a close go nowhere and report nothing written; a reopened line
// carries the next write.
TEST_F(LineClose, WritesFollowTheDescriptor) {
  vt::Bytes f = vt::frame(0x07, 0x06, 0xF402);
  ASSERT_EQ(1, CloseMCUCom());
  EXPECT_EQ(0, write_com(f.data(), static_cast<int>(f.size())));
  EXPECT_TRUE(mcu.read_for(300).empty());
  ASSERT_EQ(1, OpenMCUCom());
  EXPECT_EQ(static_cast<int>(f.size()), write_com(f.data(), static_cast<int>(f.size())));
  vt::Bytes got;
  EXPECT_TRUE(vt::wait_frame(mcu.master(), 0xF402, &got));
  EXPECT_EQ(f, got);
}

}  // namespace
