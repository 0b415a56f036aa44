// The phone app's messages to the service on the MCU line: what each request
// makes the service write (BlePackages to the app, frames to the BLE chip or
// the lock controller) and what it changes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/config.h"
#include "link_fixture.h"
#include "platform/actions.h"
#include "sensing/gps.h"
#include "vehicle/mcu_link.h"

using vt::Bytes;

namespace {

// What the app receives: "AT>" 00 05, the frame's length, the frame, CR LF.
std::string package(const Bytes& frame) {
  // The prefix is built from single characters because it contains a zero byte, at which a C
  // string would end. The length is one byte and counts the whole frame, from its 0x02 to its
  // 0x03.
  std::string s = {'A', 'T', '>', '\0', '\x05', static_cast<char>(frame.size())};
  s.append(frame.begin(), frame.end());
  return s + "\r\n";
}
std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The terminating zero is left out, since text values travel without one.
Bytes text(const char* t) { return Bytes(t, t + std::strlen(t)); }

std::string stored_order_number() {
  // Zeroed first, so the result is an empty string if the getter stores nothing.
  char t[64] = {0};
  get_order_number(t, sizeof t);
  return t;
}

class AppMessages : public vt::LinkTest {
 protected:
  // Sends REQUEST from the app, then a version query whose answer marks the
  // end of what REQUEST caused; returns what each line received before it.
  void exchange(const Bytes& request, std::string* on_mcu, std::string* on_lock) {
    const Bytes version_query = vt::frame(0x06, 0x04, 0xF418);
    to_mcu(request);
    to_mcu(version_query);
    const std::string end = package(vt::frame(0x04, 0x06, 0xF418, {0x01, 0x03, 0x00, 0x0F}));
    std::string mcu_out =
        vt::collect_until(mcu.master(), 20000, end, request == version_query ? 2 : 1);
    ASSERT_GE(mcu_out.size(), end.size()) << "no answer to the version query";
    *on_mcu = mcu_out.substr(0, mcu_out.size() - end.size());
    *on_lock = vt::collect(lock.master(), 50, [](const std::string&) { return false; });
  }
};

// Both directions are written out as bytes here. The other tests build requests and expected
// answers with the same helpers, so an error in those helpers could cancel itself out there but
// not here.
TEST_F(AppMessages, ModelQueryIsAnsweredInsideABlePackage) {
  // 02 06 04 1B F4 00 00 CRC CRC 03 from the app.
  const Bytes query = {0x02, 0x06, 0x04, 0x1B, 0xF4, 0x00, 0x00, 0xDD, 0x30, 0x03};
  // The sixth byte, 0x10, is the frame length: 1 start byte, 2 addresses, 2 id bytes, 2 length
  // bytes, 6 characters, 2 CRC bytes and 1 end byte make 16. The id 0xF41B and the data length 6
  // go low byte first, as 1B F4 and 06 00.
  const Bytes answer = {0x41, 0x54, 0x3E, 0x00, 0x05, 0x10, 0x02, 0x04, 0x06, 0x1B, 0xF4, 0x06,
                        0x00, 0x51, 0x42, 0x65, 0x78, 0x32, 0x30, 0xC3, 0xBE, 0x03, 0x0D, 0x0A};
  std::string mcu_out, lock_out;
  exchange(query, &mcu_out, &lock_out);
  EXPECT_EQ(raw(answer), mcu_out);
}

// The rows share one fixture and build on each other, so their order matters. Test mode is refused
// until the row that sets working mode 0, and the interval query expects the 60 stored just before
// it. A row that is moved or inserted can change what later rows must expect.
TEST_F(AppMessages, EveryMessageOfTheTable) {
  struct Case {
    const char* what;
    // Two-byte settings go low byte first: {0x58, 0x02} is 0x0258, or 600. The backup voltage from
    // the BLE chip goes high byte first: {0x0F, 0xA0} is 0x0FA0, or 4000.
    Bytes request;
    // Packages are for the app; frames for the BLE chip go out on this same line without a
    // package. A forwarded query keeps the app's 0x04 as sender, and just the receiver changes,
    // from 0x06 to 0x07.
    std::string to_app_line;  // everything the MCU line gets (packages and frames)
    // By default nothing is checked, so rows without a lasting effect can leave this out.
    std::function<bool()> after = [] { return true; };
    // Empty by default, which still is a check: a row that does not name a lock frame fails if one
    // is sent.
    std::string to_lock_line = "";
  } cases[] = {
      // identity and state
      {"model", vt::frame(0x06, 0x04, 0xF41B, {1}),
       package(vt::frame(0x04, 0x06, 0xF41B, text("QBex20")))},
      {"service version", vt::frame(0x06, 0x04, 0xF418),
       package(vt::frame(0x04, 0x06, 0xF418, {1, 3, 0, 0x0F}))},
      {"IMEI not yet known: no answer", vt::frame(0x06, 0x04, 0xF400), ""},
      {"ICCID not yet known: no answer", vt::frame(0x06, 0x04, 0xF408), ""},
      {"serial number not yet known: empty", vt::frame(0x06, 0x04, 0xF417),
       package(vt::frame(0x04, 0x06, 0xF417))},
      {"MCC and MNC unknown", vt::frame(0x06, 0x04, 0xF419),
       package(vt::frame(0x04, 0x06, 0xF419, {0, 0, 0, 0}))},
      {"signal quality (99: unknown)", vt::frame(0x06, 0x04, 0xF40B),
       package(vt::frame(0x04, 0x06, 0xF40B, {99}))},
      {"GNSS signal without a fix", vt::frame(0x06, 0x04, 0xF409),
       package(vt::frame(0x04, 0x06, 0xF409, {0, 0}))},
      {"position without a fix: eight zero bytes", vt::frame(0x06, 0x04, 0xF40A),
       package(vt::frame(0x04, 0x06, 0xF40A, Bytes(8, 0)))},
      {"accelerometer unreadable", vt::frame(0x06, 0x04, 0xF40C),
       package(vt::frame(0x04, 0x06, 0xF40C, Bytes(12, 0)))},
      // modes
      {"working mode query", vt::frame(0x06, 0x04, 0xF401),
       package(vt::frame(0x04, 0x06, 0xF401, {1, 0}))},
      {"test mode refused while activated", vt::frame(0x06, 0x04, 0xF41D, {1}),
       package(vt::frame(0x04, 0x06, 0xF41D, {0, 0})), [] { return get_TestMode() == 0; }},
      {"working mode 0", vt::frame(0x06, 0x04, 0xF401, {0, 0}),
       package(vt::frame(0x04, 0x06, 0xF401, {0, 0})), [] { return get_workingMode() == 0; }},
      {"test mode on a bike not activated", vt::frame(0x06, 0x04, 0xF41D, {1}),
       package(vt::frame(0x04, 0x06, 0xF41D, {1, 0})), [] { return get_TestMode() == 1; }},
      {"test mode query", vt::frame(0x06, 0x04, 0xF41D),
       package(vt::frame(0x04, 0x06, 0xF41D, {1, 0}))},
      {"working mode 5 activates and echoes 5", vt::frame(0x06, 0x04, 0xF401, {5}),
       package(vt::frame(0x04, 0x06, 0xF401, {5, 0})), [] { return get_workingMode() == 1; }},
      // forwarded
      {"key line query to the BLE chip", vt::frame(0x06, 0x04, 0xF403),
       raw(vt::frame(0x07, 0x04, 0xF403))},
      {"key line value is a hand-over only", vt::frame(0x06, 0x07, 0xF403, {1, 0}), ""},
      {"BLE version query", vt::frame(0x06, 0x04, 0xF413), raw(vt::frame(0x07, 0x04, 0xF413))},
      {"MAC query", vt::frame(0x06, 0x04, 0xF414), raw(vt::frame(0x07, 0x04, 0xF414))},
      {"MAC value ignored", vt::frame(0x06, 0x04, 0xF414, {1}), ""},
      {"connection query", vt::frame(0x06, 0x04, 0xF416), raw(vt::frame(0x07, 0x04, 0xF416))},
      {"charging query", vt::frame(0x06, 0x04, 0xF41A), raw(vt::frame(0x07, 0x04, 0xF41A))},
      {"EEPROM query", vt::frame(0x06, 0x04, 0xF415), raw(vt::frame(0x07, 0x04, 0xF415))},
      {"backup voltage query", vt::frame(0x06, 0x04, 0xF402), raw(vt::frame(0x07, 0x04, 0xF402))},
      {"lock controller version to the lock line", vt::frame(0x06, 0x04, 0xF40D), "",
       [] { return true; }, raw(vt::frame(0x08, 0x04, 0xF40D))},
      // values for the service
      {"backup voltage from the BLE chip", vt::frame(0x06, 0x07, 0xF402, {0x0F, 0xA0}), "",
       [] { return get_iot_battery_info().iot_battery_pack_voltage == 4000; }},
      {"main battery status from the app", vt::frame(0x06, 0x04, 0xF404, {1}),
       package(vt::frame(0x04, 0x06, 0xF404, {1, 0}))},
      {"main battery status without data: ignored", vt::frame(0x06, 0x04, 0xF404), ""},
      {"power on/off from the app is echoed", vt::frame(0x06, 0x04, 0xF42A, {1, 0}),
       package(vt::frame(0x04, 0x06, 0xF42A, {1, 0}))},
      {"power on/off query ignored", vt::frame(0x06, 0x04, 0xF42A), ""},
      // settings with echo
      {"report interval 60", vt::frame(0x06, 0x04, 0xF428, {0x3C, 0x00}),
       package(vt::frame(0x04, 0x06, 0xF428, {0x3C, 0x00})),
       [] { return get_mqtt_report_interval() == 60; }},
      {"report interval query", vt::frame(0x06, 0x04, 0xF428),
       package(vt::frame(0x04, 0x06, 0xF428, {0x3C, 0x00}))},
      {"tidy interval 5", vt::frame(0x06, 0x04, 0xF429, {5, 0}),
       package(vt::frame(0x04, 0x06, 0xF429, {5, 0})),
       [] { return get_tidyData_report_interval() == 5; }},
      {"battery interval 600", vt::frame(0x06, 0x04, 0xF430, {0x58, 0x02}),
       package(vt::frame(0x04, 0x06, 0xF430, {0x58, 0x02})),
       [] { return get_battery_report_interval() == 600; }},
      {"battery interval with one byte: ignored", vt::frame(0x06, 0x04, 0xF430, {7}), "",
       [] { return get_battery_report_interval() == 600; }},
      {"low-power threshold from the app", vt::frame(0x06, 0x04, 0xF42C, {0x2C, 0x01}),
       package(vt::frame(0x04, 0x06, 0xF42C, {0x2C, 0x01})),
       [] { return get_lowpower_threshold() == 300; }},
      {"low-power threshold from the BLE chip changes nothing",
       vt::frame(0x06, 0x07, 0xF42C, {0x10, 0x00}), "",
       [] { return get_lowpower_threshold() == 300; }},
      {"low-power threshold query", vt::frame(0x06, 0x04, 0xF42C),
       package(vt::frame(0x04, 0x06, 0xF42C, {0x2C, 0x01}))},
      {"backup capacity", vt::frame(0x06, 0x04, 0xF42D, {0xA0, 0x0F}),
       package(vt::frame(0x04, 0x06, 0xF42D, {0xA0, 0x0F})),
       [] { return get_backupbattery_capacity() == 4000; }},
      // text settings
      {"order number query", vt::frame(0x06, 0x04, 0x0158),
       package(vt::frame(0x04, 0x06, 0x0158, text("ORDER-0001")))},
      {"order number of 20 characters", vt::frame(0x06, 0x04, 0x0158, Bytes(20, '7')),
       package(vt::frame(0x04, 0x06, 0x0158, Bytes(20, '7'))),
       [] { return stored_order_number() == std::string(20, '7'); }},
      {"order number the settings would read back differently is refused",
       vt::frame(0x06, 0x04, 0x0158, text("O;1")),
       package(vt::frame(0x04, 0x06, 0x0158, Bytes(20, '7'))),
       [] { return stored_order_number() == std::string(20, '7'); }},
      {"backup BMS model", vt::frame(0x06, 0x04, 0xF42B, text("BK-02")),
       package(vt::frame(0x04, 0x06, 0xF42B, text("BK-02")))},
      {"backup BMS model of 12 characters is refused",
       vt::frame(0x06, 0x04, 0xF42B, text("ABCDEFGHIJKL")),
       package(vt::frame(0x04, 0x06, 0xF42B, text("BK-02")))},
      // server
      {"server query", vt::frame(0x06, 0x04, 0xF42E),
       package(vt::frame(0x04, 0x06, 0xF42E, text("127.0.0.1:1883")))},
      {"the same server: echoed, nothing changes",
       vt::frame(0x06, 0x04, 0xF42E, text("127.0.0.1:1883")),
       package(vt::frame(0x04, 0x06, 0xF42E, text("127.0.0.1:1883")))},
      {"a server without a port is refused", vt::frame(0x06, 0x04, 0xF42E, text("127.0.0.2")),
       package(vt::frame(0x04, 0x06, 0xF42E, {2, 0}))},
      {"a server with port 70000 is refused", vt::frame(0x06, 0x04, 0xF42E, text("10.1.1.1:70000")),
       package(vt::frame(0x04, 0x06, 0xF42E, {2, 0}))},
      // not in the table
      {"unknown id", vt::frame(0x06, 0x04, 0xF4FF), ""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each row, so an exchange that fails leaves them empty instead of holding
    // the previous row's output.
    std::string mcu_out, lock_out;
    exchange(c.request, &mcu_out, &lock_out);
    EXPECT_EQ(c.to_app_line, mcu_out) << c.what;
    EXPECT_EQ(c.to_lock_line, lock_out) << c.what;
    // Runs after the exchange, when the version answer has shown that the request was handled.
    EXPECT_TRUE(c.after()) << c.what;
  }
  // The server rows above include one without a port and one with port 70000, beyond the 16-bit
  // limit of 65535. The stored server must have survived both.
  MqttConf m;
  ASSERT_EQ(1, get_mqttinfo(&m));
  EXPECT_STREQ("127.0.0.1", m.hostip);
  EXPECT_EQ(1883, m.port);
}

// One character more than the 20 that the table's order number row stores successfully.
TEST_F(AppMessages, OverlongOrderNumberIsRefusedAndTheStoredOneStays) {
  // Comparing the whole settings file also catches a change to any other entry, which reading back
  // the order number would miss.
  const std::string before = sandbox.read(kIniPath);
  std::string mcu_out, lock_out;
  exchange(vt::frame(0x06, 0x04, 0x0158, Bytes(21, 'X')), &mcu_out, &lock_out);
  // The answer shows the stored number, not the refused one.
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0x0158, text("ORDER-0001"))), mcu_out);
  EXPECT_EQ("ORDER-0001", stored_order_number());
  EXPECT_EQ(before, sandbox.read(kIniPath));
}

TEST_F(AppMessages, TextValueCutShortByItsFrameIsIgnored) {
  // The frame declares 8 data bytes but carries 4: handled from what is there,
  // it would store a different number.
  Bytes f = vt::frame(0x06, 0x04, 0x0158, text("ABCD"));
  // Byte 5 is the low byte of the data length, after the start byte, two addresses and two id
  // bytes. The frame stays 14 bytes long, while 8 data bytes would need 18.
  f[5] = 8;
  std::string mcu_out, lock_out;
  // Handed straight to the handler, so that its own length check is tested and not the framing of
  // the line.
  dev_bluetooth_recv_handler(f.data(), static_cast<int>(f.size()));
  exchange(vt::frame(0x06, 0x04, 0x0158), &mcu_out, &lock_out);
  // Two equal packages are expected: the cut frame is answered with the stored number, and the
  // query sent afterwards gets the same one. Had "ABCD" been stored, both would differ.
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0x0158, text("ORDER-0001"))) +
                package(vt::frame(0x04, 0x06, 0x0158, text("ORDER-0001"))),
            mcu_out);
}

TEST_F(AppMessages, PositionIsRoundedToTheMillionthAsOnTheOtherLines) {
  // 32.004048 N, 118.778888 E: the engine's millionths come back as degrees
  // whose product with 1,000,000 lies just below 32004048.
  gps_reset_for_test();
  gps_module_ctl(1);
  ASSERT_EQ(1, check_gps_gga(
                   "$GPGGA,120000,3200.242880,N,11846.733280,E,1,08,0.9,10.0,M,0.0,M,,*43"));
  std::string mcu_out, lock_out;
  exchange(vt::frame(0x06, 0x04, 0xF40A), &mcu_out, &lock_out);
  gps_reset_for_test();
  // longitude 118778888, latitude 32004048, little-endian
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0xF40A,
                              {0x08, 0x6C, 0x14, 0x07, 0xD0, 0x57, 0xE8, 0x01})),
            mcu_out);
}

// The server switch from a phone: the server changes (on trial) and the module
// restarts.
TEST_F(AppMessages, ServerSwitchFromAPhoneKeepsTheOfficialServer) {
  // Whatever the BLE authorisation key holds (it doubles as the system-backup
  // flag, 1 after every self-update), a phone's switch is on trial and the
  // official server stays the fallback.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* what;
    const char* ble_auth;  // BleAuth line added to the settings ("" none)
    const char* official_host;
    int official_port;
  } cases[] = {
      {"no BleAuth key", "", "broker.example.invalid", 8883},
      {"BLE authorisation off", "BleAuth=0\n", "broker.example.invalid", 8883},
      {"system backup flag 10", "BleAuth=10\n", "broker.example.invalid", 8883},
      {"BLE authorisation on or backup pending", "BleAuth=1\n", "broker.example.invalid", 8883},
  };
  const std::string ini = sandbox.read(kIniPath);
  for (const Case& c : cases) {
    ::unlink(sandbox.path("/iot/conf/broker.trial").c_str());
    sandbox.write(kIniPath, ini + c.ble_auth);
    ASSERT_EQ(1, iniFileLoad(kIniPath));
    Bytes f = vt::frame(0x06, 0x04, 0xF42E, text("mqtt.example.net:8884"));
    EXPECT_EXIT(local_OpenCPU_frame(f.data(), static_cast<int>(f.size())),
                ::testing::ExitedWithCode(plat::kExitReboot), "")
        << c.what;
    const std::string want =
        package(vt::frame(0x04, 0x06, 0xF42E, text("mqtt.example.net:8884")));
    std::string echoed = vt::collect(mcu.master(), 3000,
                                     [&](const std::string& s) { return s.size() >= want.size(); });
    EXPECT_EQ(want, echoed) << c.what;
    ASSERT_EQ(1, iniFileLoad(kIniPath));  // the switch was written by the child
    MqttConf m, o;
    ASSERT_EQ(1, get_mqttinfo(&m));
    ASSERT_EQ(1, get_official_mqttinfo(&o));
    EXPECT_STREQ("mqtt.example.net", m.hostip) << c.what;
    EXPECT_EQ(8884, m.port) << c.what;
    EXPECT_STREQ(c.official_host, o.hostip) << c.what;
    EXPECT_EQ(c.official_port, o.port) << c.what;
    EXPECT_TRUE(sandbox.exists("/iot/conf/broker.trial")) << c.what << ": the switch is on trial";
    EXPECT_NE(std::string::npos, sandbox.read("/run/platform-events.jsonl").find("reboot"))
        << c.what;
  }
}

TEST_F(AppMessages, ServerTheSettingsCannotHoldKeepsTheServer) {
  // A host with a comment sign would be read back as another host: the store
  // refuses it and nothing of the switch is kept.
  std::string mcu_out, lock_out;
  // Port 1884 is valid and the text has the host:port form, so the host alone is the reason for
  // the refusal. The answer {2, 0} is the one the table expects for a malformed server.
  exchange(vt::frame(0x06, 0x04, 0xF42E, text("a;b:1884")), &mcu_out, &lock_out);
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0xF42E, {2, 0})), mcu_out);
  MqttConf m, o;
  ASSERT_EQ(1, get_mqttinfo(&m));
  ASSERT_EQ(1, get_official_mqttinfo(&o));
  EXPECT_STREQ("127.0.0.1", m.hostip);
  EXPECT_EQ(1883, m.port);
  EXPECT_STREQ("broker.example.invalid", o.hostip);
  EXPECT_EQ(8883, o.port);
  // A refused switch must not restart the service either; the successful one above leaves this
  // event.
  EXPECT_EQ(std::string::npos, sandbox.read("/run/platform-events.jsonl").find("reboot"));
}

}  // namespace
