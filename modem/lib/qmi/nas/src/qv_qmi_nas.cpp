// NAS client (system info, serving system, signal, cells) and the
// serving-system indication that reports registration changes.
#include <unistd.h>

#include <atomic>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;
// Atomic because it is set from the API and read in the indication callback.
std::atomic<QV_NW_RegStateHandlerFunc_t> regstate_change_hander{nullptr};
// Starts at -1, outside the registration values, so the first indication counts as a change.
std::atomic<int> last_nw_state{-1};

// Turns serving-system indications into handler calls, one for each change of registration_state.
// Other messages are ignored, and one without that field is logged and leaves the remembered state
// alone.
void unsolicited_system_change_ind(Client, int msg_id, const Json& ind, void*) {
  if (msg_id != kNasServingSystemInd) return;
  const Json& ss = ind["serving_system"];
  if (!ss.is_obj() || !ss.has("registration_state")) {
    QV_ERR("Decode of Indication message returned error: %d\n", -1);
    return;
  }
  int state = static_cast<int>(ss.get_num("registration_state"));
  if (state == last_nw_state.load()) return;
  // Recorded even when no handler is set, so a handler added later hears of the next change, not
  // of the current state.
  last_nw_state.store(state);
  // One load into a local keeps the null test and the call on the same pointer, even if the
  // handler is replaced in between.
  QV_NW_RegStateHandlerFunc_t h = regstate_change_hander.load();
  if (h) h(static_cast<E_QV_WWAN_NET_REG_STATE_T>(state));
}

// The indication callback is handed to every client opened from this slot, so reports resume after
// a reopen without setting the handler again.
QmiClientSlot nas_slot{plat::qmi::kNas, 1, 158, 6, "nas", 2, unsolicited_system_change_ind,
                       nullptr};
}  // namespace

int qv_qmi_nas_client_init() { return qmi_client_open(&nas_slot); }

Client get_qmi_nas_svc_client() { return nas_slot.client.load(); }

int nas_get_sys_info(Json* resp) {
  if (qv_qmi_nas_client_init() != 0) return -1;
  return qmi_sync(get_qmi_nas_svc_client(), kNasGetSysInfo, Json::object(), resp, kQmiTimeoutMs,
                  "qmi_nas_get_netstatus error: qmi_error is %d\n",
                  "qmi_nas_netstatus_resp result=%d, qmi_nas_netstatus_resp error=%d\n");
}

// The formats come from the caller so that the log shows which operation failed. They must take
// the arguments qmi_sync passes: the transport code, or the result and then the error.
int nas_get_serving_system(Json* resp, const char* transport_fmt, const char* result_fmt) {
  if (qv_qmi_nas_client_init() != 0) return -1;
  return qmi_sync(get_qmi_nas_svc_client(), kNasGetServingSystem, Json::object(), resp,
                  kQmiTimeoutMs, transport_fmt, result_fmt);
}

// Callers read lte_rsrp from the answer, so that bit has to stay in the mask.
int nas_get_signal_strength(Json* resp) {
  if (qv_qmi_nas_client_init() != 0) return -1;
  Json req = Json::object();
  req.set("request_mask_valid", 1);
  req.set("request_mask", 0x0080);  // LTE RSRP
  return qmi_sync(get_qmi_nas_svc_client(), kNasGetSignalStrength, req, resp, kQmiTimeoutMs,
                  "qmi_nas GET_SIGNAL error: qmi_error is %d\n",
                  "qmi_nas GET_SIGNAL resp result=%d, qmi_nas_netstatus_resp error=%d\n");
}

int nas_get_cell_location(Json* resp) {
  if (qv_qmi_nas_client_init() != 0) return -1;
  return qmi_sync(get_qmi_nas_svc_client(), kNasGetCellLocationInfo, Json::object(), resp,
                  kQmiTimeoutMs, "qmi_nas_get_cellinfo error: qmi_error is %d\n",
                  "qmi_nas_get_cellinfo result=%d, qmi_nas_netstatus_resp error=%d\n");
}

// There is one handler for the process: a new one replaces the old.
void nas_set_reg_handler(QV_NW_RegStateHandlerFunc_t h) { regstate_change_hander.store(h); }

}  // namespace qvlib
