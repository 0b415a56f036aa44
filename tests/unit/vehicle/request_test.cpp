// Requests on the lock line against a pty peer, and the bike commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "link_fixture.h"
#include "vehicle/bus_messages.h"

using vt::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

class Request : public vt::LinkTest {
 protected:
  // A peer that waits for a request with id REQ_ID, then after DELAY_MS
  // answers with ANSWER (repeated for every request when REPEAT).
  void peer(uint16_t req_id, int delay_ms, Bytes answer, bool repeat = false) {
    peer_ = std::thread([=] {
      int fd = lock.master();
      for (int round = 0; round < (repeat ? 3 : 1); ++round) {
        Bytes got;
        if (!vt::wait_frame(fd, req_id, &got, 8000)) return;
        last_request_ = got;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::write(fd, answer.data(), answer.size());
      }
    });
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
  }
  std::thread peer_;
  Bytes last_request_;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(Request, AnswerInTimeIsReturned) {
  Bytes req = vt::frame(0x05, 0x06, 0xF504);
  Bytes ans = vt::frame(0x06, 0x05, 0xF504, {0x19, 0x00});
  peer(0xF504, 1000, ans);
  uint8_t buf[256] = {};
  auto t0 = Clock::now();
  int n = request_lock_com(0xF504, req.data(), static_cast<int>(req.size()), 2, buf);
  EXPECT_EQ(12, n);
  EXPECT_EQ(ans, Bytes(buf, buf + 12));
  EXPECT_GE(seconds_since(t0), 0.9);
  // The same answer also updated the store on its way.
  EXPECT_EQ(0x19, +battery_info_get_protocol().BatteryTemperature[0]);
}

TEST_F(Request, LateOrWrongAnswersGiveZero) {
  struct Case {
    const char* what;
    int delay_ms;
    Bytes answer;
  } cases[] = {
      {"late", 2600, vt::frame(0x06, 0x05, 0xF504, {0x19, 0x00})},
      {"wrong id", 100, vt::frame(0x06, 0x05, 0xF505, {0x10, 0x01})},
  };
  for (const auto& c : cases) {
    peer(0xF504, c.delay_ms, c.answer);
    Bytes req = vt::frame(0x05, 0x06, 0xF504);
    uint8_t buf[256] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(0, request_lock_com(0xF504, req.data(), static_cast<int>(req.size()), 2, buf))
        << c.what;
    double s = seconds_since(t0);
    EXPECT_GE(s, 1.9) << c.what;
    EXPECT_LT(s, 2.6) << c.what;
    peer_.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a late answer pass
  }
  EXPECT_EQ(0, get_request_com_cond_tag());
}

TEST_F(Request, MissingArgumentsGiveZeroAtOnce) {
  uint8_t buf[256];
  EXPECT_EQ(0, request_lock_com(0xF504, nullptr, 10, 2, buf));
  Bytes req = vt::frame(0x05, 0x06, 0xF504);
  EXPECT_EQ(0, request_lock_com(0xF504, req.data(), 10, 2, nullptr));
}

TEST_F(Request, MotorLockSucceedsOnEcho) {
  peer(0x011A, 50, vt::frame(0x02, 0x01, 0x011A, {0x01, 0x00}));
  const uint8_t cmd[2] = {0x01, 0x00};
  uint16_t flag = 7;
  EXPECT_EQ(1, get_ctrl_lock_info(cmd, &flag));
  EXPECT_EQ(1, flag);
  uint8_t bits = 0;
  get_Bits_Field8_t(&bits);
  EXPECT_EQ(kBitMotorLocked, bits & kBitMotorLocked);
}

TEST_F(Request, MotorLockRequestBytesAndMismatch) {
  // The controller answers "unlocked" to a lock command three times.
  peer(0x011A, 20, vt::frame(0x02, 0x01, 0x011A, {0x00, 0x00}), true);
  const uint8_t cmd[2] = {0x01, 0x02};
  uint16_t flag = 7;
  get_ctrl_lock_info(cmd, &flag);
  EXPECT_EQ(0, flag);
  peer_.join();
  EXPECT_EQ((Bytes{0x02, 0x01, 0x02, 0x1A, 0x01, 0x02, 0x00, 0x01, 0x02}),
            Bytes(last_request_.begin(), last_request_.begin() + 9));
}

TEST_F(Request, LightNeedsTheDisplayAsSource) {
  // An echo from the motor controller is not the display's answer.
  peer(0x0119, 20, vt::frame(0x06, 0x01, 0x0119, {0x01, 0x00}));
  const uint8_t cmd[2] = {0x01, 0x00};
  uint16_t flag = 7;
  auto t0 = Clock::now();
  get_ctrl_light_info(cmd, &flag);
  EXPECT_EQ(0, flag);
  EXPECT_GE(seconds_since(t0), 5.5);  // three silent 2-second attempts
}

TEST_F(Request, OnDemandBatteryRead) {
  peer(0xF500, 100,
       vt::frame(0x06, 0x15, 0xF500,
                 Bytes{'A', 'C', 'M', 'E', 'B', 'a', 't', 't', 'e', 'r', 'y', 'X'}));
  BatteryDetail d;
  std::memset(&d, 0xFF, sizeof d);
  EXPECT_EQ(1, get_Battery2Manufacturer_info(&d));
  EXPECT_EQ(0, std::memcmp(d.Manufacturer, "ACMEBatter", 10));  // cut to the field's width
  EXPECT_EQ(0xFF, +d.Model[0]);
}

}  // namespace
