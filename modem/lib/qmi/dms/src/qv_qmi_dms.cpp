// DMS client (device identity): lazily opened, kept for the process.
#include <unistd.h>

#include <atomic>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;
std::atomic<bool> dms_inited{false};
std::atomic<Client> dms_client{0};
const plat::qmi::ServiceObject* dms_svc_obj = nullptr;
plat::qmi::Notifier dms_notifier = 0;

void dms_error_cb(Client c, int err, void*) {
  QV_NOTICE("DMS sys down event recvd. srv_id:%d", static_cast<int>(plat::qmi::kDms));
  plat::qmi::client_release(c);
  dms_client.store(0);
  // The client is opened again by the next request once the service is back.
  dms_inited.store(false);
  QV_NOTICE("QMI dms client released with err code: %d", err);
}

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
}  // namespace

int qv_qmi_dms_client_init() {
  if (dms_inited.load()) return 0;
  dms_svc_obj = plat::qmi::get_service_object(plat::qmi::kDms, 1, 57, 6);
  if (!dms_svc_obj) QV_WARN("qmi_dms_svc_obj is null.");
  Client c = 0;
  int err = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    err = plat::qmi::client_init_instance(dms_svc_obj, nullptr, nullptr, 4, &c);
    if (err == 0) break;
    if (attempt < 3) {
      sleep(1);
      QV_WARN("[DMS]-Init_instance Again : %d", attempt);
    }
  }
  if (err != 0) {
    QV_ERR("Init_instance failed. client_err:%d", err);
    return -1;
  }
  plat::qmi::client_register_error_cb(c, dms_error_cb, nullptr);
  if (plat::qmi::notifier_init(dms_svc_obj, &dms_notifier) == 0)
    plat::qmi::notifier_register_cb(dms_notifier, dms_notify_cb, nullptr);
  dms_client.store(c);
  dms_inited.store(true);
  return 0;
}

Client get_qmi_dms_svc_client() { return dms_client.load(); }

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
  Json r;
  int rc = plat::qmi::client_send_msg_sync(c, msg, req, &r, timeout_ms);
  if (rc != 0) {
    qv_ol_log(QV_OL_LOG_ERROR, __FILE__, __func__, __LINE__, transport_fmt, rc);
    return -1;
  }
  int result = static_cast<int>(r.get_num("result", 1));
  int error = static_cast<int>(r.get_num("error", 0));
  if (result != 0) {
    qv_ol_log(QV_OL_LOG_ERROR, __FILE__, __func__, __LINE__, result_fmt, result, error);
    return -1;
  }
  if (resp) *resp = std::move(r);
  return 0;
}

}  // namespace qvlib
