/*
 * Manages data calls by turning each operation into a JSON request to the modem and routing the
 * modem's events back to the call's callback. init installs the event sink, and a handle has to be
 * obtained before the other operations accept it. Call parameters are only stored until
 * start_data_call sends them together. One mutex guards the table and the changing fields of the
 * calls; it is released before requests and callbacks, so events can be handled while a request
 * waits. Addresses are cached per call and dropped when events, starts or stops make them
 * doubtful.
 */
#include "platform/modem/dsi.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modem/transport.h"

namespace plat {
namespace dsi {

// A handle is the plain pointer to this object. Once in the table it is never deleted, which lets
// find and valid hand out or accept pointers after the lock is released.
struct Call {
  int64_t id;
  EventCallback cb;
  void* user;
  std::string apn, user_name, password;
  int auth = 0, ip_family = 4, tech = 0, profile = 1;
  bool connected = false;  // as last reported by the modem
  // The address sets last learnt from the modem, as the modem's own data-call
  // library keeps them: a caller that asks every second costs no round trip.
  // Every event of the call and every start or stop moves `epoch` on and drops
  // them, and they hold only on the link they were learnt on.
  uint64_t epoch = 0;
  // Number of leading entries in addrs that hold a kept answer; addr_link is the link generation
  // they belong to.
  int addr_count = 0;  // 0: nothing known
  unsigned addr_link = 0;
  AddrInfo addrs[2];
};

namespace {

constexpr int kTimeoutMs = 6000;

struct State {
  std::mutex mu;
  std::vector<Call*> calls;  // never freed: handles live for the process
  int64_t next_id = 1;
};

// Allocated once and never destroyed, so a modem event arriving during process exit still finds a
// live mutex and table.
State& st() {
  static State* s = new State;
  return *s;
}

// Compares pointers without following them, so a null or unknown handle is refused without reading
// its memory.
bool valid(Handle h) {
  std::lock_guard<std::mutex> g(st().mu);
  for (Call* c : st().calls)
    if (c == h) return true;
  return false;
}

Call* find(int64_t id) {
  std::lock_guard<std::mutex> g(st().mu);
  for (Call* c : st().calls)
    if (c->id == id) return c;
  return nullptr;
}

// Drops what is known of the call's addresses. Called with st().mu held.
void forget_addrs_locked(Call* c) {
  // Moving the epoch on also reaches a get_ip_addr still waiting for its answer: it sees the
  // change and does not store the result.
  ++c->epoch;
  c->addr_count = 0;
}

void deliver(Call* c, int evt, const EventPayload* p) {
  {
    std::lock_guard<std::mutex> g(st().mu);
    forget_addrs_locked(c);  // before the callback: its caller may ask at once
    if (evt == kEvtNetIsConn) c->connected = true;
    if (evt == kEvtNetNoNet) c->connected = false;
  }
  // Called without the lock, since the callback may call back into these functions and the mutex
  // is not recursive. Events other than the two above leave the connected flag as it was.
  if (c->cb) c->cb(c, c->user, evt, p);
}

void forget_addrs(Call* c) {
  std::lock_guard<std::mutex> g(st().mu);
  forget_addrs_locked(c);
}

void on_event(const plat::mjson::Value& m) {
  if (m.get_str("ind") == "link_down") {
    // The modem is gone: every connected call has lost its network.
    std::vector<Call*> calls;
    std::vector<bool> was_connected;
    {
      std::lock_guard<std::mutex> g(st().mu);
      // The list and the flags are copied so that the lock can be released before deliver takes it
      // again. Addresses are forgotten for unconnected calls too, though those get no event.
      calls = st().calls;
      for (Call* c : calls) {
        was_connected.push_back(c->connected);
        forget_addrs_locked(c);
      }
    }
    for (size_t i = 0; i < calls.size(); ++i)
      if (was_connected[i]) deliver(calls[i], kEvtNetNoNet, nullptr);
    return;
  }
  // Handle ids start at 1, so a message without a call number looks up -1 and is dropped.
  Call* c = find(m.get_num("call", -1));
  if (!c) return;
  // The payload lives on this stack frame: a callback must copy what it wants to keep. Without a
  // qos_status the callback gets a null pointer.
  EventPayload p{};
  const plat::mjson::Value& pl = m["payload"];
  if (pl.is_obj() && pl.has("qos_status")) {
    p.has_qos = true;
    p.qos_status = static_cast<int>(pl.get_num("qos_status"));
    p.flow_id = static_cast<uint64_t>(pl.get_num("flow_id"));
  }
  deliver(c, static_cast<int>(m.get_num("evt", 0)), p.has_qos ? &p : nullptr);
}

plat::mjson::Value call_msg(const char* op, Handle h) {
  plat::mjson::Value m = plat::mjson::Value::object();
  m.set("op", op);
  m.set("call", plat::mjson::Value(h->id));
  return m;
}

// Tries IPv4, then IPv6, and sets the matching family. Empty text leaves the output zeroed and
// returns false; the port stays 0 in either case.
bool fill_addr(const std::string& text, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (text.empty()) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

int init(int mode) {
  static std::once_flag once;
  // The sink is installed before the first request, so events that follow from it have a receiver.
  // Later calls skip this but still send their mode.
  std::call_once(once, [] { modem::set_dsi_sink(on_event); });
  plat::mjson::Value m = plat::mjson::Value::object();
  m.set("op", "dsi_init");
  m.set("mode", mode);
  return modem::request(m, nullptr, kTimeoutMs);
}

Handle get_data_srvc_hndl(EventCallback cb, void* user) {
  Call* c = new Call;
  c->cb = cb;
  c->user = user;
  {
    std::lock_guard<std::mutex> g(st().mu);
    c->id = st().next_id++;
  }
  // The call joins the table only after the modem has accepted it. Until then no event can find
  // it, so deleting it on failure is possible; its id is used up and the next attempt gets a
  // higher one.
  if (modem::request(call_msg("dsi_get_handle", c), nullptr, kTimeoutMs) != modem::kOk) {
    delete c;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(st().mu);
  st().calls.push_back(c);
  return c;
}

// Nothing is sent here, so a change made after a start counts from the next start. Null text
// clears a text parameter.
int set_data_call_param(Handle h, Param p, const char* text, int number) {
  if (!valid(h)) return modem::kErrInvalidHandle;
  std::lock_guard<std::mutex> g(st().mu);
  switch (p) {
    case kParamApnName:
      h->apn = text ? text : "";
      break;
    case kParamUserName:
      h->user_name = text ? text : "";
      break;
    case kParamPassword:
      h->password = text ? text : "";
      break;
    case kParamAuthPref:
      h->auth = number;
      break;
    case kParamIpFamily:
      h->ip_family = number;
      break;
    case kParamTechPref:
      h->tech = number;
      break;
    case kParamUmtsProfile:
      h->profile = number;
      break;
    default:
      return modem::kErrMalformed;
  }
  return modem::kOk;
}

int start_data_call(Handle h) {
  if (!valid(h)) return modem::kErrInvalidHandle;
  plat::mjson::Value m = call_msg("dsi_start", h);
  plat::mjson::Value params = plat::mjson::Value::object();
  {
    // Copies all parameters under one lock, so a concurrent set_data_call_param cannot change a
    // string while it is read.
    std::lock_guard<std::mutex> g(st().mu);
    params.set("apn", h->apn);
    params.set("username", h->user_name);
    params.set("password", h->password);
    params.set("auth", h->auth);
    params.set("ip_family", h->ip_family);
    params.set("tech", h->tech);
    params.set("profile", h->profile);
  }
  m.set("params", params);
  // Done before the request, so an address query already under way cannot store an answer from
  // before the start.
  forget_addrs(h);
  return modem::request(m, nullptr, kTimeoutMs);
}

int stop_data_call(Handle h) {
  if (!valid(h)) return modem::kErrInvalidHandle;
  forget_addrs(h);
  return modem::request(call_msg("dsi_stop", h), nullptr, kTimeoutMs);
}

int get_device_name(Handle h, char* buf, int len) {
  if (!valid(h) || !buf || len <= 0) return modem::kErrInvalidHandle;
  plat::mjson::Value r;
  int rc = modem::request(call_msg("dsi_get_device_name", h), &r, kTimeoutMs);
  if (rc != modem::kOk) return rc;
  std::string name = r.get_str("name");
  // Cuts the name to leave room for the terminator: with len 8 at most 7 characters are copied,
  // and with len 1 the result is empty.
  size_t n =
      name.size() < static_cast<size_t>(len - 1) ? name.size() : static_cast<size_t>(len - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  return modem::kOk;
}

int get_ip_addr(Handle h, AddrInfo* out, int count) {
  if (!valid(h) || !out || count <= 0) return modem::kErrInvalidHandle;
  constexpr int kKept = static_cast<int>(sizeof h->addrs / sizeof h->addrs[0]);
  const unsigned link_before = modem::link_generation();
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> g(st().mu);
    // A kept answer serves the same or a smaller count: two kept sets answer a request for one,
    // but one kept set sends a request for two to the modem.
    if (h->connected && h->addr_count >= count && h->addr_link == link_before) {
      for (int i = 0; i < count; ++i) out[i] = h->addrs[i];
      return modem::kOk;
    }
    epoch = h->epoch;
  }
  plat::mjson::Value m = call_msg("dsi_get_ip_addr", h);
  m.set("count", count);
  plat::mjson::Value r;
  int rc = modem::request(m, &r, kTimeoutMs);
  if (rc != modem::kOk) return rc;
  const plat::mjson::Value& sets = r["addrs"];
  bool complete = true;
  for (int i = 0; i < count; ++i) {
    const plat::mjson::Value& s = sets[static_cast<size_t>(i)];
    AddrInfo& a = out[i];
    a.iface_valid = fill_addr(s.get_str("iface"), &a.iface);
    a.gtwy_valid = fill_addr(s.get_str("gateway"), &a.gtwy);
    a.dnsp_valid = fill_addr(s.get_str("dns_primary"), &a.dnsp);
    a.dnss_valid = fill_addr(s.get_str("dns_secondary"), &a.dnss);
    // Only the interface address decides whether a set is complete; a missing gateway or DNS
    // server does not prevent keeping it.
    complete = complete && a.iface_valid;
  }
  // Kept only when every set has an address and nothing about the call or the
  // link changed while the answer was on its way (it may be out of date then).
  const bool same_link = modem::link_generation() == link_before;
  std::lock_guard<std::mutex> g(st().mu);
  // If the epoch was 5 before the request and an event made it 6 meanwhile, the answer still goes
  // to the caller but is not kept. A count above the two slots is not kept either.
  if (complete && same_link && count <= kKept && h->connected && h->epoch == epoch) {
    for (int i = 0; i < count; ++i) h->addrs[i] = out[i];
    h->addr_count = count;
    h->addr_link = link_before;
  }
  // Success means that the modem answered, not that addresses exist; callers have to look at the
  // valid flags of each set.
  return modem::kOk;
}

int get_current_data_bearer_tech(Handle h) {
  if (!valid(h)) return modem::kErrInvalidHandle;
  plat::mjson::Value r;
  int rc = modem::request(call_msg("dsi_get_bearer_tech", h), &r, kTimeoutMs);
  if (rc != modem::kOk) return rc;
  return static_cast<int>(r.get_num("tech", -1));
}

}  // namespace dsi
}  // namespace plat
