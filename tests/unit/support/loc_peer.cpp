/*
 * A background thread accepts one client at a time on the sandbox's modem socket, cuts what
 * arrives into lines, stores each line and then answers it. The test's thread meanwhile reads the
 * stored lines or sends lines of its own over the same connection. Two locks keep them apart: mu_
 * guards the lines and client numbers, write_mu_ the sending and each change of conn_fd_. The two
 * are never held together, so their order cannot deadlock.
 */
#include "support/loc_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>

namespace testsupport {

namespace {

// Returns a string member without its quotes or an integer as its decimal text, and "" when
// neither is found: {"id":7} gives 7 for id.
std::string member(const std::string& line, const char* name) {
  std::smatch m;
  std::regex rx(std::string("\"") + name + "\":(\"([^\"]*)\"|(-?[0-9]+))");
  if (!std::regex_search(line, m, rx)) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

}  // namespace

LocPeer::LocPeer(const Sandbox& sb) : path_(sb.path("/run/modem.sock")) {
  listen_fd_ = listen_unix(path_);
  // Started last, since serve() uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

LocPeer::~LocPeer() {
  stop_ = true;
  // Joined before the descriptors close, as serve() still polls them; its 50 ms poll bounds the
  // wait.
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

void LocPeer::serve() {
  std::string buf;
  while (!stop_) {
    pollfd p{conn_fd_ >= 0 ? conn_fd_ : listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (conn_fd_ < 0) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      std::lock_guard<std::mutex> g(write_mu_);
      // A failed accept stores -1, which simply leads back to listening.
      conn_fd_ = fd;
      continue;
    }
    char chunk[4096];
    ssize_t n = ::read(conn_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      std::lock_guard<std::mutex> g(write_mu_);
      ::close(conn_fd_);
      conn_fd_ = -1;
      continue;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      {
        std::lock_guard<std::mutex> g(mu_);
        // Stored before the answer goes out, so a client that has its reply finds the request in
        // received().
        lines_.push_back(line);
      }
      cv_.notify_all();
      answer(line);
    }
  }
}

void LocPeer::answer(const std::string& line) {
  std::string id = member(line, "id");
  std::string op = member(line, "op");
  std::string reply = "{\"id\":" + id;
  if (op == "loc_open") {
    std::lock_guard<std::mutex> g(mu_);
    last_client_ = next_client_++;
    reply += ",\"client\":" + std::to_string(last_client_);
  } else if (op == "loc_req") {
    // 34 is 0x22, the start request, in the decimal form member() returns.
    if (member(line, "msg") == "34" && refuse_start) reply += ",\"err\":-4";
  } else if (op != "loc_close" && op != "loc_register_mask") {
    reply += ",\"err\":-4";
  }
  send_line(reply + "}");
}

void LocPeer::send_line(const std::string& line) {
  std::lock_guard<std::mutex> g(write_mu_);
  if (conn_fd_ < 0) return;
  std::string out = line + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that ends the
  // test program.
  if (::send(conn_fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
  }
}

void LocPeer::push_nmea(const std::string& sentence) {
  send_line("{\"ind\":\"loc\",\"client\":" + std::to_string(last_client()) +
            ",\"evt\":38,\"nmea\":\"" + sentence + "\"}");
}

std::vector<std::string> LocPeer::received() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

bool LocPeer::wait_received(const std::string& needle, int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  // Lines that came before the call count too.
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  });
}

int64_t LocPeer::last_client() {
  std::lock_guard<std::mutex> g(mu_);
  return last_client_;
}

}  // namespace testsupport
