// Test peers of the modem code: a JSON-socket modem at run/modem.sock and an
// AT responder on a real pty linked as /dev/smd7.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/mjson.h"
#include "support/sandbox.h"

namespace modemtest {

using plat::mjson::Value;

// Answers every request line with handler(request); a null (Null) answer is
// not sent at all. Indications can be pushed with send().
class FakeModem {
 public:
  using Handler = std::function<Value(const Value& req)>;
  FakeModem(const testsupport::Sandbox& sb, Handler h) : handler_(std::move(h)) {
    path_ = sb.path("/run/modem.sock");
    listen_ = testsupport::listen_unix(path_);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeModem() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    std::lock_guard<std::mutex> g(mu_);
    if (conn_ >= 0) ::close(conn_);
  }
  // Requests seen so far (in order).
  std::vector<Value> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  void send(const Value& v) {
    std::string s = v.dump() + "\n";
    std::lock_guard<std::mutex> g(mu_);
    if (conn_ >= 0 && ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL) < 0) {
    }
  }

 private:
  void run() {
    std::string buf;
    while (!stop_) {
      int c;
      {
        std::lock_guard<std::mutex> g(mu_);
        c = conn_;
      }
      pollfd p{c >= 0 ? c : listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (c < 0) {
        int n = ::accept(listen_, nullptr, nullptr);
        std::lock_guard<std::mutex> g(mu_);
        conn_ = n;
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) {
        std::lock_guard<std::mutex> g(mu_);
        ::close(conn_);
        conn_ = -1;
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        Value req;
        bool ok = plat::mjson::parse(buf.substr(0, pos), &req);
        buf.erase(0, pos + 1);
        if (!ok) continue;
        {
          std::lock_guard<std::mutex> g(mu_);
          seen_.push_back(req);
        }
        Value ans = handler_(req);
        if (ans.is_null()) continue;
        ans.set("id", Value(req.get_num("id")));
        send(ans);
      }
    }
  }
  Handler handler_;
  std::string path_;
  int listen_ = -1;
  int conn_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Value> seen_;
  std::thread thread_;
};

// An answer object {"resp":{result 0, ...fields}}.
inline Value qmi_ok(Value fields = Value::object()) {
  fields.set("result", 0);
  fields.set("error", 0);
  Value a = Value::object();
  a.set("resp", fields);
  return a;
}

// A modem AT port: reads commands (ending in CR or LF) from the pty master and
// writes ECHO (when set) as one chunk, then the answer given by the handler.
class AtResponder {
 public:
  using Handler = std::function<std::string(const std::string& cmd)>;
  AtResponder(const testsupport::Sandbox& sb, Handler h, bool echo = true)
      : handler_(std::move(h)), echo_(echo) {
    pty_.link_as(sb, "/dev/smd7");
    thread_ = std::thread([this] { run(); });
  }
  ~AtResponder() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return cmds_;
  }

 private:
  void run() {
    std::string buf;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) {
        ::usleep(20000);
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find_first_of("\r\n")) != std::string::npos) {
        std::string cmd = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        if (cmd.empty()) continue;
        {
          std::lock_guard<std::mutex> g(mu_);
          cmds_.push_back(cmd);
        }
        std::string answer = handler_(cmd);
        if (echo_) {
          std::string e = cmd + "\r";
          pty_.write(e.data(), e.size());
          ::usleep(30000);
        }
        if (!answer.empty()) pty_.write(answer.data(), answer.size());
      }
    }
  }
  testsupport::PtyPair pty_;
  Handler handler_;
  bool echo_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> cmds_;
  std::thread thread_;
};

inline std::string at_ok(const std::string& body) { return "\r\n" + body + "\r\n\r\nOK\r\n"; }

// Captures the library log lines.
struct LogCapture {
  // Never destroyed: library threads may still log while the process exits.
  static std::vector<std::string>& lines() {
    static auto* v = new std::vector<std::string>;
    return *v;
  }
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static void clear() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
  }
  static void sink(int, const char* text) {
    std::lock_guard<std::mutex> g(mu());
    lines().push_back(text);
  }
  static bool contains(const std::string& needle) { return count(needle) > 0; }
  static int count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace modemtest
