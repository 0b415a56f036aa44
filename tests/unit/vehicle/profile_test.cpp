// The bus's server profile switch (0xF41E): host and port change together or
// not at all, and a switch that was not stored answers the failure status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "link_fixture.h"
#include "support/file_limit.h"

using vt::Bytes;

namespace {

class Profile : public vt::LinkTest {
 protected:
  // Settings with broker lines of our own (current, test and official server).
  void use(const std::string& broker_lines) {
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\n" + broker_lines +
                                           "MqttPing=60\nMqttUserName=bike\nMqttUserPass=pw\n"
                                           "WorkingMode=1\n");
    ASSERT_EQ(1, iniFileLoad(kIniPath));
  }
  off_t file_size() {
    struct stat st {};
    stat(sandbox.path("/iot/conf/iot.ini").c_str(), &st);
    return st.st_size;
  }
  Bytes ask(const Bytes& data) {
    to_lock(vt::frame(0x06, 0x03, 0xF41E, data));
    Bytes got;
    EXPECT_TRUE(vt::wait_frame(lock.master(), 0xF41E, &got));
    return got;
  }
  std::string broker() {
    MqttConf c{};
    get_mqttinfo(&c);
    return std::string(c.hostip) + ":" + std::to_string(c.port);
  }
};

TEST_F(Profile, SwitchThatCannotBeWrittenAnswersTwoAndKeepsTheServer) {
  use("MqttHost=127.0.0.1\nMqttPort=1883\nMqttOfficialHost=broker.example.invalid\n"
      "MqttOfficialPort=8883\n");
  Bytes got;
  {
    testsupport::FileSizeLimit full(0);  // nothing can be written
    got = ask({1});
  }
  EXPECT_EQ(vt::frame(0x03, 0x06, 0xF41E, {2, 0}), got);
  EXPECT_EQ("127.0.0.1:1883", broker());
}

TEST_F(Profile, FailedPortWritePutsTheHostBack) {
  use("MqttHost=127.0.0.1\nMqttPort=1883\nMqttOfficialHost=broker.example.invalid\n"
      "MqttOfficialPort=18830\n");
  Bytes got;
  {
    // Room for the longer host (13 characters more), not for the longer port after it.
    testsupport::FileSizeLimit full(static_cast<rlim_t>(file_size() + 13));
    got = ask({1});
  }
  EXPECT_EQ(vt::frame(0x03, 0x06, 0xF41E, {2, 0}), got);
  EXPECT_EQ("127.0.0.1:1883", broker());
  EXPECT_EQ(vt::frame(0x03, 0x06, 0xF41E, {0, 0}), ask({}));  // still the test profile
}

// A server text the store would read back differently is refused by its setter.
TEST_F(Profile, HostTheStoreWouldReadBackDifferentlyAnswersTwo) {
  use("MqttHost=broker.example.invalid\nMqttPort=8883\nMqttTestHost=\"te;st\"\n"
      "MqttTestPort=1884\n");
  EXPECT_EQ(vt::frame(0x03, 0x06, 0xF41E, {2, 0}), ask({0}));
  EXPECT_EQ("broker.example.invalid:8883", broker());
}

}  // namespace
