// SNTP replies from a loopback server: accepted modes, short reads, the clock
// setting through the platform seam; the boot-code flags.
#include "modem/sntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/sandbox.h"

namespace {

using Datagram = std::vector<uint8_t>;

// Answers one request with the given datagrams (each sent after GAP_MS).
class NtpPeer {
 public:
  explicit NtpPeer(std::vector<Datagram> replies, int gap_ms = 50)
      : replies_(std::move(replies)), gap_ms_(gap_ms) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~NtpPeer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the serving thread; close only after it ended
    if (th_.joinable()) th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  const Datagram& request() const { return request_; }

 private:
  void serve() {
    uint8_t buf[256];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    request_.assign(buf, buf + n);
    for (const Datagram& d : replies_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
      sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::vector<Datagram> replies_;
  int gap_ms_;
  int fd_;
  int port_;
  Datagram request_;
  std::thread th_;
};

Datagram reply(uint8_t first, uint32_t secs) {
  Datagram d(48, 0);
  d[0] = first;
  d[40] = static_cast<uint8_t>(secs >> 24);
  d[41] = static_cast<uint8_t>(secs >> 16);
  d[42] = static_cast<uint8_t>(secs >> 8);
  d[43] = static_cast<uint8_t>(secs);
  return d;
}

class Sntp : public testsupport::SandboxTest {
 protected:
  std::string events() {
    std::ifstream f(sandbox.path("/run/platform-events.jsonl"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(Sntp, ServerReplySetsTheClock) {
  NtpPeer peer({reply(0x1C, 0xE36C1180u)});
  ASSERT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1);
  EXPECT_NE(events().find("\"epoch\":1606521600"), std::string::npos) << events();
  const Datagram& req = peer.request();
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(req[0], 0x0B);
  uint32_t tx =
      (uint32_t{req[40]} << 24) | (uint32_t{req[41]} << 16) | (uint32_t{req[42]} << 8) | req[43];
  EXPECT_NEAR(static_cast<double>(tx - kNtpUnixOffset), static_cast<double>(time(nullptr)), 5.0);
}

TEST_F(Sntp, ZoneOffsetAndBroadcastMode) {
  NtpPeer peer({reply(0x1D, 0xE36C1180u)});  // mode 5
  ASSERT_EQ(sntp_exchange("127.0.0.1", peer.port(), 8, 1000), 1);
  EXPECT_NE(events().find("\"epoch\":1606550400"), std::string::npos) << events();
}

TEST_F(Sntp, ClientModeReplyIsRejected) {
  NtpPeer peer({reply(0x1B, 0xE36C1180u)});  // mode 3
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 0);
  EXPECT_EQ(events().find("set_clock"), std::string::npos);
}

TEST_F(Sntp, ShortReplyCompletedByASecondDatagram) {
  Datagram full = reply(0x1C, 0xE36C1180u);
  Datagram head(full.begin(), full.begin() + 40);
  Datagram tail(full.begin() + 40, full.end());
  NtpPeer peer({head, tail});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1);
  EXPECT_NE(events().find("\"epoch\":1606521600"), std::string::npos);
}

TEST_F(Sntp, ShortReplyAloneFails) {
  Datagram full = reply(0x1C, 0xE36C1180u);
  NtpPeer peer({Datagram(full.begin(), full.begin() + 40)});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 300), 0);
  EXPECT_EQ(events().find("set_clock"), std::string::npos);
}

TEST_F(Sntp, SilentServerAndUnresolvableNameFail) {
  NtpPeer peer({});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 100), 0);
  EXPECT_EQ(sntp_exchange("name.invalid", peer.port(), 0, 100), 0);
}

TEST_F(Sntp, ServerListComesFromSettingsWithDefaults) {
  sandbox.write("iot/conf/iot.ini", "[IotCfg]\nNtpServer3=127.0.0.1\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  char host[64];
  sntp_server(2, host, sizeof host);
  EXPECT_STREQ(host, "127.0.0.1");
  sntp_server(0, host, sizeof host);
  EXPECT_STRNE(host, "");
  sntp_server(10, host, sizeof host);
  EXPECT_STREQ(host, "");
}

TEST(BootCode, OnlyCodesZeroAndOneSetBits) {
  set_sysboot_code(2);
  EXPECT_EQ(get_sysboot_code(), 0);
  set_sysboot_code(1);
  EXPECT_EQ(get_sysboot_code(), 2);
  set_sysboot_code(0);
  EXPECT_EQ(get_sysboot_code(), 3);
}

}  // namespace
