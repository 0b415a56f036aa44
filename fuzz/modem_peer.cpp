/*
 * Runs a line-based server on a Unix socket, serving one connection at a time from a detached
 * thread. Bytes are gathered into lines, and each line takes a reply from the script that the
 * harness thread installs; a mutex guards script and position. A dropped link ends that connection
 * and the loop accepts the next.
 */
#include "fuzz/modem_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_sandbox.h"
#include "platform/modem/mjson.h"

namespace fuzzkit {

namespace {
std::mutex g_mu;
std::vector<ModemReply> g_script;
size_t g_next = 0;

void send_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    // With MSG_NOSIGNAL a closed peer shows up as an error here instead of a SIGPIPE that would
    // end the process.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The id of a request line (the service writes "id":N).
long long request_id(const std::string& line) {
  size_t at = line.find("\"id\":");
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 5);
}

// Answers one request line; false when the link is to be dropped.
bool answer(int fd, const std::string& line) {
  long long id = request_id(line);
  std::string head = "{\"id\":" + std::to_string(id);
  ModemReply r;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Two replies serve requests as 0, 1, 1, 1. An empty script leaves the default reply, so the
    // answer is just the id.
    if (!g_script.empty()) r = g_script[std::min(g_next++, g_script.size() - 1)];
  }
  bool bring_up = line.find("\"op\":\"client_init\"") != std::string::npos;
  // A bring-up has already used up its reply by now; only the drop is ignored.
  if (r.drop && !bring_up) return false;
  for (const std::string& b : r.before) send_line(fd, b);
  if (bring_up) {
    send_line(fd, head + ",\"client\":7}");
    return true;
  }
  std::string members = r.members;
  for (char& ch : members)
    if (ch == '\n') ch = ' ';  // one line: the answer must arrive whole
  std::string ans = head + (members.empty() ? "" : ",") + members + "}";
  send_line(fd, ans);
  plat::mjson::Value v;
  // (An object with "ind" is taken as an indication, not as the answer.)
  if (!plat::mjson::parse(ans, &v) || !v.is_obj() || v.get_num("id", -1) != id || v.has("ind"))
    send_line(fd, head + ",\"err\":-4}");
  return true;
}

void serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string buf;
    bool open = true;
    while (open) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // One read may hold several lines or part of one; an unfinished tail stays in buf for the
      // next read.
      while (open && (pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        open = answer(fd, line);
      }
    }
    ::close(fd);
  }
}
}  // namespace

void modem_peer_start() {
  // The static initialiser runs once even with concurrent callers, and the socket is listening
  // before it returns, so clients can connect at once.
  static bool started = [] {
    std::string path = sandbox_path("/run/modem.sock");
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Leaves room for the terminating zero copied below.
    if (path.size() >= sizeof a.sun_path) std::abort();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0)
      std::abort();
    std::thread(serve, l).detach();
    return true;
  }();
  (void)started;
}

void modem_peer_script(const std::vector<ModemReply>& replies) {
  modem_peer_start();
  std::lock_guard<std::mutex> lk(g_mu);
  g_script = replies;
  // Each script starts at its first reply; a request already being answered keeps its own copy of
  // the old one.
  g_next = 0;
}

}  // namespace fuzzkit
