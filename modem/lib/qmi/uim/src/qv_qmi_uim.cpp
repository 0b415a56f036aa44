// UIM client (card status, card files, PIN operations).
#include <unistd.h>

#include <atomic>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;
std::atomic<bool> uim_inited{false};
std::atomic<Client> uim_client{0};
const plat::qmi::ServiceObject* uim_svc_obj = nullptr;
plat::qmi::Notifier uim_notifier = 0;

void uim_error_cb(Client c, int err, void*) {
  plat::qmi::client_release(c);
  uim_client.store(0);
  uim_inited.store(false);  // reopened by the next request
  QV_ERR("QMI uim client released with err code: %d\n", err);
}

std::string bytes_to_hex(const uint8_t* p, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
}  // namespace

int qv_qmi_uim_client_init() {
  if (uim_inited.load()) return 0;
  uim_svc_obj = plat::qmi::get_service_object(plat::qmi::kUim, 1, 54, 6);
  if (!uim_svc_obj) QV_WARN("[NAS] qmi uim_qmi_client_service_object is null.");
  if (plat::qmi::notifier_init(uim_svc_obj, &uim_notifier) != 0) {
    QV_ERR("qmi_client_notifier_init error.");
    return -1;
  }
  Client c = 0;
  if (plat::qmi::client_init_instance(uim_svc_obj, nullptr, nullptr, 4, &c) != 0) {
    sleep(1);
    if (plat::qmi::client_init_instance(uim_svc_obj, nullptr, nullptr, 4, &c) != 0) {
      sleep(1);
      QV_ERR("qmi_client_init_instance error\n");
      return -1;
    }
  }
  if (plat::qmi::client_register_error_cb(c, uim_error_cb, nullptr) != 0) {
    plat::qmi::client_release(c);
    uim_client.store(0);
    return -1;
  }
  uim_client.store(c);
  uim_inited.store(true);
  return 0;
}

Client get_qmi_uim_svc_client() { return uim_client.load(); }

int uim_get_card_status(Json* resp) {
  if (qv_qmi_uim_client_init() != 0) return -1;
  Json req = Json::object();
  req.set("extended_card_status_valid", 0);
  return qmi_sync(get_qmi_uim_svc_client(), kUimGetCardStatus, req, resp, kQmiTimeoutMs,
                  "qmi_card_status_resp error: qmi_error is %d\n",
                  "qmi_card_status_resp result=%d, qmi_card_status_resp error=%d\n");
}

int uim_read_transparent(int file_id, const uint8_t* path, int path_len, bool with_aid,
                         std::string* content) {
  if (qv_qmi_uim_client_init() != 0) return -1;
  Json session = Json::object();
  session.set("session_type", 0);  // primary GW
  if (with_aid) {
    uint8_t aid[20] = {0};
    session.set("aid_len", 20);
    session.set("aid", bytes_to_hex(aid, 20));
  }
  Json file = Json::object();
  file.set("file_id", file_id);
  file.set("path_len", path_len);
  file.set("path", bytes_to_hex(path, path_len));
  Json read = Json::object();
  read.set("offset", 0);
  read.set("length", 0);
  Json req = Json::object();
  req.set("session_information", session);
  req.set("file_id", file);
  req.set("read_transparent", read);
  Json resp;
  if (qmi_sync(get_qmi_uim_svc_client(), kUimReadTransparent, req, &resp, kQmiTimeoutMs,
               "qmi_uim_get_rssi error: qmi_error is %d\n",
               "qmi_uim_imsi_resp result=%d, qmi_uim_imsi_resp error=%d\n") != 0)
    return -1;
  const Json& rr = resp["read_result"];
  std::string bytes = rr.is_obj() ? qv_hex_to_bytes(rr.get_str("content")) : std::string();
  if (!rr.is_obj() || bytes.empty()) {
    QV_ERR("eap_proxy: IMSI read failure read_result_valid = %d\n", rr.is_obj() ? 1 : 0);
    return -1;
  }
  *content = bytes;
  return 0;
}

int uim_pin_request(int msg, const Json& req, const char* transport_fmt, const char* result_fmt) {
  // The PIN operations use the client an earlier UIM request opened.
  return qmi_sync(get_qmi_uim_svc_client(), msg, req, nullptr, kQmiTimeoutMs, transport_fmt,
                  result_fmt);
}

std::string qv_hex_to_bytes(const std::string& hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int h = val(hex[i]), l = val(hex[i + 1]);
    if (h < 0 || l < 0) return std::string();
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

}  // namespace qvlib
