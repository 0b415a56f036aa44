#include "cloud/mqtt_session.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cloud/peers.h"
#include "cloud/records.h"
#include "core/config.h"
#include "core/log.h"
#include "core/thread_kit.h"

#define TRACE(fmt, ...) dmsg("%d/%s " fmt, __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr int kFailedStart = 26;  // above the rebuild threshold: the first pass connects
constexpr int kRebuildAfter = 20;
constexpr int kRetriesBeforeRelease = 4;

tk::Mutex* mqtt_mutex = nullptr;
std::atomic<bool> mutex_ready{false};

// The client is created, destroyed and used for publishing only under mqtt_mutex.
MQTTAsync Mqtt_Client = nullptr;

std::atomic<int> mqtt_onSubscribel_success{0};
std::atomic<int> mqtt_force_redial{0};
std::atomic<int> mqtt_failed_count{kFailedStart};
std::atomic<int> mqtt_retry_count{0};
std::atomic<yun_recv_fn> mqtt_callback{nullptr};

// Written before a client exists, read by its callbacks afterwards.
char Imei_Buf[20];
char ClientID_Buf[32];
char MqttService_Buf[128];
char UserName_Buf[32];
char UserPass_Buf[32];

std::atomic<int> rebuild_pause_ms{2000};
std::atomic<int> airplane_pause_ms{2000};
std::atomic<int> settle_pause_ms{5000};

void sleep_ms(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}

// ---- library callbacks (run on the library's threads, under its lock) -------

void onSubscribe_Success(void*, MQTTAsync_successData*) {
  mqtt_failed_count = 0;
  mqtt_onSubscribel_success = 1;
  cloudpeer::dial_mqtt_success();
  dmsg("%d /%s \n", __LINE__, __func__);
}

void onSubscribe_Failure(void*, MQTTAsync_failureData* resp) {
  dmsg("Subscribe failed, rc %d\n", resp ? resp->code : 0);
  mqtt_onSubscribel_success = 0;
  mqtt_force_redial = 1;
}

// Subscribes the four request topics on CLIENT.
void subscribe_requests(MQTTAsync client) {
  struct TopicKind {
    const char* format;
    const char* caption;
  };
  static const TopicKind kinds[] = {
      {kTopicExtraReq, " %d /%s : extra data topic:%s\n"},
      {kTopicCmdReq, " %d /%s : cmd topic:%s\n"},
      {kTopicOtaReq, " %d /%s : ota topic:%s\n"},
      {kTopicBatteryReq, " %d /%s : adv topic:%s\n"},
  };
  char IotReqTopic_Buf[64];
  for (const TopicKind& k : kinds) {
    std::snprintf(IotReqTopic_Buf, sizeof IotReqTopic_Buf, k.format, Imei_Buf);
    dmsg(k.caption, __LINE__, __func__, IotReqTopic_Buf);
    if (k.format == kTopicCmdReq) mlog(LOG_TRACE, k.caption, __LINE__, __func__, IotReqTopic_Buf);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSubscribe_Success;
    opts.onFailure = onSubscribe_Failure;
    opts.context = client;
    int rc = MQTTAsync_subscribe(client, IotReqTopic_Buf, 1, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
      dmsg("Failed to start subscribe, return code %d\n", rc);
      mqtt_force_redial = 1;
    }
  }
}

void onConnect_Success(void* context, MQTTAsync_successData*) {
  TRACE("connected to %s\n", MqttService_Buf);
  subscribe_requests(static_cast<MQTTAsync>(context));
}

// Called after every successful connection. The library's automatic reconnect
// does not call onConnect_Success, so the subscriptions are renewed here.
void MQTT_Connected(void* context, char* cause) {
  if (cause && std::strstr(cause, "onSuccess")) return;  // onConnect_Success subscribes
  TRACE("reconnected (%s)\n", cause ? cause : "-");
  mqtt_onSubscribel_success = 0;
  subscribe_requests(static_cast<MQTTAsync>(context));
}

void onConnect_Failure(void*, MQTTAsync_failureData* resp) {
  dmsg(" %d /%s \n", __LINE__, __func__);
  if (resp) mlog(LOG_ERROR, "mqtt connect failed, code %d\n", resp->code);
  mqtt_onSubscribel_success = 0;
  mqtt_force_redial = 1;
}

void MQTT_Connect_Lost(void*, char* cause) {
  dmsg(" %d /%s \n", __LINE__, __func__);
  mlog(LOG_ERROR, "mqtt connection lost%s%s\n", cause ? ": " : "", cause ? cause : "");
  mqtt_force_redial = 1;
  mqtt_onSubscribel_success = 0;
  cloudpeer::set_sysboot_code(0);
}

int MQTT_Message_Arrivd(void*, char* topic, int, MQTTAsync_message* msg) {
  if (!msg || !msg->payload) {
    dmsg("%d/%s : message payload is NULL\n", __LINE__, __func__);
  } else {
    dmsg("%d/%s : msg len:%d\n", __LINE__, __func__, msg->payloadlen);
    mqtt_failed_count = 0;
    yun_recv_fn handler = mqtt_callback.load();
    if (handler && topic)
      handler(topic, static_cast<const uint8_t*>(msg->payload), msg->payloadlen);
  }
  MQTTAsync_freeMessage(&msg);
  MQTTAsync_free(topic);
  return 1;
}

void onSend_Success(void*, MQTTAsync_successData*) {}

// Publishes under mqtt_mutex (held by the caller).
int publish_locked(const char* topic, const char* text, int len) {
  if (!Mqtt_Client) {
    dmsg(" ## Mqtt_Client == NULL \r");
    return 0;
  }
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSend_Success;
  opts.context = Mqtt_Client;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(text);
  msg.payloadlen = len;
  msg.qos = 1;
  msg.retained = 0;
  int rc = MQTTAsync_sendMessage(Mqtt_Client, topic, &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    dmsg("Failed to start sendMessage, return code %d\n", rc);
    return 0;
  }
  dmsg(" ##send Message successed ");
  return 1;
}

}  // namespace

// ---- session operations -------------------------------------------------------

int init_mqtt() {
  if (!mutex_ready.load()) {
    int rc = 0;
    mqtt_mutex = tk::Thread_create_mutex(&rc);
    mutex_ready = mqtt_mutex != nullptr;
  }
  return 0;
}

void mqtt_lock() {
  if (mutex_ready.load()) tk::Thread_lock_mutex(mqtt_mutex);
}

void mqtt_unlock() {
  if (mutex_ready.load()) tk::Thread_unlock_mutex(mqtt_mutex);
}

int opencpu_mqtt_connect(MqttConf* conf) {
  if (Mqtt_Client) MQTTAsync_destroy(&Mqtt_Client);  // never left connecting on its own
  Mqtt_Client = nullptr;
  if (!conf) return -1;
  char imei[32];
  if (cloudpeer::imei(imei, sizeof imei) < 10) return -1;
  std::snprintf(ClientID_Buf, sizeof ClientID_Buf, "%s", imei);
  if (cloudpeer::imei(Imei_Buf, sizeof Imei_Buf) < 10) {
    mlog(LOG_ERROR, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }
  std::snprintf(MqttService_Buf, sizeof MqttService_Buf, "tcp://%s:%d", conf->hostip,
                static_cast<int>(conf->port));
  std::snprintf(UserName_Buf, sizeof UserName_Buf, "%s", conf->user_name);
  std::snprintf(UserPass_Buf, sizeof UserPass_Buf, "%s", conf->user_pass);

  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, MqttService_Buf, ClientID_Buf, MQTTCLIENT_PERSISTENCE_NONE,
                            nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(LOG_ERROR, "Failed to create client, return code %d\n", rc);
    return -1;
  }
  mlog(LOG_TRACE, "Login Mqtt Service:%s\n", MqttService_Buf);
  dmsg("#imei--> %s", ClientID_Buf);
  dmsg("#service--> %s", MqttService_Buf);

  MQTTAsync_setCallbacks(client, client, MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);
  MQTTAsync_setConnected(client, client, MQTT_Connected);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = conf->keepalive;
  opts.cleansession = 1;
  opts.username = UserName_Buf;
  opts.password = UserPass_Buf;
  opts.connectTimeout = 3;
  opts.retryInterval = 5;
  opts.automaticReconnect = 1;
  opts.minRetryInterval = 1;
  opts.maxRetryInterval = 60;
  opts.onSuccess = onConnect_Success;
  opts.onFailure = onConnect_Failure;
  opts.context = client;
  rc = MQTTAsync_connect(client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(LOG_ERROR, "Failed to start connect, return code %d\n", rc);
    MQTTAsync_destroy(&client);
    return -1;
  }
  Mqtt_Client = client;
  dmsg("______________________ opencpu_mqtt_connect() ______________________\r\n");
  dmsg("mqtt_conf->user_name: %s\r\n", UserName_Buf);
  dmsg("ClientID_Buf: %s\r\n", ClientID_Buf);
  dmsg("MqttService_Buf: %s\r\n", MqttService_Buf);
  dmsg("____________________________________________________________________\r\n");
  return 0;
}

int opencpu_mqtt_disconnect() { return 0; }

int connect_mqtt() {
  mqtt_lock();
  MqttConf conf;
  std::memset(&conf, 0, sizeof conf);
  if (get_mqttinfo(&conf) == 1) {
    dev_mqtt_connect(&conf);
  } else {
    dmsg("%s get_mqttinfo_failed\n", __func__);
  }
  std::memset(conf.user_pass, 0, sizeof conf.user_pass);
  mqtt_unlock();
  return 0;
}

void free_mqtt() {
  mqtt_lock();
  if (Mqtt_Client) {
    char topic[64];
    std::snprintf(topic, sizeof topic, kTopicBatteryReq, Imei_Buf);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (MQTTAsync_unsubscribe(Mqtt_Client, topic, &opts) == MQTTASYNC_SUCCESS) {
      dmsg("%s MQTTAsync_unsubscribe success\n", __func__);
    } else {
      dmsg("%s MQTTAsync_unsubscribe failed\n", __func__);
    }
    MQTTAsync_destroy(&Mqtt_Client);
    Mqtt_Client = nullptr;
  }
  mqtt_onSubscribel_success = 0;
  mqtt_unlock();
}

int opencpu_mqtt_post(const char* topic, const char* text, int len) {
  if (mqtt_onSubscribel_success.load() == 0) {
    dmsg("opencpu_mqtt_post:---> save_offline_mqtt_data \r");
    return 0;
  }
  if (!topic || !text || len < 0) return 0;
  mqtt_lock();
  int rc = publish_locked(topic, text, len);
  mqtt_unlock();
  return rc;
}

int opencpu_mqtt_pub(const char* text, int len) {
  if (!text || len < 0) return 0;
  dhex("--->>> mqtt send --->>>", text, len);
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, "%s/%s", "/iotresp", Imei_Buf);
  return opencpu_mqtt_post(topic, text, len);
}

int opencpu_mqtt_recv_register(yun_recv_fn handler) {
  mqtt_callback = handler;
  return 0;
}

int get_mqqt_connected() {
  mqtt_lock();
  int ok =
      Mqtt_Client && MQTTAsync_isConnected(Mqtt_Client) && mqtt_onSubscribel_success.load() == 1;
  mqtt_unlock();
  return ok ? 1 : 0;
}

int mqtt_client_connected() {
  mqtt_lock();
  int ok = Mqtt_Client && MQTTAsync_isConnected(Mqtt_Client);
  mqtt_unlock();
  return ok ? 1 : 0;
}

int get_mqtt_subscribel() { return mqtt_onSubscribel_success.load(); }
int get_mqtt_status() { return mqtt_onSubscribel_success.load() == 1 ? 1 : 0; }

int set_mqtt_Reregister(int v) {
  mqtt_force_redial = v;
  return 1;
}

int check_mqqt_connected() {
  if (cloudpeer::factory_mode()) return 0;
  if (!activity_gate()) return 0;
  if (!cloudpeer::lte_data_up()) {
    mqtt_failed_count = kFailedStart;
    return 0;
  }
  if (mqtt_failed_count.load() != 0) {
    dmsg("mqtt_failed_count:%d mqtt_retry_count:%d\n", mqtt_failed_count.load(),
         mqtt_retry_count.load());
  }
  if (mqtt_force_redial.load() == 1 || mqtt_failed_count.load() > kRebuildAfter) {
    if (mqtt_failed_count.load() <= kRebuildAfter) mqtt_failed_count = kFailedStart;
    dmsg(" %d /%s mqtt_failed_count:%d.\n", __LINE__, __func__, mqtt_failed_count.load());
    free_mqtt();
    sleep_ms(rebuild_pause_ms.load());
    connect_mqtt();
    mqtt_retry_count += 1;
    mqtt_force_redial = 0;
    mqtt_failed_count = 0;
    if (mqtt_retry_count.load() > kRetriesBeforeRelease) {
      dmsg(" mqtt_failed_count:%d.release lte\n", 0);
      mlog(LOG_ERROR, "mqtt: %d rebuilds without a session, restarting the data link\n",
           mqtt_retry_count.load());
      cloudpeer::lte_release();
      cloudpeer::airplane_on();
      sleep_ms(airplane_pause_ms.load());
      cloudpeer::airplane_off();
      sleep_ms(settle_pause_ms.load());
      mqtt_retry_count = 0;
    }
  }
  mqtt_lock();
  bool exists = Mqtt_Client != nullptr;
  bool connected = exists && MQTTAsync_isConnected(Mqtt_Client);
  mqtt_unlock();
  if (!exists) {
    dmsg(" %d /%s Mqtt_Client == NULL \n", __LINE__, __func__);
    mqtt_failed_count += 1;
    return -1;
  }
  if (connected && mqtt_onSubscribel_success.load() == 1) {
    mqtt_retry_count = 0;
    mqtt_failed_count = 0;
    return 0;
  }
  int n = ++mqtt_failed_count;
  dmsg(" %d /%s mqtt_failed_count:%d ,Subscribel:%d .\n", __LINE__, __func__, n,
       mqtt_onSubscribel_success.load());
  return -1;
}

void* rp410_recovery_handle_task(void*) {
  cloudpeer::report_rollback();
  sleep(10);
  if (get_systerm_backup() == 1) {
    if (cloudpeer::system_backup() == 2) {
      dmsg("\r\n OPENCPU: backup_system_success. \r");
    } else {
      dmsg("\r\n OPENCPU: backup_system_failed. \r");
    }
    set_systerm_backup(0);
  }
  return nullptr;
}

void mqtt_wait_pending(int timeout_ms) {
  mqtt_lock();
  if (Mqtt_Client) {
    MQTTAsync_token* tokens = nullptr;
    if (MQTTAsync_getPendingTokens(Mqtt_Client, &tokens) == MQTTASYNC_SUCCESS && tokens) {
      for (int i = 0; tokens[i] != -1; ++i)
        MQTTAsync_waitForCompletion(Mqtt_Client, tokens[i], static_cast<unsigned long>(timeout_ms));
      MQTTAsync_free(tokens);
    }
  }
  mqtt_unlock();
}

MqttCounters mqtt_counters() {
  MqttCounters c;
  c.failed_count = mqtt_failed_count.load();
  c.retry_count = mqtt_retry_count.load();
  c.force_redial = mqtt_force_redial.load();
  c.subscribed = mqtt_onSubscribel_success.load();
  mqtt_lock();
  c.client_exists = Mqtt_Client != nullptr;
  mqtt_unlock();
  return c;
}

void mqtt_set_pauses_ms(int rebuild_ms, int airplane_ms, int settle_ms) {
  rebuild_pause_ms = rebuild_ms;
  airplane_pause_ms = airplane_ms;
  settle_pause_ms = settle_ms;
}
