// SNTP replies from a loopback server: which replies are believed, short reads,
// the clock setting through the platform seam, the server list with ports; the
// boot-code flags.
#include "modem/sntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "broker.h"
#include "core/config.h"
#include "core/log.h"
#include "support/sandbox.h"

namespace {

using Datagram = std::vector<uint8_t>;
// Builds a reply datagram from the client's request.
using Answer = std::function<Datagram(const Datagram& request)>;

// A UDP peer on a loopback port that answers the first request it receives
// with the given datagrams (each sent after GAP_MS). With FROM_OTHER_PORT the
// first datagram comes from a second socket (a forger that saw the request).
class NtpPeer {
 public:
  explicit NtpPeer(std::vector<Answer> replies, int gap_ms = 50, bool from_other_port = false)
      : replies_(std::move(replies)), gap_ms_(gap_ms) {
    fd_ = cloudtest::bind_loopback(SOCK_DGRAM, &port_);
    if (from_other_port) other_fd_ = cloudtest::bind_loopback(SOCK_DGRAM, nullptr);
    th_ = std::thread([this] { serve(); });
  }
  ~NtpPeer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the serving thread; close only after it ended
    if (th_.joinable()) th_.join();
    close(fd_);
    if (other_fd_ >= 0) close(other_fd_);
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
    for (size_t i = 0; i < replies_.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
      Datagram d = replies_[i](request_);
      int out = (i == 0 && other_fd_ >= 0) ? other_fd_ : fd_;
      sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::vector<Answer> replies_;
  int gap_ms_;
  int fd_;
  int other_fd_ = -1;
  int port_ = 0;
  Datagram request_;
  std::thread th_;
};

void put_be32(Datagram& d, size_t off, uint32_t v) {
  d[off] = static_cast<uint8_t>(v >> 24);
  d[off + 1] = static_cast<uint8_t>(v >> 16);
  d[off + 2] = static_cast<uint8_t>(v >> 8);
  d[off + 3] = static_cast<uint8_t>(v);
}

// What a synchronised server sends: leap 0, version 3, mode 4 (first byte 0x1C),
// stratum 2, the request's transmit time as originate, our seconds as transmit.
Datagram server_reply(const Datagram& req, uint32_t secs) {
  Datagram d(48, 0);
  d[0] = 0x1C;
  d[1] = 2;
  std::copy(req.begin() + 40, req.begin() + 48, d.begin() + 24);
  put_be32(d, 40, secs);
  put_be32(d, 44, 0x80000000u);
  return d;
}

Answer answer(uint32_t secs, std::function<void(Datagram&)> change = {}) {
  return [secs, change](const Datagram& req) {
    Datagram d = server_reply(req, secs);
    if (change) change(d);
    return d;
  };
}

// A good reply carries the true time, to the hour: never before the build day.
const int64_t kEpoch = time(nullptr) / 3600 * 3600;
const uint32_t kSecs = static_cast<uint32_t>(kEpoch + 2208988800LL);

std::string set_to(int64_t epoch) { return "\"epoch\":" + std::to_string(epoch); }

// A UDP peer on a loopback port that answers every request it receives, the
// Kth with ANSWERS[K] (the last one again once they run out).
class NtpServer {
 public:
  explicit NtpServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = cloudtest::bind_loopback(SOCK_DGRAM, &port_);
    th_ = std::thread([this] { serve(); });
  }
  ~NtpServer() {
    shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      uint8_t buf[256];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      size_t k = static_cast<size_t>(requests_++);
      Datagram d = answers_[std::min(k, answers_.size() - 1)](Datagram(buf, buf + n));
      if (!d.empty())  // an empty answer: this request goes unanswered
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::vector<Answer> answers_;
  int fd_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread th_;
};

class Sntp : public testsupport::SandboxTest {
 protected:
  std::string events() {
    std::ifstream f(sandbox.path("/run/platform-events.jsonl"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool clock_set() { return events().find("set_clock") != std::string::npos; }
  // The refused settings are logged once per process: each case is a new start.
  void SetUp() override {
    sntp_reset_for_test();
    mLogInit(LOG_DEBUG, LOG_OUT_FILE);
  }
  void TearDown() override {
    sntp_stop();
    sntp_set_resync_interval(0);
  }
  // Server 1 is 127.0.0.1:PORT, the nine others a port where nobody listens.
  void one_server(int port) {
    std::string ini = "[IotCfg]\nNtpServer1=127.0.0.1:" + std::to_string(port) + "\n";
    for (int i = 2; i <= 10; ++i) ini += "NtpServer" + std::to_string(i) + "=127.0.0.1:1\n";
    sandbox.write("iot/conf/iot.ini", ini);
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  }
  // Waits until the events hold every one of TEXTS, in that order.
  bool events_in_order(const std::vector<std::string>& texts) {
    for (int i = 0; i < 400; ++i) {
      std::string ev = events();
      size_t at = 0;
      bool all = true;
      for (const std::string& t : texts) {
        at = ev.find(t, at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        at += t.size();
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Everything the log channel wrote to the hour files.
  std::string log_text() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.path("/iot/log"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    return all;
  }
};

TEST_F(Sntp, ServerReplySetsTheClock) {
  NtpPeer peer({answer(kSecs)});
  ASSERT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1);
  EXPECT_NE(events().find(set_to(kEpoch)), std::string::npos) << events();
  const Datagram& req = peer.request();
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(req[0], 0x0B);
  uint32_t tx =
      (uint32_t{req[40]} << 24) | (uint32_t{req[41]} << 16) | (uint32_t{req[42]} << 8) | req[43];
  EXPECT_NEAR(static_cast<double>(tx - kNtpUnixOffset), static_cast<double>(time(nullptr)), 5.0);
}

// The seconds field wraps in 2036: with its top bit clear a reply is in era 1.
// A time after January 2038 is set where time_t holds it; with a 32-bit time_t
// it is refused, never set wrapped.
TEST_F(Sntp, TransmitSecondsAcrossTheEraAnd2038) {
  struct Case {
    uint32_t secs;
    long long epoch;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 2085978495LL},  // 2036-02-07 06:28:15, the last second of era 0
      {0x00000000u, 2085978496LL},  // 2036-02-07 06:28:16, the first of era 1
      {0x05000000u, 2169864576LL},  // 2038-10-05 04:09:36, past a 32-bit time_t
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.secs);
    const std::string set = "\"epoch\":" + std::to_string(c.epoch);
    const bool fits = sizeof(time_t) > 4 || c.epoch <= INT32_MAX;
    const std::string earlier = events();
    auto before = std::count(earlier.begin(), earlier.end(), '\n');
    NtpPeer peer({answer(c.secs)});
    EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), fits ? 1 : 0);
    std::string ev = events();
    EXPECT_EQ(ev.find(set) != std::string::npos, fits) << ev;
    if (!fits) {
      EXPECT_EQ(std::count(ev.begin(), ev.end(), '\n'), before) << ev;
    }
  }
}

TEST_F(Sntp, ZoneOffsetIsAdded) {
  NtpPeer peer({answer(kSecs)});
  ASSERT_EQ(sntp_exchange("127.0.0.1", peer.port(), 8, 1000), 1);
  EXPECT_NE(events().find(set_to(kEpoch + 8 * 3600)), std::string::npos) << events();
}

// Each reply a server must not be believed for: refused, logged, clock untouched.
TEST_F(Sntp, RepliesThatAreNotAnAnswerFromASynchronisedServerAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Datagram&)> change;
    const char* logged;
  } cases[] = {
      {"client mode", [](Datagram& d) { d[0] = 0x1B; }, "mode error"},
      {"broadcast mode", [](Datagram& d) { d[0] = 0x1D; }, "mode error"},
      {"symmetric mode", [](Datagram& d) { d[0] = 0x19; }, "mode error"},
      {"leap indicator 3", [](Datagram& d) { d[0] = 0xDC; }, "leap indicator 3"},
      {"stratum 0 (kiss of death)", [](Datagram& d) { d[1] = 0; }, "stratum"},
      {"stratum 16 (unsynchronised)", [](Datagram& d) { d[1] = 16; }, "stratum"},
      {"transmit time zero", [](Datagram& d) { std::fill(d.begin() + 40, d.end(), 0); },
       "no transmit time"},
      {"originate not ours", [](Datagram& d) { d[27] ^= 0x01; }, "not an answer"},
      {"originate fraction not ours", [](Datagram& d) { d[31] ^= 0x80; }, "not an answer"},
      {"originate zero", [](Datagram& d) { std::fill(d.begin() + 24, d.begin() + 32, 0); },
       "not an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NtpPeer peer({answer(kSecs, c.change)});
    EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 0);
    EXPECT_FALSE(clock_set()) << events();
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
  // the boundaries that are allowed
  for (uint8_t stratum : {1, 15}) {
    NtpPeer peer({answer(kSecs, [stratum](Datagram& d) { d[1] = stratum; })});
    EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1) << int{stratum};
  }
}

TEST_F(Sntp, TheRequestCarriesAFreshTransmitFraction) {
  NtpPeer a({answer(kSecs)});
  ASSERT_EQ(sntp_exchange("127.0.0.1", a.port(), 0, 1000), 1);
  NtpPeer b({answer(kSecs)});
  ASSERT_EQ(sntp_exchange("127.0.0.1", b.port(), 0, 1000), 1);
  Datagram fa(a.request().begin() + 44, a.request().end());
  Datagram fb(b.request().begin() + 44, b.request().end());
  EXPECT_NE(fa, fb);
}

TEST_F(Sntp, AForgedReplyFromAnotherPortIsNeverSeen) {
  // The forger answers first, correctly echoing our request but with a wrong
  // time; the server's own reply follows.
  NtpPeer peer({answer(kSecs + 86400 * 365), answer(kSecs)}, 50, true);
  ASSERT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1);
  EXPECT_NE(events().find(set_to(kEpoch)), std::string::npos) << events();
  EXPECT_EQ(events().find(set_to(kEpoch + 86400 * 365)), std::string::npos) << events();
}

TEST_F(Sntp, ShortReplyCompletedByASecondDatagram) {
  auto head = [](const Datagram& req) {
    Datagram d = server_reply(req, kSecs);
    return Datagram(d.begin(), d.begin() + 40);
  };
  auto tail = [](const Datagram& req) {
    Datagram d = server_reply(req, kSecs);
    return Datagram(d.begin() + 40, d.end());
  };
  NtpPeer peer({head, tail});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), 1);
  EXPECT_NE(events().find(set_to(kEpoch)), std::string::npos);
}

TEST_F(Sntp, ShortReplyAloneFails) {
  NtpPeer peer({[](const Datagram& req) {
    Datagram d = server_reply(req, kSecs);
    return Datagram(d.begin(), d.begin() + 40);
  }});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 300), 0);
  EXPECT_FALSE(clock_set());
}

TEST_F(Sntp, SilentServerAndUnresolvableNameFail) {
  NtpPeer peer({});
  EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 100), 0);
  EXPECT_EQ(sntp_exchange("name.invalid", peer.port(), 0, 100), 0);
}

TEST(NtpServerSetting, HostWithOptionalPort) {
  struct Case {
    const char* text;
    int ok;
    const char* host;
    int port;
  } cases[] = {
      {"pool.ntp.org", 1, "pool.ntp.org", 123},
      {"127.0.0.1", 1, "127.0.0.1", 123},
      {"127.0.0.1:12345", 1, "127.0.0.1", 12345},
      {"time.example:1", 1, "time.example", 1},
      {"time.example:65535", 1, "time.example", 65535},
      {"time.example:0123", 1, "time.example", 123},
      {"time.example:", 0, "", 0},
      {"time.example:0", 0, "", 0},
      {"time.example:65536", 0, "", 0},
      {"time.example:123456", 0, "", 0},
      {"time.example:12a", 0, "", 0},
      {"time.example:-5", 0, "", 0},
      {"time.example:+5", 0, "", 0},
      {"time.example: 123", 0, "", 0},
      {"time.example:1:2", 0, "", 0},
      {":123", 0, "", 0},
      {"::1", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[64] = "untouched";
    int port = -1;
    ASSERT_EQ(parse_ntp_server(c.text, host, sizeof host, &port), c.ok);
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(port, -1);
    }
  }
  char small[8];
  int port = 0;
  EXPECT_EQ(parse_ntp_server("long-host-name:123", small, sizeof small, &port), 0);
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

// The time thread goes down the list: a refused reply and a malformed setting
// are passed over, the next server sets the clock.
TEST_F(Sntp, TimeThreadSkipsRefusedRepliesAndMalformedSettings) {
  NtpPeer unsynchronised({answer(kSecs + 86400, [](Datagram& d) { d[1] = 16; })});
  NtpPeer good({answer(kSecs)});
  std::string ini =
      "[IotCfg]\nNtpServer1=127.0.0.1:" + std::to_string(unsynchronised.port()) +
      "\nNtpServer2=127.0.0.1:12a\nNtpServer3=127.0.0.1:" + std::to_string(good.port()) + "\n";
  for (int i = 4; i <= 10; ++i) ini += "NtpServer" + std::to_string(i) + "=127.0.0.1:1\n";
  sandbox.write("iot/conf/iot.ini", ini);
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  ASSERT_EQ(load_sntp(), 1);
  // The clock event is recorded before "get time ok" is logged: wait for both.
  const std::string ok = "host:127.0.0.1:" + std::to_string(good.port()) + " get time ok";
  for (int i = 0; i < 200 && (!clock_set() || log_text().find(ok) == std::string::npos); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(events().find(set_to(kEpoch)), std::string::npos) << events();
  EXPECT_EQ(events().find(set_to(kEpoch + 86400)), std::string::npos) << events();
  std::string log = log_text();
  EXPECT_NE(log.find("not synchronised (stratum)"), std::string::npos) << log;
  EXPECT_NE(log.find("NtpServer2=127.0.0.1:12a"), std::string::npos) << log;
  EXPECT_NE(log.find(ok), std::string::npos) << log;
}

// Forged replies that echo our request and name a time no clock of this build
// can show: before the build day, or an era-wrapped 2104. Refused and logged;
// the clock stays. Times inside the window are set (later re-syncs mend them).
TEST_F(Sntp, TimesBeforeTheBuildDayOrDecadesAfterItAreRefused) {
  // The window as built: it starts on a day no earlier than 2027-01-01 (when
  // this check came) and no later than today, and reaches 25 years on at least.
  const int64_t now = time(nullptr);
  ASSERT_GE(kNtpEarliest, 1798761600LL);
  ASSERT_LE(kNtpEarliest, now);
  ASSERT_GE(kNtpLatest, now + int64_t{25} * 365 * 86400);
  ASSERT_LT(kNtpLatest, 4233462143LL);
  struct Case {
    const char* what;
    uint32_t secs;
    long long epoch;
  };
  const Case cases[] = {
      {"1970-01-01 00:00:00", 0x83AA7E80u, 0LL},
      {"2000-01-01 00:00:00", 0xBC17C200u, 946684800LL},
      {"2020-11-28 00:00:00", 0xE36C1180u, 1606521600LL},
      {"2030-01-01 00:00:00", 0xF4865700u, 1893456000LL},
      {"2036-02-07 06:28:17 (era 1)", 0x00000001u, 2085978497LL},
      {"2104-02-26 09:42:23 (era 1, wrapped)", 0x7FFFFFFFu, 4233462143LL},
      {"the second before the build day", static_cast<uint32_t>(kNtpEarliest - 1 + 2208988800LL),
       kNtpEarliest - 1},
      {"the build day", static_cast<uint32_t>(kNtpEarliest + 2208988800LL), kNtpEarliest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 2030 and 2036 are in the window while the build is older than they are.
    const bool in_window = c.epoch >= kNtpEarliest && c.epoch <= kNtpLatest;
    const bool fits = sizeof(time_t) > 4 || c.epoch <= INT32_MAX;
    NtpPeer peer({answer(c.secs)});
    EXPECT_EQ(sntp_exchange("127.0.0.1", peer.port(), 0, 1000), in_window && fits ? 1 : 0);
    EXPECT_EQ(events().find(set_to(c.epoch)) != std::string::npos, in_window && fits) << events();
    if (!in_window && fits) {  // a 32-bit clock refuses 2104 before: it does not fit
      EXPECT_NE(log_text().find("time " + std::to_string(c.epoch) + " refused"), std::string::npos)
          << log_text();
    }
  }
}

// The thread keeps the time after its first success: a server whose first
// answer is wrong (a forged 2030, in the window) and whose later ones are right
// gets the clock right at the next re-sync; an out-of-window answer is passed
// over and the thread goes on.
TEST_F(Sntp, TimeThreadSetsTheClockAgainSoOneBadAnswerDoesNotStick) {
  const int64_t forged = kEpoch + int64_t{3} * 365 * 86400;
  NtpServer server(
      {answer(0x7FFFFFFFu), answer(static_cast<uint32_t>(forged + 2208988800LL)), answer(kSecs)});
  one_server(server.port());
  sntp_set_resync_interval(200);
  ASSERT_EQ(load_sntp(), 1);
  EXPECT_TRUE(events_in_order({set_to(forged), set_to(kEpoch)})) << events();
  EXPECT_EQ(events().find(set_to(4233462143LL)), std::string::npos) << events();
  // And it goes on: more requests come after the good answer.
  int seen = server.requests();
  for (int i = 0; i < 400 && server.requests() < seen + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GE(server.requests(), seen + 2);
}

// A time server that misbehaves at random, chosen by a seed: any seconds (all
// eras), a wrong mode, stratum or leap indicator, an originate that is not
// ours, a cut datagram (silence has its own case above). Invariants after
// every exchange: the clock is set exactly when the reply was a good answer
// inside the window, to its time, and never outside the window.
// IOT_SNTP_SEEDS=N runs N seeds, IOT_SNTP_SEED=S repeats one.
TEST_F(Sntp, SeededMisbehavingServerNeverSetsAnImplausibleClock) {
  unsigned first = 1, count = 40;
  if (const char* e = std::getenv("IOT_SNTP_SEEDS")) count = static_cast<unsigned>(std::atoi(e));
  if (const char* e = std::getenv("IOT_SNTP_SEED")) {
    first = static_cast<unsigned>(std::strtoul(e, nullptr, 10));
    count = 1;
  }
  int failed = 0;
  for (unsigned seed = first; seed < first + count && failed < 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    struct Step {
      int kind;
      uint32_t secs;
      bool good;
      int64_t epoch;
    };
    std::vector<Step> steps;
    std::vector<Answer> answers;
    for (int i = 0; i < 4; ++i) {
      Step st{static_cast<int>(pick(7)), 0, false, 0};
      // Half the times near now (in the window), half any 32-bit value.
      st.secs = pick(2) ? kSecs + pick(86400 * 30) : static_cast<uint32_t>(rng());
      st.epoch = (st.secs & 0x80000000u) ? int64_t{st.secs} - 2208988800LL
                                         : int64_t{st.secs} + (int64_t{1} << 32) - 2208988800LL;
      const bool fits = sizeof(time_t) > 4 || st.epoch <= INT32_MAX;
      st.good = st.kind <= 1 && fits && st.epoch >= kNtpEarliest && st.epoch <= kNtpLatest;
      const int kind = st.kind;
      const uint32_t secs = st.secs;
      const uint32_t r = static_cast<uint32_t>(rng());
      answers.push_back([kind, secs, r](const Datagram& req) {
        Datagram d = server_reply(req, secs);
        switch (kind) {
          case 0:
          case 1:
            break;  // a good answer (its time may still be outside the window)
          case 2:
            d[0] = static_cast<uint8_t>((d[0] & 0xF8) | (r % 8 == 4 ? 3 : r % 8));
            break;
          case 3:
            d[1] = (r & 1) ? 0 : static_cast<uint8_t>(16 + r % 240);
            break;
          case 4:
            d[0] |= 0xC0;  // leap indicator 3
            break;
          case 5:
            d[24 + r % 8] ^= static_cast<uint8_t>(1u << (r >> 8) % 8);
            break;
          default:
            d.resize(1 + r % 47);
            break;
        }
        return d;
      });
      steps.push_back(st);
    }
    NtpServer server(answers);
    std::string why;
    for (size_t i = 0; i < steps.size() && why.empty(); ++i) {
      const std::string before = events();
      int rc = sntp_exchange("127.0.0.1", server.port(), 0, 250);
      const std::string ev = events();
      const std::string added = ev.substr(std::min(before.size(), ev.size()));
      const bool set = added.find("set_clock") != std::string::npos;
      if (rc != (steps[i].good ? 1 : 0) || set != steps[i].good)
        why = "step " + std::to_string(i) + " kind " + std::to_string(steps[i].kind) + " epoch " +
              std::to_string(steps[i].epoch) + ": returned " + std::to_string(rc) +
              (set ? ", clock set" : ", clock not set");
      else if (set && added.find(set_to(steps[i].epoch)) == std::string::npos)
        why = "step " + std::to_string(i) + ": set to another time: " + added;
    }
    if (why.empty()) continue;
    ++failed;
    ADD_FAILURE() << "seed " << seed << " " << why << "\n  repeat: IOT_SNTP_SEED=" << seed
                  << " build/tests/unit_cloud --gtest_filter=Sntp.Seeded*";
  }
  std::printf("time server sequences: seeds %u..%u, %d failed\n", first, first + count - 1, failed);
}

TEST(BootCode, OnlyCodesZeroAndOneSetBits) {
  sntp_reset_for_test();  // the bits of this process so far
  set_sysboot_code(2);
  EXPECT_EQ(get_sysboot_code(), 0);
  set_sysboot_code(1);
  EXPECT_EQ(get_sysboot_code(), 2);
  set_sysboot_code(0);
  EXPECT_EQ(get_sysboot_code(), 3);
}

}  // namespace
