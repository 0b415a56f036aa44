#include "vehicle/serial_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"

int serial_line_open(const char* device_path) {
  std::string mapped = plat::path(device_path);
  int fd = ::open(mapped.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fd == 0) {  // 0 means "closed" in the link state; keep a real number
    int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    if (other < 0) return -1;
    fd = other;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::tcflush(fd, TCIFLUSH);
    cfsetospeed(&t, B38400);
    cfsetispeed(&t, 0);  // input speed follows the output speed
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | INLCR | IGNCR | IXON |
                                        IXOFF | IXANY | PARMRK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 50;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

int serial_line_write(int fd, const uint8_t* bytes, int len) {
  if (fd <= 0 || !bytes || len <= 0) return 0;
  int done = 0;
  int waits = 0;
  while (done < len) {
    ssize_t w = ::write(fd, bytes + done, static_cast<size_t>(len - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 10) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      ++waits;
      continue;
    }
    break;
  }
  return done;
}

void serial_rx_step(const std::atomic<int>& fd_ref, FrameAssembler& framer) {
  int fd = fd_ref.load();
  if (fd <= 0) {
    framer.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{2, 0};
  int r = ::select(fd + 1, &set, nullptr, nullptr, &tv);
  if (r <= 0) {
    if (r < 0 && errno == EINTR) return;
    framer.flush();  // 2 s of silence: a partial frame is dropped
    if (r < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  uint8_t chunk[256];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    framer.flush();
    // A hung-up line reports readable forever; do not spin on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  framer.feed(chunk, static_cast<int>(n));
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
