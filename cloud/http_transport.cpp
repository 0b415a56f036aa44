// The HTTP/1.1 client of the firmware downloads: plain TCP or TLS (verified
// certificate and host name), the response header, the body into a file
// written under a temporary name, with its MD5 computed on the way.
#include "cloud/http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/log.h"
#include "platform/paths.h"

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kRecvTimeoutMs = 2000;
constexpr int kHeaderTimeoutS = 20;
constexpr int kHeaderMax = 8192;  // response header, status line included
constexpr int kLibInfoBlock = 512;

// ---- connection ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  Clock::time_point deadline = Clock::time_point::max();  // of the whole download
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

void conn_close(Conn& c) {
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  if (c.ctx) {
    SSL_CTX_free(c.ctx);
    c.ctx = nullptr;
  }
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
}

void log_tls_errors(const char* what, const char* host) {
  unsigned long e;
  char text[256];
  bool any = false;
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    mlog(LOG_ERROR, "%s %s: %s\n", what, host, text);
    any = true;
  }
  if (!any) mlog(LOG_ERROR, "%s %s failed\n", what, host);
}

bool is_ipv4_literal(const char* host) {
  in_addr a;
  return inet_pton(AF_INET, host, &a) == 1;
}

// TLS on the connected socket: certificates verified against the CA file or
// the system store, and the certificate must name HOST.
bool tls_start(Conn& c, const char* host, const char* ca_file) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) {
    log_tls_errors("tls context for", host);
    return false;
  }
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  if (ca_file && *ca_file) {
    std::string file = plat::path(ca_file);
    if (SSL_CTX_load_verify_locations(c.ctx, file.c_str(), nullptr) != 1) {
      log_tls_errors("tls: cannot load the CA file for", host);
      return false;
    }
  } else if (SSL_CTX_set_default_verify_paths(c.ctx) != 1) {
    log_tls_errors("tls: no system CA store for", host);
    return false;
  }
  c.ssl = SSL_new(c.ctx);
  if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) {
    log_tls_errors("tls session for", host);
    return false;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  if (is_ipv4_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) return false;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(c.ssl, host) != 1 || SSL_set_tlsext_host_name(c.ssl, host) != 1) return false;
  }
  // The handshake runs on a non-blocking socket so that it too ends by the
  // connection's deadline, however slowly the server trickles its records.
  int flags = fcntl(c.fd, F_GETFL, 0);
  fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
  int hs;
  for (;;) {
    hs = SSL_connect(c.ssl);
    if (hs == 1) break;
    int e = SSL_get_error(c.ssl, hs);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    int wait_ms = kRecvTimeoutMs;
    if (c.deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - Clock::now());
      if (left.count() <= 0) {
        mlog(LOG_ERROR, "tls: the handshake with %s did not end in time\n", host);
        fcntl(c.fd, F_SETFL, flags);
        return false;
      }
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int h;
    do {
      h = ::poll(&p, 1, wait_ms);
    } while (h < 0 && errno == EINTR);
    if (h <= 0 && (c.deadline == Clock::time_point::max() || h < 0)) {
      mlog(LOG_ERROR, "tls: the handshake with %s stalled\n", host);
      fcntl(c.fd, F_SETFL, flags);
      return false;
    }
  }
  fcntl(c.fd, F_SETFL, flags);
  if (hs != 1) {
    long v = SSL_get_verify_result(c.ssl);
    if (v != X509_V_OK)
      mlog(LOG_ERROR, "tls: certificate of %s refused: %s\n", host,
           X509_verify_cert_error_string(v));
    log_tls_errors("tls handshake with", host);
    return false;
  }
  dmsg("tls: %s verified, %s\r\n", host, SSL_get_version(c.ssl));
  return true;
}

void set_io_timeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Socket, first IPv4 address of HOST, connect within 5 s, then TLS when asked.
bool conn_open(Conn& c, const char* host, int port, int tls, const char* ca_file) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    dmsg("---socket error!");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
    dmsg("getaddrinfo %s  failed", host);
    mlog(LOG_ERROR, "http: cannot resolve %s\n", host);
    conn_close(c);
    return false;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  int flags = fcntl(c.fd, F_GETFL, 0);
  fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool ok = rc == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{c.fd, POLLOUT, 0};
    int h = ::poll(&p, 1, kConnectTimeoutMs);
    int err = 0;
    socklen_t len = sizeof err;
    if (h > 0 && getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      dmsg("connect success");
      dmsg("connect select h:%d\n", h);
      ok = true;
    }
  }
  if (!ok) {
    dmsg("connect %s failed", host);
    mlog(LOG_ERROR, "http: connect to %s:%d failed\n", host, port);
    conn_close(c);
    return false;
  }
  fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Every blocking read and write also ends after the receive time-out.
  set_io_timeouts(c.fd, kRecvTimeoutMs);
  dmsg("%s - connect %s:%d success\n", __func__, host, port);
  if (tls && !tls_start(c, host, ca_file)) {
    conn_close(c);
    return false;
  }
  return true;
}

bool conn_send(Conn& c, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w;
    if (c.ssl) {
      int r = SSL_write(c.ssl, data, static_cast<int>(n));
      w = r > 0 ? r : -1;
    } else {
      w = ::send(c.fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
    }
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Bytes read (> 0), 0 when the peer closed, -1 on an error, -2 when nothing came
// in time, -3 when the download's deadline has passed.
int conn_recv(Conn& c, uint8_t* buf, size_t cap, int timeout_ms) {
  if (c.deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - Clock::now());
    if (left.count() <= 0) return -3;
    if (left.count() < timeout_ms) timeout_ms = static_cast<int>(left.count()) + 1;
  }
  if (!(c.ssl && SSL_pending(c.ssl) > 0)) {
    pollfd p{c.fd, POLLIN, 0};
    int h;
    do {
      h = ::poll(&p, 1, timeout_ms);
    } while (h < 0 && errno == EINTR);
    if (h == 0) return -2;
    if (h < 0) return -1;
  }
  if (c.ssl) {
    errno = 0;
    ERR_clear_error();
    int r = SSL_read(c.ssl, buf, static_cast<int>(cap));
    if (r > 0) return r;
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;  // closed
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(c.fd, buf, cap, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  return static_cast<int>(n);
}

bool send_request(Conn& c, const char* host, const char* path) {
  // Line feeds only, as the firmware servers have always been asked.
  char req[kUrlPathMax + kUrlHostMax + 128];
  int n = std::snprintf(req, sizeof req,
                        "GET %s HTTP/1.1\nHost: %s\n"
                        "Content-Type: application/x-www-form-urlencoded\n\n\n",
                        path, host);
  if (n <= 0 || n >= static_cast<int>(sizeof req)) return false;
  dmsg("%s", req);
  if (!conn_send(c, req, static_cast<size_t>(n))) {
    dmsg("send data to %s failed", host);
    return false;
  }
  return true;
}

// ---- response header -------------------------------------------------------------

bool name_is(const char* line, size_t len, const char* name) {
  size_t n = std::strlen(name);
  if (len <= n || line[n] != ':') return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// The parsed response header.
struct HttpHead {
  int status = 0;
  long long content_length = -1;  // -1: none given
  bool chunked = false;           // a transfer coding other than identity
  bool conflicting_length = false;
};

// Position just after the end of the header in TEXT (N bytes): the earlier of the
// first empty line ending "\n\n" or "\r\n\r\n"; -1 while the header is incomplete.
int http_header_end(const char* text, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    if (text[i] != '\n') continue;
    if (text[i + 1] == '\n') return i + 2;
    if (i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return -1;
}

// Reads the status line and the fields the download needs; false when the status line is not
// HTTP/1.x.
bool http_parse_head(const char* text, int n, HttpHead* h) {
  *h = HttpHead();
  const char* end = text + n;
  const char* eol = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(n)));
  if (!eol) return false;
  if (eol - text < 12 || std::strncmp(text, "HTTP/1.", 7) != 0 ||
      !std::isdigit(static_cast<unsigned char>(text[7])) || text[8] != ' ')
    return false;
  for (int i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  if (eol - text > 12 && text[12] != ' ' && text[12] != '\r') return false;
  h->status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  for (const char* line = eol + 1; line < end;) {
    const char* le =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!le) le = end;
    size_t len = static_cast<size_t>(le - line);
    if (len > 0 && line[len - 1] == '\r') --len;
    if (len == 0) break;
    const char* v = static_cast<const char*>(std::memchr(line, ':', len));
    if (v) {
      ++v;
      const char* ve = line + len;
      while (v < ve && (*v == ' ' || *v == '\t')) ++v;
      while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
      if (name_is(line, len, "content-length")) {
        long long value = 0;
        bool ok = ve > v && ve - v <= 15;
        for (const char* p = v; ok && p < ve; ++p) {
          if (*p < '0' || *p > '9')
            ok = false;
          else
            value = value * 10 + (*p - '0');
        }
        if (!ok || (h->content_length >= 0 && h->content_length != value)) {
          h->conflicting_length = true;
        } else {
          h->content_length = value;
        }
      } else if (name_is(line, len, "transfer-encoding")) {
        if (!(ve - v == 8 && strncasecmp(v, "identity", 8) == 0)) h->chunked = true;
      }
    }
    line = le + 1;
  }
  return true;
}

}  // namespace

namespace {

// Hashes the body on a second thread while the next bytes arrive and are
// written, so the MD5 is computed on the way without holding up the connection.
class BodySink {
 public:
  explicit BodySink(Md5Context* md5) : md5_(md5) {
    for (int i = 0; i < kBlocks; ++i) free_.push_back(i);
    worker_ = std::thread([this] { run(); });
  }
  ~BodySink() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  // A free block of kBlockSize bytes.
  uint8_t* take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    return blocks_[current_].data.data();
  }
  // Hands the block last taken, holding N bytes, to the hasher (0: gives it back).
  void put(size_t n) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      blocks_[current_].len = n;
      if (n == 0) {
        free_.push_back(current_);
      } else {
        queue_.push_back(current_);
      }
    }
    cv_.notify_all();
  }
  // Waits until every block was hashed.
  void finish() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return queue_.empty() && !busy_; });
  }

  static constexpr int kBlocks = 8;
  static constexpr size_t kBlockSize = 64 * 1024;

 private:
  struct Block {
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlockSize);
    size_t len = 0;
  };
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      int i = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      Block& b = blocks_[i];
      psMd5Update(md5_, b.data.data(), static_cast<uint32_t>(b.len));
      lk.lock();
      busy_ = false;
      free_.push_back(i);
      cv_.notify_all();
    }
  }
  Md5Context* md5_;
  Block blocks_[kBlocks];
  std::vector<int> free_;
  std::deque<int> queue_;
  int current_ = -1;
  bool busy_ = false, closing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_;
};

// Reads the response header: 1 with the body length and the body bytes that
// came with it in FIRST (FIRST_N of them), 0 on a failure already logged.
int read_head(Conn& c, const char* host, const char* path, long long* length,
              std::vector<uint8_t>* first, long long floor, long long ceiling) {
  std::vector<uint8_t> block(kHeaderMax);
  std::string head;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kHeaderTimeoutS);
  for (int round = 0;; ++round) {
    Clock::time_point overall = c.deadline;
    c.deadline = std::min(overall, give_up);
    int n = conn_recv(c, block.data(), block.size(), kRecvTimeoutMs);
    c.deadline = overall;
    if (n == -3) {
      dmsg("--rt:%d- ", round);
      dmsg("recv data from %s  timeout", host);
      mlog(LOG_ERROR, "http: the header from %s did not end within %d s\n", host, kHeaderTimeoutS);
      return 0;
    }
    if (n == -2) {
      dmsg("recv data from %s failed", host);
      mlog(LOG_ERROR, "http: %s sent no header for %d s\n", host, kRecvTimeoutMs / 1000);
      return 0;
    }
    if (n <= 0) {
      dmsg("recv data from %s  failed", host);
      mlog(LOG_ERROR, "http: %s closed the connection before its header ended\n", host);
      return 0;
    }
    dmsg("--rt:%d- socket read i:%d ", round, n);
    size_t before = head.size();
    size_t take = static_cast<size_t>(n);
    if (before + take > static_cast<size_t>(kHeaderMax)) take = kHeaderMax - before;
    head.append(reinterpret_cast<const char*>(block.data()), take);
    int end = http_header_end(head.data(), static_cast<int>(head.size()));
    if (end < 0) {
      if (head.size() >= static_cast<size_t>(kHeaderMax)) {
        mlog(LOG_ERROR, "http: header from %s longer than %d bytes\n", host, kHeaderMax);
        return 0;
      }
      continue;
    }
    HttpHead h;
    if (!http_parse_head(head.data(), end, &h)) {
      mlog(LOG_ERROR, "http: %s answered without an HTTP status line\n", host);
      return 0;
    }
    if (h.status < 200 || h.status > 299) {
      mlog(LOG_ERROR, "http: %s answered status %d for %s, nothing saved\n", host, h.status, path);
      return 0;
    }
    if (h.chunked || h.conflicting_length || h.content_length < 0) {
      dmsg("recv data from %s 4 failed", host);
      mlog(LOG_ERROR, "http: %s gave no usable Content-Length%s\n", host,
           h.chunked ? " (chunked transfer)" : "");
      return 0;
    }
    dmsg("--Content-Length::%lld ", h.content_length);
    if (h.content_length < floor) {
      mlog(LOG_ERROR, "http: body of %lld bytes from %s is below %lld, refused\n", h.content_length,
           host, floor);
      return 0;
    }
    if (ceiling > 0 && h.content_length > ceiling) {
      mlog(LOG_ERROR, "http: body of %lld bytes from %s is above %lld, refused\n", h.content_length,
           host, ceiling);
      return 0;
    }
    *length = h.content_length;
    // The bytes of this read after the header are the first body bytes.
    size_t header_here = static_cast<size_t>(end) - before;
    first->assign(block.begin() + static_cast<long>(header_here), block.begin() + n);
    return 1;
  }
}

// Receives LENGTH body bytes (FIRST already came) into FILE and SINK; bytes
// past the length are dropped.
bool read_body(Conn& c, const char* host, long long length, const std::vector<uint8_t>& first,
               AtomicFile* file, BodySink& sink) {
  long long remaining = length;
  size_t first_used = 0;
  while (remaining > 0) {
    uint8_t* buf = sink.take();
    size_t want = BodySink::kBlockSize;
    if (static_cast<long long>(want) > remaining) want = static_cast<size_t>(remaining);
    size_t n;
    if (first_used < first.size()) {
      n = std::min(want, first.size() - first_used);
      std::memcpy(buf, first.data() + first_used, n);
      first_used += n;
      if (first_used < first.size() && n == want) first_used = first.size();  // past the length
    } else {
      int r = conn_recv(c, buf, want, kRecvTimeoutMs);
      if (r <= 0) {
        sink.put(0);
        if (r == -3) {
          dmsg("recv data from %s  timeout", host);
          mlog(LOG_ERROR,
               "http: %s did not deliver its %lld bytes in time (%lld missing), download ended\n",
               host, length, remaining);
        } else if (r == -2) {
          dmsg("recv data from %s failed", host);
          mlog(LOG_ERROR, "http: %s sent nothing for %d s with %lld body bytes missing\n", host,
               kRecvTimeoutMs / 1000, remaining);
        } else {
          dmsg("recv data from %s  failed", host);
          mlog(LOG_ERROR, "http: %s ended the body with %lld bytes missing\n", host, remaining);
        }
        return false;
      }
      n = static_cast<size_t>(r);
    }
    if (!atomic_file_write(file, buf, n)) {
      sink.put(0);
      mlog(LOG_ERROR, "http: writing the download from %s failed: %s\n", host,
           std::strerror(errno));
      return false;
    }
    sink.put(n);
    remaining -= static_cast<long long>(n);
  }
  return true;
}

}  // namespace

void http_set_free_space_for_test(long long (*fn)(const char*)) {
  atomic_file_set_free_space_for_test(fn);
}

int http_get(const char* host, int port, const char* path, const char* save_path, uint8_t* md5,
             HttpOptions* opt) {
  HttpOptions defaults;
  if (!opt) opt = &defaults;
  opt->refused = 0;
  if (!host || !path || !save_path || !md5 || std::strlen(save_path) >= kSavePathMax) return 0;
  Md5Context md5ctx;
  psMd5Init(&md5ctx);
  dmsg("%s download from http%s ://%s:%d%s save to %s\n", __func__, opt->tls ? "s" : "", host, port,
       path, save_path);

  Conn c;
  const Clock::time_point connected_at = Clock::now();
  const long long base = opt->deadline_base_s > 0 ? opt->deadline_base_s : kHttpDeadlineBaseS;
  // Connect, TLS handshake and response header share one deadline (the
  // header's, within the job's base budget); the body then gets its own.
  c.deadline = connected_at + std::chrono::seconds(std::min<long long>(kHeaderTimeoutS, base));
  if (!conn_open(c, host, port, opt->tls, opt->ca_file)) return 0;
  long long length = 0;
  std::vector<uint8_t> first;
  if (!send_request(c, host, path) ||
      !read_head(c, host, path, &length, &first, opt->min_body > 0 ? opt->min_body : kHttpBodyFloor,
                 opt->max_body)) {
    conn_close(c);
    return 0;
  }
  // However slowly the server sends, the download ends by its deadline.
  const long long rate = opt->floor_rate > 0 ? opt->floor_rate : kHttpFloorRate;
  // At most a day: a hostile Content-Length (terabytes) must not overflow the
  // clock arithmetic; the room check below refuses such a body anyway.
  constexpr long long kBudgetMaxS = 24LL * 3600;
  const long long budget_s = std::min<long long>(base + length / rate, kBudgetMaxS);
  c.deadline = connected_at + std::chrono::seconds(budget_s);
  dmsg("download deadline %lld s for %lld bytes\r\n", budget_s, length);
  AtomicFile file;
  if (!atomic_file_open(&file, save_path, 0644)) {
    dmsg("open %s failed", save_path);
    mlog(LOG_ERROR, "http: cannot create %s: %s\n", save_path, std::strerror(errno));
    conn_close(c);
    return 0;
  }
  if (!atomic_file_make_room(&file, length, opt->may_free_dest != 0 ? 1 : 0)) {
    conn_close(c);
    atomic_file_abort(&file);
    return 0;
  }
  BodySink sink(&md5ctx);
  bool ok = read_body(c, host, length, first, &file, sink);
  conn_close(c);
  if (!ok) {
    atomic_file_abort(&file);
    return 0;
  }
  dmsg("--rt:%d- ", 0);
  struct Check {
    HttpOptions* o;
  } chk{opt};
  auto check = [](const char* f, void* ctx) -> int {
    HttpOptions* o = static_cast<Check*>(ctx)->o;
    if (!o->check) return 1;
    if (o->check(f, o->ctx)) return 1;
    o->refused = 1;
    return 0;
  };
  // The file is flushed while the last blocks are still being hashed.
  if (!atomic_file_commit(&file, check, &chk)) {
    if (!opt->refused)
      mlog(LOG_ERROR, "http: %s could not be put in place: %s\n", save_path, std::strerror(errno));
    return 0;
  }
  sink.finish();
  psMd5Final(&md5ctx, md5);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
  dmsg("Download ok ...");
  mlog(LOG_DEBUG, "http: %s saved, md5 %s\n", save_path, hex);
  return 1;
}

int http_get_lib_info(const char* host, int port, const char* path, char* answer) {
  if (!host || !path || !answer) return 0;
  answer[0] = '\0';
  Conn c;
  dmsg("socket OK");
  dmsg("## serv_addr.sin_port = %d\r\n", port);
  if (!conn_open(c, host, port, 0, nullptr)) return 0;
  dmsg("## socket connect OK\r");
  if (!send_request(c, host, path)) {
    conn_close(c);
    return 0;
  }
  uint8_t buf[kLibInfoBlock];
  int n = conn_recv(c, buf, sizeof buf, kRecvTimeoutMs);
  conn_close(c);
  if (n <= 0) return 0;
  std::memcpy(answer, buf, static_cast<size_t>(n));
  answer[n] = '\0';
  return 1;
}
