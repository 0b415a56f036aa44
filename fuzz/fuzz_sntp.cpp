// The SNTP reply check: a server on the loopback answers the client's request
// with the input as its datagram (when the first byte says so, with the
// request's transmit time echoed as the originate time, so the checks behind
// that one are reached), through the real exchange. Also the server setting
// parser on the input as text. A clock the exchange sets goes to the
// platform's simulated backend, whose event file is emptied now and then.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_sandbox.h"
#include "modem/sntp.h"

namespace {
std::mutex g_mu;
std::vector<uint8_t> g_reply;
bool g_echo = false;
size_t g_split = 0;
int g_port = 0;

void serve(int fd) {
  for (;;) {
    uint8_t req[256];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    std::vector<uint8_t> reply;
    size_t split;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      reply = g_reply;
      split = g_split;
      if (reply.size() < 48 && !(split < reply.size())) reply.resize(48);  // padded
      if (g_echo && n >= 48 && reply.size() >= 32) std::memcpy(reply.data() + 24, req + 40, 8);
    }
    // One datagram, or two when the input says so (the client joins a short one
    // with the next); a short single one costs the client its wait.
    size_t cut = split < reply.size() ? split : reply.size();
    sendto(fd, reply.data(), cut, 0, reinterpret_cast<sockaddr*>(&from), flen);
    if (cut < reply.size())
      sendto(fd, reply.data() + cut, reply.size() - cut, 0, reinterpret_cast<sockaddr*>(&from),
             flen);
  }
}

void start_server() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  g_port = ntohs(a.sin_port);
  std::thread(serve, fd).detach();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (fuzzkit::sandbox_root(), start_server(), true);
  (void)ready;
  static unsigned runs = 0;
  if (++runs % 1000 == 0) fuzzkit::sandbox_write("/run/platform-events.jsonl", "");
  if (size == 0) return 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_echo = data[0] & 1;
    g_split = (data[0] & 2) ? data[0] >> 2 : SIZE_MAX;
    g_reply.assign(data + 1, data + std::min<size_t>(size, 1 + 512));
  }
  sntp_exchange("127.0.0.1", g_port, static_cast<int8_t>(data[0]) / 16, 100);

  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  char host[64];
  int port = 0;
  if (parse_ntp_server(text.c_str(), host, sizeof host, &port) == 1) {
    if (!std::memchr(host, '\0', sizeof host) || port < 1 || port > 65535) std::abort();
  }
  return 0;
}
