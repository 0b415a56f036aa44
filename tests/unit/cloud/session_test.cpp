// The MQTT session: health-check counters, rebuilds and the data-link restart,
// and a real broker for connecting, subscribing, publishing and restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "broker.h"
#include "cloud/mqtt_session.h"
#include "cloud/reports.h"
#include "cloud_fixture.h"

namespace {

using cloudtest::peers;

class Session : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ops_.mqtt_connect = opencpu_mqtt_connect;
    ops_.mqtt_post = opencpu_mqtt_post;
    ops_.mqtt_recv_register = opencpu_mqtt_recv_register;
    init_mqtt();
    mqtt_set_pauses_ms(0, 0, 0);
  }
  void TearDown() override {
    free_mqtt();
    CloudTest::TearDown();
  }
  std::string settings() const override { return settings_; }
  std::string settings_ = "[IotCfg]\nWorkingMode=1\n";  // no broker keys
};

TEST_F(Session, WithoutDataLinkNothingIsAttempted) {
  peers().lte_up = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check_mqqt_connected(), 0);
  MqttCounters c = mqtt_counters();
  EXPECT_EQ(c.failed_count, 26);
  EXPECT_EQ(c.client_exists, 0);
  EXPECT_EQ(c.retry_count, 0);
  peers().lte_up = 1;
}

TEST_F(Session, OutsideWorkingModeNothingIsAttempted) {
  set_workingMode(0);
  EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_EQ(mqtt_counters().failed_count, 26);
  EXPECT_EQ(mqtt_counters().retry_count, 0);
}

// Without broker settings every pass fails: a rebuild on the first pass and
// then every 21 passes; the fifth rebuild in a row restarts the data link once.
TEST_F(Session, RebuildTimelineAndDataLinkRestart) {
  peers().lte_up = 1;
  std::vector<int> rebuild_passes;
  int last_retry = 0;
  for (int pass = 1; pass <= 86; ++pass) {
    EXPECT_EQ(check_mqqt_connected(), -1) << pass;
    MqttCounters c = mqtt_counters();
    EXPECT_EQ(c.client_exists, 0);
    if (c.retry_count != last_retry) rebuild_passes.push_back(pass);
    last_retry = c.retry_count;
    if (pass == 84) {
      EXPECT_EQ(peers().lte_releases, 0);
    }
  }
  EXPECT_EQ(rebuild_passes, (std::vector<int>{1, 22, 43, 64, 85}));
  EXPECT_EQ(peers().lte_releases, 1);
  EXPECT_EQ(peers().airplane, (std::vector<int>{1, 0}));
  EXPECT_EQ(mqtt_counters().retry_count, 0);
  EXPECT_EQ(mqtt_counters().failed_count, 2);
}

TEST_F(Session, ForcedRedialRebuildsAtTheNextPass) {
  check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().retry_count, 1);
  check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().retry_count, 1);
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().retry_count, 2);
  EXPECT_EQ(mqtt_counters().force_redial, 0);
}

TEST_F(Session, PostBeforeSubscriptionIsRefused) {
  EXPECT_EQ(opencpu_mqtt_post("pt/x", "AB", 2), 0);
}

// Connected to a broker that refuses the subscriptions: the client is up, but
// the session does not count as connected, publishes nothing and is rebuilt.
class RefusedSubscriptions : public Session {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    settings_ =
        "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) +
        "\nMqttPing=5\nMqttUserName=bike\nMqttUserPass=pw\nTidyDataInterval=0\n";
    Session::SetUp();
  }
  cloudtest::RefusingBroker broker_;
};

TEST_F(RefusedSubscriptions, ClientConnectedButSessionNot) {
  check_mqqt_connected();  // the first pass builds the client and connects
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end &&
         (broker_.refused_subscriptions() < 4 || mqtt_counters().force_redial != 1))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(broker_.refused_subscriptions(), 4) << "the four request topics were asked for";
  ASSERT_EQ(mqtt_counters().force_redial, 1) << "the refusal reached the session";
  EXPECT_EQ(mqtt_client_connected(), 1);
  EXPECT_EQ(get_mqqt_connected(), 0);
  EXPECT_EQ(get_mqtt_subscribel(), 0);
  EXPECT_EQ(opencpu_mqtt_post("pt/x", "AB", 2), 0);
}

// ---- against a real broker ----------------------------------------------------------

struct Arrived {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
};
Arrived& arrived() {
  static Arrived a;
  return a;
}
int on_message(const char* topic, const uint8_t* payload, int len) {
  std::lock_guard<std::mutex> lk(arrived().mu);
  arrived().items.push_back(
      {topic, std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(len))});
  return 1;
}
size_t arrived_count() {
  std::lock_guard<std::mutex> lk(arrived().mu);
  return arrived().items.size();
}

class BrokerSession : public Session {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<cloudtest::Broker>(sandbox.path("/tmp"), "bike", "s3cret-pass");
    ASSERT_TRUE(broker_->ok()) << "mosquitto_passwd failed";
    ASSERT_TRUE(broker_->start()) << broker_->log();
    settings_ =
        "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_->port()) +
        "\nMqttPing=5\nMqttUserName=bike\nMqttUserPass=" + password() + "\nTidyDataInterval=0\n";
    Session::SetUp();
    opencpu_mqtt_recv_register(on_message);
  }
  void TearDown() override {
    Session::TearDown();
    broker_.reset();
  }
  virtual std::string password() const { return "s3cret-pass"; }

  // Runs health passes until the session is up; false after TIMEOUT_S.
  bool pass_until_connected(int timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      check_mqqt_connected();
      if (get_mqqt_connected() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Publishes PAYLOAD on TOPIC with the command-line client.
  void cloud_publish(const std::string& topic, const std::string& payload) {
    cloudtest::run("mosquitto_pub " + broker_->args() + " -q 1 -t '" + topic + "' -m '" + payload +
                   "' 2>&1");
  }
  std::unique_ptr<cloudtest::Broker> broker_;
};

TEST_F(BrokerSession, ConnectsSubscribesPublishesAndReceives) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  std::string log = broker_->log();
  EXPECT_NE(log.find(std::string("as ") + cloudtest::kImei), std::string::npos) << log;
  EXPECT_NE(log.find("u'bike'"), std::string::npos) << log;
  for (const char* kind : {"extra_data", "cmd", "ota", "battery"}) {
    std::string t = std::string("pt/ebike/devices/") + cloudtest::kImei + "/" + kind + "/request/+";
    EXPECT_NE(log.find(t), std::string::npos) << t;
  }

  // An uplink reaches a cloud subscriber unchanged.
  auto sub = std::async(std::launch::async, [&] {
    return cloudtest::run("mosquitto_sub " + broker_->args() +
                          " -t 'pt/ebike/devices/+/tidy/data/' -C 1 -W 15 -v 2>&1");
  });
  std::string expected_topic = std::string("pt/ebike/devices/") + cloudtest::kImei + "/tidy/data/";
  // Keep publishing until the subscriber (started asynchronously) has caught one.
  std::string got;
  for (int i = 0;
       i < 100 && sub.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
    EXPECT_EQ(post_iot_tidy_data_message(1), 1);
  got = sub.get();
  EXPECT_EQ(got.rfind(expected_topic + " 0101", 0), 0u) << got;
  EXPECT_EQ(got.size(), expected_topic.size() + 1 + 68 + 1) << got;

  // A downlink reaches the registered handler once, with its length.
  std::string req = std::string("pt/ebike/devices/") + cloudtest::kImei + "/cmd/request/77";
  cloud_publish(req, "0103000F0A0B0C0D06EA030200");
  for (int i = 0; i < 100 && arrived_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(arrived_count(), 1u);
  EXPECT_EQ(arrived().items[0].first, req);
  EXPECT_EQ(arrived().items[0].second.size(), 26u);
  EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_EQ(mqtt_counters().failed_count, 0);
}

TEST_F(BrokerSession, BrokerRestartIsSurvivedAndSubscriptionsReturn) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  broker_->stop();
  for (int i = 0; i < 50 && get_mqqt_connected() == 1; ++i) {
    check_mqqt_connected();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(get_mqqt_connected(), 0);
  for (int i = 0; i < 5; ++i) {
    check_mqqt_connected();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(broker_->start());
  ASSERT_TRUE(pass_until_connected(40)) << broker_->log();
  std::string req = std::string("pt/ebike/devices/") + cloudtest::kImei + "/ota/request/5";
  for (int i = 0; i < 50 && arrived_count() < 1; ++i) {
    cloud_publish(req, "00");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(arrived_count(), 1u);
  EXPECT_EQ(arrived().items[0].first, req);
}

// Online, a tidy record goes out after interval + 1 passes; the counter restarts.
TEST_F(BrokerSession, TidyScheduleCountsOnlinePasses) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  set_tidyData_report_interval(2);
  std::vector<unsigned> counts;
  for (int i = 0; i < 4; ++i) {
    tidy_data_report_loop();
    counts.push_back(tidy_report_count());
  }
  EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 0, 1}));
  set_tidyData_report_interval(0);
  tidy_data_report_loop();
  EXPECT_EQ(tidy_report_count(), 0u);
}

class WrongPassword : public BrokerSession {
  std::string password() const override { return "not-the-password"; }
};

TEST_F(WrongPassword, SessionNeverComesUp) {
  EXPECT_FALSE(pass_until_connected(6));
  EXPECT_EQ(get_mqtt_subscribel(), 0);
  EXPECT_NE(broker_->log().find("not authorised"), std::string::npos) << broker_->log();
}

}  // namespace
