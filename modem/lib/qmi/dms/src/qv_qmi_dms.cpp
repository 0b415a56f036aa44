// DMS client (device identity): lazily opened, kept for the process.
#include <unistd.h>

#include <atomic>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;

// Only logs. Reopening does not depend on it: qmi_client_lost clears the slot, and the next
// request opens a new client.
void dms_notify_cb(plat::qmi::Notifier, plat::qmi::Service, plat::qmi::NotifyEvent event, void*) {
  if (event == plat::qmi::kServiceCountIncrease) {
    QV_NOTICE("QMI dms service is back up.");
    QV_NOTICE("regForPrimaryPort signalled.");
  } else if (event == plat::qmi::kServiceCountDecrease) {
    QV_NOTICE("QMI dms service is down.");
  } else {
    QV_NOTICE("Recvd unsupported event from QCCI notifier.");
  }
}
// Has no indication callback, as the requests here are all synchronous, but does have a notifier
// callback to log the service coming and going.
QmiClientSlot dms_slot{plat::qmi::kDms, 1, 57, 6, "dms", 3, nullptr, dms_notify_cb};
}  // namespace

// Cheap once the client is open, since it then returns after one atomic load. Every DMS request
// calls it first, which is also how a lost client gets replaced.
int qv_qmi_dms_client_init() { return qmi_client_open(&dms_slot); }

// Read the handle anew for each request, after the init call, because a lost client sets it back
// to 0.
Client get_qmi_dms_svc_client() { return dms_slot.client.load(); }

// All three pointers must be valid. The strings are assigned only after the request succeeds, so
// they keep their old contents on -1.
int dms_get_serial_numbers(std::string* esn, std::string* imei, std::string* meid) {
  if (qv_qmi_dms_client_init() != 0) {
    QV_ERR("[DMS]qmi_dms_init failed.");
    return -1;
  }
  Json resp;
  if (qmi_sync(get_qmi_dms_svc_client(), kDmsGetSerialNumbers, Json::object(), &resp, kDmsTimeoutMs,
               "[DMS]qmi get sw_version error:%d", "[DMS]qmi get sw_version error:%d") != 0)
    return -1;
  *esn = resp.get_str("esn");
  *imei = resp.get_str("imei");
  *meid = resp.get_str("meid");
  return 0;
}

int dms_get_sw_version(std::string* version) {
  if (qv_qmi_dms_client_init() != 0) {
    QV_ERR("[DMS]qmi_dms_init failed.");
    return -1;
  }
  Json resp;
  if (qmi_sync(get_qmi_dms_svc_client(), kDmsGetSwVersion, Json::object(), &resp, kDmsTimeoutMs,
               "[DMS]qmi get sw_version error:%d", "[DMS]qmi get sw_version error:%d") != 0)
    return -1;
  *version = resp.get_str("sw_version");
  return 0;
}

// The request pattern shared by every service.
int qmi_sync(plat::qmi::Client c, int msg, const Json& req, Json* resp, int timeout_ms,
             const char* transport_fmt, const char* result_fmt) {
  // The answer is collected locally, so the caller's resp changes only on success.
  Json r;
  int rc = plat::qmi::client_send_msg_sync(c, msg, req, &r, timeout_ms);
  if (rc != 0) {
    qv_ol_log(QV_OL_LOG_ERROR, __FILE__, __func__, __LINE__, transport_fmt, rc);
    return -1;
  }
  // The default of 1 makes a response without a result member count as a failure.
  int result = static_cast<int>(r.get_num("result", 1));
  int error = static_cast<int>(r.get_num("error", 0));
  if (result != 0) {
    // Both numbers are passed whatever the format; one with a single %d prints the result and
    // ignores the error.
    qv_ol_log(QV_OL_LOG_ERROR, __FILE__, __func__, __LINE__, result_fmt, result, error);
    return -1;
  }
  // Callers that need only the status pass a null resp.
  if (resp) *resp = std::move(r);
  return 0;
}

}  // namespace qvlib
