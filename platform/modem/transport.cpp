#include "platform/modem/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/paths.h"

namespace plat {
namespace modem {

namespace {

// A queue drained by one worker thread that calls a sink per message.
class EventQueue {
 public:
  void set_sink(IndSink s) { sink_.store(s); }
  void push(mjson::Value v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (q_.size() >= 1024) q_.pop_front();  // bounded: drop the oldest
      q_.push_back(std::move(v));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // After the unlock: the woken worker does not find the mutex still held
    // (two more system calls on each side). The queue lives for the process.
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      mjson::Value v;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [this] { return !q_.empty(); });
        v = std::move(q_.front());
        q_.pop_front();
      }
      IndSink s = sink_.load();
      if (s) s(v);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<mjson::Value> q_;
  bool started_ = false;
  std::atomic<IndSink> sink_{nullptr};
};

struct Pending {
  bool done = false;
  int err = kOk;
  mjson::Value answer;
};

struct Link {
  std::mutex mu;  // guards fd, generation, pending, next_id
  std::condition_variable cv;
  int fd = -1;
  unsigned generation = 0;
  int64_t next_id = 1;
  std::map<int64_t, Pending*> pending;
  // Held for each send and for the close of a link's descriptor, so a sender
  // never writes to a number closed (and maybe reused) under it.
  std::mutex write_mu;
};

// Process-wide and never destroyed: the worker threads may outlive main().
Link& link() {
  static Link* l = new Link;
  return *l;
}
EventQueue& qmi_queue() {
  static EventQueue* q = new EventQueue;
  return *q;
}
EventQueue& dsi_queue() {
  static EventQueue* q = new EventQueue;
  return *q;
}
std::atomic<IndSink> loc_sink{nullptr};

void fail_pending_locked(Link& l, int err) {
  for (auto& p : l.pending) {
    p.second->done = true;
    p.second->err = err;
  }
  l.pending.clear();
  l.cv.notify_all();
}

void link_down(unsigned gen) {
  Link& l = link();
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (gen != l.generation || l.fd < 0) return;
    ::shutdown(l.fd, SHUT_RDWR);  // the reader thread closes it
    l.fd = -1;
    ++l.generation;
    fail_pending_locked(l, kErrTransport);
  }
  mjson::Value ind = mjson::Value::object();
  ind.set("ind", "link_down");
  qmi_queue().push(ind);
  dsi_queue().push(ind);
  if (IndSink s = loc_sink.load()) s(ind);
}

void dispatch(const std::string& line) {
  mjson::Value msg;
  if (!mjson::parse(line, &msg) || !msg.is_obj()) return;  // ignore garbage lines
  if (msg.has("ind")) {
    const std::string kind = msg.get_str("ind");
    if (kind.compare(0, 3, "loc") == 0) {
      if (IndSink s = loc_sink.load()) s(msg);
      return;
    }
    if (kind == "dsi")
      dsi_queue().push(std::move(msg));
    else
      qmi_queue().push(std::move(msg));
    return;
  }
  if (!msg.has("id")) return;
  Link& l = link();
  {
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.pending.find(msg.get_num("id", -1));
    if (it == l.pending.end()) return;  // late answer to a request that timed out
    Pending* p = it->second;
    l.pending.erase(it);
    p->answer = std::move(msg);
    p->err = p->answer.has("err") ? static_cast<int>(p->answer.get_num("err", kErrMalformed)) : kOk;
    if (p->err > 0) p->err = kErrMalformed;
    p->done = true;
  }
  l.cv.notify_all();  // after the unlock, as in EventQueue::push; the link lives for the process
}

// The line buffers of the running reader threads. A reader's buffer is kept here, reachable from
// process-wide state, rather than only on its own stack: the reader of the current link is still
// blocked in read() holding a part line when the process exits, and the exit-time leak check
// took that buffer for lost (a stack of a thread it does not scan reliably).
struct LineBuffers {
  std::mutex mu;
  std::set<std::string*> live;
};
LineBuffers& line_buffers() {
  static LineBuffers* b = new LineBuffers;
  return *b;
}

void reader(int fd, unsigned gen) {
  pthread_setname_np(pthread_self(), "modem_sock");
  std::string* owned = new std::string;
  {
    std::lock_guard<std::mutex> g(line_buffers().mu);
    line_buffers().live.insert(owned);
  }
  std::string& buf = *owned;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      dispatch(line);
    }
    if (buf.size() > (1u << 20)) buf.clear();  // an endless line: drop it
  }
  {
    std::lock_guard<std::mutex> g(line_buffers().mu);
    line_buffers().live.erase(owned);
  }
  delete owned;
  link_down(gen);
  std::lock_guard<std::mutex> w(link().write_mu);
  ::close(fd);
}

// Connects when there is no link. Called with l.mu held.
bool ensure_connected_locked(Link& l) {
  if (l.fd >= 0) return true;
  std::string p = plat::path(kSocketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  l.fd = fd;
  unsigned gen = ++l.generation;
  std::thread(reader, fd, gen).detach();
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int request(mjson::Value req, mjson::Value* resp, int timeout_ms) {
  Link& l = link();
  Pending p;
  int fd;
  unsigned gen;
  int64_t id;
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (!ensure_connected_locked(l)) return kErrTransport;
    id = l.next_id++;
    l.pending[id] = &p;
    fd = l.fd;
    gen = l.generation;
  }
  req.set("id", mjson::Value(id));
  std::string line = req.dump();
  line.push_back('\n');
  bool sent = false;
  {
    std::lock_guard<std::mutex> w(l.write_mu);
    bool current;
    {
      std::lock_guard<std::mutex> g(l.mu);
      current = gen == l.generation;  // not yet gone down: FD is still open
    }
    if (current) sent = write_all(fd, line);
  }
  if (!sent) {
    {
      std::lock_guard<std::mutex> g(l.mu);
      l.pending.erase(id);
    }
    link_down(gen);
    return kErrTransport;
  }
  std::unique_lock<std::mutex> g(l.mu);
  bool ok = l.cv.wait_for(g, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 1),
                          [&p] { return p.done; });
  if (!ok) {
    l.pending.erase(id);
    return kErrTimeout;
  }
  if (p.err != kOk) return p.err;
  if (resp) *resp = std::move(p.answer);
  return kOk;
}

unsigned link_generation() {
  Link& l = link();
  std::lock_guard<std::mutex> g(l.mu);
  return l.generation;
}

void set_qmi_sink(IndSink sink) { qmi_queue().set_sink(sink); }
void set_dsi_sink(IndSink sink) { dsi_queue().set_sink(sink); }
void set_loc_sink(IndSink sink) { loc_sink.store(sink); }

void disconnect() {
  Link& l = link();
  unsigned gen;
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (l.fd < 0) return;
    gen = l.generation;
    ::shutdown(l.fd, SHUT_RDWR);
  }
  (void)gen;  // the reader sees the shutdown and reports the link down
}

}  // namespace modem
}  // namespace plat
