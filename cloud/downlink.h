// Cloud receive queue, its dispatcher and the handlers of the requests: bike
// commands, settings, switching brokers, identity and battery queries.
#pragma once

#include <cstdint>

#include "cloud/records.h"

constexpr int kCloudSlots = 20;
// Messages that may wait for a slot while the dispatcher is busy; beyond them
// a message is dropped (counted, one log line once the queue drained).
constexpr int kCloudWaitingMax = 100;

// One queued downlink message.
struct CloudBuffer {
  int32_t len;                 // decoded record bytes (0 when undecodable)
  char topic[kTopicMax];       // terminated
  uint8_t record[kRecordMax];  // zero-filled behind the data
  uint8_t retained;            // 1 when the broker delivered it as retained
};

int init_pelta_handle();
// The receive handler registered with the session: queues one message (in a
// slot, or waiting for one). 1 queued, 0 dropped (topic or payload too long,
// or the slots and the waiting list are full).
int dev_yun_recv_handler(const char* topic, const uint8_t* payload, int len);
// The same for a message whose retained mark is known (RETAINED 1: the broker
// offered it as retained, as at every subscription).
int dev_yun_recv_message(const char* topic, const uint8_t* payload, int len, int retained);
// An answer to the request ROUTE/ID published outside the dispatcher (an OTA
// job's): remembered with the request, so a repeat of it gets it again.
void cloud_request_answered(const char* route, const char* id, const char* topic,
                            const char* text, int n);
CloudBuffer* get_new_cloudbuf();
// Frees a slot and clears it (a record may hold a password).
void free_new_cloudbuf(CloudBuffer* slot);
// Handles every ready slot in the order the messages arrived, then returns
// how many it handled. Each message is taken out of its slot (which is freed
// and cleared at once) and handled from the caller's own copy.
int handle_cloud_recv_task();
void* handle_cloud_recv_loop(void* arg);
// Starts or stops handing ready slots to the dispatcher (tests fill the queue
// while held). Holding returns once the dispatcher thread is parked: it
// handles nothing and holds no lock until the hold ends.
void cloud_dispatch_hold(bool hold);
struct CloudQueueCounts {
  int ready;              // slots ready for the dispatcher
  int waiting;            // messages waiting for a slot
  unsigned long dropped;  // messages dropped since start
};
CloudQueueCounts cloud_queue_counts();
// Reads the requests of restart-causing commands from their file again
// (start-up; tests after a simulated restart).
void cloud_requests_load();
// A copy of queue slot I as it is now (tests).
void cloud_slot_copy(int i, CloudBuffer* out);

// Copies a request body into the 1024-byte body buffer (zero-filled first).
int get_request_cmdValue(const uint8_t* body, int len, uint8_t** out, int* out_len);

void iot_cmd_task_handle(const char* id, const uint8_t* rec, int len);
void post_iot_extra_message(const char* id, const uint8_t* rec, int len);
void iot_battery_task_handle(const char* id, const uint8_t* rec, int len);

// The server-switch text, parsed.
struct SwitchServers {
  char host[64];
  int port;
  char user[32];
  char pass[32];
  bool has_user;
  bool has_pass;
};
// Parses TEXT (LEN bytes, already in reading order, followed by a zero byte):
// 1 accepted (host and port at least), 0 no host part, -1 refused (a part does not
// fit its field or holds no usable value).
int handle_mqtt_info(const uint8_t* text, int len, SwitchServers* out);
