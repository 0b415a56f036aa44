// The downlink queue, routing, commands and their responses, the server-switch
// parser and the identity and battery requests.
#include "cloud/downlink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cloud_fixture.h"

namespace {

using cloudtest::cmd_request;
using cloudtest::hex;
using cloudtest::Outbox;
using cloudtest::peers;
using cloudtest::response_topic;
using cloudtest::topic;
using Bytes = std::vector<uint8_t>;

class Downlink : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(init_pelta_handle(), 1);
  }
  int send(const std::string& t, const std::string& payload) {
    return dev_yun_recv_handler(t.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                                static_cast<int>(payload.size()));
  }
  int send_cmd(const std::string& id, uint16_t cmd, const Bytes& body, int announced = -1) {
    return send(topic("cmd", id), hex(cmd_request(cmd, body, announced)));
  }
  // Sends a diagnosis echo as a marker and waits for its answer: everything
  // queued before it has then been handled.
  // Returns what was published since the last drain, the marker left out.
  std::vector<cloudtest::Published> drain() {
    std::string marker = "marker" + std::to_string(++markers_);
    send_cmd(marker, 1001, {0x4D});
    auto all = Outbox::get().wait_topic(response_topic("cmd", marker));
    Outbox::get().clear();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return all;
    EXPECT_EQ(all.back().topic, response_topic("cmd", marker));
    all.pop_back();
    return all;
  }
  int markers_ = 0;
};

// Response body bytes of a published command response text.
std::string resp_body(const cloudtest::Published& p) { return p.text.substr(26); }

TEST_F(Downlink, CommandsAnswerWithResultAndStoreSettings) {
  struct Case {
    const char* id;
    uint16_t cmd;
    Bytes body;
    const char* key;       // setting written, or null
    const char* value;     // its new value
    const char* response;  // whole response text
  } cases[] = {
      {"c1002", 1002, {0x2C, 0x01}, "ReportingInterval", "300", "0103000F0A0B0C0D06EA0302000100"},
      {"c1003", 1003, {0x05, 0x00}, "TidyDataInterval", "5", "0103000F0A0B0C0D06EB0302000100"},
      {"c1005", 1005, {0x10, 0x00}, "LowPowerThreshold", "16", "0103000F0A0B0C0D06ED0302000100"},
      // A one-byte body: the value's high byte reads 0, the answer is one byte.
      {"c1006", 1006, {0x0A}, "BatteryReportInterval", "10", "0103000F0A0B0C0D06EE03010001"},
      // A longer body: the result and zero fill, never stray bytes.
      {"c1002b",
       1002,
       {0x58, 0x02, 0x77, 0x66},
       "ReportingInterval",
       "600",
       "0103000F0A0B0C0D06EA03040001000000"},
      {"echo",
       1001,
       {0x01, 0x02, 0x03},
       nullptr,
       nullptr,
       "0103000F0A0B0C0D06E90303000102"
       "03"},
  };
  for (const Case& c : cases) {
    size_t before = Outbox::get().all().size();
    ASSERT_EQ(send_cmd(c.id, c.cmd, c.body), 1);
    auto all = Outbox::get().wait(before + 1);
    ASSERT_EQ(all.size(), before + 1) << c.id;
    EXPECT_EQ(all.back().topic, response_topic("cmd", c.id));
    EXPECT_EQ(all.back().text, c.response) << c.id;
    if (c.key) {
      EXPECT_EQ(ini(c.key), c.value) << c.id;
    }
  }
}

TEST_F(Downlink, BikeCommandsReportWhatTheBikeConfirmed) {
  peers().lock_flag = 1;
  send_cmd("lock1", 2, {0x01, 0x00});
  auto got = drain();
  peers().lock_flag = 0;
  send_cmd("lock2", 2, {0x00, 0x00});
  send_cmd("light", 3, {0x01, 0x00});
  send_cmd("power", 1, {0x01, 0x00});  // bike power is not available: failure
  auto more = drain();
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].topic, response_topic("cmd", "lock1"));
  EXPECT_EQ(resp_body(got[0]), "0100");
  EXPECT_EQ(got[1].topic, response_topic("cmd", "lock2"));
  EXPECT_EQ(resp_body(got[1]), "0000");
  EXPECT_EQ(resp_body(got[2]), "0100");
  EXPECT_EQ(got[3].topic, response_topic("cmd", "power"));
  EXPECT_EQ(resp_body(got[3]), "0000");
  ASSERT_EQ(peers().lock_calls.size(), 2u);
  EXPECT_EQ(peers().lock_calls[0], std::make_pair(uint8_t{1}, uint8_t{0}));
  ASSERT_EQ(peers().light_calls.size(), 1u);
}

TEST_F(Downlink, RequestsWithoutAnswer) {
  const std::string id32(32, 'x');
  send_cmd("speaker", 4, {0x01, 0x00});      // no handler
  send_cmd("seven", 7, {0x01, 0x00});        // unknown command
  send_cmd("empty", 1002, {});               // no body
  send_cmd("short", 1002, {0x2C, 0x01}, 5);  // announces more than it carries
  send_cmd(id32, 1002, {0x2C, 0x01});        // identifier too long
  send("pt/ebike/devices/1/cmd/reply/9", hex(cmd_request(1002, {0x2C, 0x01})));  // no "request"
  send(topic("cmd", "odd"), "0103000F0");  // undecodable: CmdId 0
  auto got = drain();
  EXPECT_TRUE(got.empty()) << got.size() << " unexpected: " << (got.empty() ? "" : got[0].topic);
  EXPECT_EQ(ini("ReportingInterval"), "3600");  // nothing was cut into another value
}

TEST_F(Downlink, ImeiFailureSilencesBikeCommandsNotIntervals) {
  peers().imei = "12345";
  send_cmd("lock", 2, {0x01, 0x00});
  send_cmd("tidy", 1003, {0x07, 0x00});
  send_cmd("marker", 1003, {0x08, 0x00});
  auto all = Outbox::get().wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].topic.find("/cmd/response/tidy"), std::string::npos);
  EXPECT_EQ(ini("TidyDataInterval"), "8");
  peers().imei = cloudtest::kImei;
}

TEST_F(Downlink, QueueHoldsTwentyAndDropsTheTwentyFirst) {
  cloud_dispatch_hold(true);
  for (int i = 1; i <= 21; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "q%d", i);
    int rc = send_cmd(id, 1002, {static_cast<uint8_t>(i), 0x00});
    EXPECT_EQ(rc, i <= 20 ? 1 : 0) << i;
  }
  cloud_dispatch_hold(false);
  auto all = Outbox::get().wait(20);
  ASSERT_EQ(all.size(), 20u);
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(all[static_cast<size_t>(i - 1)].topic,
              response_topic("cmd", "q" + std::to_string(i)));
  EXPECT_EQ(ini("ReportingInterval"), "20");
  EXPECT_EQ(drain().size(), 20u);  // nothing else came
}

TEST_F(Downlink, RoutingPrefersExtraDataThenBatteryThenCmd) {
  peers().battery_number = 1;
  // A command whose id holds the word battery goes to the battery handler.
  send(topic("cmd", "battery7"), hex(cmd_request(1002, {0x2C, 0x01})));
  send("pt/ebike/devices/1/battery/extra_data/request/e1", hex(Bytes(8, 0)));
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, response_topic("battery", "battery7"));
  EXPECT_EQ(got[1].topic, response_topic("extra_data", "e1"));
  EXPECT_EQ(ini("ReportingInterval"), "3600");
}

TEST_F(Downlink, BatteryRequestAnswersPerBattery) {
  const Bytes req = {0x01, 0x03, 0x00, 0x0F, 0x21, 0x22, 0x23, 0x24};
  peers().battery_number = 0;
  send(topic("battery", "b0"), hex(req));
  EXPECT_TRUE(drain().empty());
  peers().battery_number = 2;
  send(topic("battery", "b2"), hex(req));
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].topic, response_topic("battery", "b2"));
    ASSERT_EQ(got[i].text.size(), 168u);
    const char* expected = i == 0 ? "0100212223240501" : "0100212223241502";
    EXPECT_EQ(got[i].text.substr(0, 16), expected);
  }
}

TEST_F(Downlink, ExtraDataRequestWithBikeOff) {
  peers().bike_on = 0;
  send(topic("extra_data", "x1"), hex({0x01, 0x03, 0x00, 0x0F, 0x31, 0x32, 0x33, 0x34}));
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  const std::string& t = got[0].text;
  ASSERT_EQ(t.size(), 408u);
  EXPECT_EQ(t.substr(0, 20), "0103000F31323334C200");
  EXPECT_EQ(t.substr(36, 20), "89860112345678901230");   // ICCID bytes
  EXPECT_EQ(t.substr(104, 12), "514265783230");          // "QBex20"
  EXPECT_EQ(t.substr(116, 208), std::string(208, 'F'));  // display and controller
  EXPECT_EQ(t.substr(340, 20), "4F524445522D30303031");  // "ORDER-0001"
  EXPECT_EQ(t.substr(402, 4), "280A");                   // capacity 2600
  peers().iccid = "1234";                                // fewer than 5 characters: no answer
  send(topic("extra_data", "x2"), hex({0x01, 0x03, 0x00, 0x0F, 0, 0, 0, 0}));
  EXPECT_TRUE(drain().empty());
  peers().iccid = "8986011234567890123";
}

// ---- server switch ---------------------------------------------------------------

struct SwitchCase {
  const char* text;
  int rc;
  const char* host;
  int port;
  const char* user;  // null: unchanged
  const char* pass;  // null: unchanged
};

TEST(SwitchServersParse, Table) {
  const std::string long_user(32, 'u');
  const std::string long_pass(32, 'p');
  const std::string user_pass31 = "h:1,u," + std::string(31, 'p');
  const std::string p31(31, 'p');
  const std::string over_user = "h:1," + long_user + ",p";
  const std::string over_pass = "h:1,u," + long_pass;
  const std::string long_host = std::string(63, 'h') + ":1883";
  SwitchCase cases[] = {
      {"broker.example.com:1883,bike,secret", 1, "broker.example.com", 1883, "bike", "secret"},
      {"broker.example.com:8883", 1, "broker.example.com", 8883, nullptr, nullptr},
      {"broker.example.com:1883,bike", 1, "broker.example.com", 1883, nullptr, nullptr},
      {"h:1883,bike,pass,extra", 1, "h", 1883, "bike", nullptr},  // third comma: password kept
      {"no-colon-here", 0, "", 0, nullptr, nullptr},
      {"ho*st:1883", 0, "", 0, nullptr, nullptr},       // stop character before the colon
      {long_host.c_str(), 0, "", 0, nullptr, nullptr},  // colon beyond position 63
      {user_pass31.c_str(), 1, "h", 1, "u", p31.c_str()},
      {over_user.c_str(), -1, "", 0, nullptr, nullptr},
      {over_pass.c_str(), -1, "", 0, nullptr, nullptr},
      {"h:99999,u,p", -1, "", 0, nullptr, nullptr},  // port beyond 16 bits
      {"h:port,u,p", -1, "", 0, nullptr, nullptr},
      {":1883,u,p", -1, "", 0, nullptr, nullptr},
      {"h/x:1883", -1, "", 0, nullptr, nullptr},
      {"h:1883,,p", -1, "", 0, nullptr, nullptr},
  };
  for (const SwitchCase& c : cases) {
    SwitchServers s;
    std::string t = c.text;
    int rc = handle_mqtt_info(reinterpret_cast<const uint8_t*>(t.c_str()),
                              static_cast<int>(t.size()), &s);
    ASSERT_EQ(rc, c.rc) << c.text;
    if (rc != 1) continue;
    EXPECT_STREQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.has_user, c.user != nullptr) << c.text;
    if (c.user) {
      EXPECT_STREQ(s.user, c.user) << c.text;
    }
    EXPECT_EQ(s.has_pass, c.pass != nullptr) << c.text;
    if (c.pass) {
      EXPECT_STREQ(s.pass, c.pass) << c.text;
    }
  }
}

Bytes reversed(const std::string& s) { return Bytes(s.rbegin(), s.rend()); }

class SwitchServersCmd : public Downlink {};

// The accepted switch stores the settings, answers 01 00 and restarts.
TEST_F(SwitchServersCmd, StoresAnswersAndRestarts) {
  // The child is a fork: it handles the request on its own thread of control
  // while the parent's dispatcher is held, and shares the sandbox files.
  GTEST_FLAG_SET(death_test_style, "fast");
  cloud_dispatch_hold(true);
  EXPECT_EXIT(
      {
        ops_.mqtt_post = [](const char* t, const char* text, int len) {
          std::fprintf(stderr, "PUBLISHED %s %.*s\n", t, len, text);
          return 1;
        };
        send_cmd("sw", 1004, reversed("broker.example.com:1884,rider,n3w-pass"));
        cloud_dispatch_hold(false);
        handle_cloud_recv_task();
        std::exit(0);
      },
      testing::ExitedWithCode(86),
      "PUBLISHED pt/ebike/devices/861234567890123/cmd/response/sw 0103000F0A0B0C0D06EC03020001"
      "00");
  EXPECT_EQ(ini("MqttHost"), "broker.example.com");
  EXPECT_EQ(ini("MqttPort"), "1884");
  EXPECT_EQ(ini("MqttUserName"), "rider");
  EXPECT_EQ(ini("MqttUserPass"), "n3w-pass");
  std::ifstream ev(sandbox.path("/run/platform-events.jsonl"));
  std::stringstream ss;
  ss << ev.rdbuf();
  EXPECT_NE(ss.str().find("reboot"), std::string::npos) << ss.str();
}

TEST_F(SwitchServersCmd, RefusedOrFailedSwitchStoresNothing) {
  send_cmd("nocolon", 1004, reversed("broker.example.com"));
  send_cmd("toolong", 1004, reversed("h:1883,u," + std::string(40, 'p')));
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);  // the refused one gets no answer
  EXPECT_EQ(got[0].topic, response_topic("cmd", "nocolon"));
  EXPECT_EQ(resp_body(got[0]), "0000");
  EXPECT_EQ(ini("MqttHost"), "127.0.0.1");
  EXPECT_EQ(ini("MqttUserPass"), "old-pass");
}

}  // namespace
