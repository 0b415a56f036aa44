/*
 * Opens a serial line in raw mode and lets one thread replace or close it while others read and
 * write. line_lock_ keeps writers and install apart, while use_mutex_ covers the descriptor's
 * hand-over to receivers. receive polls and reads outside both locks but is counted in users_, and
 * install wakes these receivers and waits for them before it closes the old descriptor.
 */
#include "platform/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"

namespace plat {

int serial_open(const char* device_path, int baud, bool nonblocking) {
  if (!device_path) {
    errno = EINVAL;
    return -1;
  }
  std::string mapped = path(device_path);
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
  int fd = ::open(mapped.c_str(), flags);
  if (fd < 0) return -1;
  if (fd == 0) {  // 0 means "closed" in the line state; keep a real number
    int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int e = errno;
    ::close(fd);
    if (other < 0) {
      errno = e;
      return -1;
    }
    fd = other;
  }
  termios t{};
  // This fails for anything that is not a terminal, and the descriptor is then returned without
  // line settings.
  if (::tcgetattr(fd, &t) == 0) {
    ::tcflush(fd, TCIFLUSH);
    cfsetospeed(&t, baud == 115200 ? B115200 : B38400);
    cfsetispeed(&t, 0);  // input speed follows the output speed
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // Received bytes must arrive unchanged: ICRNL, for one, would turn 0x0d into 0x0a.
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | INLCR | IGNCR | IXON |
                                        IXOFF | IXANY | PARMRK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // VTIME counts tenths of a second, so with VMIN 0 a blocking read gives up after 5 seconds
    // without input.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 50;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

int serial_write(int fd, const uint8_t* bytes, int len) {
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
    // The ten waits of 100 ms are shared by the whole call and not renewed on progress, so a full
    // output buffer holds it for about 1 second. The caller then gets the count written so far.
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

int SerialPort::write(const uint8_t* bytes, int len, bool flush_input) {
  std::lock_guard<std::mutex> line(line_lock_);
  if (fd_ <= 0) return 0;
  if (flush_input) ::tcflush(fd_, TCIFLUSH);
  return serial_write(fd_, bytes, len);
}

void SerialPort::install(int fd) {
  std::lock_guard<std::mutex> line(line_lock_);
  int old = 0;
  {
    std::unique_lock<std::mutex> u(use_mutex_);
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    old = fd_;
    fd_ = 0;  // receivers arriving from now on see a closed line
    if (users_ > 0) {
      uint64_t one = 1;
      // The eventfd stays readable until drained, so this one write ends the poll of every
      // receiver.
      if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // the eventfd cannot overflow here; a receiver then ends its wait by time-out
      }
      // Waiting releases use_mutex_, which receivers need to count themselves out. Only then is
      // the eventfd drained, or later receivers would wake at once.
      left_.wait(u, [this] { return users_ == 0; });
      uint64_t drain = 0;
      if (wake_fd_ >= 0 && ::read(wake_fd_, &drain, sizeof drain) < 0) {
        // nothing was pending
      }
    }
    fd_ = fd > 0 ? fd : 0;
  }
  // Installing the current descriptor again must not close it. By now no receiver uses the old
  // one, and line_lock_ still keeps writers out.
  if (old > 0 && old != fd) ::close(old);
}

bool SerialPort::is_open() {
  std::lock_guard<std::mutex> u(use_mutex_);
  return fd_ > 0;
}

int SerialPort::receive(uint8_t* buf, int cap, int timeout_ms) {
  int fd = 0, wake = -1;
  {
    std::lock_guard<std::mutex> u(use_mutex_);
    if (fd_ <= 0) return kClosed;
    fd = fd_;
    wake = wake_fd_;
    ++users_;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int r = ::poll(p, wake >= 0 ? 2 : 1, timeout_ms);
  int result = 0;
  int err = 0;
  if (r < 0) {
    err = errno;
    result = err == EINTR ? kAgain : -1;
  } else if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(cap > 0 ? cap : 0));
    if (n > 0) {
      result = static_cast<int>(n);
    } else {
      // A read of 0 bytes sets no errno, so EIO stands in for it.
      err = n < 0 ? errno : EIO;
      result = (n < 0 && (err == EAGAIN || err == EINTR)) ? kAgain : -1;
    }
  } else if (r > 0) {
    result = kAgain;  // woken by a close
  }
  {
    std::lock_guard<std::mutex> u(use_mutex_);
    if (--users_ == 0) left_.notify_all();
  }
  // Set last, because the calls above may change errno.
  if (result < 0) errno = err;
  return result;
}

}  // namespace plat
