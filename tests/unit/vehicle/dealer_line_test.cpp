// The dealer line on its own pty: every factory command as (request from the
// tool -> what the dealer, MCU and lock lines get), the factory test mode and
// the polls it stops, the five receive buffers and the production marks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "link_fixture.h"
#include "modem/modem_fakes.h"
#include "service/entry.h"
#include "vehicle/factory_line.h"

using vt::Bytes;

namespace {

// Plays the tool at the far end of the dealer line and checks what the service writes to the
// dealer, MCU and lock ptys. Most tests go through exchange(), which queues a version query behind
// the request, so that a request without an answer is seen as silence instead of a long wait. The
// factory mode flag is shared state: the base fixture switches it on to keep poll frames out of
// the expected bytes, and the tests about the mode itself first switch it off. Start-up must also
// be marked as finished, or the mode cannot be switched on from the line.
constexpr uint8_t kTool = 0x09;
const char* const kNetLed = "/sys/bus/platform/drivers/ledctrl/net_led";
const char* const kGpsLed = "/sys/bus/platform/drivers/ledctrl/gps_led";

std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }
// vt::frame takes the target before the source, so requests go to 0x06 from 0x09 and answers the
// other way round. from_tool(0xF41B) starts 02 06 09 1B F4 00 00: the id and the length are sent
// low byte first.
Bytes from_tool(uint16_t id, const Bytes& data = {}) { return vt::frame(0x06, kTool, id, data); }
Bytes to_tool(uint16_t id, const Bytes& data = {}) { return vt::frame(kTool, 0x06, id, data); }

class DealerLine : public vt::LinkTest {
 protected:
  void SetUp() override {
    vt::LinkTest::SetUp();
    sandbox.write(kNetLed, "0");
    sandbox.write(kGpsLed, "0");
    dealer.link_as(sandbox, "/dev/ttyHSL3");
    ASSERT_EQ(1, init_factory_usart());
    set_app_init_ok(1);
  }
  void to_dealer(const Bytes& b) { dealer.write(b.data(), b.size()); }
  // Sends REQUEST from the tool, then a version query whose answer marks the
  // end of what REQUEST caused; returns what each line received before it.
  void exchange(const Bytes& request, std::string* on_dealer, std::string* on_mcu,
                std::string* on_lock, int timeout_ms = 20000) {
    const Bytes version_query = from_tool(0xF418);
    to_dealer(request);
    to_dealer(version_query);
    const std::string end = raw(to_tool(0xF418, {0x01, 0x03, 0x00, 0x0F}));
    std::string got =
        vt::collect_until(dealer.master(), timeout_ms, end, request == version_query ? 2 : 1);
    ASSERT_GE(got.size(), end.size()) << "no answer to the version query";
    *on_dealer = got.substr(0, got.size() - end.size());
    *on_mcu = vt::collect(mcu.master(), 50, [](const std::string&) { return false; });
    *on_lock = vt::collect(lock.master(), 50, [](const std::string&) { return false; });
  }
  testsupport::PtyPair dealer;
};

TEST_F(DealerLine, EveryCommandOfTheTable) {
  // An empty string means that the line must stay silent. Forwarded queries keep the tool as
  // source and get a new target, 0x08 on the lock line or 0x07 on the MCU line; the CAN test alone
  // keeps 0x06.
  struct Case {
    const char* what;
    Bytes request;
    std::string to_dealer;
    std::string to_mcu = "";
    std::string to_lock = "";
    std::function<bool()> after = [] { return true; };
  } cases[] = {
      // (switching the mode off lets the polls out: FactoryModeStopsAndResumesTheBusPoll)
      {"factory mode on with any non-zero byte", from_tool(0xF41F, {2}),
       raw(to_tool(0xF41F, {2, 0})), "", "", [] { return get_factory_mode() == 1; }},
      {"factory mode without data: ignored", from_tool(0xF41F), "", "", "",
       [] { return get_factory_mode() == 1; }},
      {"service version", from_tool(0xF418), raw(to_tool(0xF418, {1, 3, 0, 0x0F}))},
      {"lock controller version to the lock line", from_tool(0xF40D), "", "",
       raw({0x02, 0x08, 0x09, 0x0D, 0xF4, 0x00, 0x00, 0x3A, 0xAD, 0x03})},
      {"lock controller version value ignored", from_tool(0xF40D, {1}), ""},
      {"lock boot version to the lock line", from_tool(0x0003), "", "",
       raw(vt::frame(0x08, kTool, 0x0003))},
      {"BLE version to the BLE chip", from_tool(0xF413), "", raw(vt::frame(0x07, kTool, 0xF413))},
      {"BLE version value ignored", from_tool(0xF413, {1, 2}), ""},
      {"MAC", from_tool(0xF414), "", raw(vt::frame(0x07, kTool, 0xF414))},
      {"connection", from_tool(0xF416), "", raw(vt::frame(0x07, kTool, 0xF416))},
      {"EEPROM", from_tool(0xF415), "", raw(vt::frame(0x07, kTool, 0xF415))},
      {"backup voltage", from_tool(0xF402), "", raw(vt::frame(0x07, kTool, 0xF402))},
      {"key line value keeps two data bytes", from_tool(0xF403, {1, 0}), "",
       raw(vt::frame(0x07, kTool, 0xF403, {1, 0}))},
      {"key line query", from_tool(0xF403), "", raw(vt::frame(0x07, kTool, 0xF403))},
      {"charging value of three bytes goes on with two", from_tool(0xF41A, {1, 0, 5}), "",
       raw(vt::frame(0x07, kTool, 0xF41A, {1, 0}))},
      {"charging value of one byte: ignored", from_tool(0xF41A, {1}), ""},
      {"CAN test goes to the lock line unchanged", from_tool(0xF425, {0xAB, 0xCD}), "", "",
       raw(from_tool(0xF425, {0xAB, 0xCD}))},
      {"serial number unknown: no answer", from_tool(0xF417), ""},
      {"IMEI unknown: no answer", from_tool(0xF400), ""},
      {"ICCID unknown: no answer", from_tool(0xF408), ""},
      {"model", from_tool(0xF41B), raw(to_tool(0xF41B, {'Q', 'B', 'e', 'x', '2', '0'}))},
      {"model value ignored", from_tool(0xF41B, {1}), ""},
      {"CSQ 99: no answer", from_tool(0xF40B), ""},
      {"no serving cell: no answer", from_tool(0xF419), ""},
      {"GNSS signal without a fix", from_tool(0xF409), raw(to_tool(0xF409, {0, 0}))},
      {"position without a fix: no answer", from_tool(0xF40A), ""},
      {"satellites above 30", from_tool(0xF420, {30}), raw(to_tool(0xF420, {0, 0}))},
      {"satellites without a threshold: ignored", from_tool(0xF420), ""},
      {"gyroscope unreadable", from_tool(0xF40C), raw(to_tool(0xF40C, Bytes(12, 0)))},
      {"accelerometer unreadable", from_tool(0xF424), raw(to_tool(0xF424, Bytes(12, 0)))},
      {"network LED", from_tool(0xF426, {1, 0}), raw(to_tool(0xF426, {1, 0})), "", "",
       [this] { return sandbox.read(kNetLed) == "1"; }},
      {"GNSS LED on and off again", from_tool(0xF427, {1, 0}), raw(to_tool(0xF427, {1, 0})), "", "",
       [this] {
         // The LED file is back at "0" by now and cannot show that the LED was ever on. The event
         // log can: the search for the "0" begins at the place where the "1" was found, which
         // proves the order.
         std::string ev = sandbox.read("/run/platform-events.jsonl");
         size_t on = ev.find("gps_led\",\"value\":\"1\"");
         return sandbox.read(kGpsLed) == "0" && on != std::string::npos &&
                ev.find("gps_led\",\"value\":\"0\"", on) != std::string::npos;
       }},
      {"LED test without its two bytes: ignored", from_tool(0xF426), ""},
      {"boot message accepted", from_tool(0x0007, {1, 2}), ""},
      {"unknown id dropped", from_tool(0xF4FF), ""},
  };
  for (const auto& c : cases) {
    std::string on_dealer, on_mcu, on_lock;
    exchange(c.request, &on_dealer, &on_mcu, &on_lock);
    // All three lines are compared for every row, so a command that also leaks to a wrong line
    // fails.
    EXPECT_EQ(c.to_dealer, on_dealer) << c.what;
    EXPECT_EQ(c.to_mcu, on_mcu) << c.what;
    EXPECT_EQ(c.to_lock, on_lock) << c.what;
    EXPECT_TRUE(c.after()) << c.what;
  }
}

TEST_F(DealerLine, FactoryModeIsRefusedBeforeTheStartUpHasFinished) {
  // The fixture left the mode on, and the final check for 0 would mean nothing without this reset.
  // Polls may now run, so the lock line is not compared.
  set_factory_mode(0);
  set_app_init_ok(0);
  std::string on_dealer, on_mcu, on_lock;
  exchange(from_tool(0xF41F, {1}), &on_dealer, &on_mcu, &on_lock);
  EXPECT_EQ("", on_dealer);
  EXPECT_EQ(0, get_factory_mode());
}

TEST_F(DealerLine, FactoryModeStopsAndResumesTheBusPoll) {
  set_factory_mode(0);
  // Any poll frame: a poll pass already under way goes on where it is in its table.
  auto any_frame = [](const std::string& s) { return !vt::frames_in(s).empty(); };
  ASSERT_TRUE(any_frame(vt::collect(lock.master(), 20000, any_frame))) << "the poll did not start";
  to_dealer(from_tool(0xF41F, {1}));
  Bytes reply;
  ASSERT_TRUE(vt::wait_frame(dealer.master(), 0xF41F, &reply));
  EXPECT_EQ(to_tool(0xF41F, {1, 0}), reply);
  auto answered = std::chrono::steady_clock::now();
  // At most the frame already on its way within one poll period (300 ms),
  // then silence.
  std::string late = vt::collect(lock.master(), 400, [](const std::string&) { return false; });
  EXPECT_LE(vt::frames_in(late).size(), 1u);
  EXPECT_TRUE(vt::frames_for(lock.master(), 1500).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(5));
  to_dealer(from_tool(0xF41F, {0}));
  ASSERT_TRUE(vt::wait_frame(dealer.master(), 0xF41F, &reply));
  EXPECT_EQ(to_tool(0xF41F, {0, 0}), reply);
  EXPECT_TRUE(any_frame(vt::collect(lock.master(), 10000, any_frame))) << "the poll did not resume";
}

TEST_F(DealerLine, SixFramesAtOnceAreAllAnsweredInOrder) {
  // Each LED test holds the handler for 250 ms: five frames wait in the
  // buffers and the sixth in the line until one is free.
  std::string burst;
  // The first data byte numbers the request and comes back in the answer, so a lost or swapped
  // frame changes the expected bytes.
  for (uint8_t i = 1; i <= 6; ++i) burst += raw(from_tool(0xF427, {i, 0}));
  dealer.write(burst.data(), burst.size());
  std::string expected;
  for (uint8_t i = 1; i <= 6; ++i) expected += raw(to_tool(0xF427, {i, 0}));
  // Six answers of 12 bytes make 72; at 250 ms each they need about 1.5 s of the 10 s allowed.
  std::string got = vt::collect(dealer.master(), 10000,
                                [&](const std::string& s) { return s.size() >= expected.size(); });
  EXPECT_EQ(expected, got);
}

TEST_F(DealerLine, NoiseInvalidAndOversizedFramesDoNotHideTheNextFrame) {
  Bytes bad_crc = from_tool(0xF41B);
  // With no data the CRC follows the seven header bytes, so index 7 is its low byte.
  bad_crc[7] ^= 0xFF;
  // A start byte declaring 4000 data bytes (more than a buffer holds).
  const Bytes oversized = {0x02, 0x06, kTool, 0x1B, 0xF4, 0xA0, 0x0F, 0x55};
  std::string noise = "\x11\x22\x03\x41";
  // The valid request comes last. A receiver that believed the length A0 0F (0x0FA0 = 4000) would
  // swallow it as data.
  std::string stream = noise + raw(bad_crc) + raw(oversized) + raw(from_tool(0xF41B));
  dealer.write(stream.data(), stream.size());
  Bytes reply;
  ASSERT_TRUE(vt::wait_frame(dealer.master(), 0xF41B, &reply));
  EXPECT_EQ(to_tool(0xF41B, {'Q', 'B', 'e', 'x', '2', '0'}), reply);
}

TEST_F(DealerLine, APartialFrameIsDroppedAfterSilence) {
  Bytes f = from_tool(0xF41B);
  // Five bytes end just after the id, before the length.
  dealer.write(f.data(), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string on_dealer, on_mcu, on_lock;
  // Had the old bytes been kept, this frame's 02 06 would be taken as their length, 0x0602 = 1538,
  // and the request would be lost.
  exchange(from_tool(0xF41B), &on_dealer, &on_mcu, &on_lock);
  EXPECT_EQ(raw(to_tool(0xF41B, {'Q', 'B', 'e', 'x', '2', '0'})), on_dealer);
}

TEST_F(DealerLine, ProductionMarksAreReadFromNv) {
  // NV values as the modem answers them: the mark is the second character.
  // Read by the modem's thread, changed by this one between the checks.
  std::map<std::string, std::string> nv = {{"50003", "0F"}, {"50004", "01"}, {"50005", "00"}};
  std::mutex nv_mu;
  modemtest::AtResponder at(sandbox, [&](const std::string& cmd) {
    std::lock_guard<std::mutex> g(nv_mu);
    // The prefix is ten characters long, so substr(10) leaves the item number, such as 50003.
    if (cmd.rfind("at+nvrw=0,", 0) == 0)
      return modemtest::at_ok("+NVRW:\"" + nv[cmd.substr(10)] + "\"");
    return std::string("\r\nERROR\r\n");
  });
  struct Case {
    const char* what;
    uint16_t id;
    std::string to_dealer;
  } cases[] = {
      {"calibrated (F)", 0xF421, raw(to_tool(0xF421, {1, 0}))},
      {"PCBA test 1 passed", 0xF422, raw(to_tool(0xF422, {1, 0}))},
      {"PCBA test 2 not passed: no answer", 0xF423, ""},
  };
  for (const auto& c : cases) {
    std::string on_dealer, on_mcu, on_lock;
    exchange(from_tool(c.id), &on_dealer, &on_mcu, &on_lock);
    EXPECT_EQ(c.to_dealer, on_dealer) << c.what;
  }
  // Fetched before the direct checks below send more commands. Exactly three entries show that
  // each request causes one read.
  auto cmds = at.commands();
  ASSERT_EQ(3u, cmds.size());
  EXPECT_EQ("at+nvrw=0,50003", cmds[0]);
  EXPECT_EQ("at+nvrw=0,50004", cmds[1]);
  EXPECT_EQ("at+nvrw=0,50005", cmds[2]);

  // Calibration accepts 1 or F as the second character, the PCBA test only 1: "0F" gives 1 and 0.
  struct Check {
    const char* value;
    int calibration;
    int pcba;
  } checks[] = {{"01", 1, 1}, {"0F", 1, 0}, {"00", 0, 0}, {"05", 0, 0}};
  for (const auto& c : checks) {
    {
      // Released before the checks run, because the responder needs the same mutex to answer them.
      std::lock_guard<std::mutex> g(nv_mu);
      nv["50003"] = nv["50004"] = c.value;
    }
    EXPECT_EQ(c.calibration, check_lte_calibration()) << c.value;
    EXPECT_EQ(c.pcba, check_PCBA_test1()) << c.value;
  }
}

TEST_F(DealerLine, RequestsOnThisLineEndByTimeOut) {
  Bytes q = vt::frame(0x09, 0x06, 0x0001);
  uint8_t answer[256];
  // Nobody answers on the pty, so the result is 0; the frame must still have gone out unchanged.
  EXPECT_EQ(0, request_ecu_ms_data(0x0001, q.data(), static_cast<int>(q.size()), 0, answer));
  Bytes got;
  ASSERT_TRUE(vt::wait_frame(dealer.master(), 0x0001, &got));
  EXPECT_EQ(q, got);
}

}  // namespace
