/*
 * Gives out local numbers for service clients and for notifiers of a service going up or down, and
 * carries client messages to the modem as JSON. A client is opened against a service object; the
 * modem's id for it is stored beside the local number and put into each request. Events return
 * through on_indication, which copies the matching records under the state lock and runs their
 * callbacks after releasing it. When a service goes down its clients are removed and must be
 * opened again, while notifiers stay registered.
 */
#include "platform/modem/qmi_client.h"

#include <map>
#include <mutex>
#include <vector>

namespace plat {
namespace qmi {

namespace {

// The remote id is the modem's and goes into requests; callers see only the map key. The
// indication callback may be null, and the error callback is null until client_register_error_cb
// sets it.
struct ClientRec {
  Service svc = kDms;
  int64_t remote;
  IndCallback ind;
  void* ind_user;
  ErrorCallback err;
  void* err_user;
};
struct NotifierRec {
  Service svc = kDms;
  NotifyCallback cb;
  void* user;
};

struct State {
  std::mutex mu;
  std::map<Client, ClientRec> clients;
  std::map<Notifier, NotifierRec> notifiers;
  int next_client = 1;
  int next_notifier = 1;
  // Indexed by the numeric value of Service, so the entries must stay in the order of that enum.
  ServiceObject objects[4] = {{kDms, 0, 0, 0}, {kUim, 0, 0, 0}, {kNas, 0, 0, 0}, {kWds, 0, 0, 0}};
};

State& st() {
  static State* s = new State;
  return *s;
}

// An unknown name leaves *out alone and returns false, which makes on_indication ignore the
// message.
bool service_from_name(const std::string& n, Service* out) {
  for (int i = 0; i < 4; ++i)
    if (n == service_name(static_cast<Service>(i))) {
      *out = static_cast<Service>(i);
      return true;
    }
  return false;
}

// A service went down: every client of it dies and its callbacks run.
void service_down(Service svc) {
  // Records are copied out so that callbacks run without the lock: the mutex is not recursive, and
  // a callback that opens or releases a client would otherwise deadlock.
  std::vector<std::pair<Client, ClientRec>> dead;
  std::vector<std::pair<Notifier, NotifierRec>> notes;
  {
    std::lock_guard<std::mutex> g(st().mu);
    for (auto it = st().clients.begin(); it != st().clients.end();) {
      if (it->second.svc == svc) {
        dead.push_back(*it);
        // erase returns the next entry; stepping from the erased one would be invalid.
        it = st().clients.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& n : st().notifiers)
      if (n.second.svc == svc) notes.push_back(n);
  }
  // The clients are already out of the map, so a send on one of them from its error callback
  // returns kErrInvalidHandle. Notifiers hear of the loss after the clients' error callbacks.
  for (auto& d : dead)
    if (d.second.err) d.second.err(d.first, modem::kErrTransport, d.second.err_user);
  for (auto& n : notes)
    if (n.second.cb) n.second.cb(n.first, svc, kServiceCountDecrease, n.second.user);
}

// Tells the notifiers only. Clients removed when the service went down are not restored.
void service_up(Service svc) {
  std::vector<std::pair<Notifier, NotifierRec>> notes;
  {
    std::lock_guard<std::mutex> g(st().mu);
    for (auto& n : st().notifiers)
      if (n.second.svc == svc) notes.push_back(n);
  }
  for (auto& n : notes)
    if (n.second.cb) n.second.cb(n.first, svc, kServiceCountIncrease, n.second.user);
}

void on_indication(const mjson::Value& m) {
  const std::string kind = m.get_str("ind");
  if (kind == "link_down") {
    // Losing the link counts as losing all four services, so every client dies whatever its
    // service.
    for (int i = 0; i < 4; ++i) service_down(static_cast<Service>(i));
    return;
  }
  Service svc = kDms;
  if (!service_from_name(m.get_str("svc"), &svc)) return;
  if (kind == "svc_down") {
    service_down(svc);
  } else if (kind == "svc_up") {
    service_up(svc);
  } else if (kind == "qmi") {
    // Indications go by service, not by client id: each client of the service that has a callback
    // gets the message.
    std::vector<std::pair<Client, ClientRec>> targets;
    {
      std::lock_guard<std::mutex> g(st().mu);
      for (auto& c : st().clients)
        if (c.second.svc == svc && c.second.ind) targets.push_back(c);
    }
    int msg = static_cast<int>(m.get_num("msg", -1));
    // The data is passed by reference into the message, so a callback must copy what it keeps. If
    // there is none, it sees the shared null value.
    for (auto& t : targets) t.second.ind(t.first, msg, m["data"], t.second.ind_user);
  }
}

void install_sink() {
  static std::once_flag once;
  std::call_once(once, [] { modem::set_qmi_sink(on_indication); });
}

}  // namespace

// These names travel in requests and are matched against incoming indications by
// service_from_name, so both directions depend on the same spelling.
const char* service_name(Service svc) {
  switch (svc) {
    case kDms:
      return "dms";
    case kUim:
      return "uim";
    case kNas:
      return "nas";
    case kWds:
      return "wds";
  }
  return "?";
}

// Each service has one shared object: the versions of the latest call replace the earlier ones,
// and later client_init_instance calls send them. The pointer stays valid because the state is not
// freed.
const ServiceObject* get_service_object(Service svc, int idl_major, int idl_minor, int idl_tool) {
  if (svc < kDms || svc > kWds) return nullptr;
  std::lock_guard<std::mutex> g(st().mu);
  ServiceObject& o = st().objects[svc];
  o.idl_major = idl_major;
  o.idl_minor = idl_minor;
  o.idl_tool = idl_tool;
  return &o;
}

int notifier_init(const ServiceObject* obj, Notifier* out) {
  if (!obj || !out) return modem::kErrInvalidHandle;
  install_sink();
  std::lock_guard<std::mutex> g(st().mu);
  Notifier n = st().next_notifier++;
  // Only the service is copied from the object. Events are skipped for this notifier until
  // notifier_register_cb gives it a callback.
  st().notifiers[n] = NotifierRec{obj->svc, nullptr, nullptr};
  *out = n;
  return modem::kOk;
}

int notifier_register_cb(Notifier n, NotifyCallback cb, void* user) {
  std::lock_guard<std::mutex> g(st().mu);
  auto it = st().notifiers.find(n);
  if (it == st().notifiers.end()) return modem::kErrInvalidHandle;
  it->second.cb = cb;
  it->second.user = user;
  return modem::kOk;
}

int client_init_instance(const ServiceObject* obj, IndCallback ind, void* ind_user,
                         int init_timeout_s, Client* out) {
  if (!obj || !out) return modem::kErrInvalidHandle;
  install_sink();
  mjson::Value req = mjson::Value::object();
  req.set("op", "client_init");
  req.set("svc", service_name(obj->svc));
  req.set("idl_major", obj->idl_major);
  req.set("idl_minor", obj->idl_minor);
  mjson::Value resp;
  // Seconds become milliseconds, with 1 second for zero or less: 5 gives 5000 and 0 gives 1000.
  // The lock is taken only after the answer, since on_indication needs it while this waits.
  int rc = modem::request(req, &resp, (init_timeout_s > 0 ? init_timeout_s : 1) * 1000);
  if (rc != modem::kOk) return rc;
  if (!resp.has("client")) return modem::kErrMalformed;
  std::lock_guard<std::mutex> g(st().mu);
  Client c = st().next_client++;
  st().clients[c] = ClientRec{obj->svc, resp.get_num("client"), ind, ind_user, nullptr, nullptr};
  *out = c;
  return modem::kOk;
}

// Replaces an earlier callback. It fails with kErrInvalidHandle if the client was released or its
// service has gone down since it was opened.
int client_register_error_cb(Client c, ErrorCallback cb, void* user) {
  std::lock_guard<std::mutex> g(st().mu);
  auto it = st().clients.find(c);
  if (it == st().clients.end()) return modem::kErrInvalidHandle;
  it->second.err = cb;
  it->second.err_user = user;
  return modem::kOk;
}

// Removed from the map before the modem is told, so a second release of the same number returns
// kErrInvalidHandle and sends nothing.
int client_release(Client c) {
  int64_t remote;
  {
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().clients.find(c);
    if (it == st().clients.end()) return modem::kErrInvalidHandle;
    remote = it->second.remote;
    st().clients.erase(it);
  }
  mjson::Value req = mjson::Value::object();
  req.set("op", "client_release");
  req.set("client", mjson::Value(remote));
  modem::request(req, nullptr, 1000);  // the client is gone locally either way
  return modem::kOk;
}

int client_send_msg_sync(Client c, int msg_id, const mjson::Value& req, mjson::Value* resp,
                         int timeout_ms) {
  Service svc = kDms;
  // Service and id are copied under the lock so that it is free during the wait, and other clients
  // can send meanwhile.
  int64_t remote;
  {
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().clients.find(c);
    if (it == st().clients.end()) return modem::kErrInvalidHandle;
    svc = it->second.svc;
    remote = it->second.remote;
  }
  mjson::Value m = mjson::Value::object();
  m.set("op", "qmi");
  m.set("svc", service_name(svc));
  m.set("client", mjson::Value(remote));
  m.set("msg", msg_id);
  // A request that is not an object, such as a default null value, is sent as an empty object.
  m.set("req", req.is_obj() ? req : mjson::Value::object());
  mjson::Value answer;
  int rc = modem::request(m, &answer, timeout_ms);
  if (rc != modem::kOk) return rc;
  // A missing "resp" reads as null and so counts as malformed. The caller's resp is written only
  // on success, and may be null when the answer is not wanted.
  const mjson::Value& r = answer["resp"];
  if (!r.is_obj()) return modem::kErrMalformed;
  if (resp) *resp = r;
  return modem::kOk;
}

}  // namespace qmi
}  // namespace plat
