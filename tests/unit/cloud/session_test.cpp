// The MQTT session: health-check counters, rebuilds and the data-link restart,
// and a real broker for connecting, subscribing, publishing and restarts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "broker.h"
#include "cloud/downlink.h"
#include "cloud/mqtt_session.h"
#include "cloud/reports.h"
#include "cloud_fixture.h"
#include "core/log.h"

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
    mqtt_reset_counters_for_test();
    mqtt_set_pauses_ms(0, 0, 0);
    // No waits between rebuilds unless a case asks for the real back-off.
    mqtt_set_backoff_for_test(0, 0, 0, 30000);
  }
  void TearDown() override {
    free_mqtt();
    CloudTest::TearDown();
  }
  std::string settings() const override { return settings_; }
  // Complete broker settings for a broker on PORT.
  static std::string broker_at(int port, int keepalive_s) {
    return "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(port) +
           "\nMqttPing=" + std::to_string(keepalive_s) +
           "\nMqttUserName=bike\nMqttUserPass=pw\nTidyDataInterval=0\n";
  }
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
    settings_ = broker_at(broker_.port(), 5);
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

// An IMEI read that takes long (the modem is asked) while the client is built.
struct SlowImei {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};
SlowImei& slow_imei() {
  static SlowImei s;
  return s;
}
int blocking_imei(char* out, int cap) {
  std::unique_lock<std::mutex> lk(slow_imei().mu);
  slow_imei().entered = true;
  slow_imei().cv.notify_all();
  slow_imei().cv.wait(lk, [] { return slow_imei().released; });
  std::snprintf(out, static_cast<size_t>(cap), "%s", cloudtest::kImei);
  return static_cast<int>(std::strlen(out));
}

class SlowModem : public Session {
 protected:
  void SetUp() override {
    settings_ = "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" +
                std::to_string(dead_.port()) +
                "\nMqttPing=5\nMqttUserName=bike\nMqttUserPass=pw\nTidyDataInterval=0\n";
    Session::SetUp();
    hooks_.imei = blocking_imei;
  }
  cloudtest::DeadPort dead_;  // the broker's port: nobody listens
  void release() {
    std::lock_guard<std::mutex> lk(slow_imei().mu);
    slow_imei().released = true;
    slow_imei().cv.notify_all();
  }
};

// The session mutex is not held while the connect asks the modem for the IMEI:
// the connected check (and every publisher) goes on meanwhile.
TEST_F(SlowModem, NoModemRequestUnderTheSessionLock) {
  std::thread connect([] { connect_mqtt(); });
  {
    std::unique_lock<std::mutex> lk(slow_imei().mu);
    ASSERT_TRUE(
        slow_imei().cv.wait_for(lk, std::chrono::seconds(10), [] { return slow_imei().entered; }));
  }
  auto check = std::async(std::launch::async, [] { return get_mqqt_connected(); });
  bool answered = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  connect.join();
  EXPECT_TRUE(answered) << "the connected check waited for the modem";
  EXPECT_EQ(check.get(), 0);
  EXPECT_EQ(mqtt_counters().client_exists, 1);  // the connect went on once the IMEI came
}

// Waits until the library reported the refusal of the connect it was given.
bool refusal_reported() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (mqtt_counters().force_redial == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A broker port nobody listens on: every connect is refused at once.
class RefusedPort : public Session {
 protected:
  void SetUp() override {
    settings_ = broker_at(dead_.port(), 5);
    Session::SetUp();
  }
  cloudtest::DeadPort dead_;
};

// The connect slot as the library may run it: its thread answers (here: the
// refusal) before the health pass that started the connect goes on.
int connect_answered_at_once(MqttConf* conf) {
  int rc = opencpu_mqtt_connect(conf);
  if (rc == 0) (void)refusal_reported();
  return rc;
}

// A refusal that arrives while the rebuild is still finishing is not lost: the
// next pass rebuilds (the fixture's back-off waits nothing), not 21 passes on.
TEST_F(RefusedPort, RefusalDuringTheRebuildIsNotLost) {
  ops_.mqtt_connect = connect_answered_at_once;
  EXPECT_EQ(check_mqqt_connected(), -1);
  ASSERT_EQ(mqtt_counters().retry_count, 1);
  EXPECT_EQ(mqtt_counters().force_redial, 1) << "the refusal was forgotten by the rebuild";
  check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().retry_count, 2) << "rebuilt at the next pass";
}

// A data link that drops for a pass now and then cancels the waiting rebuild,
// and its return draws a new wait from the same window: the cancelled waits
// were no attempts, so they do not widen it. First window exactly 200 ms.
TEST_F(RefusedPort, LinkDropsDoNotWidenTheWait) {
  mqtt_set_backoff_for_test(200, 200, 60000, 30000);
  check_mqqt_connected();  // the first connect, not delayed
  ASSERT_EQ(mqtt_counters().retry_count, 1);
  ASSERT_TRUE(refusal_reported());
  for (int drop = 0; drop < 8; ++drop) {
    SCOPED_TRACE("after " + std::to_string(drop) + " drops of the link");
    check_mqqt_connected();
    int w = mqtt_rebuild_waiting_ms();
    ASSERT_GE(w, 0) << "a wait was drawn";
    EXPECT_LE(w, 200) << "drawn from the first window";
    peers().lte_up = 0;
    EXPECT_EQ(check_mqqt_connected(), 0);
    EXPECT_EQ(mqtt_rebuild_waiting_ms(), -1) << "the lost link cancelled the wait";
    peers().lte_up = 1;
  }
  EXPECT_EQ(mqtt_counters().retry_count, 1) << "no rebuild was made meanwhile";
}

// With the real back-off: the first connect of the process and an explicit
// request do not wait; a failure does.
TEST_F(RefusedPort, FirstConnectAndExplicitRequestDoNotWait) {
  mqtt_set_backoff_for_test(1000, 5000, 60000, 30000);
  check_mqqt_connected();
  ASSERT_EQ(mqtt_counters().retry_count, 1) << "the first pass connects";
  ASSERT_TRUE(refusal_reported());
  check_mqqt_connected();
  EXPECT_GE(mqtt_rebuild_waiting_ms(), 0) << "the refusal waits";
  EXPECT_EQ(mqtt_counters().retry_count, 1);
  set_mqtt_Reregister(1);
  check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().retry_count, 2) << "asked for: rebuilt at the next pass";
  EXPECT_EQ(mqtt_rebuild_waiting_ms(), -1);
}

// The wait is drawn from this start's own seed: sessions started anew (the
// module state reset, as a restarted service has it) draw different first
// waits. One seed for all would draw the same wait every time.
TEST_F(RefusedPort, EachStartDrawsItsOwnWaits) {
  std::vector<int> waits;
  for (int start = 0; start < 12; ++start) {
    free_mqtt();
    mqtt_reset_counters_for_test();
    mqtt_set_pauses_ms(0, 0, 0);
    mqtt_set_backoff_for_test(1000, 60000, 60000, 30000);
    check_mqqt_connected();
    ASSERT_TRUE(refusal_reported());
    check_mqqt_connected();
    int w = mqtt_rebuild_waiting_ms();
    ASSERT_GE(w, 0);
    waits.push_back(w);
  }
  int lo = *std::min_element(waits.begin(), waits.end());
  int hi = *std::max_element(waits.begin(), waits.end());
  std::printf("[ backoff  ] first waits of 12 starts: %d..%d ms\n", lo, hi);
  EXPECT_GT(hi - lo, 10000) << "12 draws from 1..60 s";
}

// A broker on trial that never gives a session: once the previous settings
// are back, the next pass connects with them at once, whatever the back-off
// has grown to meanwhile.
std::atomic<int> connects_started{0};
int counting_connect(MqttConf* conf) {
  ++connects_started;
  return opencpu_mqtt_connect(conf);
}

TEST_F(RefusedPort, TrialRollbackDoesNotWait) {
  ops_.mqtt_connect = counting_connect;
  mqtt_set_backoff_for_test(200, 200, 60000, 30000);
  iniSetString(kIniSection, "BrokerTrialSeconds", "2");
  cloudtest::DeadPort dead;
  ASSERT_EQ(store_broker_settings("127.0.0.1", dead.port(), nullptr, nullptr), 1);
  free_mqtt();
  broker_trial_load();
  set_mqtt_Reregister(1);
  BrokerTrialStatus st{};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    check_mqqt_connected();
    broker_trial_status(&st);
    if (st.state != kTrialRunning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(st.state, kTrialRolledBack);
  int tried = connects_started.load();
  ASSERT_GE(tried, 2) << "the trial's broker was tried again after a wait";
  check_mqqt_connected();
  EXPECT_EQ(connects_started.load(), tried + 1) << "connected with the previous settings";
  EXPECT_EQ(mqtt_rebuild_waiting_ms(), -1);
}

// With waits between the rebuilds, the fifth rebuild in a row still restarts
// the data link once: four waits drawn (the first connect waits none).
TEST_F(RefusedPort, FiveRebuildsWithWaitsStillRestartTheDataLink) {
  mqtt_set_backoff_for_test(100, 100, 800, 30000);
  int waits = 0, prev = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (peers().lte_releases == 0 && std::chrono::steady_clock::now() < end) {
    check_mqqt_connected();
    int w = mqtt_rebuild_waiting_ms();
    if (w >= 0 && prev < 0) ++waits;
    prev = w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(peers().lte_releases, 1);
  EXPECT_EQ(peers().airplane, (std::vector<int>{1, 0}));
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(mqtt_counters().retry_count, 0);
}

// A broker that grants the subscriptions and never acknowledges a publication.
class StalledBroker : public Session {
 protected:
  StalledBroker() : broker_(true) {}
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    settings_ = broker_at(broker_.port(), 30);
    Session::SetUp();
  }
  cloudtest::RefusingBroker broker_;
};

// Waiting for unacknowledged answers before a restart: one deadline for all of
// them, and the session stays usable while it runs.
TEST_F(StalledBroker, WaitForPendingHasOneDeadlineAndNoLock) {
  check_mqqt_connected();
  for (int i = 0; i < 100 && get_mqqt_connected() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(get_mqqt_connected(), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(opencpu_mqtt_post("pt/x", "AB", 2), 1);

  auto t0 = std::chrono::steady_clock::now();
  auto wait = std::async(std::launch::async, [] { mqtt_wait_pending(2000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it is waiting now
  auto check = std::async(std::launch::async, [] { return get_mqqt_connected(); });
  ASSERT_EQ(check.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "the connected check waited for the deliveries";
  EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "four answers are still unacknowledged";
  wait.get();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 5.0) << "2 s in all, not 2 s for each of four";
}

// A record whose acknowledgement is awaited: a broker that never acknowledges
// gives 0 after the time given, and the session stays usable meanwhile.
TEST_F(StalledBroker, AwaitedRecordWithoutAcknowledgementFailsInTime) {
  EXPECT_EQ(post_iot_tidy_data_acked(500), 0);  // not subscribed yet: nothing sent
  check_mqqt_connected();
  for (int i = 0; i < 100 && get_mqqt_connected() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(get_mqqt_connected(), 1);
  auto t0 = std::chrono::steady_clock::now();
  auto acked = std::async(std::launch::async, [] { return post_iot_tidy_data_acked(1500); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(opencpu_mqtt_post("pt/x", "AB", 2), 1) << "other publications are not held up";
  EXPECT_EQ(acked.get(), 0);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.4);
  EXPECT_LT(waited, 5.0);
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
    prepare_broker();
    ASSERT_TRUE(broker_->start()) << broker_->log();
    settings_ =
        "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(device_port()) +
        "\nMqttPing=" + std::to_string(keepalive()) +
        "\nMqttUserName=bike\nMqttUserPass=" + password() + "\nTidyDataInterval=0\n" +
        more_settings();
    Session::SetUp();
    {
      std::lock_guard<std::mutex> lk(arrived().mu);
      arrived().items.clear();  // what an earlier case's broker delivered
    }
    opencpu_mqtt_recv_register(on_message);
  }
  void TearDown() override {
    Session::TearDown();
    broker_.reset();
  }
  virtual std::string password() const { return "s3cret-pass"; }
  virtual int keepalive() const { return 5; }
  // Set-ups of the TLS tests: listeners added before the broker starts, the
  // port the device is given, settings added to the file.
  virtual void prepare_broker() {}
  virtual int device_port() const { return broker_->port(); }
  virtual std::string more_settings() const { return ""; }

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
  // Stops and starts the broker; true once the health passes (as the
  // supervision loop runs them) reconnected and the subscriptions are back,
  // within 30 s.
  bool restart_broker_and_await_reconnect() {
    broker_->stop();
    for (int i = 0; i < 100 && mqtt_client_connected() == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!broker_->start()) return false;
    return pass_until_connected(30);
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

// The record the backup-battery cycle sends before it sleeps: 1 only once the
// broker acknowledged it, and a subscriber receives it.
TEST_F(BrokerSession, AwaitedRecordIsAcknowledgedAndArrives) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  auto sub = std::async(std::launch::async, [&] {
    return cloudtest::run("mosquitto_sub " + broker_->args() +
                          " -t 'pt/ebike/devices/+/tidy/data/' -C 1 -W 15 -v 2>&1");
  });
  std::string expected_topic = std::string("pt/ebike/devices/") + cloudtest::kImei + "/tidy/data/";
  for (int i = 0;
       i < 100 && sub.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
    EXPECT_EQ(post_iot_tidy_data_acked(5000), 1);
  std::string got = sub.get();
  EXPECT_EQ(got.rfind(expected_topic + " 0101", 0), 0u) << got;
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

// A connection the broker closes while it stays up (another client took the
// identifier over): the library does not connect again by itself; only the
// health passes do, after the back-off's wait. No pass runs here.
TEST_F(BrokerSession, LibraryDoesNotReconnectByItself) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  size_t mark = broker_->log().size();
  cloudtest::run("mosquitto_pub " + broker_->args() + " -i " + cloudtest::kImei +
                 " -q 1 -t 'pt/takeover' -m x 2>&1");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && mqtt_client_connected() == 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(mqtt_client_connected(), 0) << "the takeover closed the session";
  // The library's own reconnect would be back within its 1 s minimum interval.
  auto watch = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < watch) {
    ASSERT_EQ(mqtt_client_connected(), 0) << "the library reconnected by itself\n"
                                          << broker_->log().substr(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// With the real back-off: a lost session is rebuilt only after the wait
// drawn for it (1 to 5 s the first time; the library does not reconnect on its
// own meanwhile), and one bike alone is back within that wait of its broker
// returning. Passes every 100 ms, as fast as the waits can be watched.
TEST_F(BrokerSession, LostSessionWaitsItsBackoffAndComesBackSoon) {
  mqtt_set_backoff_for_test(1000, 5000, 60000, 30000);
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  broker_->stop();
  auto drawn_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wait_ms = -1;
  while (std::chrono::steady_clock::now() < drawn_by && (wait_ms = mqtt_rebuild_waiting_ms()) < 0) {
    check_mqqt_connected();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(wait_ms, 0) << "no wait was drawn for the lost session";
  EXPECT_LE(wait_ms, 5000);
  EXPECT_GE(wait_ms, 700) << "the floor is 1 s (less what the pass took)";
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int rebuilds = mqtt_counters().retry_count;
  size_t mark = broker_->log().size();
  ASSERT_TRUE(broker_->start());
  auto back = std::chrono::steady_clock::now();
  // Until the wait is over nothing connects: no rebuild, no library reconnect.
  while (std::chrono::steady_clock::now() + std::chrono::milliseconds(200) < due) {
    check_mqqt_connected();
    ASSERT_EQ(mqtt_counters().retry_count, rebuilds) << "rebuilt before its wait was over";
    ASSERT_EQ(mqtt_client_connected(), 0) << "reconnected before its wait was over";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The first attempt after the broker's return connects (slack for a loaded
  // machine: the connect itself and the passes).
  ASSERT_TRUE(pass_until_connected(wait_ms / 1000 + 15)) << broker_->log();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("[ backoff  ] wait drawn %.3f s; back %.1f s after the broker\n", wait_ms / 1000.0,
              took);
  std::string since = broker_->log().substr(mark);
  size_t connects = 0;
  for (size_t at = since.find("New client connected"); at != std::string::npos;
       at = since.find("New client connected", at + 1))
    ++connects;
  EXPECT_EQ(connects, 1u) << "one attempt after the broker returned\n" << since;
  EXPECT_LT(took, wait_ms / 1000.0 + 10.0);
}

// The health passes feed the back-off: failed attempts widen the window, a
// session healthy for the reset time narrows it again. Short times here: the
// first wait is exactly 200 ms, the window doubles, 1.5 s healthy resets it.
TEST_F(BrokerSession, HealthySessionNarrowsTheWaitAgain) {
  mqtt_set_backoff_for_test(200, 200, 60000, 1500);
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  // Passes every 50 ms until N waits were drawn; the last one drawn, in ms.
  auto draw_waits = [](int n) {
    int drawn = 0, last = -1, prev = -1;
    // generous: each attempt may take its connect time-out on a loaded sanitizer run
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (drawn < n && std::chrono::steady_clock::now() < end) {
      check_mqqt_connected();
      int w = mqtt_rebuild_waiting_ms();
      if (w >= 0 && prev < 0) {
        ++drawn;
        last = w;
      }
      prev = w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return drawn == n ? last : -1;
  };
  broker_->stop();
  // Windows 200, 400, 800, 1600 ms, then the fifth wait from 200..3200 ms.
  int wide = draw_waits(5);
  ASSERT_GE(wide, 0) << "five waits drawn";
  ASSERT_TRUE(broker_->start());
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  // Healthy for longer than the reset time (passes see it).
  auto healthy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < healthy_until) {
    ASSERT_EQ(check_mqqt_connected(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  broker_->stop();
  int narrow = draw_waits(1);
  std::printf("[ backoff  ] fifth wait %d ms; after a healthy session %d ms\n", wide, narrow);
  ASSERT_GE(narrow, 0);
  EXPECT_LE(narrow, 200) << "the first window again (200 ms)";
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

// The session's connection sends without Nagle's delay, after the first
// connect and after the session reconnected.
std::vector<int> broker_sockets(int port) {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      fds.push_back(fd);
  }
  return fds;
}
bool all_nodelay(const std::vector<int>& fds) {
  for (int fd : fds) {
    int v = 0;
    socklen_t n = sizeof v;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &n) != 0 || v == 0) return false;
  }
  return !fds.empty();
}

TEST_F(BrokerSession, ConnectionSendsWithoutDelay) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  EXPECT_TRUE(all_nodelay(broker_sockets(broker_->port())));
  ASSERT_TRUE(restart_broker_and_await_reconnect()) << broker_->log();
  EXPECT_TRUE(all_nodelay(broker_sockets(broker_->port())));
}

// Commands through the broker into the downlink queue: a burst larger than the
// queue loses nothing and is handled in the order it was sent. The keep-alive
// is long, so nothing but the service itself moves what the library holds.
class CommandBurst : public BrokerSession {
 protected:
  int keepalive() const override { return 120; }
  void SetUp() override {
    BrokerSession::SetUp();
    ASSERT_EQ(init_pelta_handle(), 1);
    opencpu_mqtt_recv_register(dev_yun_recv_handler);
    ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
    cloud_dispatch_hold(true);
  }
  void TearDown() override {
    cloud_dispatch_hold(false);
    BrokerSession::TearDown();
  }
  std::string request(const std::string& id) {
    return std::string("pt/ebike/devices/") + cloudtest::kImei + "/cmd/request/" + id;
  }
  // Publishes N commands (ids PREFIX0 ...) one after the other, then waits
  // until the queue is full.
  void send_burst(const std::string& prefix, int n, uint16_t cmd) {
    for (int i = 0; i < n; ++i) {
      uint8_t body[2] = {static_cast<uint8_t>(i + 1), 0x00};
      std::vector<uint8_t> rec = cloudtest::cmd_request(cmd, {body[0], body[1]});
      cloud_publish(request(prefix + std::to_string(i)), cloudtest::hex(rec));
    }
    // up to 30 s: a loaded sanitizer run delivers the burst slowly
    for (int i = 0; i < 600 && !queue_full(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(queue_full());
  }
  static bool queue_full() {
    for (int i = 0; i < kCloudSlots; ++i) {
      CloudBuffer b;
      cloud_slot_copy(i, &b);
      if (b.topic[0] == 0) return false;
    }
    return true;
  }
  // A cloud subscriber collecting COUNT command responses (started, subscribed).
  std::future<std::string> collect(int count) {
    size_t before = broker_->log().size();
    auto f = std::async(std::launch::async, [this, count] {
      return cloudtest::run("mosquitto_sub " + broker_->args() +
                            " -t 'pt/ebike/devices/+/cmd/response/+' -C " + std::to_string(count) +
                            " -W 60 -v 2>&1");
    });
    for (int i = 0; i < 100; ++i) {
      std::string log = broker_->log().substr(before);
      if (log.find("cmd/response/+") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f;
  }
};

TEST_F(CommandBurst, ThirtyEchoesAllAnsweredInOrder) {
  send_burst("e", 30, 1001);
  auto responses = collect(30);
  cloud_dispatch_hold(false);
  std::istringstream lines(responses.get());
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);)
    ids.push_back(line.substr(line.rfind('/') + 1, line.find(' ') - line.rfind('/') - 1));
  ASSERT_EQ(ids.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], "e" + std::to_string(i));
}

// Commands that publish nothing (here: the IMEI cannot be read, so a lock
// command is carried out but not answered) still move the held ones along.
struct LockLog {
  std::mutex mu;
  std::vector<uint8_t> first_bytes;
};
LockLog& lock_log() {
  static LockLog l;
  return l;
}

TEST_F(CommandBurst, UnansweredCommandsDoNotStrandTheRest) {
  {
    std::lock_guard<std::mutex> lk(lock_log().mu);
    lock_log().first_bytes.clear();  // an earlier run of this case
  }
  send_burst("l", 25, 2);
  hooks_.imei = [](char* out, int cap) {  // too short for a topic
    std::snprintf(out, static_cast<size_t>(cap), "%s", "12345");
    return 5;
  };
  hooks_.motor_lock = [](uint8_t c0, uint8_t, uint16_t* flag) {
    std::lock_guard<std::mutex> lk(lock_log().mu);
    lock_log().first_bytes.push_back(c0);
    *flag = 1;
    return 1;
  };
  cloud_publish(request("last"), cloudtest::hex(cloudtest::cmd_request(1002, {0x2C, 0x01})));
  auto responses = collect(1);  // the interval command answers without the IMEI
  cloud_dispatch_hold(false);
  std::string got = responses.get();
  EXPECT_NE(got.find("/cmd/response/last"), std::string::npos) << got;
  std::lock_guard<std::mutex> lk(lock_log().mu);
  ASSERT_EQ(lock_log().first_bytes.size(), 25u);
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(lock_log().first_bytes[static_cast<size_t>(i)], i + 1) << i;
}

// ---- TLS to the broker (MqttTls=1) ---------------------------------------------------

// The device is given the broker's TLS listener; the command-line clients keep
// the plain one. SERVER names the certificate the broker shows, CA the file
// installed as MqttCaFile ("" leaves the setting empty: the system store).
class TlsSession : public BrokerSession {
 protected:
  void prepare_broker() override {
    mLogInit(LOG_TRACE, LOG_OUT_FILE);
    pki_ = cloudtest::make_test_pki(sandbox.path("/tmp"));
    ASSERT_TRUE(pki_.ok) << "openssl could not make the test certificates";
    broker_->add_tls_listener(pki_.file(server_cert()), pki_.file(server_key()));
    if (!ca_file().empty())
      sandbox.write(kCaDevicePath, cloudtest::run("cat '" + pki_.file(ca_file().c_str()) + "'"));
  }
  void TearDown() override {
    BrokerSession::TearDown();
    mLogInit(LOG_ERROR, LOG_OUT_CONSOLE);
  }
  int device_port() const override { return broker_->tls_port(); }
  // The broker's port on which the device's client (the IMEI) connected.
  std::string client_port() const {
    std::string log = broker_->log();
    // "New client connected from 127.0.0.1:<source port> as <IMEI> (...)"
    std::string as = std::string(" as ") + cloudtest::kImei + " ";
    const std::string from = "New client connected from 127.0.0.1:";
    size_t at = log.find(as);
    size_t begin = at == std::string::npos ? at : log.rfind(from, at);
    if (begin == std::string::npos) return "";
    std::string source = log.substr(begin + from.size(), at - begin - from.size());
    // "New connection from 127.0.0.1:<source port> on port <port>."
    std::string conn = "New connection from 127.0.0.1:" + source + " on port ";
    size_t c = log.find(conn);
    if (c == std::string::npos) return "";
    c += conn.size();
    return log.substr(c, log.find('.', c) - c);
  }
  std::string more_settings() const override {
    return std::string("MqttTls=1\nMqttCaFile=") + (ca_file().empty() ? "" : kCaDevicePath) + "\n";
  }
  virtual const char* server_cert() const { return "server.pem"; }
  virtual const char* server_key() const { return "server.key"; }
  virtual std::string ca_file() const { return "ca.pem"; }
  static constexpr const char* kCaDevicePath = "/iot/conf/mqtt-ca.pem";
  cloudtest::TestPki pki_;
};

// Verified against the CA file: subscribed, commands arrive, the connection
// sends without Nagle's delay (also after the session reconnected)
// and the broker saw the client on its TLS port only.
TEST_F(TlsSession, VerifiedSessionCarriesCommandsWithoutDelay) {
  ASSERT_TRUE(pass_until_connected(30)) << broker_->log() << sandbox.log_today();
  EXPECT_EQ(client_port(), std::to_string(broker_->tls_port())) << broker_->log();
  EXPECT_NE(sandbox.log_today().find("Login Mqtt Service:ssl://127.0.0.1:" +
                                     std::to_string(broker_->tls_port())),
            std::string::npos);
  EXPECT_TRUE(all_nodelay(broker_sockets(broker_->tls_port())));

  std::string req = std::string("pt/ebike/devices/") + cloudtest::kImei + "/cmd/request/41";
  cloud_publish(req, "0103000F0A0B0C0D06E9030155");
  for (int i = 0; i < 100 && arrived_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(arrived_count(), 1u);
  EXPECT_EQ(arrived().items[0].first, req);

  ASSERT_TRUE(restart_broker_and_await_reconnect()) << broker_->log();
  EXPECT_TRUE(all_nodelay(broker_sockets(broker_->tls_port())));
}

// A broker that cannot be verified: the session never comes up, the log says
// why, the broker never sees a CONNECT (the login stays on the device), and
// the next passes try again over TLS.
struct Refusal {
  const char* name;
  const char* server;  // certificate the broker shows (and its key)
  const char* ca;      // CA file installed; "" for the system store
  const char* reason;  // in the service's log
};
const Refusal kRefusals[] = {
    {"WrongCa", "server", "wrong-ca.pem", "refused: certificate verify failed (OpenSSL error"},
    {"SystemStore", "server", "", "refused: certificate verify failed (OpenSSL error"},
    {"OtherHostName", "other", "ca.pem",
     "refused: the broker's certificate does not name 127.0.0.1"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class TlsRefusal : public TlsSession, public ::testing::WithParamInterface<Refusal> {
 protected:
  const char* server_cert() const override { return cert_.c_str(); }
  const char* server_key() const override { return key_.c_str(); }
  std::string ca_file() const override { return GetParam().ca; }
  std::string cert_ = std::string(GetParam().server) + ".pem";
  std::string key_ = std::string(GetParam().server) + ".key";
};

TEST_P(TlsRefusal, NeverComesUpAndSaysWhy) {
  const Refusal& r = GetParam();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int tries = 0;
  while (std::chrono::steady_clock::now() < end &&
         (tries < 2 || sandbox.log_today().find(r.reason) == std::string::npos)) {
    int before = mqtt_counters().retry_count;
    check_mqqt_connected();
    if (mqtt_counters().retry_count != before) ++tries;
    EXPECT_EQ(get_mqqt_connected(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string log = sandbox.log_today();
  EXPECT_NE(log.find(r.reason), std::string::npos) << log;
  EXPECT_NE(log.find("mqtt: TLS connection to ssl://127.0.0.1:" +
                     std::to_string(broker_->tls_port()) + " " + r.reason),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tcp://"), std::string::npos) << "no plain fallback\n" << log;
  EXPECT_GE(tries, 2) << "retried";
  EXPECT_EQ(get_mqtt_subscribel(), 0);
  EXPECT_EQ(broker_->log().find("New client connected"), std::string::npos) << broker_->log();
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

// A CA file that is not there: said in the log, no connection is attempted.
class TlsMissingCaFile : public TlsSession {
  std::string ca_file() const override { return ""; }
  std::string more_settings() const override {
    return "MqttTls=1\nMqttCaFile=/iot/conf/no-such-ca.pem\n";
  }
};

TEST_F(TlsMissingCaFile, RefusedWithTheFileNamed) {
  for (int i = 0; i < 3; ++i) check_mqqt_connected();
  EXPECT_EQ(mqtt_counters().client_exists, 0);
  std::string log = sandbox.log_today();
  EXPECT_NE(log.find("TLS CA file /iot/conf/no-such-ca.pem cannot be read"), std::string::npos)
      << log;
  EXPECT_EQ(broker_->log().find("New client connected"), std::string::npos) << broker_->log();
}

}  // namespace

// ---- a new broker on trial -------------------------------------------------------

// The session is up with the broker of the fixture; a switch then changes the
// broker settings (as the cloud's, the bus's and the app's switches do) and
// the service "restarts" (client gone, trial state read from its file). The
// new settings either pass their trial (the first subscribed session) or the
// previous ones come back, and the cloud hears of it on the event topic.
class BrokerTrial : public BrokerSession {
 protected:
  std::string more_settings() const override {
    return "BrokerTrialSeconds=8\nBrokerTrialRefusals=3\n";
  }
  void restart() {
    free_mqtt();
    broker_trial_load();
    set_mqtt_Reregister(1);
  }
  std::future<std::string> watch_events() {
    size_t before = broker_->log().size();
    auto f = std::async(std::launch::async, [this] {
      return cloudtest::run("mosquitto_sub " + broker_->args() +
                            " -t 'pt/ebike/devices/+/evt/data/' -C 1 -W 60 -v 2>&1");
    });
    for (int i = 0; i < 100; ++i) {
      if (broker_->log().substr(before).find("evt/data/") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f;
  }
  // Health passes until the trial is over (state none) and the session is up.
  bool pass_until_settled(int timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      check_mqqt_connected();
      BrokerTrialStatus st;
      broker_trial_status(&st);
      if (get_mqqt_connected() == 1 && st.state == kTrialNone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

TEST_F(BrokerTrial, StrandingSwitchesComeBackToThePreviousBroker) {
  // A broker that knows another user only: it refuses our login.
  sandbox.write("/tmp/other/.keep", "");
  cloudtest::Broker other(sandbox.path("/tmp/other"), "someone", "else");
  ASSERT_TRUE(other.ok() && other.start()) << other.log();
  cloudtest::DeadPort dead;
  struct Case {
    const char* what;
    int port;
    const char* pass;
    const char* trial_seconds;  // long where the refusals are to decide
    int reason;                 // event bytes 7-8
  } cases[] = {
      {"wrong password", broker_->port(), "wrong-pass", "120", kTrialLoginRefused},
      {"dead host (nobody listens)", dead.port(), "s3cret-pass", "8", kTrialTimedOut},
      {"refused login", other.port(), "s3cret-pass", "120", kTrialLoginRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
    iniSetString(kIniSection, "BrokerTrialSeconds", c.trial_seconds);
    ASSERT_EQ(store_broker_settings("127.0.0.1", c.port, "bike", c.pass), 1);
    EXPECT_EQ(ini("MqttUserPass"), c.pass);
    auto events = watch_events();
    auto t0 = std::chrono::steady_clock::now();
    restart();
    ASSERT_TRUE(pass_until_settled(60)) << broker_->log();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ trial    ] %s: back online with the previous broker after %.1f s\n", c.what,
                took);
    EXPECT_EQ(ini("MqttPort"), std::to_string(broker_->port()));
    EXPECT_EQ(ini("MqttUserPass"), "s3cret-pass");
    // Event record: 01 00 FF FF FF FF, code 04, the reason, the restored port.
    char want[32];
    std::snprintf(want, sizeof want, "0100FFFFFFFF04%02X00%02X%02X", c.reason,
                  broker_->port() & 0xFF, broker_->port() >> 8);
    std::string got = events.get();
    EXPECT_NE(got.find(std::string("/evt/data/ ") + want), std::string::npos) << got;
    // Once back, it stays: a later restart uses the previous broker again.
    restart();
    ASSERT_TRUE(pass_until_connected(20));
    EXPECT_EQ(ini("MqttUserPass"), "s3cret-pass");
  }
}

TEST_F(BrokerTrial, GoodSwitchStaysAcrossRestarts) {
  sandbox.write("/tmp/next/.keep", "");
  cloudtest::Broker next(sandbox.path("/tmp/next"), "rider", "n3w-pass");
  ASSERT_TRUE(next.ok() && next.start()) << next.log();
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  ASSERT_EQ(store_broker_settings("127.0.0.1", next.port(), "rider", "n3w-pass"), 1);
  restart();
  ASSERT_TRUE(pass_until_settled(30)) << next.log();
  EXPECT_NE(next.log().find("u'rider'"), std::string::npos);
  // Well past the trial time, through restarts: the new broker stays.
  for (int i = 0; i < 3; ++i) {
    restart();
    ASSERT_TRUE(pass_until_connected(20)) << next.log();
    for (int k = 0; k < 15; ++k) {
      check_mqqt_connected();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_EQ(ini("MqttPort"), std::to_string(next.port()));
  EXPECT_EQ(ini("MqttUserName"), "rider");
  BrokerTrialStatus st;
  broker_trial_status(&st);
  EXPECT_EQ(st.state, kTrialNone);
}

// The time on trial is kept on disk: restarts (or power cuts) every 11 s
// during a 20 s trial continue it; they do not start it again.
TEST_F(BrokerTrial, TrialTimeSurvivesRestarts) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  iniSetString(kIniSection, "BrokerTrialSeconds", "20");
  cloudtest::DeadPort dead;
  ASSERT_EQ(store_broker_settings("127.0.0.1", dead.port(), nullptr, nullptr), 1);
  BrokerTrialStatus st{};
  int restarts = 0;
  for (; restarts < 4; ++restarts) {
    restart();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(11);
    while (std::chrono::steady_clock::now() < end) {
      check_mqqt_connected();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    broker_trial_status(&st);
    if (st.state != kTrialRunning) break;
  }
  EXPECT_LE(restarts, 1) << "the trial began anew at each restart (" << st.seconds << " s)";
  ASSERT_TRUE(pass_until_settled(30));
  EXPECT_EQ(ini("MqttPort"), std::to_string(broker_->port()));
}

namespace {

// Resident memory of this process in KiB.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Lines of the file at PATH holding WHAT, read line by line (the broker's log
// grows to megabytes: a copy of it would be this process's memory).
size_t lines_with(const std::string& path, const std::string& what) {
  std::ifstream f(path);
  std::string line;
  size_t n = 0;
  while (std::getline(f, line))
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

// A flood of large requests while the dispatcher is busy: what the service
// holds is bounded (a queue's worth is handled, the rest dropped), and the
// memory comes back once the dispatcher has caught up.
TEST_F(CommandBurst, FloodWhileBusyIsBoundedAndMemoryComesBack) {
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFlood = 600;  // qemu-arm, sanitizers: still five times what may be held
#else
  constexpr int kFlood = 3000;  // within the case time-out on a loaded machine
#endif
  // An interval command padded to a full record: 2026 characters each, one
  // short answer; the same request every time, so run once and answered again.
  std::vector<uint8_t> rec = cloudtest::cmd_request(1002, {0x2C, 0x01});
  rec.resize(1013, 0x00);
  std::string payload = cloudtest::hex(rec);
  std::string lines = sandbox.path("/tmp/flood.txt");
  {
    std::ofstream f(lines);
    for (int i = 0; i < kFlood; ++i) f << payload << "\n";
  }
  const std::string log = broker_->log_path();
  long before = rss_kib();
  cloudtest::run("mosquitto_pub " + broker_->args() + " -q 1 -t '" + request("flood") + "' -l < '" +
                 lines + "' 2>&1");
  // Every message reached the service and was acknowledged by it.
  std::string ack = std::string("Received PUBACK from ") + cloudtest::kImei;
  long peak = before;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (lines_with(log, ack) < static_cast<size_t>(kFlood) &&
         std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, rss_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(lines_with(log, ack), static_cast<size_t>(kFlood));
  for (int i = 0; i < 20; ++i) {  // the library hands them over after acknowledging them
    peak = std::max(peak, rss_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("[ flood    ] %d messages of %zu characters while busy: RSS %ld KiB, peak %ld KiB\n",
              kFlood, payload.size(), before, peak);
// Under qemu-arm the figure is the emulator's (its code cache grows); under the
// sanitizers freed memory stays in their quarantine. There only the count holds.
#if !defined(__arm__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - before, 4 * 1024) << "the held messages are not bounded";
#endif

  // Once the dispatcher runs: a queue's worth answered, then the marker sent
  // after the flood (so everything before it was handled).
  cloud_dispatch_hold(false);
  cloud_publish(request("after"), cloudtest::hex(cloudtest::cmd_request(1001, {0x01})));
  end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (lines_with(log, "/cmd/response/after") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(lines_with(log, "/cmd/response/after"), 0u);
  size_t answers = lines_with(log, "/cmd/response/flood");
  EXPECT_GE(answers, static_cast<size_t>(kCloudSlots));
  EXPECT_LE(answers, static_cast<size_t>(kCloudSlots + kCloudWaitingMax))
      << "more was held than the queue and its waiting list";
  long after = rss_kib();
  std::printf("[ flood    ] after the dispatcher caught up: RSS %ld KiB (%zu answers)\n", after,
              answers);
#if !defined(__arm__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 2 * 1024) << "the memory did not come back";
#endif
}

// An awaited record whose acknowledgement comes after its waiter gave up (the
// broker stopped, then let go on) leaves nothing pending: once the broker has
// sent that acknowledgement, a wait for pending publications ends at once
// instead of running to its deadline.
TEST_F(BrokerSession, LateAckOfAnAbandonedRecordLeavesNothingPending) {
  ASSERT_TRUE(pass_until_connected(20)) << broker_->log();
  ASSERT_EQ(post_iot_tidy_data_acked(5000), 1);
  const std::string log = broker_->log_path();
  const std::string sent = std::string("Sending PUBACK to ") + cloudtest::kImei;
  const size_t acks_before = lines_with(log, sent);
  kill(broker_->pid(), SIGSTOP);
  EXPECT_EQ(post_iot_tidy_data_acked(500), 0);  // the waiter gives up
  kill(broker_->pid(), SIGCONT);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_with(log, sent) <= acks_before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(lines_with(log, sent), acks_before) << "the broker never acknowledged the record";
  ASSERT_EQ(get_mqqt_connected(), 1);
  auto t0 = std::chrono::steady_clock::now();
  mqtt_wait_pending(10000);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 5.0) << "nothing is pending, yet the wait took " << waited << " s";
}
}  // namespace
