// Data calls on the eight modem data profiles (DSI), with the profile table
// kept consistent through WDS.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "modem/lib/qv_internal.h"
#include "platform/modem/dsi.h"

namespace qvlib {

namespace {

// Runs data calls for profiles 1 to 8, where profile N lives in call_info[N - 1].
// QV_WWAN_Initialize must succeed first; a slot then gets its DSI handle from the first call that
// needs one, after the modem's profile table has been checked. Start and stop merely begin a
// change: the DSI event callback later sets the slot to connected or idle and tells the registered
// handler. Settings go to the DSI handle, and APN and IP version also to the stored WDS profile.
// Slot status is shared between API threads and the event thread.
struct qv_dsi_call_info_t {
  // Non-null marks a prepared slot; prepare_slot stores it after everything else.
  std::atomic<plat::dsi::Handle> handle{nullptr};
  char tech[16] = {0};
  std::atomic<int> family_v{4};  // 4 "IP", 6 "IPV6", 10 "IPV4V6"
  int profile = 0;
  // Start, stop, a failed start or stop and the event callback change it under the mutex, so that
  // a test and the following store are one step. The query functions just load it.
  std::atomic<int> call_status{E_QV_WWAN_CALL_STATUS_IDLE};
  std::mutex mutex;
  std::condition_variable cond;
  // Set when a QoS flow is activated and back to 0 when it is gone.
  std::atomic<unsigned long> qos_flow_id{0};
};

// Never destroyed: the DSI event thread may still signal a call's condition
// while the process runs its exit-time destructors.
qv_dsi_call_info_t (&call_info)[8] = *new qv_dsi_call_info_t[1][8];
std::mutex prepare_mu;  // one preparation at a time
std::atomic<bool> dsi_inited{false};
// Set once all eight profiles have passed check_profile_table, which then returns at once for the
// rest of the process.
std::atomic<bool> profile_table_ok{false};

// Handler and context change together under the mutex, so the event callback never pairs a new
// handler with an old context.
struct qv_call_status_cb_t {
  std::mutex mu;
  QV_WWAN_ConnectionStateHandlerFunc_t handler = nullptr;
  void* context = nullptr;
} call_status_cb;

// Names for the trace line. The null result also serves as a filter: the callback drops an event
// of its default branch that has no name here.
const char* event_name(int id) {
  switch (id) {
    case 0:
      return "DSI_EVT_INVALID";
    case 1:
      return "DSI_EVT_NET_IS_CONN";
    case 2:
      return "DSI_EVT_NET_NO_NET";
    case 3:
      return "DSI_EVT_PHYSLINK_DOWN_STATE";
    case 4:
      return "DSI_EVT_PHYSLINK_UP_STATE";
    case 5:
      return "DSI_EVT_NET_RECONFIGURED";
    case 6:
      return "DSI_EVT_QOS_STATUS_IND";
    case 7:
      return "DSI_EVT_NET_NEWADDR";
    case 8:
      return "DSI_EVT_NET_DELADDR";
    case 10:
      return "DSI_NET_TMGI_ACTIVATED";
    case 11:
      return "DSI_NET_TMGI_DEACTIVATED";
    case 13:
      return "DSI_NET_TMGI_LIST_CHANGED";
    case 17:
      return "DSI_NET_HANDOFF";
    default:
      return nullptr;
  }
}

// Works in three steps: update the slot passed as USER, print the trace line, then report
// connection changes to the handler. USER is the address that prepare_slot registered, while the
// profile number for the handler is found by comparing handles.
void qv_dsi_net_ev_cb(plat::dsi::Handle h, void* user, int evt,
                      const plat::dsi::EventPayload* payload) {
  if (evt < 1 || evt > 19) return;
  auto* slot = static_cast<qv_dsi_call_info_t*>(user);
  char suffix[64] = {0};
  switch (evt) {
    case plat::dsi::kEvtNetIsConn:
    case plat::dsi::kEvtNetNoNet:
      if (slot) {
        // Taken so that the update cannot fall between the test and the store in start, stop or
        // revert_status. It is released before the handler runs, which may therefore call back
        // into this library for the same slot.
        std::lock_guard<std::mutex> g(slot->mutex);
        slot->call_status.store(evt == plat::dsi::kEvtNetIsConn ? E_QV_WWAN_CALL_STATUS_CONNECTED
                                                                : E_QV_WWAN_CALL_STATUS_IDLE);
        slot->cond.notify_all();
      }
      break;
    case plat::dsi::kEvtQosStatus:
      // Without QoS data the event is still printed, just with no suffix.
      if (payload && payload->has_qos) {
        switch (payload->qos_status) {
          case plat::dsi::kQosActivated:
            if (slot) slot->qos_flow_id.store(static_cast<unsigned long>(payload->flow_id));
            std::snprintf(suffix, sizeof suffix, " ACTIVATED - QOS Flow ID [0x%lx]",
                          static_cast<unsigned long>(payload->flow_id));
            break;
          case plat::dsi::kQosSuspended:
            std::snprintf(suffix, sizeof suffix, " SUSPENDED - QOS Flow ID [0x%lx]",
                          static_cast<unsigned long>(payload->flow_id));
            break;
          case plat::dsi::kQosGone:
            if (slot) slot->qos_flow_id.store(0);
            std::snprintf(suffix, sizeof suffix, " RELEASED");
            break;
          case plat::dsi::kQosModifyAccepted:
          case plat::dsi::kQosModifyRejected:
          case plat::dsi::kQosFlowEnabled:
          case plat::dsi::kQosFlowDisabled:
            break;
          // An unknown QoS status returns here, so no trace line is printed for it.
          default:
            QV_ERR("Received unsupported event [%d]", payload->qos_status);
            return;
        }
      }
      break;
    default:
      if (!event_name(evt)) return;  // ids without a name are not handled
      break;
  }
  std::printf("<<< callback received event [%s]%s\r\n", event_name(evt), suffix);
  std::fflush(stdout);
  if (evt != plat::dsi::kEvtNetIsConn && evt != plat::dsi::kEvtNetNoNet) return;
  QV_WWAN_ConnectionStateHandlerFunc_t handler;
  void* ctx;
  {
    // The pair is copied and the lock dropped before the call, so the handler may register another
    // one without a deadlock. A handler that has just been replaced can therefore still receive
    // one last call.
    std::lock_guard<std::mutex> g(call_status_cb.mu);
    handler = call_status_cb.handler;
    ctx = call_status_cb.context;
  }
  if (!handler) return;
  for (int i = 0; i < 8; ++i) {
    if (call_info[i].handle.load() == h) {
      // Index 2 is reported as profile 3. The status is loaded again here, so it can be newer than
      // the event that led to the call.
      handler(i + 1, static_cast<E_QV_WWAN_CALL_STATUS_T>(call_info[i].call_status.load()), ctx);
      return;
    }
  }
  QV_ERR("profileIdx not match.");
}

// Makes each profile index 1 to 8 carry the PDP context number equal to itself. A match is kept, a
// mismatch is deleted and created anew, and a profile that cannot be read is created. If profile 3
// reports context 5, for example, it is replaced. The first failure ends the walk with the flag
// still clear, so the next preparation starts again at profile 1. Runs under prepare_mu.
int check_profile_table() {
  if (profile_table_ok.load()) return 0;
  for (int idx = 1; idx <= 8; ++idx) {
    Json resp;
    bool create;
    if (wds_get_profile(idx, &resp, true) == 0) {
      // The default of -1 equals no index, so a profile without a context number is replaced too.
      if (resp.get_num("pdp_context_number", -1) == idx) continue;
      if (wds_delete_profile(idx) != 0) {
        QV_ERR("delete profile:%d failed.", idx);
        return -1;
      }
      create = true;
    } else {
      create = true;
    }
    if (create && wds_create_profile(idx) != 0) {
      QV_ERR("create profile:%d failed.", idx);
      return -1;
    }
  }
  profile_table_ok.store(true);
  return 0;
}

// Slot preparation; 0 when the slot has a DSI handle.
int prepare_slot(int id) {
  qv_dsi_call_info_t& s = call_info[id - 1];
  if (s.handle.load()) return 0;
  std::lock_guard<std::mutex> g(prepare_mu);
  // Tested again under the lock: another thread may have prepared this slot while this one waited,
  // and a second handle would replace the first.
  if (s.handle.load()) return 0;
  if (check_profile_table() != 0) return -1;
  plat::dsi::Handle h = plat::dsi::get_data_srvc_hndl(qv_dsi_net_ev_cb, &s);
  if (!h) {
    QV_ERR("get data srvc hndl failed.");
    return -1;
  }
  s.call_status.store(E_QV_WWAN_CALL_STATUS_IDLE);
  std::snprintf(s.tech, sizeof s.tech, "%s", "AUTOMATIC");
  plat::dsi::set_data_call_param(h, plat::dsi::kParamTechPref, nullptr, 0);
  // Starts as IPv4 in both the slot and DSI; the two must agree because QV_WWAN_GetIPAddr derives
  // the number of address sets from the slot.
  s.family_v.store(4);
  plat::dsi::set_data_call_param(h, plat::dsi::kParamIpFamily, nullptr, 4);
  s.profile = id;
  plat::dsi::set_data_call_param(h, plat::dsi::kParamUmtsProfile, nullptr, id);
  // Stored last: once it is visible, other threads skip the lock above and use the slot, so its
  // defaults must be in place by then.
  s.handle.store(h);
  return 0;
}

// Common checks: profile range, DSI initialised, slot ready. 0 or -1.
int ready(int id, bool need_slot = true) {
  if (id < 1 || id > 8) {
    QV_ERR("profileId is invalid, must between 1-8.");
    return -1;
  }
  if (!dsi_inited.load()) {
    QV_ERR("need exec QV_WWAN_Initialize previous.");
    return -1;
  }
  if (need_slot && prepare_slot(id) != 0) {
    QV_ERR("dsi_srvc_hndl_init failed.");
    return -1;
  }
  return 0;
}

// A start or stop that failed: the slot returns to BEFORE unless an event
// changed it from SET meanwhile.
void revert_status(qv_dsi_call_info_t& s, int set, int before) {
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.call_status.load() == set) s.call_status.store(before);
}

// Copies the full storage whatever the family, so IPv4 and IPv6 addresses take the same path.
void copy_addr(struct sockaddr_storage* dst, const sockaddr_storage& src) {
  std::memcpy(dst, &src, sizeof *dst);
}

}  // namespace

void wwan_reset_for_test() {
  dsi_inited.store(false);
  profile_table_ok.store(false);
}

}  // namespace qvlib

using namespace qvlib;

// Succeeds once per process; a further call returns -1 and leaves running calls alone. The slots
// are reset before DSI starts.
IOT_API int QV_WWAN_Initialize(void) {
  if (dsi_inited.load()) {
    QV_ERR("QV_WWAN_Initialize has been initialized!");
    return -1;
  }
  for (auto& s : call_info) {
    s.handle.store(nullptr);
    s.tech[0] = 0;
    s.family_v.store(4);
    s.profile = 0;
    s.call_status.store(E_QV_WWAN_CALL_STATUS_IDLE);
    s.qos_flow_id.store(0);
  }
  int rc = plat::dsi::init(plat::dsi::kModeGeneral);
  if (rc != 0) {
    QV_ERR("dsi_init failed, result:%d.", rc);
    return -1;
  }
  // Set after DSI has started, so a failed attempt keeps the other functions locked out and can be
  // repeated.
  dsi_inited.store(true);
  return 0;
}

// There is one handler for all profiles: a new one replaces the old, and null switches the reports
// off. It may be registered before QV_WWAN_Initialize.
IOT_API int QV_WWAN_AddConnStateEventHandler(QV_WWAN_ConnectionStateHandlerFunc_t handler,
                                             void* context) {
  std::lock_guard<std::mutex> g(call_status_cb.mu);
  call_status_cb.handler = handler;
  call_status_cb.context = context;
  return 0;
}

IOT_API int QV_WWAN_GetAPN(int profile_id, char* apn, int apn_len, char* user, int user_len,
                           char* password, int password_len) {
  if (!apn) {
    QV_ERR("parameter is invalid, apn is null.");
    return -1;
  }
  if (!user) {
    QV_ERR("parameter is invalid, userName is null.");
    return -1;
  }
  if (!password) {
    QV_ERR("parameter is invalid, password is null.");
    return -1;
  }
  if (ready(profile_id) != 0) return -1;
  Json resp;
  // Read from the stored profile in the modem, not from the DSI handle.
  if (wds_get_profile(profile_id, &resp, true) != 0) return -1;
  qv_copy(apn, apn_len, resp.get_str("apn_name"));
  qv_copy(user, user_len, resp.get_str("username"));
  qv_copy(password, password_len, resp.get_str("password"));
  return 0;
}

// Writes the values twice: to the DSI handle, and to the WDS profile, from which QV_WWAN_GetAPN
// reads them back. A null user or password is not sent, so that setting stays as it was. A failure
// part of the way leaves the values already accepted in place.
IOT_API int QV_WWAN_SetAPN(int profile_id, const char* apn, const char* user,
                           const char* password) {
  if (!apn) {
    QV_ERR("parameter is invalid, apn is null.");
    return -1;
  }
  if (ready(profile_id) != 0) return -1;
  plat::dsi::Handle h = call_info[profile_id - 1].handle.load();
  if (plat::dsi::set_data_call_param(h, plat::dsi::kParamApnName, apn, 0) != 0) {
    QV_ERR("set apn failed.");
    return -1;
  }
  if (user && plat::dsi::set_data_call_param(h, plat::dsi::kParamUserName, user, 0) != 0) {
    QV_ERR("set userName failed.");
    return -1;
  }
  if (password && plat::dsi::set_data_call_param(h, plat::dsi::kParamPassword, password, 0) != 0) {
    QV_ERR("set password failed.");
    return -1;
  }
  Json f = Json::object();
  // The limit applies to the profile record; DSI was given the whole text above.
  f.set("apn_name", std::string(apn).substr(0, 150));
  if (user) {
    f.set("username", std::string(user).substr(0, 127));
    if (password) f.set("password", std::string(password).substr(0, 127));
  }
  return wds_modify_profile(profile_id, f);
}

// DSI takes the version value itself, while the profile has its own numbering: IPv4 is 0, IPv6 is
// 2 and dual stack is 3. An unknown version is refused before anything is changed.
IOT_API int QV_WWAN_SetIPVersion(int profile_id, E_QV_WWAN_IP_VERSION_T version) {
  if (ready(profile_id) != 0) return -1;
  int pdp;
  switch (version) {
    case E_QV_IP_VERSION_4:
      pdp = 0;
      break;
    case E_QV_VERSION_6:
      pdp = 2;
      break;
    case E_QV_IP_VERSION_4_6:
      pdp = 3;
      break;
    default:
      QV_ERR("ip_version:%d is invalid.", static_cast<int>(version));
      return -1;
  }
  qv_dsi_call_info_t& s = call_info[profile_id - 1];
  s.family_v.store(static_cast<int>(version));
  if (plat::dsi::set_data_call_param(s.handle.load(), plat::dsi::kParamIpFamily, nullptr,
                                     static_cast<int>(version)) != 0) {
    QV_ERR("set password failed.");
    return -1;
  }
  Json f = Json::object();
  f.set("pdp_type", pdp);
  return wds_modify_profile(profile_id, f);
}

// Accepts 0 to 3 and sets the preference on the DSI handle alone; the stored profile is not
// modified.
IOT_API int QV_WWAN_SetAuthPref(int profile_id, E_QV_WWAN_AUTH_PREF_T auth) {
  if (static_cast<int>(auth) > 3 || static_cast<int>(auth) < 0) {
    QV_ERR("auth :%d is invalid.", static_cast<int>(auth));
    return -1;
  }
  if (ready(profile_id) != 0) return -1;
  if (plat::dsi::set_data_call_param(call_info[profile_id - 1].handle.load(),
                                     plat::dsi::kParamAuthPref, nullptr,
                                     static_cast<int>(auth)) != 0) {
    QV_ERR("set apn failed.");
    return -1;
  }
  return 0;
}

// A result of 0 means that the start was accepted, not that the call is up; the connect event
// reports that later. A connected profile is refused, and a refused start leaves the status
// unchanged.
IOT_API int QV_WWAN_StartDataCall(int profile_id) {
  if (ready(profile_id) != 0) return -1;
  qv_dsi_call_info_t& s = call_info[profile_id - 1];
  int before;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    before = s.call_status.load();
    if (before == E_QV_WWAN_CALL_STATUS_CONNECTED) {
      QV_ERR("profileId:%d has been connected.", profile_id);
      return -1;
    }
    // Before the start: its connect event may come before the start returns.
    s.call_status.store(E_QV_WWAN_CALL_STATUS_CONNECTING);
  }
  // Called without the slot mutex, because the event callback needs that mutex to record the
  // outcome.
  int rc = plat::dsi::start_data_call(s.handle.load());
  if (rc != 0) {
    revert_status(s, E_QV_WWAN_CALL_STATUS_CONNECTING, before);
    QV_ERR("dsi_start_data_call failed.result:%d", rc);
    return -1;
  }
  return 0;
}

// Has no test of the current status, so a stop is passed to DSI even for an idle slot. If DSI
// refuses, a connected slot goes from disconnecting back to connected, unless a no-net event has
// already made it idle.
IOT_API int QV_WWAN_StopDataCall(int profile_id) {
  if (ready(profile_id) != 0) return -1;
  qv_dsi_call_info_t& s = call_info[profile_id - 1];
  int before;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    before = s.call_status.load();
    // Before the stop, for the same reason: its no-net event may come first.
    s.call_status.store(E_QV_WWAN_CALL_STATUS_DISCONNECTING);
  }
  if (plat::dsi::stop_data_call(s.handle.load()) != 0) {
    revert_status(s, E_QV_WWAN_CALL_STATUS_DISCONNECTING, before);
    QV_ERR("dsi_stop_data_call failed.");
    return -1;
  }
  return 0;
}

// Does not prepare the slot: a profile never used reports idle.
IOT_API int QV_WWAN_GetDataState(int profile_id, E_QV_WWAN_CALL_STATUS_T* status) {
  if (ready(profile_id, false) != 0) return -1;
  if (!status) {
    QV_ERR("status is null.");
    return -1;
  }
  *status = static_cast<E_QV_WWAN_CALL_STATUS_T>(call_info[profile_id - 1].call_status.load());
  return 0;
}

IOT_API int QV_WWAN_GetDeviceName(int profile_id, char* buf, int len) {
  if (ready(profile_id, false) != 0) return -1;
  if (!buf) {
    QV_ERR("buf is null.");
    return -1;
  }
  qv_dsi_call_info_t& s = call_info[profile_id - 1];
  // The device name is requested just for a connected call, so wait for the connect event, not
  // merely for the start to return.
  if (s.call_status.load() != E_QV_WWAN_CALL_STATUS_CONNECTED || !s.handle.load()) {
    QV_ERR("get deviceNamefailed, APN:%d not connected.", profile_id);
    return -1;
  }
  return plat::dsi::get_device_name(s.handle.load(), buf, len) == 0 ? 0 : -1;
}

IOT_API int QV_WWAN_GetIPAddr(int profile_id, QV_wwan_ip_addr_t* info) {
  if (ready(profile_id, false) != 0) return -1;
  if (!info) {
    QV_ERR("info_ptr is null.");
    return -1;
  }
  // Cleared before the connection test, so a caller who reads the structure after a failure finds
  // no address marked valid.
  info->v4_valid = 0;
  info->v6_valid = 0;
  qv_dsi_call_info_t& s = call_info[profile_id - 1];
  if (s.call_status.load() != E_QV_WWAN_CALL_STATUS_CONNECTED || !s.handle.load()) {
    QV_ERR("get deviceNamefailed, APN:%d not connected.", profile_id);
    return -1;
  }
  // A dual-stack call can have one address set per family, so two are requested; otherwise one is
  // enough.
  int count = s.family_v.load() == E_QV_IP_VERSION_4_6 ? 2 : 1;
  plat::dsi::AddrInfo sets[2];
  std::memset(sets, 0, sizeof sets);
  if (plat::dsi::get_ip_addr(s.handle.load(), sets, count) != 0) {
    QV_ERR("dsi_get_ip_addr error.");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (!sets[i].iface_valid) continue;
    QV_wwan_ip_info_t* dst = nullptr;
    // The family of the address decides where it goes, not its position, so the two sets may come
    // in either order. Sets without a valid interface address or of another family are skipped,
    // and the result is still 0; callers must look at v4_valid and v6_valid.
    if (sets[i].iface.ss_family == AF_INET) {
      info->v4_valid = 1;
      dst = &info->v4;
    } else if (sets[i].iface.ss_family == AF_INET6) {
      info->v6_valid = 1;
      dst = &info->v6;
    }
    if (!dst) continue;
    copy_addr(&dst->iface_addr_s, sets[i].iface);
    copy_addr(&dst->gtwy_addr_s, sets[i].gtwy);
    copy_addr(&dst->dnsp_addr_s, sets[i].dnsp);
    copy_addr(&dst->dnss_addr_s, sets[i].dnss);
  }
  return 0;
}

IOT_API int QV_WWAN_GetCurrentData_BearerTech(int profile_id) {
  if (ready(profile_id) != 0) return -1;
  int t = plat::dsi::get_current_data_bearer_tech(call_info[profile_id - 1].handle.load());
  // Keeps the result within the public enumeration; a value outside it is reported as -1, like a
  // failure.
  if (t < 0 || t >= E_QV_DATA_BEARER_TECH_MAX) return -1;
  return t;
}
