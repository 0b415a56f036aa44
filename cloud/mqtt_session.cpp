#include "cloud/mqtt_session.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "cloud/peers.h"
#include "cloud/reconnect_backoff.h"
#include "cloud/records.h"
#include "core/broker_settings.h"
#include "core/config.h"
#include "core/log.h"
#include "core/thread_kit.h"
#include "platform/paths.h"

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

// The broker trial the current client was built under (0: none); read by its callbacks.
std::atomic<int> client_trial{0};

// The broker's address as configured at connect time (read by the callbacks).
char BrokerHost_Buf[64];
int BrokerPort = 0;

// TLS (MqttTls=1): the CA file as a host path ("" for the system store).
char CaFile_Buf[512];

// Publications handed to the library and not yet acknowledged by the broker,
// counted per client (a destroyed client's late callbacks count for nothing).
std::mutex pending_mutex;
std::condition_variable& pending_cond = *new std::condition_variable;  // outlives waiters
uintptr_t pending_generation = 0;                                      // of the current client
int pending_publishes = 0;

std::atomic<int> rebuild_pause_ms{2000};
std::atomic<int> airplane_pause_ms{2000};
std::atomic<int> settle_pause_ms{5000};

void sleep_ms(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- when the next rebuild may start ---------------------------------------------
//
// The library's own reconnect is off (see the connect options): every
// reconnect is a rebuild by the health check, and every rebuild but the first
// of the process and an explicit request waits a random time drawn by the
// back-off, so bikes dropped by the same fault spread their attempts. The
// waiting is done across passes (the supervision loop is not held up). State
// of the supervision thread only, but for the explicit request.
BackoffParams backoff_params;         // the defaults; tests shorten them
ReconnectBackoff* backoff = nullptr;  // drawn from this device's seed, made at first use
int64_t rebuild_due_ms = -1;          // the waiting rebuild may start then; -1 none waiting
bool first_build_done = false;        // the first connect of the process does not wait
std::atomic<int> redial_now{0};       // an explicit request: rebuild at the next pass

ReconnectBackoff& the_backoff() {
  if (!backoff) {
    uint64_t seed = backoff_device_seed(Imei_Buf);
    backoff = new ReconnectBackoff(seed, backoff_params);
    mlog(LOG_DEBUG, "mqtt: reconnect back-off %d..%d s (first window %d s), seed %016llx\n",
         backoff_params.floor_ms / 1000, backoff_params.cap_ms / 1000,
         backoff_params.first_window_ms / 1000, static_cast<unsigned long long>(seed));
  }
  return *backoff;
}

// A waiting rebuild is no longer wanted (the data link went, or the session is
// healthy again): no attempt was made, so the wait gives its attempt back.
void cancel_waiting_rebuild() {
  if (rebuild_due_ms >= 0 && backoff) backoff->cancel_wait();
  rebuild_due_ms = -1;
}

// True when a rebuild that is wanted may start now; otherwise the wait is
// scheduled (once) and the pass goes on to the check.
bool rebuild_may_start() {
  int64_t now = now_ms();
  if (redial_now.exchange(0) != 0 || !first_build_done) {
    rebuild_due_ms = -1;
    return true;
  }
  if (rebuild_due_ms < 0) {
    ReconnectBackoff& b = the_backoff();
    int window = b.window_ms();
    int d = b.next_delay_ms();
    rebuild_due_ms = now + d;
    mlog(LOG_DEBUG, "mqtt: reconnecting in %d.%03d s (attempt %d, drawn from %d.%03d..%d.%03d s)\n",
         d / 1000, d % 1000, b.attempts(), b.params().floor_ms / 1000, b.params().floor_ms % 1000,
         window / 1000, window % 1000);
  }
  if (now < rebuild_due_ms) return false;
  rebuild_due_ms = -1;
  return true;
}

// ---- why a TLS connection was refused ------------------------------------------

// The library reports a failed connect only as
// "TCP/TLS connect failure"; the reason comes from two other places: OpenSSL's
// error text (the library's ssl_error_cb: a certificate that does not verify)
// and the library's trace (a certificate that verifies but does not name the
// host). The first reason of an attempt is kept and logged once, in one line,
// with the connect failure.
std::mutex tls_reason_mutex;
char TlsReason_Buf[200];
std::atomic<bool> tls_connecting{false};  // a TLS connect started and not yet answered

void tls_reason_clear() {
  std::lock_guard<std::mutex> lk(tls_reason_mutex);
  TlsReason_Buf[0] = '\0';
}

// Takes REASON (LEN bytes) unless one is kept already. Outside a connect (the
// library reconnecting on its own) it is logged at once.
void tls_reason_note(const char* reason, size_t len) {
  if (!tls_connecting.load()) {
    mlog(LOG_ERROR, "mqtt: TLS connection to %s refused: %.*s\n", MqttService_Buf,
         static_cast<int>(len), reason);
    return;
  }
  std::lock_guard<std::mutex> lk(tls_reason_mutex);
  if (TlsReason_Buf[0] != '\0') return;
  if (len >= sizeof TlsReason_Buf) len = sizeof TlsReason_Buf - 1;
  std::memcpy(TlsReason_Buf, reason, len);
  TlsReason_Buf[len] = '\0';
}

// One OpenSSL error line ("<thread>:error:<code>:<library>:<function>:<reason>:
// <file>:<line>:<data>"): its reason and code, or the whole line when it has
// another shape.
int tls_error(const char* text, size_t len, void*) {
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  const char* field[7] = {};
  size_t flen[7] = {};
  size_t n = 0, start = 0;
  for (size_t k = 0; k <= len && n < 7; ++k) {
    if (k == len || text[k] == ':') {
      field[n] = text + start;
      flen[n++] = k - start;
      start = k + 1;
    }
  }
  char line[sizeof TlsReason_Buf];
  int w;
  if (n >= 6 && flen[1] == 5 && std::strncmp(field[1], "error", 5) == 0 && flen[5] > 0)
    w = std::snprintf(line, sizeof line, "%.*s (OpenSSL error %.*s)", static_cast<int>(flen[5]),
                      field[5], static_cast<int>(flen[2]), field[2]);
  else
    w = std::snprintf(line, sizeof line, "%.*s", static_cast<int>(len), text);
  if (w > 0) tls_reason_note(line, std::strlen(line));
  return 0;
}

// The library's trace while a TLS connect runs: its host name check.
void tls_trace(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  if (!message || !tls_connecting.load()) return;
  if (std::strstr(message, "X509_check_") && std::strstr(message, " failed")) {
    char line[sizeof TlsReason_Buf];
    int w = std::snprintf(line, sizeof line, "the broker's certificate does not name %s",
                          BrokerHost_Buf);
    if (w > 0) tls_reason_note(line, std::strlen(line));
  }
}

// A TLS connect starts: reasons are collected, the trace reports its checks.
void tls_connect_started() {
  static std::once_flag once;
  std::call_once(once, [] { MQTTAsync_setTraceCallback(tls_trace); });
  tls_reason_clear();
  tls_connecting = true;
  MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
}

// The connect was answered: the trace goes back to errors only.
void tls_connect_ended() {
  if (!tls_connecting.exchange(false)) return;
  MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
}

// ---- library callbacks (run on the library's threads, under its lock) -------

void onSubscribe_Success(void*, MQTTAsync_successData*) {
  mqtt_failed_count = 0;
  mqtt_onSubscribel_success = 1;
  broker_trial_subscribed(client_trial.load());
  cloudpeer::dial_mqtt_success();
  cloudpeer::session_proven();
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

// Turns Nagle's algorithm off on the session's TCP connection. The library
// (Debian's Paho C 1.3) has no option for it and does not show its socket, so
// the socket is found among the process's descriptors by its peer: a
// connected TCP socket whose remote port is the broker's (and, for a broker
// given as an address, whose remote address is that address). Without it a
// command's response waits in the kernel until the broker acknowledges the
// packet before it (its QoS 1 acknowledgement), which the broker's delayed
// ACK makes tens of milliseconds. A false match can only be another
// connection to the same port losing Nagle's delay, which does it no harm.
// Runs after every connection the library makes (plain TCP or TLS alike: TLS
// runs over the same socket).
void set_nodelay_on_broker_socket() {
  if (BrokerPort <= 0) return;
  in_addr want4{};
  in6_addr want6{};
  bool is4 = inet_pton(AF_INET, BrokerHost_Buf, &want4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, BrokerHost_Buf, &want6) == 1;
  rlimit rl{};
  long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<long>(rl.rlim_cur) : 1024;
  if (limit <= 0 || limit > 65536) limit = 65536;
  int set = 0;
  pollfd batch[256];
  for (long base = 0; base < limit; base += 256) {
    int n = static_cast<int>(limit - base < 256 ? limit - base : 256);
    for (int i = 0; i < n; ++i) batch[i] = pollfd{static_cast<int>(base + i), 0, 0};
    if (poll(batch, static_cast<nfds_t>(n), 0) < 0) return;
    for (int i = 0; i < n; ++i) {
      if (batch[i].revents & POLLNVAL) continue;  // not an open descriptor
      int fd = batch[i].fd;
      int type = 0;
      socklen_t tl = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
      sockaddr_storage peer{};
      socklen_t pl = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      bool match = false;
      if (peer.ss_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&peer);
        match = ntohs(a->sin_port) == BrokerPort && (!is4 || a->sin_addr.s_addr == want4.s_addr) &&
                !is6;
      } else if (peer.ss_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        match = ntohs(a->sin6_port) == BrokerPort && !is4 &&
                (!is6 || std::memcmp(&a->sin6_addr, &want6, sizeof want6) == 0);
      }
      if (!match) continue;
      int one = 1;
      if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++set;
    }
  }
  if (set == 0)
    mlog(LOG_ERROR, "mqtt: the broker connection was not found to send without delay\n");
}

void onConnect_Success(void* context, MQTTAsync_successData*) {
  tls_connect_ended();
  TRACE("connected to %s\n", MqttService_Buf);
  set_nodelay_on_broker_socket();
  subscribe_requests(static_cast<MQTTAsync>(context));
}

// Called after every successful connection. A reconnect by the library (its
// automatic reconnect, off today) does not call onConnect_Success, so the
// subscriptions would be renewed here.
void MQTT_Connected(void* context, char* cause) {
  if (cause && std::strstr(cause, "onSuccess")) return;  // onConnect_Success subscribes
  TRACE("reconnected (%s)\n", cause ? cause : "-");
  set_nodelay_on_broker_socket();
  mqtt_onSubscribel_success = 0;
  subscribe_requests(static_cast<MQTTAsync>(context));
}

void onConnect_Failure(void*, MQTTAsync_failureData* resp) {
  dmsg(" %d /%s \n", __LINE__, __func__);
  char reason[sizeof TlsReason_Buf] = "";
  if (tls_connecting.load()) {
    std::lock_guard<std::mutex> lk(tls_reason_mutex);
    std::memcpy(reason, TlsReason_Buf, sizeof reason);
  }
  tls_connect_ended();
  if (reason[0])
    mlog(LOG_ERROR, "mqtt: TLS connection to %s refused: %s\n", MqttService_Buf, reason);
  else if (resp)
    mlog(LOG_ERROR, "mqtt connect failed, code %d%s%s\n", resp->code, resp->message ? ": " : "",
         resp->message ? resp->message : "");
  // The broker answered the login with a refusal (CONNACK: identifier
  // rejected, bad user name or password, not authorised).
  if (resp && (resp->code == 2 || resp->code == 4 || resp->code == 5))
    broker_trial_refused(client_trial.load(), resp->code);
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

thread_local int arrival_retained = 0;  // of the delivery being handed over now

int MQTT_Message_Arrivd(void*, char* topic, int, MQTTAsync_message* msg) {
  if (!msg || !msg->payload) {
    dmsg("%d/%s : message payload is NULL\n", __LINE__, __func__);
  } else {
    dmsg("%d/%s : msg len:%d\n", __LINE__, __func__, msg->payloadlen);
    mqtt_failed_count = 0;
    // The handler copies the message or drops it (its queue bounds what is
    // held); nothing is left with the library, whose own queue has no bound.
    yun_recv_fn handler = mqtt_callback.load();
    if (handler && topic) {
      arrival_retained = msg->retained ? 1 : 0;
      handler(topic, static_cast<const uint8_t*>(msg->payload), msg->payloadlen);
      arrival_retained = 0;
    }
  }
  MQTTAsync_freeMessage(&msg);
  MQTTAsync_free(topic);
  return 1;
}

// A publication's delivery ended (acknowledged, or failed).
void publish_done(void* context) {
  std::lock_guard<std::mutex> lk(pending_mutex);
  if (reinterpret_cast<uintptr_t>(context) != pending_generation || pending_publishes == 0) return;
  if (--pending_publishes == 0) pending_cond.notify_all();
}

void onSend_Success(void* context, MQTTAsync_successData*) { publish_done(context); }
void onSend_Failure(void* context, MQTTAsync_failureData*) { publish_done(context); }

// Publications whose acknowledgement a caller awaits (mqtt_post_acked), by a
// number of their own: a late callback of a waiter that gave up finds nothing.
// Guarded by pending_mutex; at most a few entries (one per waiting caller).
struct AckWait {
  uintptr_t generation;
  int result;      // 0 pending, 1 acknowledged, -1 failed
  bool abandoned;  // its waiter gave up: the late callback only takes back the pending count
};
std::map<uintptr_t, AckWait>& ack_waits() {
  static auto* m = new std::map<uintptr_t, AckWait>;  // outlives late callbacks
  return *m;
}
uintptr_t ack_next = 0;

void ack_done(void* context, int result) {
  uintptr_t generation = 0;
  {
    std::lock_guard<std::mutex> lk(pending_mutex);
    auto it = ack_waits().find(reinterpret_cast<uintptr_t>(context));
    if (it == ack_waits().end()) return;
    if (it->second.result == 0) it->second.result = result;
    generation = it->second.generation;
    if (it->second.abandoned) ack_waits().erase(it);
    pending_cond.notify_all();
  }
  publish_done(reinterpret_cast<void*>(generation));
}
void onAcked_Success(void* context, MQTTAsync_successData*) { ack_done(context, 1); }
void onAcked_Failure(void* context, MQTTAsync_failureData*) { ack_done(context, -1); }

// A new client (or none): publications of the old one are no longer awaited.
void pending_reset() {
  std::lock_guard<std::mutex> lk(pending_mutex);
  ++pending_generation;
  pending_publishes = 0;
  for (auto it = ack_waits().begin(); it != ack_waits().end();) {
    if (it->second.abandoned) {  // nobody waits, and the old client's count is gone
      it = ack_waits().erase(it);
      continue;
    }
    if (it->second.result == 0) it->second.result = -1;  // the old client's are lost
    ++it;
  }
  pending_cond.notify_all();
}

// Publications the broker has not acknowledged yet, at most: beyond them a
// new one is refused (counted, one log line a spell), so a broker that holds
// its PUBACKs cannot make the library's queue grow without bound.
constexpr int kPendingPublishesMax = 200;
constexpr int kInflightMax = 20;     // in flight on the wire; the rest wait in the library
unsigned long refused_in_spell = 0;  // guarded by pending_mutex

// Whether one more publication may be queued (pending_mutex held).
bool pending_room_locked(const char* topic) {
  if (pending_publishes < kPendingPublishesMax) {
    if (refused_in_spell > 0) {
      mlog(LOG_ERROR, "mqtt: %lu publications were refused while the broker held its acks\n",
           refused_in_spell);
      refused_in_spell = 0;
    }
    return true;
  }
  if (refused_in_spell++ == 0)
    mlog(LOG_ERROR, "mqtt: %d publications unacknowledged, %s and later ones refused\n",
         kPendingPublishesMax, topic);
  return false;
}

// Publishes under mqtt_mutex (held by the caller).
int publish_locked(const char* topic, const char* text, int len) {
  if (!Mqtt_Client) {
    dmsg(" ## Mqtt_Client == NULL \r");
    return 0;
  }
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSend_Success;
  opts.onFailure = onSend_Failure;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(text);
  msg.payloadlen = len;
  msg.qos = 1;
  msg.retained = 0;
  // Counted before the library can call back (its callbacks run on its threads).
  {
    std::lock_guard<std::mutex> lk(pending_mutex);
    if (!pending_room_locked(topic)) return 0;
    opts.context = reinterpret_cast<void*>(static_cast<uintptr_t>(pending_generation));
    ++pending_publishes;
  }
  int rc = MQTTAsync_sendMessage(Mqtt_Client, topic, &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    publish_done(opts.context);
    dmsg("Failed to start sendMessage, return code %d\n", rc);
    return 0;
  }
  dmsg(" ##send Message successed ");
  return 1;
}

// A rollback of the broker settings that the cloud has not heard of yet: an
// event record, code 4, bytes 7-8 the reason (1 no session in time, 2 login
// refused), bytes 9-10 the port of the restored broker.
void tell_trial_rollback() {
  int reason = 0, port = 0;
  if (!broker_trial_event(&reason, &port)) return;
  uint8_t rec[kEventRecordLen];
  build_event_record(0, 0, rec);
  rec[6] = 4;
  rec[7] = static_cast<uint8_t>(reason);
  rec[8] = 0;
  rec[9] = static_cast<uint8_t>(port);
  rec[10] = static_cast<uint8_t>(port >> 8);
  char text[2 * kEventRecordLen + 1];
  int n = record_to_hex(rec, kEventRecordLen, text, sizeof text);
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, kTopicEvent, Imei_Buf);
  // Marked told only once the broker acknowledged the event.
  if (mqtt_post_acked(topic, text, n, 5000) == 1) {
    mlog(LOG_ERROR, "broker trial: the cloud was told of the rollback (event 4, reason %d)\n",
         reason);
    broker_trial_event_sent();
  }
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

void mqtt_reset_counters_for_test() {
  mqtt_failed_count = kFailedStart;
  mqtt_retry_count = 0;
  mqtt_force_redial = 0;
  redial_now = 0;
  rebuild_due_ms = -1;
  first_build_done = false;
  delete backoff;
  backoff = nullptr;
  backoff_params = BackoffParams();
}

void mqtt_set_backoff_for_test(int floor_ms, int first_window_ms, int cap_ms,
                               int healthy_reset_ms) {
  backoff_params.floor_ms = floor_ms;
  backoff_params.first_window_ms = first_window_ms;
  backoff_params.cap_ms = cap_ms;
  backoff_params.healthy_reset_ms = healthy_reset_ms;
  delete backoff;
  backoff = nullptr;
  rebuild_due_ms = -1;
}

int mqtt_rebuild_waiting_ms() {
  if (rebuild_due_ms < 0) return -1;
  int64_t left = rebuild_due_ms - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

void mqtt_lock() {
  if (mutex_ready.load()) tk::Thread_lock_mutex(mqtt_mutex);
}

void mqtt_unlock() {
  if (mutex_ready.load()) tk::Thread_unlock_mutex(mqtt_mutex);
}

int opencpu_mqtt_connect(MqttConf* conf) {
  // The session mutex is held only while the client is replaced: the IMEI
  // comes from the modem (up to seconds), and publishers and the connected
  // checks must not wait for that.
  mqtt_lock();
  if (Mqtt_Client) MQTTAsync_destroy(&Mqtt_Client);  // never left connecting on its own
  Mqtt_Client = nullptr;
  pending_reset();
  mqtt_unlock();
  if (!conf) return -1;
  char client_id[32];
  if (cloudpeer::imei(client_id, sizeof client_id) < 10) return -1;
  char imei[sizeof Imei_Buf];
  if (cloudpeer::imei(imei, sizeof imei) < 10) {
    mlog(LOG_ERROR, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }

  MqttTlsConf tls;
  get_mqtt_tls_conf(&tls);
  std::string ca_file = tls.ca_file[0] ? plat::path(tls.ca_file) : std::string();
  if (tls.tls && !ca_file.empty()) {
    // A CA file that cannot be read would fail every handshake with a less
    // telling error: said here, and the connect fails (retried later).
    struct stat st {};
    if (::stat(ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(ca_file.c_str(), R_OK) != 0) {
      mlog(LOG_ERROR, "mqtt: TLS CA file %s cannot be read: not connecting\n", tls.ca_file);
      return -1;
    }
    if (ca_file.size() >= sizeof CaFile_Buf) {
      mlog(LOG_ERROR, "mqtt: TLS CA file path %s is too long: not connecting\n", tls.ca_file);
      return -1;
    }
  }

  tk::Lock lk(mutex_ready.load() ? mqtt_mutex : nullptr);
  if (Mqtt_Client) return -1;  // another connect won meanwhile
  std::memcpy(Imei_Buf, imei, sizeof Imei_Buf);
  std::snprintf(ClientID_Buf, sizeof ClientID_Buf, "%s", client_id);
  std::snprintf(MqttService_Buf, sizeof MqttService_Buf, "%s://%s:%d", tls.tls ? "ssl" : "tcp",
                conf->hostip, static_cast<int>(conf->port));
  std::snprintf(CaFile_Buf, sizeof CaFile_Buf, "%s", ca_file.c_str());
  std::snprintf(BrokerHost_Buf, sizeof BrokerHost_Buf, "%s", conf->hostip);
  BrokerPort = conf->port;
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
  opts.maxInflight = kInflightMax;
  opts.keepAliveInterval = conf->keepalive;
  opts.cleansession = 1;
  opts.username = UserName_Buf;
  opts.password = UserPass_Buf;
  opts.connectTimeout = 3;
  opts.retryInterval = 5;
  // The library's automatic reconnect (1 to 60 s, doubling, the same for
  // every client) is off: bikes dropped together would retry in step. The
  // health check reconnects instead, after a random wait (rebuild_may_start).
  opts.automaticReconnect = 0;
  // MQTT 3.1.1 named, not the library's default (3.1.1, then 3.1): with the
  // default, the library connected again by itself, as 3.1, about a second
  // after a lost connection, automatic reconnect off or not: in step for
  // every bike and before any back-off.
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.onSuccess = onConnect_Success;
  opts.onFailure = onConnect_Failure;
  opts.context = client;
  // TLS: the broker's certificate is verified against the CA file (or the
  // system store) and must name the configured host (verify: the library's
  // host name check after the handshake). The CONNECT packet, which carries
  // the password, is sent only over a connection that passed both.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (tls.tls) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;  // 1.2 or later
    ssl.trustStore = CaFile_Buf[0] ? CaFile_Buf : nullptr;
    ssl.ssl_error_cb = tls_error;
    opts.ssl = &ssl;
    tls_connect_started();
  }
  rc = MQTTAsync_connect(client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    mlog(LOG_ERROR, "Failed to start connect, return code %d\n", rc);
    tls_connect_ended();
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
  // The settings come from the store (memory); the connect slot takes the
  // session mutex itself, once it has what it needs from the modem.
  MqttConf conf;
  std::memset(&conf, 0, sizeof conf);
  int serial = 0;
  int got = broker_trial_client_settings(&conf, &serial);
  client_trial = serial;
  if (got == 1) {
    dev_mqtt_connect(&conf);
  } else {
    dmsg("%s get_mqttinfo_failed\n", __func__);
  }
  std::memset(conf.user_pass, 0, sizeof conf.user_pass);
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
  tls_connect_ended();  // a connect still running went with the client
  pending_reset();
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
  redial_now = v == 1 ? 1 : 0;  // asked for: rebuilt at the next pass, without back-off
  return 1;
}

int check_mqqt_connected() {
  if (cloudpeer::factory_mode()) return 0;
  if (!activity_gate()) return 0;
  if (!cloudpeer::lte_data_up()) {
    mqtt_failed_count = kFailedStart;
    cancel_waiting_rebuild();  // the link's return draws a fresh wait
    if (backoff) backoff->note_unhealthy();
    return 0;
  }
  if (mqtt_failed_count.load() != 0) {
    dmsg("mqtt_failed_count:%d mqtt_retry_count:%d\n", mqtt_failed_count.load(),
         mqtt_retry_count.load());
  }
  bool rebuild = mqtt_force_redial.load() == 1 || mqtt_failed_count.load() > kRebuildAfter;
  if (!rebuild) cancel_waiting_rebuild();  // healthy again meanwhile: nothing waits
  if (rebuild && rebuild_may_start()) {
    first_build_done = true;
    if (mqtt_failed_count.load() <= kRebuildAfter) mqtt_failed_count = kFailedStart;
    dmsg(" %d /%s mqtt_failed_count:%d.\n", __LINE__, __func__, mqtt_failed_count.load());
    free_mqtt();
    // Cleared before the connect starts: the library may report its failure
    // before connect_mqtt returns, and that report must stand.
    mqtt_force_redial = 0;
    mqtt_failed_count = 0;
    sleep_ms(rebuild_pause_ms.load());
    connect_mqtt();
    mqtt_retry_count += 1;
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
  if (exists && mqtt_onSubscribel_success.load() != 1 && broker_trial_tick(client_trial.load())) {
    // The new broker failed its trial and the previous settings are back:
    // the next pass builds a client with them.
    client_trial = 0;
    mqtt_force_redial = 1;
    redial_now = 1;  // a switch back, not a fault: no back-off
    return -1;
  }
  if (connected && mqtt_onSubscribel_success.load() == 1) tell_trial_rollback();
  bool healthy = connected && mqtt_onSubscribel_success.load() == 1;
  if (backoff) {
    if (healthy)
      backoff->note_healthy(now_ms());
    else
      backoff->note_unhealthy();
  }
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

int run_pending_backup() {
  if (get_systerm_backup() != 1) return 1;
  // A library on trial may still be given up: the backup would keep it, and its
  // first step clears the logs that would tell why.
  if (cloudpeer::library_proven() != 1) return 0;
  if (cloudpeer::system_backup() == 2) {
    dmsg("\r\n OPENCPU: backup_system_success. \r");
  } else {
    dmsg("\r\n OPENCPU: backup_system_failed. \r");
  }
  set_systerm_backup(0);
  return 1;
}

void* rp410_recovery_handle_task(void*) {
  cloudpeer::report_rollback();
  sleep(10);
  bool told = false;
  while (run_pending_backup() == 0) {
    if (!told) mlog(LOG_DEBUG, "system backup waits until this library proved itself\n");
    told = true;
    sleep(1);
  }
  return nullptr;
}

void mqtt_wait_pending(int timeout_ms) {
  // One deadline for all of them, and no session mutex while waiting.
  std::unique_lock<std::mutex> lk(pending_mutex);
  pending_cond.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                        [] { return pending_publishes == 0; });
}

int mqtt_post_acked(const char* topic, const char* text, int len, int timeout_ms) {
  if (mqtt_onSubscribel_success.load() == 0 || !topic || !text || len < 0) return 0;
  uintptr_t id = 0;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onAcked_Success;
  opts.onFailure = onAcked_Failure;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(text);
  msg.payloadlen = len;
  msg.qos = 1;
  msg.retained = 0;
  mqtt_lock();
  if (!Mqtt_Client) {
    mqtt_unlock();
    return 0;
  }
  {
    // Registered (and counted as pending) before the library can call back.
    std::lock_guard<std::mutex> lk(pending_mutex);
    id = ++ack_next;
    ack_waits()[id] = AckWait{pending_generation, 0, false};
    ++pending_publishes;
  }
  opts.context = reinterpret_cast<void*>(id);
  int rc = MQTTAsync_sendMessage(Mqtt_Client, topic, &msg, &opts);
  mqtt_unlock();
  if (rc != MQTTASYNC_SUCCESS) {
    ack_done(opts.context, -1);
    dmsg("Failed to start sendMessage, return code %d\n", rc);
  }
  std::unique_lock<std::mutex> lk(pending_mutex);
  pending_cond.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                        [id] { return ack_waits()[id].result != 0; });
  int result = ack_waits()[id].result;
  // Given up before the library called back: the entry stays for that call,
  // which takes back this publication's pending count.
  if (result == 0)
    ack_waits()[id].abandoned = true;
  else
    ack_waits().erase(id);
  return result == 1 ? 1 : 0;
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

int mqtt_arrival_retained() { return arrival_retained; }
