// MQTT session to the cloud broker (device-operations slots 2 to 6), its
// health check in the supervision loop and the post-update backup task.
#pragma once

#include "core/dev_opencpu.h"

// Device-operations slots.
int opencpu_mqtt_connect(MqttConf* conf);  // 0 when the connect was started, -1 otherwise
int opencpu_mqtt_disconnect();             // 0, does nothing
int opencpu_mqtt_pub(const char* text, int len);
int opencpu_mqtt_post(const char* topic, const char* text, int len);  // 1 accepted, 0 not
int opencpu_mqtt_recv_register(yun_recv_fn handler);
// Inside the receive handler: 1 when the message handed over is a retained one.
int mqtt_arrival_retained();

int init_mqtt();     // creates the session mutex; 0
// Tests only: the pass counters of a session that never ran (first pass rebuilds).
// Also forgets the reconnect back-off (its growth, a waiting rebuild, its parameters).
void mqtt_reset_counters_for_test();
// Tests only: the back-off's floor, first window, cap and healthy time that resets it.
void mqtt_set_backoff_for_test(int floor_ms, int first_window_ms, int cap_ms,
                               int healthy_reset_ms);
// Ms until the waiting rebuild may start (0: at the next pass); -1 when none waits.
int mqtt_rebuild_waiting_ms();
int connect_mqtt();  // reads the broker settings and connects through slot 2; 0
void free_mqtt();    // unsubscribes, destroys the client, clears the subscription flag

// 1 when a client exists, is connected and a subscription was acknowledged.
int get_mqqt_connected();
int get_mqtt_subscribel();
int mqtt_client_connected();  // 1 when a client exists and the library reports it connected
int get_mqtt_status();
int set_mqtt_Reregister(int v);
// The health check, once per supervision pass: 0 healthy or not applicable, -1 otherwise.
int check_mqqt_connected();
// Waits until the broker acknowledged every message handed to the library, at
// most TIMEOUT_MS in all (used before a restart, so the last answer is not
// lost). Publishers are not held up meanwhile.
void mqtt_wait_pending(int timeout_ms);
// Publishes TEXT on TOPIC (QoS 1) and waits at most TIMEOUT_MS for the
// broker's acknowledgement of that message: 1 when acknowledged, 0 when the
// session is not subscribed, the library refused it, its delivery failed or
// the time ran out.
int mqtt_post_acked(const char* topic, const char* text, int len, int timeout_ms);
void mqtt_lock();
void mqtt_unlock();

// One look at the system-backup flag: runs the backup when it is set and the
// library proved itself; 0 when it has to wait, 1 when done (or nothing to do).
int run_pending_backup();
void* rp410_recovery_handle_task(void* arg);

// Session counters as the health check sees them (for tests and traces).
struct MqttCounters {
  int failed_count;
  int retry_count;
  int force_redial;
  int subscribed;
  int client_exists;
};
MqttCounters mqtt_counters();
// Sets the pause lengths of a rebuild and of the data-link restart in ms (tests).
void mqtt_set_pauses_ms(int rebuild_ms, int airplane_ms, int settle_ms);
