/*
 * Turns calls on a location client into JSON requests to the modem and brings the modem's
 * indications back to the callbacks. Requests go out on the caller's thread and wait for an answer
 * or the time-out. Indications arrive on the transport's reader thread, which finds the client by
 * its modem-side id and queues the message; the client's own thread takes it out and runs the
 * callback, so a slow callback does not hold up the reader. The registry lock and a client's lock
 * are not held together, nor during a request or a callback.
 */
#include "platform/modem/loc.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/modem/transport.h"

namespace plat {
namespace loc {

namespace {

constexpr int kTimeoutMs = 6000;
constexpr size_t kQueueMax = 256;  // indications waiting for one client

// Shared by the registry, the client's thread and calls in progress, and freed when the last of
// them lets go. The mutex guards queue, closing and dropped; the callbacks, cookie and remote id
// are set before the client is published and only read afterwards.
struct Client {
  Handle handle = 0;
  int64_t remote = 0;
  Callbacks cbs{};
  void* cookie = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<mjson::Value> queue;
  bool closing = false;
  std::thread thread;
  size_t dropped = 0;
};

struct State {
  std::mutex mu;  // guards clients and next_handle
  std::map<Handle, std::shared_ptr<Client>> clients;
  Handle next_handle = 1;
};

// Allocated once and not destroyed, so client threads still running at process exit do not meet a
// dead mutex or map.
State& st() {
  static State* s = new State;
  return *s;
}

// Null on threads that are not client threads. client_close compares it with the client being
// closed, because a thread cannot join itself.
thread_local Client* current_client = nullptr;  // the client whose callback runs here

// Runs without a lock held. Payloads are built on this stack, so a callback must copy what it
// wants to keep.
void deliver(Client& c, const mjson::Value& m) {
  const std::string kind = m.get_str("ind");
  if (kind == "loc") {
    if (!c.cbs.event_ind) return;
    uint32_t evt = static_cast<uint32_t>(m.get_num("evt", 0));
    if (evt == kEvtNmea && m.has("nmea")) {
      const std::string& s = m["nmea"].str();
      if (s.size() > kNmeaMax) {
        // The indication holds 200 characters: a longer sentence is not cut, it is refused.
        mlog(LOG_ERROR, "%d/%s NMEA sentence of %zu characters refused\n", __LINE__, __func__,
             s.size());
        return;
      }
      NmeaInd ind;
      // Clearing the whole record also supplies the terminator: a sentence of 200 characters fills
      // nmea[0] to nmea[199] and nmea[200] stays 0.
      std::memset(&ind, 0, sizeof ind);
      std::memcpy(ind.nmea, s.data(), s.size());
      c.cbs.event_ind(c.handle, evt, &ind, c.cookie);
    } else if (evt == kEvtPositionReport && m.has("report")) {
      PositionReportInd ind{};
      ind.session_status = static_cast<uint32_t>(m["report"].get_num("session_status", 0));
      ind.session_id = static_cast<uint8_t>(m["report"].get_num("session_id", 1));
      c.cbs.event_ind(c.handle, evt, &ind, c.cookie);
    } else {
      // Other events land here, and so does an NMEA or position event that lacks its body; the
      // callback then gets a null payload.
      c.cbs.event_ind(c.handle, evt, nullptr, c.cookie);
    }
  } else if (kind == "loc_resp") {
    if (!c.cbs.resp_ind) return;
    uint32_t msg = static_cast<uint32_t>(m.get_num("msg", 0));
    if (m.has("status")) {
      RespInd r{static_cast<uint32_t>(m.get_num("status", 0))};
      c.cbs.resp_ind(c.handle, msg, &r, c.cookie);
    } else {
      c.cbs.resp_ind(c.handle, msg, nullptr, c.cookie);
    }
  }
}

// The shared pointer is taken by value so that the client outlives its removal from the registry,
// even when the thread has been detached.
void client_thread(std::shared_ptr<Client> c) {
  pthread_setname_np(pthread_self(), "loc_client");
  current_client = c.get();
  for (;;) {
    mjson::Value m;
    {
      std::unique_lock<std::mutex> g(c->mu);
      c->cv.wait(g, [&] { return c->closing || !c->queue.empty(); });
      // Tested before the queue is read: after a close, waiting indications are discarded, not
      // delivered.
      if (c->closing) return;
      m = std::move(c->queue.front());
      c->queue.pop_front();
    }
    // Called after the unlock, so the reader can go on queueing and the callback may itself call
    // client_close, which takes the same mutex.
    deliver(*c, m);
  }
}

void enqueue(const std::shared_ptr<Client>& c, const mjson::Value& m) {
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->closing) return;
    if (c->queue.size() >= kQueueMax) {
      c->queue.pop_front();  // bounded: the oldest goes
      // The count is tested before it grows, so the 1st, 101st and 201st drops are logged and a
      // stuck callback does not flood the log.
      if (c->dropped++ % 100 == 0)
        mlog(LOG_ERROR, "%d/%s loc client %d: indications dropped (slow callback)\n", __LINE__,
             __func__, c->handle);
    }
    c->queue.push_back(m);
  }
  // After the unlock, so that the woken client thread does not find the mutex
  // held; C (held by the caller) keeps the client alive.
  c->cv.notify_one();
}

// Runs on the transport's reader thread: routes by the modem-side client id.
void on_indication(const mjson::Value& m) {
  if (m.get_str("ind") == "link_down") return;  // clients stay; requests will fail
  int64_t remote = m.get_num("client", -1);
  // The registry is keyed by local handle but the message carries the modem's id, hence the scan.
  // The pointer copied out keeps the client alive if it is closed after the unlock.
  std::shared_ptr<Client> target;
  {
    std::lock_guard<std::mutex> g(st().mu);
    for (auto& kv : st().clients)
      if (kv.second->remote == remote) target = kv.second;
  }
  if (target) enqueue(target, m);
}

void install_sink() {
  static std::once_flag once;
  std::call_once(once, [] { modem::set_loc_sink(on_indication); });
}

std::shared_ptr<Client> find(Handle h) {
  std::lock_guard<std::mutex> g(st().mu);
  auto it = st().clients.find(h);
  return it == st().clients.end() ? nullptr : it->second;
}

// Sent as hex text because a JSON number here is a signed 64-bit value: kAllEvents would become
// -1, while as text it is "FFFFFFFFFFFFFFFF".
mjson::Value mask_value(uint64_t mask) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(mask));
  return mjson::Value(hex);
}

}  // namespace

// The modem's id comes first, then the registry entry, then the thread. If the request fails, no
// local client is made and *out is left alone.
int client_open(uint64_t event_mask, const Callbacks* cbs, Handle* out, void* cookie) {
  if (!cbs || !out) return modem::kErrInvalidHandle;
  install_sink();
  mjson::Value req = mjson::Value::object();
  req.set("op", "loc_open");
  req.set("event_mask", mask_value(event_mask));
  mjson::Value resp;
  int rc = modem::request(req, &resp, kTimeoutMs);
  if (rc != modem::kOk) return rc;
  if (!resp.has("client")) return modem::kErrMalformed;
  auto c = std::make_shared<Client>();
  c->remote = resp.get_num("client");
  c->cbs = *cbs;
  c->cookie = cookie;
  {
    std::lock_guard<std::mutex> g(st().mu);
    c->handle = st().next_handle++;
    st().clients[c->handle] = c;
  }
  c->thread = std::thread(client_thread, c);
  *out = c->handle;
  return modem::kOk;
}

bool register_event_mask(Handle h, uint64_t event_mask) {
  std::shared_ptr<Client> c = find(h);
  if (!c) return false;
  mjson::Value req = mjson::Value::object();
  req.set("op", "loc_register_mask");
  req.set("client", mjson::Value(c->remote));
  req.set("event_mask", mask_value(event_mask));
  return modem::request(req, nullptr, kTimeoutMs) == modem::kOk;
}

// The type behind the pointer is taken from req_id alone, so a mismatched pair reads the wrong
// structure.
int send_req(Handle h, uint32_t req_id, const void* req) {
  std::shared_ptr<Client> c = find(h);
  if (!c) return modem::kErrInvalidHandle;
  if (!req) return modem::kErrMalformed;
  mjson::Value body = mjson::Value::object();
  if (req_id == kReqStart) {
    const StartReq& r = *static_cast<const StartReq*>(req);
    // The uint8_t fields promote to int and pick that Value constructor; the uint32_t fields need
    // the int64_t cast, as int, int64_t and bool would otherwise be equally good matches.
    body.set("session_id", r.session_id);
    body.set("fix_recurrence_valid", r.fix_recurrence_valid);
    body.set("fix_recurrence", static_cast<int64_t>(r.fix_recurrence));
    body.set("horizontal_accuracy_valid", r.horizontal_accuracy_valid);
    body.set("horizontal_accuracy", static_cast<int64_t>(r.horizontal_accuracy));
    body.set("intermediate_report_valid", r.intermediate_report_valid);
    body.set("intermediate_report", static_cast<int64_t>(r.intermediate_report));
    body.set("min_interval_valid", r.min_interval_valid);
    body.set("min_interval", static_cast<int64_t>(r.min_interval));
    body.set("application_id_valid", r.application_id_valid);
    body.set("altitude_assumed_valid", r.altitude_assumed_valid);
    body.set("altitude_assumed", static_cast<int64_t>(r.altitude_assumed));
  } else if (req_id == kReqStop) {
    body.set("session_id", static_cast<const StopReq*>(req)->session_id);
  } else {
    return modem::kErrMalformed;
  }
  mjson::Value m = mjson::Value::object();
  m.set("op", "loc_req");
  m.set("client", mjson::Value(c->remote));
  m.set("msg", static_cast<int64_t>(req_id));
  m.set("req", body);
  return modem::request(m, nullptr, kTimeoutMs);
}

int client_close(Handle* h) {
  if (!h) return modem::kErrInvalidHandle;
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().clients.find(*h);
    if (it == st().clients.end()) return modem::kErrInvalidHandle;
    c = it->second;
    st().clients.erase(it);  // no indication reaches it from here on
  }
  *h = 0;
  mjson::Value req = mjson::Value::object();
  req.set("op", "loc_close");
  req.set("client", mjson::Value(c->remote));
  int rc = modem::request(req, nullptr, kTimeoutMs);
  {
    std::lock_guard<std::mutex> g(c->mu);
    // Set under the mutex so that the client thread cannot miss it between testing its wait
    // condition and going to sleep.
    c->closing = true;
    c->queue.clear();
  }
  c->cv.notify_all();
  // Waits for a callback in progress to end; from inside one, the thread ends after it.
  if (current_client == c.get())
    c->thread.detach();
  else if (c->thread.joinable())
    c->thread.join();
  // The modem's result only: the local client is gone even when this is an error.
  return rc;
}

void sync_process_ind(Handle, uint32_t, const void*) {}

}  // namespace loc
}  // namespace plat
