// Key line and bike power against peers on both ptys: the MCU board answers
// the key line, the lock controller the system-status query.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "cloud/ota.h"
#include "power_fixture.h"
#include "update/update_claim.h"

using pt::Bytes;

namespace {

// Bytes 3 and 4 are the message id, low byte first (03 F4 is 0xF403), and bytes 5 and 6 the
// payload length in the same order: 2 here, 0 in the status query, 1 in its replies. The payload
// starts at byte 7, where 01 holds the key and 00 releases it.
const Bytes kKeyHold = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
const Bytes kKeyRelease = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
// The board's replies repeat the id and the state with bytes 1 and 2 swapped, so the checksum
// differs from the request's.
const Bytes kKeyHeldReply = {0x02, 0x06, 0x07, 0x03, 0xF4, 0x02,
                             0x00, 0x01, 0x00, 0x58, 0x0E, 0x03};
const Bytes kKeyFreeReply = {0x02, 0x06, 0x07, 0x03, 0xF4, 0x02,
                             0x00, 0x00, 0x00, 0x69, 0x3D, 0x03};
const Bytes kStatusQuery = {0x02, 0x03, 0x06, 0x07, 0xF1, 0x00, 0x00, 0x3A, 0x88, 0x03};
const Bytes kStatusOn = {0x02, 0xFF, 0x03, 0x07, 0xF1, 0x01, 0x00, 0x02, 0x00, 0x03, 0x03};
const Bytes kStatusOff = {0x02, 0xFF, 0x03, 0x07, 0xF1, 0x01, 0x00, 0x00, 0x42, 0x23, 0x03};

// Two upper-case digits a byte with no separator, so 02 F4 becomes "02F4" and a failed comparison
// prints readable frames.
std::string hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    s += two;
  }
  return s;
}

// A peer on the master side of a pty: every complete frame goes to ANSWER
// (its request number on that line from 0), whose non-empty result is written back.
class Peer {
 public:
  using Answer = std::function<Bytes(const Bytes& request, int n)>;
  // The thread starts in the body, once the other members are initialised. The descriptor, the
  // list and the mutex are borrowed and must outlive the peer.
  Peer(const char* name, int fd, Answer answer, std::vector<std::string>* seen, std::mutex* mu)
      : name_(name), fd_(fd), answer_(std::move(answer)), seen_(seen), mu_(mu) {
    thread_ = std::thread([this] { run(); });
  }
  // Joining takes up to one 50 ms poll when the line is idle. After it nobody else reads this
  // descriptor, so the next case's peer gets all its frames.
  ~Peer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::string buf;
    // The buffer is never trimmed and is split afresh after each read, so this count skips frames
    // already answered: with one handled and two found, only the second goes out. An incomplete
    // tail waits in the buffer for its remaining bytes.
    size_t handled = 0;
    int n = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) continue;
      buf.append(chunk, static_cast<size_t>(got));
      std::vector<Bytes> frames = vt::frames_in(buf);
      for (; handled < frames.size(); ++handled) {
        const Bytes& f = frames[handled];
        {
          // Recorded before the reply is written, so a caller that has its answer finds the
          // request already in the list. The lock is not held while the answer is made.
          std::lock_guard<std::mutex> lk(*mu_);
          seen_->push_back(std::string(name_) + ":" + hex(f));
        }
        Bytes reply = answer_(f, n++);
        if (!reply.empty() && ::write(fd_, reply.data(), reply.size()) < 0) {
        }
      }
    }
  }
  const char* name_;
  int fd_;
  Answer answer_;
  // Peers on both lines append to the same list, which gives the tests one order across the two
  // lines.
  std::vector<std::string>* seen_;
  std::mutex* mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KeyLine : public pt::PowerTest {
 protected:
  std::vector<std::string> seen;
  std::mutex mu;
  // Returns a copy made under the lock, because the peers may still be appending while a test
  // compares it.
  std::vector<std::string> traffic() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
};

// The board as it answers the key line: with the state asked, or as told.
Peer::Answer board_confirms() {
  return [](const Bytes& f, int) {
    // Other messages get an empty answer, which the peer does not write, so the sender sees
    // silence.
    if (vt::id_of(f) != 0xF403) return Bytes();
    return f[7] == 1 ? kKeyHeldReply : kKeyFreeReply;
  };
}

// The request number starts at 0 with each case's new peer: in the second case requests 0 and 1
// get the wrong state and request 2 the right one, hence three requests.
TEST_F(KeyLine, RoundsUntilTheBoardConfirmsTheState) {
  const struct {
    const char* name;
    Peer::Answer board;
    int result;
    size_t requests;
  } cases[] = {
      {"confirmed at once", board_confirms(), 1, 1},
      {"wrong state twice, then confirmed",
       [](const Bytes&, int n) { return n < 2 ? kKeyFreeReply : kKeyHeldReply; }, 1, 3},
      {"silent board: five tries", [](const Bytes&, int) { return Bytes(); }, 0, 5},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    Peer board("mcu", mcu.master(), c.board, &seen, &mu);
    EXPECT_EQ(notify_ble_reset_key_line(1), c.result) << c.name;
    std::vector<std::string> t = traffic();
    EXPECT_EQ(t.size(), c.requests) << c.name;
    for (const std::string& s : t) EXPECT_EQ(s, "mcu:" + hex(kKeyHold)) << c.name;
  }
}

// A bike that never reports the asked state costs five rounds of hold and query, and the single
// release still follows: 11 frames. Switching off holds the key just as switching on does.
TEST_F(KeyLine, BikePowerHoldsTheKeyUntilTheBikeReportsThenReleases) {
  const std::string hold = "mcu:" + hex(kKeyHold), query = "lock:" + hex(kStatusQuery),
                    release = "mcu:" + hex(kKeyRelease);
  const struct {
    const char* name;
    uint8_t on;
    Bytes status;  // what the bike reports when asked
    uint16_t flag;
    std::vector<std::string> traffic;
  } cases[] = {
      {"on", 1, kStatusOn, 1, {hold, query, release}},
      {"off", 0, kStatusOff, 1, {hold, query, release}},
      {"the bike stays off when asked on",
       1,
       kStatusOff,
       0,
       {hold, query, hold, query, hold, query, hold, query, hold, query, release}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    Peer board("mcu", mcu.master(), board_confirms(), &seen, &mu);
    Bytes status = c.status;
    Peer bike(
        "lock", lock.master(),
        [status](const Bytes& f, int) {
          // Byte 1 is 03 in the query but FF in the status replies, so only the query is answered.
          return vt::id_of(f) == 0xF107 && f[1] == 0x03 ? status : Bytes();
        },
        &seen, &mu);
    // Neither 0 nor 1, so a call that leaves the flag unwritten fails the check.
    uint16_t flag = 7;
    EXPECT_EQ(get_ctrl_ecu_info(c.on, &flag), c.flag) << c.name;
    EXPECT_EQ(flag, c.flag) << c.name;
    // The value is 3 in the failed case too, so it does not tell on from off here.
    EXPECT_EQ(get_system_power(), 3) << c.name;
    EXPECT_EQ(traffic(), c.traffic) << c.name;
  }
}

// While an update runs (its claim or an OTA claim held), a bike-power command
// is refused: flag 0, a log line, and nothing on the key line or the lock line.
TEST_F(KeyLine, BikePowerIsRefusedWhileAnUpdateRuns) {
  const struct {
    const char* name;
    // Called with 1 to take the claim and 0 to give it back; the captureless lambdas below convert
    // to this plain pointer.
    void (*hold)(int on);
  } cases[] = {
      {"the update claim (a motor-controller hand-over)",
       [](int on) { on ? (void)update_claim("motor controller") : update_release(); }},
      {"a hand-over's OTA claim", [](int on) { ota_claim(OtaRoad::handover, on); }},
      {"a cloud OTA job's claim", [](int on) { ota_claim(OtaRoad::job, on); }},
      {"a bus transfer's claim", [](int on) { ota_claim(OtaRoad::bus, on); }},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    // Both peers would confirm, so a command that got through would return 1 and leave frames in
    // the list; silence cannot pass for a refusal.
    Peer board("mcu", mcu.master(), board_confirms(), &seen, &mu);
    Peer bike(
        "lock", lock.master(),
        [](const Bytes& f, int) { return vt::id_of(f) == 0xF107 ? kStatusOn : Bytes(); }, &seen,
        &mu);
    c.hold(1);
    uint16_t flag = 7;
    int r = get_ctrl_ecu_info(1, &flag);
    // Given back straight after the call, or the claim would still be held in the next case and in
    // the final run.
    c.hold(0);
    std::string log = log_text();
    EXPECT_EQ(r, 0) << c.name;
    EXPECT_EQ(flag, 0) << c.name;
    EXPECT_NE(log.find("bike power on refused"), std::string::npos) << c.name << ":\n" << log;
    // whatever a late frame would be, it had 300 ms to arrive
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(traffic().empty()) << c.name;
  }
  // and with the update over, the command runs again
  {
    std::lock_guard<std::mutex> lk(mu);
    seen.clear();
  }
  Peer board("mcu", mcu.master(), board_confirms(), &seen, &mu);
  Peer bike(
      "lock", lock.master(),
      [](const Bytes& f, int) { return vt::id_of(f) == 0xF107 && f[1] == 0x03 ? kStatusOn : Bytes(); },
      &seen, &mu);
  uint16_t flag = 7;
  // Success here also shows that none of the four claims stayed behind.
  EXPECT_EQ(get_ctrl_ecu_info(1, &flag), 1);
  EXPECT_EQ(flag, 1);
}

}  // namespace
