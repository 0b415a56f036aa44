// Keep-alive and watchdog frames on the MCU line, as the board receives them.
#include "power/keepalive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "power_fixture.h"

using pt::Bytes;

namespace {

// Calls the keep-alive functions and compares what the board's end of the MCU line receives, byte
// for byte. Frames are nine bytes long, so read_frames asks for 9 * n bytes, and a comparison with
// several frames joined by cat checks their order too. The watchdog switch sets the status that
// decides whether rp410_timer sends anything.
class KeepAlive : public pt::PowerTest {
 protected:
  Bytes read_frames(int n, int timeout_ms = 3000) {
    std::string s = mcu.read_for(timeout_ms, static_cast<size_t>(9 * n));
    return Bytes(s.begin(), s.end());
  }
};

const Bytes kKeepAlive = {0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63};
const Bytes kPeriod = {0x5E, 0x00, 0x09, 0xFF, 0xA0, 0x00, 0x3C, 0xE3, 0x53};
const Bytes kOn = {0x5E, 0x00, 0x09, 0xFF, 0xB1, 0x00, 0x3C, 0xE6, 0x03};
const Bytes kOff = {0x5E, 0x00, 0x09, 0xFF, 0xB0, 0x00, 0x01, 0xF7, 0x93};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(KeepAlive, EachCommandIsItsNineBytes) {
  const struct {
    const char* name;
    int (*send)();
    Bytes bytes;
  } cases[] = {
      {"keep-alive", ping_timer, kKeepAlive},
      {"period", ping_set_timeout, kPeriod},
      {"on", ping_enable, kOn},
      {"off", ping_disable, kOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.send(), 1) << c.name;
    EXPECT_EQ(read_frames(1), c.bytes) << c.name;
  }
}

TEST_F(KeepAlive, SwitchingOnSendsPeriodOnAndTwoKeepAlivesOffStopsThem) {
  // Runs on its own thread because the call pauses between frames, and the test has to watch the
  // line during that pause.
  std::thread on([] { iot_ctl_mcu_watchdog(1); });
  EXPECT_EQ(read_frames(1), kPeriod);
  // The 300 ms window opens once the period frame has been read, and so ends well inside the
  // pause.
  EXPECT_EQ(mcu.read_for(300), "");  // "on" follows only after 500 ms
  EXPECT_EQ(read_frames(3), cat({kOn, kKeepAlive, kKeepAlive}));
  on.join();
  EXPECT_EQ(get_ping_status(), 1);
  rp410_timer();
  EXPECT_EQ(read_frames(1), kKeepAlive);

  iot_ctl_mcu_watchdog(0);
  EXPECT_EQ(read_frames(1), kOff);
  EXPECT_EQ(get_ping_status(), 0);
  rp410_timer();  // nothing while the watchdog is off
  EXPECT_EQ(mcu.read_for(300), "");
}

}  // namespace
