// A real mosquitto broker on a free loopback port with one password user, and
// the mosquitto command-line clients, for the session tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace cloudtest {

// A socket of TYPE bound to a free loopback port (stored in PORT when given).
inline int bind_loopback(int type, int* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

inline int free_port() {
  int port = 0;
  close(bind_loopback(SOCK_STREAM, &port));
  return port;
}

inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class Broker {
 public:
  Broker(const std::string& dir, const std::string& user, const std::string& pass)
      : dir_(dir), user_(user), pass_(pass), port_(free_port()) {
    std::string pw = dir_ + "/passwd";
    std::string cmd =
        "mosquitto_passwd -b -c '" + pw + "' '" + user + "' '" + pass + "' 2>/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << pw << "\n"
         << "persistence false\n"
         << "user root\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "connection_messages true\n";
  }
  ~Broker() { stop(); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log_path() const { return dir_ + "/broker.log"; }

  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log_path().c_str(), "a", stderr);
      (void)f;
      execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (port_open(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string log() const {
    std::ifstream f(log_path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Client arguments for the command-line tools.
  std::string args() const {
    return "-h 127.0.0.1 -p " + std::to_string(port_) + " -u '" + user_ + "' -P '" + pass_ + "'";
  }

 private:
  std::string dir_, user_, pass_;
  int port_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

// Output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace cloudtest
