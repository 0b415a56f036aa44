// Random setter calls with hostile values, through the bus handlers of the
// lock line and through the setters the cloud and the app use: the settings
// file stays one line per key, still loads, and every key reads back the last
// value that was accepted.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "link_fixture.h"

using vt::Bytes;

namespace {

class SettingsFuzz : public vt::LinkTest {
 protected:
  // The handler's answer to one frame: the reply lands on the lock line before
  // the handler returns.
  Bytes dispatch(const Bytes& f) {
    dev_GD32_recv_handler(f.data(), static_cast<int>(f.size()));
    Bytes got;
    EXPECT_TRUE(vt::wait_frame(lock.master(), vt::id_of(f), &got, 2000));
    return got;
  }
};

// Bytes that the settings syntax gives a meaning, and blanks.
const char kSpecial[] = ";#'\"=[] \t\r\n";

std::string hostile(std::mt19937& rng, int max_len, bool allow_nul) {
  std::uniform_int_distribution<int> len(0, max_len), short_len(0, 24), coin(0, 1),
      any(allow_nul ? 0 : 1, 255), special(0, static_cast<int>(sizeof kSpecial) - 2), plain(0, 61);
  static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  int n = coin(rng) ? short_len(rng) : len(rng);
  // Mostly readable text with a few hostile bytes, so that many values pass.
  int hostile_share = coin(rng) ? 2 : 12;
  for (int i = 0; i < n; ++i) {
    int pick = std::uniform_int_distribution<int>(0, hostile_share)(rng);
    if (pick == 0)
      s += kSpecial[special(rng)];
    else if (pick == 1)
      s += static_cast<char>(any(rng));
    else
      s += kPlain[plain(rng)];
  }
  return s;
}

std::string text_of(const char* key) {
  char buf[64];
  if (!iniGetString(kIniSection, key, buf, sizeof buf, "")) return "";
  return buf;
}

int lines_of(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

TEST_F(SettingsFuzz, TenThousandHostileSetterCallsKeepTheFileBoundedAndReadable) {
  const std::string start = sandbox.read(kIniPath);
  std::map<std::string, std::string> text;  // key -> last accepted text
  std::map<std::string, int> number;        // key -> last accepted number
  for (const char* k : {"OrderNumber", "BackupBatteryModel", "MqttHost", "MqttUserName",
                        "MqttUserPass", "MqttTestHost", "MqttOfficialHost"})
    text[k] = text_of(k);
  number = {{"ReportingInterval", get_mqtt_report_interval()},
            {"TidyDataInterval", get_tidyData_report_interval()},
            {"BatteryReportInterval", get_battery_report_interval()},
            {"LowPowerThreshold", get_lowpower_threshold()},
            {"BackupBatteryCapacity", get_backupbattery_capacity()}};

  struct BusText {
    uint16_t id;
    const char* key;
    size_t holds;  // characters the handler's buffer takes
  };
  const BusText bus_text[] = {{0x0158, "OrderNumber", 20}, {0xF42B, "BackupBatteryModel", 11}};
  struct BusNumber {
    uint16_t id;
    const char* key;
  };
  const BusNumber bus_number[] = {{0xF428, "ReportingInterval"},
                                  {0xF429, "TidyDataInterval"},
                                  {0xF430, "BatteryReportInterval"},
                                  {0xF42C, "LowPowerThreshold"},
                                  {0xF42D, "BackupBatteryCapacity"}};
  struct TextSetter {
    const char* key;
    int (*set)(const char*);
  };
  const TextSetter setters[] = {{"OrderNumber", set_order_number},
                                {"BackupBatteryModel", set_backup_bms_model},
                                {"MqttHost", set_domain_name},
                                {"MqttUserName", set_user_name},
                                {"MqttUserPass", set_user_pass},
                                {"MqttTestHost", set_test_domain_name},
                                {"MqttOfficialHost", set_official_domain_name}};
  struct NumberSetter {
    const char* key;
    int (*set)(int);
  };
  const NumberSetter number_setters[] = {{"ReportingInterval", set_mqtt_report_interval},
                                         {"TidyDataInterval", set_tidyData_report_interval},
                                         {"BatteryReportInterval", set_battery_report_interval},
                                         {"LowPowerThreshold", set_lowpower_threshold},
                                         {"BackupBatteryCapacity", set_backupbattery_capacity}};

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> kind(0, 9);
  int accepted = 0, refused = 0;
  for (int call = 0; call < 10000; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    int k = kind(rng);
    if (k < 4) {  // a text setting from a bus device
      const BusText& b = bus_text[std::uniform_int_distribution<int>(0, 1)(rng)];
      std::string v = hostile(rng, 200, true);
      if (v.empty()) v = "x";  // an empty frame is a query
      Bytes data(v.begin(), v.end());
      Bytes reply = dispatch(vt::frame(0x06, 0x03, b.id, data));
      if (reply == vt::frame(0x03, 0x06, b.id, data)) {
        text[b.key] = std::string(v.c_str());  // the handler stores the text up to a NUL
        ++accepted;
      } else {
        std::string stored = text[b.key].substr(0, b.holds);
        ASSERT_EQ(reply, vt::frame(0x03, 0x06, b.id, Bytes(stored.begin(), stored.end())))
            << "a refused text is answered with the stored one";
        ++refused;
      }
    } else if (k < 6) {  // a number setting from a bus device
      const BusNumber& b = bus_number[std::uniform_int_distribution<int>(0, 4)(rng)];
      int v = std::uniform_int_distribution<int>(0, 0xFFFF)(rng);
      Bytes data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      ASSERT_EQ(dispatch(vt::frame(0x06, 0x03, b.id, data)), vt::frame(0x03, 0x06, b.id, data));
      number[b.key] = v;
    } else if (k < 9) {  // a text setter, as the cloud and the app call them
      const TextSetter& s = setters[std::uniform_int_distribution<int>(0, 6)(rng)];
      std::string v = hostile(rng, 200, false);
      if (s.set(v.c_str()) == 1) {
        text[s.key] = v;
        ++accepted;
      } else {
        ++refused;
      }
    } else {
      const NumberSetter& s = number_setters[std::uniform_int_distribution<int>(0, 4)(rng)];
      int v = static_cast<int>(rng());
      ASSERT_EQ(s.set(v), 1);
      number[s.key] = v;
    }
    if (call % 500 == 0) {
      ASSERT_LE(lines_of(sandbox.read(kIniPath)), lines_of(start));
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);

  const std::string end = sandbox.read(kIniPath);
  EXPECT_EQ(lines_of(end), lines_of(start)) << end;
  EXPECT_LT(end.size(), static_cast<size_t>(lines_of(start)) * 66) << end;
  ASSERT_EQ(1, iniFileLoad(kIniPath)) << "the file still loads";
  for (const auto& [key, v] : text) EXPECT_EQ(text_of(key.c_str()), v) << key;
  for (const auto& [key, v] : number) EXPECT_EQ(iniGetInt(kIniSection, key.c_str(), -1), v) << key;
  MqttConf conf;
  ASSERT_EQ(1, get_mqttinfo(&conf));
  EXPECT_EQ(std::string(conf.user_pass), text["MqttUserPass"]);
}

}  // namespace
