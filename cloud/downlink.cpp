#include "cloud/downlink.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/mqtt_session.h"
#include "cloud/ota.h"
#include "cloud/peers.h"
#include "core/atomic_file.h"
#include "core/broker_settings.h"
#include "core/checksum.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "core/hex_text.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "platform/paths.h"

namespace {

// A slot goes from kFree to kFilling to kReady and back to kFree. kFilling reserves it while the
// receiver writes the message without the lock: get_new_cloudbuf skips it because it is not free,
// take_ready because it is not ready.
enum SlotState { kFree = 0, kFilling = 1, kReady = 2 };

CloudBuffer* cloud_slots = nullptr;  // allocated once, never released
// Guarded by cloud_cmd_mutex: the slot states, their arrival numbers and the
// number of ready slots (the dispatcher's predicate).
int slot_state[kCloudSlots];
unsigned long slot_seq[kCloudSlots];
unsigned long next_seq = 0;
int ready_count = 0;
bool dispatch_held = false;
// The dispatcher thread runs (started once) and, while held, is parked: it
// waits for the hold's end without a time-out and holds no lock.
bool dispatcher_started = false;
bool dispatcher_parked = false;
thread_local bool on_dispatcher = false;
// Messages that arrived while every slot was in use, oldest first, each with
// its arrival number; at most kCloudWaitingMax. Beyond that a message is
// dropped and counted; the count is logged in one line once the queue has
// drained. The memory goes back when the last one has moved into a slot.
struct Waiting {
  unsigned long seq;
  CloudBuffer* msg;
};
std::deque<Waiting>& waiting = *new std::deque<Waiting>;
unsigned long dropped_in_spell = 0;
unsigned long dropped_total = 0;
std::mutex cloud_cmd_mutex;
// A slot became ready, or the hold ended. Never destroyed: the dispatcher
// waits on it for the life of the process.
std::condition_variable& cloud_recv_cond = *new std::condition_variable;
std::condition_variable& parked_cond = *new std::condition_variable;  // dispatcher_parked set
// Becomes true only after the slots are allocated and cleared, so code that has seen true may use
// cloud_slots.
std::atomic<bool> queue_ready{false};
tk::Mutex* body_get_mutex = nullptr;
uint8_t body_buf[kRecordMax];  // guarded by body_get_mutex

constexpr int kScanEverySeconds = 10;  // the dispatcher also scans on this time-out

// Command numbers as they arrive at offset 9 of a record. iot_cmd_task_handle drops a number not
// listed here without an answer.
enum CmdId : uint16_t {
  kBikeControl = 1,
  kMotorLock = 2,
  kFlashLightControl = 3,
  kSpeakerControl = 4,
  kDiagnosis = 1001,
  kCommonReportInterval = 1002,
  kTidyReportInterval = 1003,
  kSwitchServers = 1004,
  kSleepInterval = 1005,
  kBatteryReportInterval = 1006,
};

// Turns a slot pointer into its index. Gives -1 for null, before the slots are allocated and for
// an index out of range, so free_new_cloudbuf can simply return on it.
int slot_index(const CloudBuffer* slot) {
  if (!cloud_slots || !slot) return -1;
  long i = slot - cloud_slots;
  return i >= 0 && i < kCloudSlots ? static_cast<int>(i) : -1;
}

// Takes the ready slot that arrived first into OUT and frees it (cleared: the
// record may hold a password). False when no slot is ready.
bool take_ready(CloudBuffer* out) {
  bool trim = false;
  unsigned long dropped = 0;
  {
    std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
    int best = -1;
    for (int i = 0; i < kCloudSlots; ++i) {
      if (slot_state[i] == kReady && (best < 0 || slot_seq[i] < slot_seq[best])) best = i;
    }
    if (best < 0) return false;
    dmsg("get_new_data_cloudbuf: %d,%x,%x\r\n", best, slot_state[best],
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(&cloud_slots[best]) & 0xFFFFFFFFu));
    std::memcpy(out, &cloud_slots[best], sizeof *out);
    std::memset(&cloud_slots[best], 0, sizeof(CloudBuffer));
    slot_state[best] = kFree;
    --ready_count;
    if (!waiting.empty()) {
      // The oldest waiting message takes the freed slot, with its arrival number.
      Waiting w = waiting.front();
      waiting.pop_front();
      std::memcpy(&cloud_slots[best], w.msg, sizeof(CloudBuffer));
      std::memset(w.msg, 0, sizeof(CloudBuffer));
      delete w.msg;
      slot_state[best] = kReady;
      slot_seq[best] = w.seq;
      ++ready_count;
      if (waiting.empty()) {
        std::deque<Waiting>().swap(waiting);
        trim = true;
      }
    }
    if (ready_count == 0 && dropped_in_spell > 0) {
      dropped = dropped_in_spell;
      dropped_in_spell = 0;
    }
  }
  // Outside the queue's lock: the receive handler is not held up.
  if (trim) malloc_trim(0);  // the waiting messages' memory goes back to the system
  if (dropped > 0)
    mlog(LOG_ERROR, "cloud queue was full: %lu messages dropped (%d in the queue, %d waiting)\n",
         dropped, kCloudSlots, kCloudWaitingMax);
  return true;
}

// ---- requests already handled ----------------------------------------------------
//
// A request is executed at most once: the broker offers a retained request at
// every subscription, and a re-delivered one (DUP) again, with the same
// identifier and bytes. The last kRequestsRemembered requests are remembered
// with their answers, which a repeated request gets again without being run.
// Requests whose command restarts the module (a server switch, a module
// update) are also written to kRequestsFile before they run, so the restart
// they cause does not run them once more.

constexpr const char* kRequestsFile = "/iot/conf/requests.done";
// Ordinary requests: well over what the queue holds (slots and waiting), so a
// request re-delivered after a full queue of newer ones is still known.
constexpr size_t kRequestsRemembered = 256;
constexpr size_t kRetainedRemembered = 64;   // requests delivered as retained
constexpr size_t kRestartRequestsKept = 8;   // restart-causing, also in kRequestsFile
constexpr size_t kAnswersKept = 4;      // responses kept per request
constexpr size_t kAnswerTextMax = 512;  // longer answers are not kept

struct Answer {
  std::string topic, text;
};
struct HandledRequest {
  std::string key;  // route word, identifier, CRC-32 of the record
  std::vector<Answer> answers;
  bool restart = false;  // kept in kRequestsFile
  bool answers_complete = true;
};
// Three memories, each bounded on its own: a day of ordinary traffic never
// pushes out a retained request (offered again at every subscription) nor a
// restart-causing one. Lists, so that a request can move between them and a
// pointer to it stays valid.
std::mutex requests_mutex;
std::list<HandledRequest>& ordinary_requests = *new std::list<HandledRequest>;
std::list<HandledRequest>& retained_requests = *new std::list<HandledRequest>;
std::list<HandledRequest>& restart_requests = *new std::list<HandledRequest>;
bool requests_loaded = false;
// The request the dispatcher runs now (dispatcher thread only).
thread_local HandledRequest* current_request = nullptr;
thread_local std::list<HandledRequest>* current_list = nullptr;

bool save_restart_requests_locked() {
  std::string text;
  for (const HandledRequest& r : restart_requests) {
    std::string line = r.key;
    for (const Answer& a : r.answers) line += " " + a.topic + " " + a.text;
    text += line + "\n";
  }
  AtomicFile f;
  bool ok = atomic_file_open(&f, kRequestsFile, 0600) == 1 &&
            atomic_file_write(&f, text.data(), text.size()) == 1 &&
            atomic_file_commit(&f, nullptr, nullptr) == 1;
  if (!ok) {
    atomic_file_abort(&f);
    mlog(LOG_ERROR, "%s not written: a restart may run its request again\n", kRequestsFile);
  }
  return ok;
}

void load_requests_locked() {
  ordinary_requests.clear();
  retained_requests.clear();
  restart_requests.clear();
  current_request = nullptr;
  current_list = nullptr;
  requests_loaded = true;
  std::ifstream in(plat::path(kRequestsFile));
  std::string line;
  while (in && std::getline(in, line)) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      if (sp > pos) words.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    if (words.empty() || words.size() % 2 != 1) continue;
    HandledRequest r;
    r.key = words[0];
    r.restart = true;
    for (size_t i = 1; i + 1 < words.size(); i += 2) r.answers.push_back({words[i], words[i + 1]});
    restart_requests.push_back(r);
    if (restart_requests.size() > kRestartRequestsKept) restart_requests.pop_front();
  }
}

std::string request_key(const char* route, const char* id, const uint8_t* rec, int len) {
  char crc[16];
  uint32_t c = crc32_compute(rec, static_cast<uint32_t>(len > 0 ? len : 0), nullptr);
  std::snprintf(crc, sizeof crc, "%08X", c);
  return std::string(route) + ":" + id + ":" + crc;
}

// Moves the front of LIST out while it is longer than CAP (never the current one).
void trim_locked(std::list<HandledRequest>& list, size_t cap) {
  while (list.size() > cap) {
    if (&list.front() == current_request) {
      list.splice(list.end(), list, list.begin());
      if (list.size() == 1) break;
    }
    list.pop_front();
  }
}

// The request with KEY as handled before: its answers are sent again. True
// when it was; otherwise it is remembered now (RETAINED: in the memory of
// retained requests) and becomes the current one.
bool request_seen_before(const std::string& key, bool retained) {
  std::vector<Answer> again;
  bool seen = false;
  {
    std::lock_guard<std::mutex> lk(requests_mutex);
    if (!requests_loaded) load_requests_locked();
    current_request = nullptr;
    current_list = nullptr;
    for (std::list<HandledRequest>* list :
         {&restart_requests, &retained_requests, &ordinary_requests}) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->key != key) continue;
        seen = true;
        again = it->answers;
        // Offered as retained: it stays remembered as long as the broker keeps it.
        if (retained && list == &ordinary_requests) {
          retained_requests.splice(retained_requests.end(), *list, it);
          trim_locked(retained_requests, kRetainedRemembered);
        }
        break;
      }
      if (seen) break;
    }
    if (!seen) {
      std::list<HandledRequest>& list = retained ? retained_requests : ordinary_requests;
      list.push_back(HandledRequest{key, {}, false, true});
      current_request = &list.back();
      current_list = &list;
      trim_locked(list, retained ? kRetainedRemembered : kRequestsRemembered);
      return false;
    }
  }
  mlog(LOG_ERROR, "request %s handled before: not run again, %zu answer%s sent again\n",
       key.c_str(), again.size(), again.size() == 1 ? "" : "s");
  for (const Answer& a : again)
    dev_mqtt_post(a.topic.c_str(), a.text.c_str(), static_cast<int>(a.text.size()));
  return true;
}

// The current request restarts the module: written down before it runs, in
// the memory ordinary traffic never evicts.
void request_restarts_module() {
  std::lock_guard<std::mutex> lk(requests_mutex);
  if (!current_request || !current_list) return;
  current_request->restart = true;
  if (current_list != &restart_requests) {
    for (auto it = current_list->begin(); it != current_list->end(); ++it) {
      if (&*it != current_request) continue;
      restart_requests.splice(restart_requests.end(), *current_list, it);
      break;
    }
    current_list = &restart_requests;
    trim_locked(restart_requests, kRestartRequestsKept);
  }
  save_restart_requests_locked();
}

void add_answer_locked(HandledRequest* r, const char* topic, const char* text, int n) {
  if (r->answers.size() >= kAnswersKept || static_cast<size_t>(n) > kAnswerTextMax) {
    r->answers_complete = false;
    return;
  }
  r->answers.push_back({topic, std::string(text, static_cast<size_t>(n))});
  if (r->restart) save_restart_requests_locked();
}

void request_answered(const char* topic, const char* text, int n) {
  std::lock_guard<std::mutex> lk(requests_mutex);
  if (current_request) add_answer_locked(current_request, topic, text, n);
}

// Publishes RECORD (LEN bytes) on TOPIC as hex text.
int publish_record(const char* topic, const uint8_t* record, int len) {
  static_assert(kHexTextMax + 1 <= 4096, "hex text buffer on the stack");
  char text[kHexTextMax + 1];
  int n = record_to_hex(record, len, text, sizeof text);
  dmsg(" \r\n mqtt_post: %s \r\n", text);
  request_answered(topic, text, n);
  return dev_mqtt_post(topic, text, n);
}

// ---- server switch -------------------------------------------------------------

constexpr int kScanLimit = 63;

// Control characters, everything above 'z' (so also '{', '|' and bytes from 0x80 up) and '*' end a
// scan.
bool is_stop(uint8_t c) { return c < 0x20 || c > 0x7A || c == '*'; }

// Index of the NTH occurrence of CH counted from the start of TEXT, or -1 when
// a stop character (the zero after the body is one) comes first or the
// position (1-based) would exceed 63.
int scan_for(const uint8_t* text, int len, uint8_t ch, int nth) {
  int seen = 0;
  // Runs one step past the body, where a zero is assumed instead of reading text[len]. In
  // "a.b:1883,u,p" the second comma is found at index 10; a third is not found, because that zero
  // stops the scan.
  for (int i = 0; i <= len; ++i) {
    // The last index looked at is therefore 62.
    if (i + 1 > kScanLimit) return -1;
    uint8_t c = i < len ? text[i] : 0;
    if (c == ch) {
      if (++seen == nth) return i;
      continue;
    }
    if (is_stop(c)) return -1;
  }
  return -1;
}

// Copies TEXT[from, to) into OUT when it is 1..cap-1 printable characters.
bool take_part(const uint8_t* text, int from, int to, char* out, int cap) {
  // One byte of cap is kept for the closing zero. A part that does not fit is refused rather than
  // cut, and out is then left as it was.
  int n = to - from;
  if (n <= 0 || n > cap - 1) return false;
  for (int i = from; i < to; ++i)
    if (text[i] < 0x20 || text[i] == 0x7F) return false;
  std::memcpy(out, text + from, static_cast<size_t>(n));
  out[n] = '\0';
  return true;
}

// The decimal port TEXT[from, to), all digits: 1..65535, else -1.
int take_port(const uint8_t* text, int from, int to) {
  // At most five digits keep v at 99999 or less, so the sum cannot overflow. "70000" gets through
  // here and is refused by the range check below; "01883" gives 1883.
  if (to - from > kScanLimit || to - from > 5 || to <= from) return -1;
  long v = 0;
  for (int i = from; i < to; ++i) {
    if (!std::isdigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  if (v < 1 || v > 65535) return -1;
  return static_cast<int>(v);
}

// The -1 lets a parser log the reason and leave in one statement. handle_switch_servers treats it
// like 0: nothing is stored.
int refuse_switch(const char* why) {
  mlog(LOG_ERROR, "switch servers refused: %s\n", why);
  return -1;
}

// ---- command handlers --------------------------------------------------------

uint16_t body_u16(const uint8_t* body) { return static_cast<uint16_t>(body[0] | (body[1] << 8)); }

// Any non-zero first byte counts as 1. The value for the answer comes back through flag;
// iot_cmd_task_handle does not use the return value.
int handle_bike_control(const uint8_t* body, uint16_t* flag) {
  return cloudpeer::bike_power(body[0] != 0 ? 1 : 0, flag);
}

// A one-byte body gives 0 for body[1], because get_request_cmdValue clears the whole buffer before
// it copies the body in.
int handle_motor_lock(const uint8_t* body, uint16_t* flag) {
  return cloudpeer::motor_lock(body[0], body[1], flag);
}

int handle_light_control(const uint8_t* body, uint16_t* flag) {
  return cloudpeer::light(body[0], body[1], flag);
}

// The interval commands: 1 when the value is stored (or already was), 0 when
// the store could not keep it.
int handle_report_interval(const uint8_t* body) { return set_mqtt_report_interval(body_u16(body)); }

// Skips the setter, and with it a rewrite of the settings, when the value is already stored. With
// 30 stored, the body 1E 00 (30) returns 1 at once, while 2C 01 (300) goes to the setter and
// returns its result.
int store_if_changed(int v, int (*get)(), int (*set)(int)) { return v == get() ? 1 : set(v); }

int handle_tidy_report_interval(const uint8_t* body) {
  return store_if_changed(body_u16(body), get_tidyData_report_interval,
                          set_tidyData_report_interval);
}

int handle_OpenCPU_sleep_interval(const uint8_t* body) {
  return store_if_changed(body_u16(body), get_lowpower_threshold, set_lowpower_threshold);
}

int handle_battery_report_interval(const uint8_t* body) {
  return store_if_changed(body_u16(body), get_battery_report_interval, set_battery_report_interval);
}

// Result of a server switch: 1 every part stored, 0 nothing changed (the
// text was refused, or a write failed and the previous settings were put back).
int handle_switch_servers(uint8_t* body, int len) {
  ReverseTab(body, len);
  SwitchServers s;
  int rc = handle_mqtt_info(body, len, &s);
  // A refusal can come after the host or user name was already copied, so s is cleared on this
  // path as well.
  if (rc != 1) {
    std::memset(&s, 0, sizeof s);
    return 0;
  }
  dmsg("mqtt_conf.hostip = %s \r\n", s.host);
  if (s.has_user) dmsg("mqtt_conf.user_name = %s \r\n", s.user);
  // A part that was not in the text is passed as null and not as an empty string, so the store can
  // tell "not sent" from a value.
  rc = store_broker_settings(s.host, s.port, s.has_user ? s.user : nullptr,
                             s.has_pass ? s.pass : nullptr);
  std::memset(&s, 0, sizeof s);
  return rc;
}

}  // namespace

// ---- queue ---------------------------------------------------------------------

int init_pelta_handle() {
  if (queue_ready.load()) return 1;
  int rc = 0;
  if (!body_get_mutex) body_get_mutex = tk::Thread_create_mutex(&rc);
  cloud_slots = new CloudBuffer[kCloudSlots];
  std::memset(cloud_slots, 0, sizeof(CloudBuffer) * kCloudSlots);
  {
    std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
    for (int& st : slot_state) st = kFree;
    ready_count = 0;
  }
  ota_mode_reset();
  queue_ready = true;
  if (tk::Thread_start(handle_cloud_recv_loop, nullptr) == 0) {
    mlog(LOG_ERROR, "%s: dispatcher thread not started\n", __func__);
  } else {
    std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
    dispatcher_started = true;
  }
  return 1;
}

// Hands out the lowest free slot, cleared and in state kFilling, or null when none is free. The
// caller has it to itself until the slot is marked ready or goes back through free_new_cloudbuf.
CloudBuffer* get_new_cloudbuf() {
  if (!queue_ready.load()) return nullptr;
  std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
  for (int i = 0; i < kCloudSlots; ++i) {
    if (slot_state[i] == kFree) {
      std::memset(&cloud_slots[i], 0, sizeof(CloudBuffer));
      slot_state[i] = kFilling;
      dmsg("get_new_cloudbuf: %d,%x,%x\r\n", i, slot_state[i],
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&cloud_slots[i]) & 0xFFFFFFFFu));
      return &cloud_slots[i];
    }
  }
  return nullptr;
}

// Gives a slot back whatever its state, dropping a message that was queued in it. The loop up to
// the index serves only to log the states on the way.
void free_new_cloudbuf(CloudBuffer* slot) {
  int idx = slot_index(slot);
  if (idx < 0) return;
  std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
  for (int i = 0; i < kCloudSlots; ++i) {
    dmsg("free_new_cloudbuf: %d,%x\r\n", i, slot_state[i]);
    if (i == idx) {
      // Only ready slots are in the count. Lowering it for a slot still being filled would hide a
      // queued message from the dispatcher.
      if (slot_state[i] == kReady) --ready_count;
      std::memset(&cloud_slots[i], 0, sizeof(CloudBuffer));  // the record may hold a password
      slot_state[i] = kFree;
      dmsg("  -free_new_cloudbuf--- %d,%x\r\n", i, slot_state[i]);
      break;
    }
  }
}

int dev_yun_recv_handler(const char* topic, const uint8_t* payload, int len) {
  return dev_yun_recv_message(topic, payload, len, mqtt_arrival_retained());
}

int dev_yun_recv_message(const char* topic, const uint8_t* payload, int len, int retained) {
  if (!topic || !payload) return 0;
  size_t tlen = strnlen(topic, kTopicMax);
  if (tlen >= static_cast<size_t>(kTopicMax) || len < 0 || len > kHexTextMax) {
    mlog(LOG_ERROR,
         "cloud message dropped: topic of %d characters, payload of %d (at most %d and %d)\n",
         static_cast<int>(tlen), len, kTopicMax - 1, kHexTextMax);
    return 0;
  }
  if (!queue_ready.load()) {
    mlog(LOG_ERROR, "cloud message on %s dropped: the receive queue is not set up\n", topic);
    return 0;
  }
  CloudBuffer* slot = get_new_cloudbuf();
  if (!slot) {
    dmsg(" cloud get new buf failed ");
    std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
    if (waiting.size() >= static_cast<size_t>(kCloudWaitingMax)) {
      if (dropped_in_spell++ == 0)
        mlog(LOG_ERROR, "cloud queue full: messages beyond %d are dropped until it drains\n",
             kCloudSlots + kCloudWaitingMax);
      ++dropped_total;
      return 0;
    }
    CloudBuffer* msg = new CloudBuffer;
    std::memset(msg, 0, sizeof *msg);
    std::memcpy(msg->topic, topic, tlen);
    msg->len = at_chars_to_hex(reinterpret_cast<const char*>(payload), msg->record, len);
    msg->retained = retained ? 1 : 0;
    waiting.push_back({next_seq++, msg});
    return 1;
  }
  dmsg(" cloud_recv_info_t: %x \n",
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(slot) & 0xFFFFFFFFu));
  std::memcpy(slot->topic, topic, tlen);
  slot->topic[tlen] = '\0';
  slot->len = at_chars_to_hex(reinterpret_cast<const char*>(payload), slot->record, len);
  slot->retained = retained ? 1 : 0;
  int idx = slot_index(slot);
  {
    std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
    slot_state[idx] = kReady;
    slot_seq[idx] = next_seq++;
    ++ready_count;
    dmsg("push_cloudbuf_to_handle: %d,%x \r\n", idx, slot_state[idx]);
  }
  cloud_recv_cond.notify_one();
  return 1;
}

namespace {
void dispatch(CloudBuffer* slot) {
  dmsg(" cloud_recv_info_t_get: %x \n",
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(slot) & 0xFFFFFFFFu));
  dmsg(" topic: %s \r\n", slot->topic);
  char id[kRequestIdMax + 1];
  int rc = topic_request_id(slot->topic, id, sizeof id);
  const char* pos = std::strstr(slot->topic, "request");
  if (pos) dmsg("pos :%s \r\n", pos);
  if (rc == 0) {
    dmsg("!pos \r");
  } else if (rc == -2) {
    dmsg("!ret \r");
    dmsg("id: %s\r\n", id);
  } else if (rc == -1) {
    mlog(LOG_ERROR, "request refused: identifier longer than %d characters on %s\n", kRequestIdMax,
         slot->topic);
  } else {
    const char* route = std::strstr(slot->topic, "extra_data") ? "extra_data"
                        : std::strstr(slot->topic, "battery")  ? "battery"
                        : std::strstr(slot->topic, "cmd")      ? "cmd"
                        : std::strstr(slot->topic, "ota")      ? "ota"
                                                               : nullptr;
    if (!route) return;
    if (request_seen_before(request_key(route, id, slot->record, slot->len), slot->retained != 0))
      return;
    if (route[0] == 'e') {
      dmsg(" ## extra_data \r");
      post_iot_extra_message(id, slot->record, slot->len);
    } else if (route[0] == 'b') {
      dmsg(" ## battery \r");
      iot_battery_task_handle(id, slot->record, slot->len);
    } else if (route[0] == 'c') {
      dmsg(" ## cmd \r");
      iot_cmd_task_handle(id, slot->record, slot->len);
    } else {
      dmsg(" ## ota \r");
      // An update of the module itself ends in a restart.
      if (slot->len > 8 && slot->record[8] == 6) request_restarts_module();
      iot_ota_job_start(id, slot->record, slot->len);  // the job runs on its own thread
    }
    std::lock_guard<std::mutex> lk(requests_mutex);
    current_request = nullptr;
    current_list = nullptr;
  }
}
}  // namespace

int handle_cloud_recv_task() {
  if (!queue_ready.load()) return 0;
  int handled = 0;
  // The message is handled from the caller's own copy, so its slot is free
  // again while it is handled (and its response published).
  CloudBuffer work;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
      if (dispatch_held) return handled;
    }
    if (!take_ready(&work)) break;
    dispatch(&work);
    std::memset(&work, 0, sizeof work);  // the record may hold a password
    ++handled;
  }
  return handled;
}

void* handle_cloud_recv_loop(void*) {
  pthread_setname_np(pthread_self(), "cloud_rx");  // named for the benchmarks
  on_dispatcher = true;
  for (;;) {
    {
      // Woken by every queued message and by a hold; the time-out scans as well.
      std::unique_lock<std::mutex> lk(cloud_cmd_mutex);
      cloud_recv_cond.wait_for(lk, std::chrono::seconds(kScanEverySeconds),
                               [] { return ready_count > 0 || dispatch_held; });
      if (dispatch_held) {
        // Parked until the hold ends: no time-out, so nothing of this thread
        // runs meanwhile (a copy of the process made now finds no lock taken).
        dispatcher_parked = true;
        parked_cond.notify_all();
        cloud_recv_cond.wait(lk, [] { return !dispatch_held; });
        dispatcher_parked = false;
        continue;
      }
    }
    handle_cloud_recv_task();
  }
  return nullptr;
}

void cloud_dispatch_hold(bool hold) {
  std::unique_lock<std::mutex> lk(cloud_cmd_mutex);
  dispatch_held = hold;
  if (!hold) {
    lk.unlock();
    cloud_recv_cond.notify_all();
    return;
  }
  // Returns once the dispatcher thread is parked (it finishes the message it
  // is handling first), so no message is being handled once held.
  if (!dispatcher_started || on_dispatcher) return;
  cloud_recv_cond.notify_all();
  if (!parked_cond.wait_for(lk, std::chrono::seconds(60), [] { return dispatcher_parked; }))
    mlog(LOG_ERROR, "%s: the dispatcher did not stop within 60 s\n", __func__);
}

CloudQueueCounts cloud_queue_counts() {
  std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
  CloudQueueCounts c;
  c.ready = ready_count;
  c.waiting = static_cast<int>(waiting.size());
  c.dropped = dropped_total;
  return c;
}

void cloud_request_answered(const char* route, const char* id, const char* topic,
                            const char* text, int n) {
  if (!route || !id || !topic || !text || n < 0) return;
  const std::string prefix = std::string(route) + ":" + id + ":";
  std::lock_guard<std::mutex> lk(requests_mutex);
  HandledRequest* found = nullptr;
  for (std::list<HandledRequest>* list :
       {&restart_requests, &retained_requests, &ordinary_requests}) {
    for (HandledRequest& r : *list)
      if (r.key.compare(0, prefix.size(), prefix) == 0) found = &r;  // the latest
    if (found) break;
  }
  if (found) add_answer_locked(found, topic, text, n);
}

void cloud_requests_load() {
  std::lock_guard<std::mutex> lk(requests_mutex);
  load_requests_locked();
}

// Copies a slot whatever its state. OUT stays untouched for an index out of range or before the
// slots are allocated, so the caller should set it beforehand.
void cloud_slot_copy(int i, CloudBuffer* out) {
  std::lock_guard<std::mutex> lk(cloud_cmd_mutex);
  if (cloud_slots && i >= 0 && i < kCloudSlots && out)
    std::memcpy(out, &cloud_slots[i], sizeof *out);
}

// Copies a command body into the shared body_buf and points *out at it. The pointer is no private
// copy: the next call overwrites what it shows.
int get_request_cmdValue(const uint8_t* body, int len, uint8_t** out, int* out_len) {
  if (!out || !out_len) return 0;
  // A length out of range is treated as an empty body, which iot_cmd_task_handle leaves
  // unanswered.
  if (len < 0 || len > kRecordMax) len = 0;
  if (!body_get_mutex) {
    int rc = 0;
    body_get_mutex = tk::Thread_create_mutex(&rc);
  }
  tk::Lock lk(body_get_mutex);
  // Clears the full buffer, not just len bytes. Handlers read two bytes even of a one-byte body
  // and must find a zero there, not the rest of an earlier command.
  std::memset(body_buf, 0, sizeof body_buf);
  if (body && len > 0) std::memcpy(body_buf, body, static_cast<size_t>(len));
  *out = body_buf;
  *out_len = len;
  return len;
}

// ---- commands --------------------------------------------------------------------

void iot_cmd_task_handle(const char* id, const uint8_t* rec, int len) {
  if (!id || !rec) return;
  uint16_t cmd = get_u16(rec, 9);
  int body_len = get_u16(rec, 11);
  dmsg(" ## info->CmdId = %d \r\n", cmd);
  const char* caption = nullptr;
  switch (cmd) {
    case kBikeControl:
      caption = " ## BIKE_CONTROL \r";
      break;
    case kMotorLock:
      caption = " ## MOTOR_LOCK \r";
      break;
    case kFlashLightControl:
      caption = " ## FLASH_LIGHT_CONTROL \r";
      break;
    case kSpeakerControl:
      dmsg(" ## SPEAKER_CONTROL \r");
      return;
    case kDiagnosis:
      break;
    case kCommonReportInterval:
      caption = " ## COMMON_REPORT_INTERVAL \r";
      break;
    case kTidyReportInterval:
      caption = " ## TIDY_REPORT_INTERVAL \r";
      break;
    case kSwitchServers:
      caption = " ## SWITCH_SERVERS \r";
      break;
    case kSleepInterval:
      caption = " ## SLEEP_INTERVAL \r";
      break;
    case kBatteryReportInterval:
      caption = " ## BATTERY_REPORT_INTERVAL \r";
      break;
    default:
      return;
  }
  if (caption) dmsg("%s", caption);

  if (body_len > 0 && kCmdHeaderLen + body_len > len) {
    mlog(LOG_ERROR, "command %d of request %s refused: %d body bytes announced, %d received\n", cmd,
         id, body_len, len > kCmdHeaderLen ? len - kCmdHeaderLen : 0);
    return;
  }
  uint8_t* body = nullptr;
  int n = 0;
  get_request_cmdValue(rec + kCmdHeaderLen, body_len, &body, &n);
  if (n == 0) {
    dmsg(" ## body_len = 0 \r");
    return;
  }
  dmsg("body_len = %d\r\n", n);
  if (cmd == kSwitchServers) {
    dmsg("--->>> body <<<--- (broker settings, not shown)\r\n");  // it holds the password
  } else {
    dhex("--->>> body <<<---", body, n);
  }

  uint16_t result = 1;
  int resp_len = n;
  bool needs_imei = false;
  bool restart = false;
  switch (cmd) {
    case kBikeControl:
      handle_bike_control(body, &result);
      needs_imei = true;
      break;
    case kMotorLock:
      handle_motor_lock(body, &result);
      needs_imei = true;
      break;
    case kFlashLightControl:
      handle_light_control(body, &result);
      needs_imei = true;
      break;
    case kDiagnosis:
      needs_imei = true;
      break;
    case kCommonReportInterval:
      result = static_cast<uint16_t>(handle_report_interval(body));
      break;
    case kTidyReportInterval:
      result = static_cast<uint16_t>(handle_tidy_report_interval(body));
      break;
    case kSleepInterval:
      result = static_cast<uint16_t>(handle_OpenCPU_sleep_interval(body));
      break;
    case kBatteryReportInterval:
      result = static_cast<uint16_t>(handle_battery_report_interval(body));
      break;
    case kSwitchServers: {
      // Refused or failed: answered 00 00 with nothing changed, no restart.
      resp_len = 2;
      needs_imei = true;
      if (get_ota_mode()) {
        // A restart now would cut a download or a hand-over short.
        mlog(LOG_ERROR, "switch servers of request %s refused: an update is running\n", id);
        std::memset(body, 0, static_cast<size_t>(n));
        result = 0;
        break;
      }
      request_restarts_module();
      int rc = handle_switch_servers(body, n);
      std::memset(body, 0, static_cast<size_t>(n));  // the password stays nowhere else
      result = static_cast<uint16_t>(rc);
      restart = rc == 1;
      break;
    }
    default:
      return;
  }
  dmsg("result = %d \r\n", result);

  // The response body: the request body for the echo; otherwise the result,
  // little-endian, cut to a 1-byte body or followed by zeros in a longer one.
  uint8_t resp_body[kRecordMax];
  std::memset(resp_body, 0, sizeof resp_body);
  if (cmd == kDiagnosis) {
    std::memcpy(resp_body, body, static_cast<size_t>(n));
  } else {
    resp_body[0] = static_cast<uint8_t>(result);
    if (resp_len > 1) resp_body[1] = static_cast<uint8_t>(result >> 8);
    dhex("--->>> result_buf <<<---", resp_body, resp_len);
  }
  uint8_t out[kRecordMax];
  int out_len = 0;
  if (!build_cmd_response(rec, resp_body, resp_len, out, &out_len)) {
    mlog(LOG_ERROR, "command %d: response of %d bytes does not fit a record\n", cmd, resp_len);
    return;
  }
  dmsg("dataValidLength = %d\r\n", resp_len);
  dmsg("hex_len = %d\r\n", 2 * out_len);
  dhex("--->>> send_buffer_hex <<<---", out, out_len);

  char imei[32];
  bool have_imei = cloudpeer::topic_imei(imei, sizeof imei);
  bool published = false;
  if (have_imei || !needs_imei) {
    dmsg(" id: %s \r\n", id);
    char topic[kTopicMax];
    std::snprintf(topic, sizeof topic, kTopicCmdResp, imei, id);
    dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
    published = publish_record(topic, out, out_len) == 1;
  }
  if (restart) {
    // Only once the answer is out: a cloud that heard nothing would not know
    // the bike went to another broker.
    if (!published) {
      mlog(LOG_ERROR, "new broker settings stored; no answer went out, so no restart now\n");
      return;
    }
    mqtt_wait_pending(3000);  // the answer leaves before the module restarts
    dmsg("ready to restart \r");
    mlog(LOG_DEBUG, "new broker settings stored, restarting\n");
    reboot_system_now();
  }
}

// Parses "host:port", optionally followed by ",user,password". Returns 1 when the parts are
// usable, 0 for an empty text or one without a colon, and -1 when a part is refused.
// "a.b:1883,u,p" has its colon at 3 and commas at 8 and 10, which gives host a.b, port 1883, user
// u and password p.
int handle_mqtt_info(const uint8_t* text, int len, SwitchServers* out) {
  // Cleared before anything can return, so has_user and has_pass are false unless that part was
  // really read.
  std::memset(out, 0, sizeof *out);
  if (!text || len <= 0) return 0;
  int colon = scan_for(text, len, ':', 1);
  if (colon < 0) return 0;
  if (!take_part(text, 0, colon, out->host, sizeof out->host)) return refuse_switch("empty host");
  for (const char* h = out->host; *h; ++h) {
    // A host name or an address: nothing that would change the broker URI.
    if (!std::isalnum(static_cast<unsigned char>(*h)) && *h != '.' && *h != '-' && *h != '_')
      return refuse_switch("host holds characters of no host name");
  }

  int c1 = scan_for(text, len, ',', 1);
  // Without a comma the port has to reach to the very end of the text. A trailing line break, as
  // in "a.b:1883\n", makes take_port refuse it.
  if (c1 < 0) {
    out->port = take_port(text, colon + 1, len);
    if (out->port < 0) return refuse_switch("port is not a number from 1 to 65535");
    dmsg("port: %d\r\n", out->port);
    return 1;
  }
  if (c1 < colon) return refuse_switch("comma before the port");
  out->port = take_port(text, colon + 1, c1);
  if (out->port < 0) return refuse_switch("port is not a number from 1 to 65535");
  dmsg("mqtt_conf.port: %d\r\n", out->port);

  int c2 = scan_for(text, len, ',', 2);
  // What follows a single comma is not read: only host and port are then reported, and has_user
  // stays false.
  if (c2 < 0) return 1;
  if (!take_part(text, c1 + 1, c2, out->user, sizeof out->user))
    return refuse_switch("user name empty or longer than 31 characters");
  out->has_user = true;

  // Also gives -1 when a stop character or the 63-character limit comes before a third comma. The
  // password is then everything up to the end of the text.
  int c3 = scan_for(text, len, ',', 3);
  if (c3 >= 0) return 1;  // a third comma: the password stays as it is
  if (!take_part(text, c2 + 1, len, out->pass, sizeof out->pass))
    return refuse_switch("password empty, unprintable or longer than 31 characters");
  out->has_pass = true;
  return 1;
}

// ---- extra data and battery requests ----------------------------------------------

void post_iot_extra_message(const char* id, const uint8_t* rec, int) {
  if (!id || !rec) return;
  ExtraValues v;
  // Numbers start as all 0xFF and texts as zeros, so a value that no source below fills in goes
  // out with that pattern and not with stray stack content.
  std::memset(&v, 0xFF, sizeof v);
  std::memset(v.iccid, 0, sizeof v.iccid);
  std::memset(v.order_number, 0, sizeof v.order_number);
  std::memset(v.backup_model, 0, sizeof v.backup_model);
  int n = cloudpeer::iccid(v.iccid, sizeof v.iccid);
  // Without an ICCID of at least 5 characters the request gets no answer at all, not even a
  // partial one.
  if (n < 5) {
    mlog(LOG_ERROR, "extra data request %s: ICCID not available\n", id);
    return;
  }
  dmsg("## iccid %s \r\n", v.iccid);
  dmsg("## iccid_len %d \r\n", n);
  if (n == 19) dmsg("## iccid_20 %s \r\n", v.iccid);
  uint8_t ccid[10];
  iccid_to_bytes(v.iccid, ccid);
  dhex("--->>> ccid_buf <<<---", ccid, sizeof ccid);

  // Motor and display are asked only while the bike is on; otherwise their fields keep the 0xFF
  // fill. The two sources after this block are asked in both cases.
  if (cloudpeer::bike_on()) {
    cloudpeer::extra_motor(&v);
    cloudpeer::extra_display(&v);
  } else {
    dmsg(" BikeOnStatus = POWER_OFF \r");
  }
  cloudpeer::extra_ble(&v);
  cloudpeer::extra_gd(&v);

  char text[kIniValueMax + 1];
  if (get_order_number(text, sizeof text) == 1) {
    // Copied without its closing zero, so a shorter text is padded by the zeros set above. One
    // that is too long is left out whole, not cut.
    if (std::strlen(text) <= 20) {
      std::memcpy(v.order_number, text, std::strlen(text));
    } else {
      mlog(LOG_ERROR, "OrderNumber longer than 20 characters: sent as not configured\n");
    }
  }
  if (get_backup_bms_model(text, sizeof text) == 1) {
    if (std::strlen(text) <= 9) {
      std::memcpy(v.backup_model, text, std::strlen(text));
    } else {
      mlog(LOG_ERROR, "BackupBatteryModel longer than 9 characters: sent as not configured\n");
    }
  }
  v.backup_capacity = static_cast<uint16_t>(get_backupbattery_capacity());
  v.module_version = cloudpeer::module_version();

  uint8_t out[kExtraResponseLen];
  int out_len = 0;
  build_extra_response(rec, v, out, &out_len);
  char imei[32];
  // The IMEI is part of the answer's topic, so without it nothing is sent.
  if (!cloudpeer::topic_imei(imei, sizeof imei)) return;
  dmsg(" id: %s \r\n", id);
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, kTopicExtraResp, imei, id);
  dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
  publish_record(topic, out, out_len);
}

void iot_battery_task_handle(const char* id, const uint8_t* rec, int) {
  if (!id || !rec) return;
  char imei[32];
  cloudpeer::topic_imei(imei, sizeof imei);
  BatteryValues b;
  cloudpeer::battery_values(&b);
  int count = b.BatteryNumber;
  dmsg("battery number->%d \r\n", count);
  if (count == 0) return;
  // Counts 1 to 3 are answered. The check also bounds the index into soc_source below.
  if (count > 3) {
    mlog(LOG_ERROR, "battery request %s: battery count %d unknown, no answer\n", id, count);
    return;
  }
  // Sends one answer per battery, all on the same topic with the same request id.
  for (int slot = 1; slot <= count; ++slot) {
    uint8_t detail[kBatteryDetailLen];
    // Filled before the call, so bytes that battery_detail does not set go out as 0xFF.
    std::memset(detail, 0xFF, sizeof detail);
    cloudpeer::battery_detail(slot, detail);
    uint8_t out[kBatteryResponseLen];
    int out_len = 0;
    // Slots count from 1 but soc_source from 0: with two batteries, slots 1 and 2 use entries 0
    // and 1.
    build_battery_response(rec, b.soc_source[slot - 1], detail, out, &out_len);
    dmsg(" id: %s \r\n", id);
    char topic[kTopicMax];
    std::snprintf(topic, sizeof topic, kTopicBatteryResp, imei, id);
    dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
    publish_record(topic, out, out_len);
  }
}
