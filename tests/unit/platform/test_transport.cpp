// The modem socket transport while its peer keeps dropping the link.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/modem/transport.h"
#include "support/sandbox.h"

namespace {

namespace pm = plat::modem;

// A modem that takes each connection, reads whatever comes first and hangs up
// without an answer (as a restarting modem does).
class DroppingModem {
 public:
  explicit DroppingModem(const testsupport::Sandbox& sb) {
    listen_ = testsupport::listen_unix(sb.path(pm::kSocketPath), 16);
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingModem() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int drops() const { return drops_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      pollfd q{c, POLLIN, 0};
      char buf[4096];
      if (::poll(&q, 1, 2000) > 0 && ::read(c, buf, sizeof buf) > 0) ++drops_;
      ::close(c);
    }
  }
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> drops_{0};
  std::thread thread_;
};

class Transport : public testsupport::SandboxTest {};

// Requests from several threads while each link dies under them: every one
// fails as a transport error or a time-out, and a send never reaches a
// descriptor the reader thread already closed (ThreadSanitizer reports that
// close against the send; a reused number would take the request elsewhere).
TEST_F(Transport, RequestsWhileThePeerHangsUpFailCleanly) {
  DroppingModem modem(sandbox);
  std::atomic<int> answered{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        plat::mjson::Value req = plat::mjson::Value::object();
        req.set("svc", "nas");
        req.set("msg", "get_serving_system");
        int rc = pm::request(req, nullptr, 2000);
        if (rc == pm::kOk)
          ++answered;
        else if (rc != pm::kErrTransport && rc != pm::kErrTimeout)
          ++other;
      }
    });
  }
  for (auto& s : senders) s.join();
  pm::disconnect();
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(modem.drops(), 0);
}

}  // namespace
