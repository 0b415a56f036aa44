#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"

namespace testsupport {

namespace {
// Creates the parents from the top down; a directory that exists already just makes its mkdir
// fail, which is ignored. The result is always absolute: a/b is created as /a/b.
void make_dirs(const std::string& p) {
  std::string cur;
  std::stringstream ss(p);
  std::string part;
  if (!p.empty() && p[0] == '/') cur = "";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    ::mkdir(cur.c_str(), 0777);
  }
}
}  // namespace

Sandbox::Sandbox() {
  // A writable array, because mkdtemp() replaces the X characters in place.
  char tmpl[] = "/tmp/iot-unit-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
  for (const char* d : {"/iot/conf", "/iot/log", "/iot/lib", "/run", "/dev", "/media/ram", "/etc",
                        "/proc", "/sys", "/tmp"})
    make_dirs(root_ + d);
  ::setenv("IOT_ROOT", root_.c_str(), 1);
  plat::reload_root();
  if (::chdir(root_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

Sandbox::~Sandbox() {
  // Leaves the tree before it is removed, so the process does not stay in a deleted directory.
  if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) {
  }
  std::string cmd = "rm -rf '" + root_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  ::unsetenv("IOT_ROOT");
  plat::reload_root();
}

std::string Sandbox::path(const std::string& device_path) const {
  // /run/x and run/x give the same host path.
  if (!device_path.empty() && device_path[0] == '/') return root_ + device_path;
  return root_ + "/" + device_path;
}

void Sandbox::write(const std::string& device_path, const std::string& content) const {
  std::string p = path(device_path);
  make_dirs(p.substr(0, p.rfind('/')));
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string Sandbox::read(const std::string& device_path) const {
  std::ifstream f(path(device_path), std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string; log_today() relies on this for hours
  // without a log.
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Sandbox::list(const std::string& device_dir) const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path(device_dir).c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir() promises no order, so sorting lets a test compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sandbox::log_today() const {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  std::string all;
  for (int h = 0; h < 24; ++h) {
    char p[64];
    std::snprintf(p, sizeof p, "/iot/log/%04d%02d%02d/%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, h);
    all += read(p);
  }
  return all;
}

bool Sandbox::exists(const std::string& device_path) const {
  struct stat st;
  return ::stat(path(device_path).c_str(), &st) == 0;
}

PtyPair::PtyPair() {
  int slave = -1;
  char name[256];
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  // Raw mode keeps binary frames intact: the default line settings would echo input back to the
  // master and translate bytes such as CR.
  struct termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  slave_keep_ = slave;
  slave_name_ = name;
}

PtyPair::~PtyPair() {
  for (const std::string& p : links_) {
    char target[256];
    ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_name_ == std::string(target, static_cast<size_t>(n))) ::unlink(p.c_str());
  }
  if (master_ >= 0) ::close(master_);
  if (slave_keep_ >= 0) ::close(slave_keep_);
}

void PtyPair::link_as(const Sandbox& sb, const std::string& device_path) const {
  std::string p = sb.path(device_path);
  ::unlink(p.c_str());
  if (::symlink(slave_name_.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
  links_.push_back(p);
}

void PtyPair::write(const void* data, size_t len) const {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // A write may take only part of the data; the loop sends the rest.
    ssize_t n = ::write(master_, p, len);
    if (n <= 0) throw std::runtime_error("pty write failed");
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string PtyPair::read_for(int timeout_ms, size_t max) const {
  std::string out;
  struct pollfd pfd = {master_, POLLIN, 0};
  // The timeout starts anew after each burst, so reading ends after that much silence, not that
  // much time in total. MAX is tested between reads only, so one read can carry the result beyond
  // it.
  while (out.size() < max && ::poll(&pfd, 1, timeout_ms) > 0) {
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int listen_unix(const std::string& path, int backlog) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The failure is not fatal to the test, so the caller still gets the descriptor, which is -1 if
  // no socket could be made.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0)
    ADD_FAILURE() << "cannot listen on " << path;
  return fd;
}

}  // namespace testsupport
