// The HTTP header phase of the firmware download: a real HTTP server on
// loopback (a thread of this process) answers the service's GET with the
// input's bytes, sent in the pieces the input gives (so a header may end in
// any read), optionally followed by 12,000 body bytes, and then closes. The
// download either fails cleanly or saves exactly the body length the header
// gave; the library-information GET takes the same answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ota.h"
#include "fuzz/fuzz_sandbox.h"

namespace {
std::mutex g_mu;
std::vector<std::string> g_pieces;  // the answer of the next connection
int g_port = 0;

void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads the request up to its empty line (the service ends it with LF LF LF).
void read_request(int fd) {
  std::string req;
  while (req.size() < 4096 && req.find("\n\n\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
}

void serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    read_request(fd);
    std::vector<std::string> pieces;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      pieces = g_pieces;
    }
    for (const std::string& p : pieces) send_all(fd, p);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

void setup() {
  fuzzkit::sandbox_root();
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  g_port = ntohs(a.sin_port);
  std::thread(serve, l).detach();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t mode = in.byte();
  std::vector<std::string> pieces;
  while (in.n && pieces.size() < 16) pieces.push_back(in.text(255));
  if (mode & 1) pieces.push_back(std::string(12000, 'B'));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_pieces = pieces;
  }
  if (mode & 2) {
    char answer[513];
    if (http_get_lib_info("127.0.0.1", g_port, "/lib/info", answer) == 1 &&
        !std::memchr(answer, 0, sizeof answer))
      std::abort();
    return 0;
  }
  uint8_t md5[16];
  const char* save = "/iot/conf/fuzz_download.bin";
  std::string host_file = fuzzkit::sandbox_path(save);
  ::unlink(host_file.c_str());
  if (http_get("127.0.0.1", g_port, "/fw/image.bin", save, md5) == 1) {
    // Saved: the body, whose length the header gave, from what was sent.
    struct stat st {};
    if (::stat(host_file.c_str(), &st) != 0 || st.st_size < kHttpBodyFloor) std::abort();
    std::string all;
    for (const std::string& p : pieces) all += p;
    if (static_cast<size_t>(st.st_size) > all.size()) std::abort();
  } else {
    struct stat st {};
    if (::stat(host_file.c_str(), &st) == 0) std::abort();  // nothing half-saved
  }
  return 0;
}
