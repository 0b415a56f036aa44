// The client bring-up shared by the DMS, UIM, NAS and WDS clients.
#include <unistd.h>

#include <mutex>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
// The service went down: the client is dead; the next request opens another.
void qmi_client_lost(plat::qmi::Client c, int err, void* user) {
  auto* slot = static_cast<QmiClientSlot*>(user);
  plat::qmi::client_release(c);
  slot->client.store(0);
  slot->inited.store(false);
  QV_ERR("QMI %s client released with err code: %d\n", slot->name, err);
}
}  // namespace

int qmi_client_open(QmiClientSlot* slot) {
  if (slot->inited.load()) return 0;
  std::lock_guard<std::mutex> g(slot->open_mu);  // one bring-up at a time
  if (slot->inited.load()) return 0;
  slot->svc_obj =
      plat::qmi::get_service_object(slot->svc, slot->idl_major, slot->idl_minor, slot->idl_tool);
  if (!slot->svc_obj) QV_WARN("qmi %s service object is null.", slot->name);
  // The notifier watches the service, not a client: one for the process, kept
  // across failed bring-ups and reopens.
  if (!slot->notifier) {
    plat::qmi::Notifier n = 0;
    if (plat::qmi::notifier_init(slot->svc_obj, &n) != 0) {
      QV_ERR("qmi_client_notifier_init error.");
      return -1;
    }
    if (slot->on_notify) plat::qmi::notifier_register_cb(n, slot->on_notify, nullptr);
    slot->notifier = n;
  }
  plat::qmi::Client c = 0;
  int err = 0;
  for (int attempt = 1; attempt <= slot->attempts; ++attempt) {
    err = plat::qmi::client_init_instance(slot->svc_obj, slot->ind, nullptr, 4, &c);
    if (err == 0) break;
    if (attempt < slot->attempts) {
      sleep(1);
      QV_WARN("[%s]-Init_instance Again : %d", slot->name, attempt);
    }
  }
  if (err != 0) {
    QV_ERR("Init_instance failed. client_err:%d", err);
    return -1;
  }
  if (plat::qmi::client_register_error_cb(c, qmi_client_lost, slot) != 0) {
    QV_ERR("qmi_client_register_error_cb error.");
    plat::qmi::client_release(c);
    slot->client.store(0);
    return -1;
  }
  slot->client.store(c);
  slot->inited.store(true);
  return 0;
}

}  // namespace qvlib
