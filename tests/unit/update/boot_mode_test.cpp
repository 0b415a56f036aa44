// The boot-mode port on the MCU line: the probe frames as written, which
// answers they accept, and an answer in two bursts taken as one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dfu_peer.h"
#include "update/mcu_boot.h"

using dfutest::Bytes;

namespace {

// Opens the DFU port on a pty in place of the MCU line, while a second thread, started by
// answer(), plays the MCU. That thread is needed because a probe blocks its caller until the
// answer is complete or the wait is over.
class BootPort : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // The link has to be in place before the port is opened on it.
    mcu.link_as(sandbox, "/dev/ttyHSL2");
    ASSERT_EQ(1, OpenDfuCom(38400));
    ASSERT_EQ(1, dfu_recv_thread_start());
  }
  void TearDown() override {
    // Joined first, as the thread still uses mcu and request_; destroying a joinable std::thread
    // would end the program.
    if (peer_.joinable()) peer_.join();
    CloseDfuCom();
  }
  // Reads the request (until REQ_LEN bytes came) and answers with the BURSTS,
  // PAUSE_MS apart.
  void answer(size_t req_len, std::vector<Bytes> bursts, int pause_ms = 0) {
    // Copies the arguments, since the thread outlives this call.
    peer_ = std::thread([=] {
      std::string got;
      // Gives up after 40 silent reads of 50 ms, about 2 s, and then answers anyway; a short
      // request shows up when request_ is compared.
      for (int i = 0; i < 40 && got.size() < req_len; ++i) got += mcu.read_for(50, req_len);
      request_ = Bytes(got.begin(), got.end());
      for (size_t i = 0; i < bursts.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        mcu.write(bursts[i].data(), bursts[i].size());
      }
    });
  }
  testsupport::PtyPair mcu;
  std::thread peer_;
  // Written by the peer thread, so read it only after the join.
  Bytes request_;
};

TEST_F(BootPort, ProbesAndTheAnswersTheyAccept) {
  struct Case {
    const char* what;
    int (*probe)();
    Bytes request;
    Bytes answer;  // empty: no answer
    int result;
  } cases[] = {
      {"application version",
       check_mcu_app_version,
       {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0},
       {0x5E, 0x00, 0x0A, 0xB0, 0x01, 0x01, 0x00, 0x07, 0x12, 0x34},
       1},
      {"application version, other command",
       check_mcu_app_version,
       {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0},
       {0x5E, 0x00, 0x07, 0xA0, 0x01, 0x00, 0x00},
       0},
      {"application version, silence",
       check_mcu_app_version,
       {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0},
       {},
       0},
      {"switch to boot",
       call_mcu_switch_to_boot,
       {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7},
       {0x5E, 0x00, 0x07, 0xD4, 0x01, 0x00, 0x00},
       1},
      {"bootloader ping",
       check_mcu_boot_mode,
       {0x09, 0x01, 0xC0},
       {0x60, 0x09, 0x01, 0x01, 0xC0},
       1},
      {"bootloader ping, other answer",
       check_mcu_boot_mode,
       {0x09, 0x01, 0xC0},
       {0x60, 0x02, 0x01, 0xC0},
       0},
      {"bootloader reset, any answer",
       reset_dfu_boot_to_app,
       {0x0C, 0xC0},
       {0x60, 0x0C, 0x01, 0xC0},
       1},
  };
  for (const Case& c : cases) {
    // Without bursts the peer records the request and stays silent.
    answer(c.request.size(),
           c.answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.answer});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, c.probe()) << c.what;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Also needed before the next case: assigning to a thread that is still joinable ends the
    // program.
    peer_.join();
    EXPECT_EQ(c.request, request_) << c.what;
    // An answer is complete after a second of silence; the wait ends after 2 s.
    EXPECT_LT(s, 3.5) << c.what;
    if (!c.answer.empty()) {
      // Shows that the probe waited out the silence instead of returning at the first bytes, with
      // 0.1 s of slack.
      EXPECT_GE(s, 0.9) << c.what;
    }
  }
}

TEST_F(BootPort, AnswerInTwoBurstsIsOneAnswer) {
  // The 500 ms pause is shorter than the second of silence that ends an answer, so 2 and 3 bytes
  // arrive as one answer of 5.
  answer(3, {{0x60, 0x09}, {0x01, 0x01, 0xC0}}, 500);
  const uint8_t ping[] = {0x09, 0x01, 0xC0};
  uint8_t got[kDfuRecvBufSize] = {};
  int n = request_dfu_data(ping, sizeof ping, got);
  ASSERT_EQ(5, n);
  EXPECT_EQ((Bytes{0x60, 0x09, 0x01, 0x01, 0xC0}), Bytes(got, got + n));
}

TEST_F(BootPort, ClosedPortWritesNothing) {
  // TearDown() closes the port again, so a second close has to be harmless.
  CloseDfuCom();
  const uint8_t ping[] = {0x09, 0x01, 0xC0};
  EXPECT_EQ(0, write_dfucom(ping, sizeof ping));
  uint8_t got[kDfuRecvBufSize];
  EXPECT_EQ(0, request_dfu_data(ping, sizeof ping, got));
  // The pair itself is still open, so anything written to the line would be read here.
  EXPECT_TRUE(mcu.read_for(200).empty());
}

}  // namespace
