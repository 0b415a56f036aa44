// A real mosquitto broker on a free loopback port with one password user, and
// the mosquitto command-line clients, for the session tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// A loopback port where nobody listens, held for the life of the object: a
// socket bound to it without SO_REUSEADDR and never listening, so connects
// are refused and no other process (a broker of a test running beside this
// one) can take the port meanwhile, as it could take a port that was only
// found free.
class DeadPort {
 public:
  DeadPort() : fd_(bind_loopback(SOCK_STREAM, &port_)) {}
  ~DeadPort() { close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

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
  // A second listener, on a port of its own, speaking TLS with the server
  // certificate CERT and its key KEY (PEM files); before start().
  void add_tls_listener(const std::string& cert, const std::string& key) {
    tls_port_ = free_port();
    std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::app);
    conf << "listener " << tls_port_ << " 127.0.0.1\n"
         << "certfile " << cert << "\n"
         << "keyfile " << key << "\n";
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  pid_t pid() const { return pid_; }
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
      if (port_open(port_) && (tls_port_ == 0 || port_open(tls_port_))) return true;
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
  int tls_port_ = 0;
  bool ok_ = false;
  pid_t pid_ = -1;
};

// Certificates made with openssl in DIR: a CA ("ca.pem"), a server
// certificate it signed for 127.0.0.1 and localhost ("server.pem", key
// "server.key"), one it signed for another host name only ("other.pem",
// "other.key"), and a second CA that signed nothing ("wrong-ca.pem").
struct TestPki {
  std::string dir;
  bool ok = false;
  std::string file(const char* name) const { return dir + "/" + name; }
};
inline TestPki make_test_pki(const std::string& dir) {
  TestPki pki{dir, false};
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string script = "cd '" + dir + "' && ";
  for (const char* ca : {"ca", "wrong-ca"})
    script += std::string("openssl req -x509") + ec + " -keyout " + ca + ".key -out " + ca +
              ".pem -days 2 -subj '/CN=test " + ca + "' && ";
  struct Leaf {
    const char* name;
    const char* cn;
    const char* san;
  };
  for (Leaf leaf : {Leaf{"server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"},
                    Leaf{"other", "broker.example", "DNS:broker.example"}}) {
    std::string n = leaf.name;
    script += "openssl req" + ec + " -keyout " + n + ".key -out " + n +
              ".csr -subj '/CN=" + leaf.cn + "' && echo 'subjectAltName=" + leaf.san + "' > " + n +
              ".ext && openssl x509 -req -in " + n +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n + ".pem -extfile " +
              n + ".ext && ";
  }
  script += "true >/dev/null 2>&1";
  pki.ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  return pki;
}

// A broker that accepts every login and refuses every subscription (SUBACK
// return code 0x80, as MQTT 3.1.1 allows, for instance for a missing access
// right), or with GRANT grants them all at QoS 1; it answers pings and
// unsubscriptions and never acknowledges a publication (as a broker that has
// stalled). Speaks to one client connection at a time on a free loopback port.
class RefusingBroker {
 public:
  explicit RefusingBroker(bool grant = false) : port_(free_port()), grant_(grant) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listen_fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~RefusingBroker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int connects() const { return connects_.load(); }
  int refused_subscriptions() const { return refused_.load(); }

 private:
  // Waits up to 100 ms for input; false on silence.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
  // Reads exactly N bytes (the client may pause between them); false when it is gone.
  bool read_n(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      if (!readable(fd)) continue;
      ssize_t r = read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  static void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  void serve() {
    while (!stop_) {
      if (!readable(listen_fd_)) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      talk(fd);
      close(fd);
    }
  }
  void talk(int fd) {
    while (!stop_) {
      uint8_t head = 0;
      if (!read_n(fd, &head, 1)) return;
      size_t len = 0;
      for (int shift = 0;; shift += 7) {  // remaining length, 7 bits a byte
        uint8_t b = 0;
        if (shift > 21 || !read_n(fd, &b, 1)) return;
        len |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      std::string body(len, '\0');
      if (len > 0 && !read_n(fd, reinterpret_cast<uint8_t*>(&body[0]), len)) return;
      switch (head >> 4) {
        case 1:  // CONNECT: accepted
          ++connects_;
          send_all(fd, std::string("\x20\x02\x00\x00", 4));
          break;
        case 8: {  // SUBSCRIBE: every filter refused, or granted at QoS 1
          if (len < 2) return;
          std::string filters;
          for (size_t i = 2; i + 2 <= len;) {
            size_t n = (static_cast<uint8_t>(body[i]) << 8) | static_cast<uint8_t>(body[i + 1]);
            i += 2 + n + 1;
            filters.push_back(grant_ ? '\x01' : '\x80');
            if (!grant_) ++refused_;
          }
          std::string ack = "\x90";
          ack.push_back(static_cast<char>(2 + filters.size()));
          ack += body.substr(0, 2) + filters;
          send_all(fd, ack);
          break;
        }
        case 10:  // UNSUBSCRIBE
          if (len < 2) return;
          send_all(fd, std::string("\xB0\x02", 2) + body.substr(0, 2));
          break;
        case 12:  // PINGREQ
          send_all(fd, std::string("\xD0\x00", 2));
          break;
        case 14:  // DISCONNECT
          return;
        default:  // publications are dropped
          break;
      }
    }
  }
  int port_;
  bool grant_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> refused_{0};
  std::thread thread_;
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
