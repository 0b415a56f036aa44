// Answers the service gives bus devices on the lock line, forwards to the
// BLE chip and display messages for the app.
#include <gtest/gtest.h>

#include <functional>

#include "link_fixture.h"
#include "modem/lte_manager.h"
#include "support/file_limit.h"

using vt::Bytes;

namespace {

// Frame arguments run destination, source, id, data, so frame(0x06, 0x03, 0xF418) goes from 0x03
// to the service at 0x06 and its reply swaps the first two. Without data a frame asks for a value;
// with data it usually sets one.
class Replies : public vt::LinkTest {};

// The rows share one fixture and run top to bottom, so their order matters: the report interval
// query expects the 60 that the row before it stored, and the profile query expects the switch
// made just above it.
TEST_F(Replies, QueriesAreAnsweredOnTheBusLine) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
    std::function<bool()> after = [] { return true; };
  } cases[] = {
      {"service version", vt::frame(0x06, 0x03, 0xF418),
       vt::frame(0x03, 0x06, 0xF418, {1, 3, 0, 0x0F})},
      {"model", vt::frame(0x06, 0x03, 0xF41B),
       vt::frame(0x03, 0x06, 0xF41B, {'Q', 'B', 'e', 'x', '2', '0'})},
      {"position without a fix", vt::frame(0x06, 0x03, 0xF40A),
       vt::frame(0x03, 0x06, 0xF40A, Bytes(8, 0))},
      {"satellites without a fix", vt::frame(0x06, 0x03, 0xF420),
       vt::frame(0x03, 0x06, 0xF420, {0, 0})},
      {"GNSS signal without a fix", vt::frame(0x06, 0x03, 0xF409),
       vt::frame(0x03, 0x06, 0xF409, {0, 0})},
      {"unreadable accelerometer", vt::frame(0x06, 0x03, 0xF424),
       vt::frame(0x03, 0x06, 0xF424, Bytes(12, 0))},
      {"IMEI not yet known", vt::frame(0x06, 0x03, 0xF400), vt::frame(0x03, 0x06, 0xF400)},
      {"activation 0 changes nothing", vt::frame(0x06, 0x03, 0xF401, {0, 0}),
       vt::frame(0x03, 0x06, 0xF401, {2, 0}), [] { return get_workingMode() == 1; }},
      {"working mode query", vt::frame(0x06, 0x03, 0xF401), vt::frame(0x03, 0x06, 0xF401, {1, 0})},
      {"test mode on the bus ignores the working mode", vt::frame(0x06, 0x03, 0xF41D, {1, 0}),
       vt::frame(0x03, 0x06, 0xF41D, {1, 0}), [] { return get_TestMode() == 1; }},
      {"report interval", vt::frame(0x06, 0x03, 0xF428, {0x3C, 0x00}),
       vt::frame(0x03, 0x06, 0xF428, {0x3C, 0x00}),
       [] { return get_mqtt_report_interval() == 60; }},
      {"report interval query", vt::frame(0x06, 0x03, 0xF428),
       vt::frame(0x03, 0x06, 0xF428, {0x3C, 0x00})},
      {"low-power threshold from any source", vt::frame(0x06, 0x01, 0xF42C, {0x2C, 0x01}),
       vt::frame(0x01, 0x06, 0xF42C, {0x2C, 0x01}), [] { return get_lowpower_threshold() == 300; }},
      {"order number", vt::frame(0x06, 0x03, 0x0158, {'O', 'R', 'D', '7'}),
       vt::frame(0x03, 0x06, 0x0158, {'O', 'R', 'D', '7'}),
       [] {
         char t[32] = {0};
         get_order_number(t, sizeof t);
         return std::string(t) == "ORD7";
       }},
      {"backup BMS model query", vt::frame(0x06, 0x03, 0xF42B),
       vt::frame(0x03, 0x06, 0xF42B, {'B', 'K', '-', '0', '1'})},
      {"CAN test echo", vt::frame(0x06, 0x03, 0xF425, {0xAB, 0xCD}),
       vt::frame(0x03, 0x06, 0xF425, {0xAB, 0xCD})},
      {"update probe", vt::frame(0x06, 0x04, 0x0007), vt::frame(0x04, 0x06, 0x0007, {1, 0})},
      {"switch to the official server", vt::frame(0x06, 0x03, 0xF41E, {1}),
       vt::frame(0x03, 0x06, 0xF41E, {1, 0}),
       [] {
         MqttConf c;
         get_mqttinfo(&c);
         return std::string(c.hostip) == "broker.example.invalid" && c.port == 8883;
       }},
      {"profile query after the switch", vt::frame(0x06, 0x03, 0xF41E),
       vt::frame(0x03, 0x06, 0xF41E, {1, 0})},
      {"boot version query goes to the lock controller", vt::frame(0x06, 0x03, 0x0003),
       vt::frame(0x08, 0x03, 0x0003)},
      {"lock controller version for others is relayed", vt::frame(0x03, 0x08, 0xF40D, {1, 2, 3, 4}),
       vt::frame(0x03, 0x06, 0xF40D, {1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    to_lock(c.request);
    Bytes got;
    ASSERT_TRUE(vt::wait_frame(lock.master(), vt::id_of(c.reply), &got)) << c.what;
    EXPECT_EQ(c.reply, got) << c.what;
    EXPECT_TRUE(c.after()) << c.what;
  }
}

// A number the store could not keep is not echoed: the answer carries the
// value the bike still holds (literal frames), and the settings file is unchanged.
TEST_F(Replies, NumberSettingsThatCannotBeStoredAnswerTheStoredValue) {
  // Known values go in while the file can still be written. The table below expects them low byte
  // first: 3600 is 0x0E10, so its row has {0x10, 0x0E}, and 5000 is 0x1388, so {0x88, 0x13}.
  ASSERT_EQ(1, set_mqtt_report_interval(60));
  ASSERT_EQ(1, set_tidyData_report_interval(30));
  ASSERT_EQ(1, set_battery_report_interval(3600));
  ASSERT_EQ(1, set_lowpower_threshold(300));
  ASSERT_EQ(1, set_backupbattery_capacity(5000));
  // Taken after the setters, so the comparison at the end covers only what the refused frames did.
  const std::string before = sandbox.read(kIniPath);
  struct Case {
    const char* what;
    uint16_t id;
    Bytes stored;
  } cases[] = {
      {"report interval 120", 0xF428, {0x3C, 0x00}},
      {"tidy-data interval 120", 0xF429, {0x1E, 0x00}},
      {"battery interval 120", 0xF430, {0x10, 0x0E}},
      {"low-power threshold 120", 0xF42C, {0x2C, 0x01}},
      {"backup capacity 120", 0xF42D, {0x88, 0x13}},
  };
  {
    testsupport::FileSizeLimit full(0);  // nothing can be written
    for (const auto& c : cases) {
      // {0x78, 0x00} is 120, which differs from all five stored values, so a plain echo could not
      // pass for the right answer.
      to_lock(vt::frame(0x06, 0x03, c.id, {0x78, 0x00}));
      Bytes got;
      ASSERT_TRUE(vt::wait_frame(lock.master(), c.id, &got)) << c.what;
      EXPECT_EQ(vt::frame(0x03, 0x06, c.id, c.stored), got) << c.what;
    }
  }
  EXPECT_EQ(before, sandbox.read(kIniPath));
}

// Neither stored text is set here: both must already be in the settings when the test starts.
TEST_F(Replies, RefusedTextSettingsAreAnsweredWithTheStoredText) {
  const Bytes order = {'O', 'R', 'D', 'E', 'R', '-', '0', '0', '0', '1'};
  const Bytes model = {'B', 'K', '-', '0', '1'};
  struct Case {
    const char* what;
    uint16_t id;
    Bytes value;
    const Bytes& stored;
  } cases[] = {
      {"model of 12 characters (it holds 11)", 0xF42B, Bytes(12, 'M'), model},
      {"order number with a comment sign", 0x0158, {'x', ';', 'A', 'A', 'A', 'A'}, order},
      {"order number with a hash", 0x0158, {'O', '#', '1'}, order},
      {"model with a leading blank", 0xF42B, {' ', 'B', 'K'}, model},
      {"model in quotes", 0xF42B, {'"', 'B', 'K', '"'}, model},
  };
  for (const auto& c : cases) {
    to_lock(vt::frame(0x06, 0x03, c.id, c.value));
    Bytes got;
    ASSERT_TRUE(vt::wait_frame(lock.master(), c.id, &got)) << c.what;
    EXPECT_EQ(vt::frame(0x03, 0x06, c.id, c.stored), got) << c.what;
  }
  char t[32] = {0};
  get_backup_bms_model(t, sizeof t);
  EXPECT_EQ(std::string("BK-01"), t);
  get_order_number(t, sizeof t);
  EXPECT_EQ(std::string("ORDER-0001"), t);
  // AAAA follows the comment sign in the refused order number, so finding it anywhere in the file
  // would mean that part of the text was written.
  EXPECT_EQ(std::string::npos, sandbox.read(kIniPath).find("AAAA"));
}

// A forwarded frame gets the chip's address 0x07 as destination and keeps 0x03 as source, so only
// the first address differs from the request.
TEST_F(Replies, BleQueriesAreForwardedToTheChip) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes forwarded;  // empty: nothing goes out
  } cases[] = {
      {"MAC query", vt::frame(0x06, 0x03, 0xF414), vt::frame(0x07, 0x03, 0xF414)},
      {"MAC value is ignored", vt::frame(0x06, 0x03, 0xF414, {1}), {}},
      {"key line value keeps two data bytes", vt::frame(0x06, 0x03, 0xF403, {1, 0}),
       vt::frame(0x07, 0x03, 0xF403, {1, 0})},
      {"backup voltage query", vt::frame(0x06, 0x03, 0xF402), vt::frame(0x07, 0x03, 0xF402)},
  };
  for (const auto& c : cases) {
    to_lock(c.request);
    // A full 700 ms window is read instead of waiting for one id, because it can also prove that
    // nothing was sent and that a forward is not sent twice.
    auto frames = vt::frames_for(mcu.master(), 700);
    if (c.forwarded.empty()) {
      EXPECT_TRUE(frames.empty()) << c.what;
    } else {
      ASSERT_EQ(1u, frames.size()) << c.what;
      EXPECT_EQ(c.forwarded, frames[0]) << c.what;
    }
  }
}

// The request uses id 0xF105 and the app gets 0xF103 with other data: 0x2F arrives as 0x3F and the
// 0x01 after it as 0.
TEST_F(Replies, DisplayControlReachesTheApp) {
  to_lock(vt::frame(0x06, 0x03, 0xF105, {0x2F, 0x01, 0x00, 0x00}));
  // Stops at 22 bytes: 6 of package head, a 14-byte frame (10 bytes around 4 of data) and 2 of
  // trailer.
  std::string got =
      vt::collect(mcu.master(), 3000, [](const std::string& s) { return s.size() >= 22; });
  Bytes want = vt::frame(0x04, 0x03, 0xF103, {0x3F, 0, 0, 0});
  ASSERT_EQ(22u, got.size());
  EXPECT_EQ((Bytes{0x41, 0x54, 0x3E, 0x00, 0x05, 14}), Bytes(got.begin(), got.begin() + 6));
  EXPECT_EQ(want, Bytes(got.begin() + 6, got.begin() + 20));
}

// Two ways to get no answer: 0x0F0F is addressed to the service but has no handler, while 0xF418
// has one, as the first test shows, but is addressed to 0x04.
TEST_F(Replies, UnknownIdsAndFramesForTheAppRunNoHandler) {
  to_lock(vt::frame(0x06, 0x03, 0x0F0F));
  to_lock(vt::frame(0x04, 0x03, 0xF418));  // goes to the app, not to the handler
  EXPECT_TRUE(vt::frames_for(lock.master(), 1500).empty());
  // The app's frame waits unread on the other line during the 1500 ms above. A count of one also
  // shows that the unknown id was not passed on.
  auto app = vt::frames_for(mcu.master(), 500);
  ASSERT_EQ(1u, app.size());
  EXPECT_EQ(vt::frame(0x04, 0x03, 0xF418), app[0]);
}

// The lock controller can reflect what the service sent: a frame whose source
// is the service itself (0x06) runs no handler, so an echo never answers its
// own echo and a reflected value is not stored. Literal frames (CRC-16/IBM-3740).
TEST_F(Replies, ReflectedFramesOfTheServiceRunNoHandler) {
  // The CAN-test echo the service gives device 0x01, reflected back.
  to_lock({0x02, 0x01, 0x06, 0x25, 0xF4, 0x00, 0x00, 0xAC, 0x32, 0x03});
  // An odometer of 10000 with the service as source.
  to_lock({0x02, 0x06, 0x06, 0x0D, 0x01, 0x04, 0x00, 0x10, 0x27, 0x00, 0x00, 0x5B, 0x38, 0x03});
  // A CAN test from device 0x01: handled after the two above.
  to_lock({0x02, 0x06, 0x01, 0x25, 0xF4, 0x00, 0x00, 0x39, 0x9D, 0x03});
  // Reading stops at the first complete frame, so the next call listens on for any further answer
  // before the two results are joined and counted.
  std::string got = vt::collect(lock.master(), 3000,
                                [](const std::string& s) { return !vt::frames_in(s).empty(); });
  auto more = vt::frames_for(lock.master(), 700);
  auto frames = vt::frames_in(got);
  frames.insert(frames.end(), more.begin(), more.end());
  ASSERT_EQ(1u, frames.size()) << "only the device's request is answered";
  // These are the same bytes as the first reflected frame, so content cannot tell the two possible
  // answers apart; the count of one does.
  EXPECT_EQ((Bytes{0x02, 0x01, 0x06, 0x25, 0xF4, 0x00, 0x00, 0xAC, 0x32, 0x03}), frames[0]);
  // The answer to the third frame shows that the odometer frame has been through by now, so the
  // value can be checked without a wait. The unary plus hands the macro a copy instead of a
  // reference to the struct member.
  EXPECT_NE(10000u, +motor_info_get_protocol().odo);
}

TEST_F(Replies, LockPollSendsTheScheduleInOrder) {
  set_factory_mode(0);
  std::string got = vt::collect(lock.master(), 6000,
                                [](const std::string& s) { return vt::frames_in(s).size() >= 5; });
  auto frames = vt::frames_in(got);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(vt::frame(0x01, 0x06, 0x010D), frames[0]);
  EXPECT_EQ(vt::frame(0x01, 0x06, 0x1002), frames[1]);
  EXPECT_EQ(vt::frame(0x01, 0x06, 0x0117), frames[2]);
  // Starts at a value that would show up in the expected frame if the getter wrote nothing.
  uint8_t csq = 0xEE;
  get_lte_csq(&csq);  // the modem's cached signal quality, as the broadcast carries it
  EXPECT_EQ(vt::frame(0xFF, 0x06, 0xF40B, {csq}), frames[3]);
  EXPECT_EQ(vt::frame(0xFF, 0x06, 0xF409, {0, 0}), frames[4]);
  // Factory mode stops the schedule after at most one more frame.
  set_factory_mode(1);
  // Drains a frame already on its way, so that the longer window after it has to stay silent.
  vt::frames_for(lock.master(), 400);
  EXPECT_TRUE(vt::frames_for(lock.master(), 1500).empty());
}

}  // namespace
