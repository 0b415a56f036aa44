// URL split and the HTTP download against a real loopback server that writes
// its answer in pieces, with pauses between them (so the pieces arrive in
// separate reads), then closes or goes silent.
#include "cloud/ota.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "support/sandbox.h"

namespace {

// Three groups of tests share this code: tables of URL texts for the two splitters, downloads with
// http_get() from a server thread on the loopback address, and OTA records passed straight to
// iot_ota_task_handle(). A download test starts a ScriptServer, which listens on a port the system
// picks and plays its pieces to a single connection, then compares the return value and the target
// file, and in places the digest or the request text. Failed downloads must leave the target as it
// was. The OTA records end in a zero result or in silence, which the shared Outbox shows.
struct UrlCase {
  const char* url;
  // With 0 the remaining fields are placeholders and are not compared.
  int ok;
  const char* host;
  int port;
  const char* path;
  int tls;
};

TEST(UrlSplit, Table) {
  const std::string long_host = "http://" + std::string(64, 'h') + ":80/f";
  const std::string h63(63, 'h');
  const std::string host63 = "http://" + h63 + ":80/f";
  const std::string long_path = "http://h:80/" + std::string(127, 'p');
  const std::string over_127 =
      "http://h:80/" + std::string(120, 'p');  // 124 after the scheme: fits
  const UrlCase cases[] = {
      {"http://fw.example.com:8080/fw/c20.hex", 1, "fw.example.com", 8080, "/fw/c20.hex", 0},
      {"http://10.1.2.3:80/a", 1, "10.1.2.3", 80, "/a", 0},
      {"https://fw.example.com/fw.bin", 1, "fw.example.com", 443, "/fw.bin", 1},
      {"https://fw.example.com:8443/x/y", 1, "fw.example.com", 8443, "/x/y", 1},
      {"http://fw.example.com/fw.bin", 0, "", 0, "", 0},  // http needs its port
      {"http://fw.example.com:80", 0, "", 0, "", 0},      // no path
      {"http://fw.exa{mple.com:80/f", 0, "", 0, "", 0},   // '{' in the host
      {"http://fw~example.com:80/f", 0, "", 0, "", 0},    // '~' in the host
      {"http://fw*example.com:80/f", 0, "", 0, "", 0},    // '*' in the host
      {"http://h:8a0/f", 0, "", 0, "", 0},                // port with a letter
      {"http://h:70000/f", 0, "", 0, "", 0},              // port out of range
      {"http://h:0/f", 0, "", 0, "", 0},
      {"http://:80/f", 0, "", 0, "", 0},  // no host
      {"http://h:80/a\x01"
       "b",
       0, "", 0, "", 0},  // control byte in the path
      {"ftp://h:21/f", 0, "", 0, "", 0},
      {"http://", 0, "", 0, "", 0},
      {"http://h:80/a b", 1, "h", 80, "/a", 0},  // one word: ends at the blank
      {long_host.c_str(), 0, "", 0, "", 0},
      {host63.c_str(), 1, h63.c_str(), 80, "/f", 0},
      {long_path.c_str(), 0, "", 0, "", 0},  // 132 characters after the scheme
      {over_127.c_str(), 1, "h", 80, over_127.c_str() + 11, 0},
      // the scheme is the URL's start: a scheme further in is part of the path
      {"http://10.0.0.1:8080/fw.bin?src=https://cdn.example.com/x", 1, "10.0.0.1", 8080,
       "/fw.bin?src=https://cdn.example.com/x", 0},
      {"xyzhttp://h:80/f", 0, "", 0, "", 0},
      {" http://h:80/f", 0, "", 0, "", 0},
      {"fw?u=https://cdn.example.com/x", 0, "", 0, "", 0},
  };
  for (const UrlCase& c : cases) {
    char host[kUrlHostMax] = {0}, path[kUrlPathMax] = {0};
    int port = -1, tls = -1;
    int ok = get_url_info(c.url, host, &port, path, &tls);
    EXPECT_EQ(ok, c.ok) << c.url;
    if (ok && c.ok) {
      EXPECT_STREQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_STREQ(path, c.path) << c.url;
      EXPECT_EQ(tls, c.tls) << c.url;
    }
  }
}

TEST(UrlSplit, PhoneAppHostAndPort) {
  struct {
    const char* text;
    int ok;
    const char* host;
    // The port stays text in this splitter, so it is compared as a string.
    const char* port;
  } cases[] = {
      {"mqtt.example.com:1883", 1, "mqtt.example.com", "1883"},
      {"10.0.0.1:18830", 1, "10.0.0.1", "18830"},  // five digits stay five
      {"mqtt.example.com", 0, "", ""},
      {"mq{tt:1883", 0, "", ""},
      {"host:18a3", 0, "", ""},
      {"host:", 0, "", ""},
      {":1883", 0, "", ""},
  };
  for (const auto& c : cases) {
    char host[kUrlHostMax] = {0}, port[8] = {0};
    EXPECT_EQ(get_lock_url_info(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(port, c.port);
    }
  }
}

// ---- a loopback server that answers one connection with a script ----------------

struct Piece {
  std::string bytes;
  int pause_ms;  // before the next piece
};

// Serves one connection and no more, so each download needs its own instance. The socket listens
// before the constructor returns: a client may connect at once and waits in the backlog until
// serve() accepts it.
class ScriptServer {
 public:
  // END: "close" closes after the pieces, "stall" keeps the connection silent.
  ScriptServer(std::vector<Piece> pieces, bool stall = false)
      : pieces_(std::move(pieces)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind() choose a free one; getsockname() then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    // Started last, because serve() uses the listening socket right away.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    // Set before the join so that a stalled serve() stops at its next check. The shutdown wakes an
    // accept() that no client ever reached; without it the join would wait forever.
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so the descriptor number cannot be reused while serve() may still
    // be using it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Call it after the download has returned: serve() fills the string on its own thread without a
  // lock.
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    // This is the way out when the server is destroyed without having had a client.
    if (c < 0) return;
    char buf[2048];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);  // the request comes in one write
    if (n > 0) request_.assign(buf, static_cast<size_t>(n));
    for (const Piece& p : pieces_) {
      ::send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      // The last piece is followed by its pause as well. TCP keeps no piece boundaries, so the 150
      // ms used in the tables give the client time to read one piece before the next is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
    }
    // The silence lasts at most 50 times 100 ms, about 5 seconds, and ends early once done_ is
    // set; then the connection closes even if the client is still waiting.
    if (stall_)
      for (int i = 0; i < 50 && !done_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
  }
  std::vector<Piece> pieces_;
  bool stall_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while serve() polls it.
  std::atomic<bool> done_{false};
  std::string request_;
  std::thread thread_;
};

// Bytes 0..N-1 of the test body: (i * 7 + 3) mod 256.
std::string body_of(size_t n) {
  std::string b(n, '\0');
  // As 7 is odd, any 256 bytes in a row hold each value once, zero and line feed included (i = 1
  // gives 10), so a body handled as text would come out wrong. Neighbours always differ, so two
  // line feeds in a row occur only where a test puts them.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return b;
}

// Lower case, to match the digest constants below; the fixture's function of the same name writes
// upper case.
std::string hex(const uint8_t* d, int n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// Both digests rest on the formula in body_of(); changing it means computing them anew.
constexpr const char* kMd5Of12000 = "7c758f94ed48d37e21fccd4670af5c58";  // of body_of(12000)
constexpr const char* kMd5Of10240 = "1fe3bc9022ffc8ba09c8d695c5614743";  // of body_of(10240)

struct DownloadCase {
  const char* what;
  std::vector<Piece> pieces;
  bool stall;
  int ok;
  size_t saved;  // bytes of body_of() expected in the file (0: the old file stays)
  // Null where the download has to fail, as no digest is compared then.
  const char* md5;
};

class HttpGet : public testsupport::SandboxTest {
 protected:
  // Writing to a connection the other side has closed would otherwise end the whole test process.
  // The server's own sends already pass MSG_NOSIGNAL, so this covers the client side.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(HttpGet, ResponsesAcrossReads) {
  const std::string b = body_of(12000);
  const std::string crlf = "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 12000\r\n\r\n";
  const std::string lf = "HTTP/1.0 200 OK\nContent-Length: 12000\n\n";
  // 10240 bytes are accepted and the 9000 of a later row refused, although both bodies match their
  // announced length.
  const std::string floor = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n";
  // For the split rows, dropping the last 2 bytes of crlf leaves the blank line to the second
  // read, and substr(17) skips the status line with its line end. In the chunked row 2ee0 is 12000
  // in hex, so only the missing Content-Length sets that answer apart.
  std::vector<DownloadCase> cases = {
      {"header and body in one write", {{crlf + b, 0}}, false, 1, 12000, kMd5Of12000},
      {"line feeds only", {{lf + b, 0}}, false, 1, 12000, kMd5Of12000},
      {"blank line split across reads",
       {{crlf.substr(0, crlf.size() - 2), 150}, {"\r\n" + b.substr(0, 10), 150}, {b.substr(10), 0}},
       false,
       1,
       12000,
       kMd5Of12000},
      {"status line alone in the first read",
       {{"HTTP/1.1 200 OK\r\n", 150}, {crlf.substr(17) + b, 0}},
       false,
       1,
       12000,
       kMd5Of12000},
      {"body longer than its length",
       {{crlf + b + std::string(3000, 'X'), 0}},
       false,
       1,
       12000,
       kMd5Of12000},
      {"size floor met exactly", {{floor + b.substr(0, 10240), 0}}, false, 1, 10240, kMd5Of10240},
      {"below the size floor",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + b.substr(0, 9000), 0}},
       false,
       0,
       0,
       nullptr},
      {"404 page",
       {{"HTTP/1.1 404 Not Found\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'n'), 0}},
       false,
       0,
       0,
       nullptr},
      {"redirect",
       {{"HTTP/1.1 301 Moved\r\nContent-Length: 12000\r\n\r\n" + b, 0}},
       false,
       0,
       0,
       nullptr},
      {"no status line", {{"Content-Length: 12000\r\n\r\n" + b, 0}}, false, 0, 0, nullptr},
      {"four-digit status",
       {{"HTTP/1.1 2000 OK\r\nContent-Length: 12000\r\n\r\n" + b, 0}},
       false,
       0,
       0,
       nullptr},
      {"no Content-Length",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b, 0}},
       false,
       0,
       0,
       nullptr},
      {"chunked",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2ee0\r\n" + b, 0}},
       false,
       0,
       0,
       nullptr},
      {"two different lengths",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nContent-Length: 11000\r\n\r\n" + b, 0}},
       false,
       0,
       0,
       nullptr},
      {"short body, then closed", {{crlf + b.substr(0, 6000), 0}}, false, 0, 0, nullptr},
      {"stall mid-body", {{crlf + b.substr(0, 6000), 0}}, true, 0, 0, nullptr},
  };
  for (const DownloadCase& c : cases) {
    // Written anew for each case; otherwise a failing case would find the file of an earlier
    // success.
    sandbox.write("/iot/conf/C20.hex", "old firmware");
    ScriptServer server(c.pieces, c.stall);
    uint8_t md5[16] = {0};
    int ok = http_get("127.0.0.1", server.port(), "/fw/c20.hex", "/iot/conf/C20.hex", md5);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(sandbox.read("/iot/conf/C20.hex"), b.substr(0, c.saved)) << c.what;
      EXPECT_EQ(hex(md5, 16), c.md5) << c.what;
    } else {
      EXPECT_EQ(sandbox.read("/iot/conf/C20.hex"), "old firmware") << c.what;
    }
    // Compared byte for byte, for failed downloads too: lines end in a bare line feed, Host
    // carries no port, and three line feeds close the request.
    EXPECT_EQ(server.request(),
              "GET /fw/c20.hex HTTP/1.1\nHost: 127.0.0.1\n"
              "Content-Type: application/x-www-form-urlencoded\n\n\n")
        << c.what;
  }
}

// The CRLF blank line and the body's first byte together already form "\n\n". A reader that looked
// for bare line feeds first would end the header there and lose one byte of the body.
TEST_F(HttpGet, EarliestBlankLineEndsTheHeader) {
  // A CRLF header whose body holds "\n\n": the body starts after the CRLF blank line.
  std::string body = "\n\n" + body_of(12000).substr(2);
  ScriptServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + body, 0}});
  uint8_t md5[16];
  ASSERT_EQ(http_get("127.0.0.1", server.port(), "/f", "/iot/conf/GD32.hex", md5), 1);
  EXPECT_EQ(sandbox.read("/iot/conf/GD32.hex"), body);
}

TEST_F(HttpGet, CheckRefusesTheFileBeforeItReplacesTheOld) {
  const std::string b = body_of(12000);
  ScriptServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + b, 0}});
  sandbox.write("/iot/conf/GD32.hex", "old");
  HttpOptions o;
  std::string seen;
  // The context pointer carries the string, since the check itself captures nothing.
  o.ctx = &seen;
  o.check = [](const char* file, void* ctx) {
    *static_cast<std::string*>(ctx) = file;
    return 0;
  };
  uint8_t md5[16];
  EXPECT_EQ(http_get("127.0.0.1", server.port(), "/f", "/iot/conf/GD32.hex", md5, &o), 0);
  // Tells a refusal by the check from the other failures, which return 0 as well.
  EXPECT_EQ(o.refused, 1);
  EXPECT_EQ(sandbox.read("/iot/conf/GD32.hex"), "old");
  // The check sees a dot file beside the target, not the target, which still holds the old content
  // at that moment.
  EXPECT_NE(seen.find("/iot/conf/.GD32.hex."), std::string::npos) << seen;
  // The path handed to the check includes the sandbox root, while exists() takes one relative to
  // it, so the root is cut off.
  EXPECT_FALSE(sandbox.exists(seen.substr(sandbox.root().size())));  // temporary removed
}

TEST_F(HttpGet, NothingListening) {
  // Creating a server and destroying it yields a port that was just released, so the connection is
  // refused.
  ScriptServer* gone = new ScriptServer({});
  int port = gone->port();
  delete gone;
  uint8_t md5[16];
  EXPECT_EQ(http_get("127.0.0.1", port, "/f", "/iot/conf/GD32.hex", md5), 0);
  EXPECT_FALSE(sandbox.exists("/iot/conf/GD32.hex"));
}

// A server that sends a header announcing LENGTH bytes, then one body byte every
// PAUSE_MS until the client goes or STOP_S seconds passed.
class TrickleServer {
 public:
  TrickleServer(long length, int pause_ms, int stop_s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([=] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      (void)::recv(c, buf, sizeof buf, 0);
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(stop_s);
      while (!done_ && std::chrono::steady_clock::now() < end) {
        if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
      ::close(c);
    });
  }
  ~TrickleServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(HttpGet, TrickleEndsByTheDeadlineScaledToTheSize) {
  // 12000 bytes at a floor of 6000 bytes a second with a 2 s base: 4 s at most,
  // while the server would trickle one byte every 100 ms for 30 s.
  sandbox.write("/iot/conf/GD32.hex", "old");
  TrickleServer server(12000, 100, 30);
  HttpOptions o;
  o.deadline_base_s = 2;
  o.floor_rate = 6000;
  uint8_t md5[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get("127.0.0.1", server.port(), "/f", "/iot/conf/GD32.hex", md5, &o), 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(s, 10.0);
  EXPECT_EQ(sandbox.read("/iot/conf/GD32.hex"), "old");
}

TEST(HttpDeadline, ProductionFiguresBoundATrickledJob) {
  // A 10 KB file trickled at one byte every 1.5 s ends within 40 s per attempt.
  EXPECT_LE(kHttpDeadlineBaseS + 10240 / kHttpFloorRate, 40);
  // A 1 MiB library on a 1 KiB/s link still fits its deadline.
  EXPECT_GE(kHttpDeadlineBaseS + (1 << 20) / kHttpFloorRate, (1 << 20) / 1024);
}

long long g_free = 0;
long long fixed_free(const char*) { return g_free; }

// A TLS server that, after the client's hello, announces a 16 KiB handshake
// record and then sends it one byte every 200 ms (each read gets a byte long
// before the receive time-out): the handshake too ends by a deadline.
TEST_F(HttpGet, TrickledTlsHandshakeEndsByADeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
  ::listen(fd, 1);
  std::atomic<bool> done{false};
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);  // the client hello
    const char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // handshake record, 16384 bytes
    ::send(c, head, sizeof head, MSG_NOSIGNAL);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done && std::chrono::steady_clock::now() < end) {
      if (::send(c, "\x02", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(c);
  });
  HttpOptions o;
  o.tls = 1;
  o.deadline_base_s = 2;
  o.floor_rate = 6000;
  uint8_t md5[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get("localhost", ntohs(a.sin_port), "/f", "/iot/conf/GD32.hex", md5, &o), 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  server.join();
  ::close(fd);
  // Connect, handshake and header share one deadline (here the 2 s base budget).
  EXPECT_LT(s, 10.0) << "the handshake went on for " << s << " s";
}

TEST_F(HttpGet, FreeSpaceMarginAndTheRoomOfTheReplacedFile) {
  constexpr long long KiB = 1024;
  const long long lib = 591 * KiB;
  const std::string body = body_of(static_cast<size_t>(lib));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(lib) + "\r\n\r\n";
  struct {
    const char* what;
    long long free;
    bool old_file;  // an old file of the same size at the path
    int may_free;
    int ok;
  } cases[] = {
      // a new file that would leave 300 KiB: below the margin
      {"new file, 300 KiB would stay free", lib + 300 * KiB, false, 0, 0},
      {"new file, the margin stays free", lib + kHttpFreeMargin, false, 0, 1},
      // two 591 KiB slots and 416 KiB free: the old slot's room makes it fit
      {"replacement fitting only without the old file", 416 * KiB, true, 1, 1},
      {"the same, old file not to be removed", 416 * KiB, true, 0, 0},
      {"replacement beside the old file", 800 * KiB, true, 0, 1},
      {"replacement with almost nothing left", 40 * KiB, true, 1, 0},
  };
  http_set_free_space_for_test(fixed_free);
  for (const auto& c : cases) {
    if (c.old_file)
      sandbox.write("/iot/conf/lib.so", std::string(static_cast<size_t>(lib), 'o'));
    else
      std::remove(sandbox.path("/iot/conf/lib.so").c_str());
    g_free = c.free;
    ScriptServer server({{head + body, 0}});
    HttpOptions o;
    o.may_free_dest = c.may_free;
    uint8_t md5[16];
    EXPECT_EQ(http_get("127.0.0.1", server.port(), "/f", "/iot/conf/lib.so", md5, &o), c.ok)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(sandbox.read("/iot/conf/lib.so"), body) << c.what;
    } else if (c.old_file && !c.may_free) {
      EXPECT_EQ(sandbox.read("/iot/conf/lib.so").size(), static_cast<size_t>(lib)) << c.what;
    } else if (!c.old_file) {
      EXPECT_FALSE(sandbox.exists("/iot/conf/lib.so")) << c.what;
    }
  }
  http_set_free_space_for_test(nullptr);
}

// ---- the job frame, for requests that end before any hand-over ----------------------

// An OTA request: header with id 0A 0B 0C 0D, target, the URL reversed, EXTRA after it.
std::vector<uint8_t> ota_record(uint8_t target, const std::string& url, int announced = -1,
                                std::vector<uint8_t> extra = {}) {
  std::vector<uint8_t> r = {0x01, 0x03, 0x00, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, target};
  uint16_t n = static_cast<uint16_t>(announced < 0 ? url.size() : announced);
  // Low byte first, and counting the URL alone, not extra. The 262 characters of the overlong URL
  // give 06 01; an announced 40 gives 28 00 although only 13 characters follow.
  r.push_back(static_cast<uint8_t>(n));
  r.push_back(static_cast<uint8_t>(n >> 8));
  r.insert(r.end(), url.rbegin(), url.rend());
  r.insert(r.end(), extra.begin(), extra.end());
  return r;
}

class OtaJob : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ota_mode_reset();
  }
  void TearDown() override {
    ota_mode_reset();
    CloudTest::TearDown();
  }
};

TEST_F(OtaJob, RequestsAnsweredWithoutAHandOver) {
  const std::string topic =
      std::string("pt/ebike/devices/") + cloudtest::kImei + "/ota/response/j1";
  struct {
    const char* what;
    std::vector<uint8_t> rec;
    const char* answer;  // hex text of the response, null: none
  } cases[] = {
      {"display, http without port", ota_record(3, "http://127.0.0.1/fw.hex"),
       "0103000F0A0B0C0D030000"},
      {"lock controller, no server", ota_record(8, "ftp://127.0.0.1:1/fw.hex"),
       "0103000F0A0B0C0D080000"},
      {"motor controller, URL too long",
       ota_record(1, "http://h:80/" + std::string(250, 'p'), -1, {1}), "0103000F0A0B0C0D010000"},
      {"BLE chip: a trace only", ota_record(7, "http://127.0.0.1:80/ble.zip"), nullptr},
      {"unknown target", ota_record(9, "http://127.0.0.1:80/x"), nullptr},
      {"no URL bytes", ota_record(3, ""), nullptr},
      {"more URL bytes announced than sent", ota_record(3, "http://h:80/f", 40),
       "0103000F0A0B0C0D030000"},
  };
  for (const auto& c : cases) {
    cloudtest::Outbox::get().clear();
    iot_ota_task_handle("j1", c.rec.data(), static_cast<int>(c.rec.size()));
    auto sent = cloudtest::Outbox::get().all();
    if (c.answer) {
      ASSERT_EQ(sent.size(), 1u) << c.what;
      EXPECT_EQ(sent[0].topic, topic) << c.what;
      EXPECT_EQ(sent[0].text, c.answer) << c.what;
    } else {
      EXPECT_TRUE(sent.empty()) << c.what;
    }
    EXPECT_EQ(get_ota_mode(), 0) << c.what;
    EXPECT_FALSE(sandbox.exists("/iot/conf/DC35_CAN.hex")) << c.what;
  }
}

TEST_F(OtaJob, ControllerImageIsRemovedAfterItsHandOver) {
  // A lock-controller image that cannot be flashed (no HEX records): answered 0,
  // and the downloaded file does not stay behind.
  const std::string b = body_of(12000);
  ScriptServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + b, 0}});
  cloudtest::Outbox::get().clear();
  auto rec = ota_record(8, "http://127.0.0.1:" + std::to_string(server.port()) + "/gd32.hex");
  iot_ota_task_handle("j2", rec.data(), static_cast<int>(rec.size()));
  auto sent = cloudtest::Outbox::get().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "0103000F0A0B0C0D080000");
  EXPECT_FALSE(sandbox.exists("/iot/conf/GD32.hex"));
  EXPECT_EQ(get_ota_mode(), 0);
}

TEST_F(OtaJob, ARequestForAnyTargetLeavesTheClaimsOfOtherRoads) {
  ota_claim_for(OtaRoad::bus, 30);
  ota_claim(OtaRoad::handover, 1);
  for (uint8_t target : {7, 9, 3}) {
    auto rec = ota_record(target, "http://127.0.0.1/x");
    iot_ota_task_handle("j3", rec.data(), static_cast<int>(rec.size()));
    EXPECT_EQ(get_ota_mode(), 1) << int(target);
    EXPECT_EQ(ota_claim_held(OtaRoad::bus), 1) << int(target);
    EXPECT_EQ(ota_claim_held(OtaRoad::handover), 1) << int(target);
    EXPECT_EQ(ota_claim_held(OtaRoad::job), 0) << int(target);
  }
  ota_claim(OtaRoad::handover, 0);
  EXPECT_EQ(get_ota_mode(), 1);
  ota_claim(OtaRoad::bus, 0);
  EXPECT_EQ(get_ota_mode(), 0);
}

long long g_now_ms = 0;
long long test_clock() { return g_now_ms; }

TEST(OtaClaims, ALapsingClaimEndsByItselfUnlessRenewed) {
  ota_mode_reset();
  ota_set_clock_for_test(test_clock);
  g_now_ms = 1000000;
  ota_claim_for(OtaRoad::bus, 30);
  g_now_ms += 29000;
  EXPECT_EQ(get_ota_mode(), 1);
  ota_claim_for(OtaRoad::bus, 30);  // renewed at 29 s
  g_now_ms += 29000;
  EXPECT_EQ(get_ota_mode(), 1);
  g_now_ms += 1001;
  EXPECT_EQ(get_ota_mode(), 0);
  EXPECT_EQ(ota_claim_held(OtaRoad::bus), 0);
  set_ota_mode(1);
  EXPECT_EQ(get_ota_mode(), 1);
  set_ota_mode(0);
  EXPECT_EQ(get_ota_mode(), 0);
  ota_set_clock_for_test(nullptr);
}

}  // namespace
