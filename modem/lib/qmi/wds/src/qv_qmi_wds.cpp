// WDS client (data profiles).
#include <unistd.h>

#include <atomic>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
using plat::qmi::Client;
// One client serves all profile requests. Without an indication callback, profile changes made
// elsewhere are not noticed here.
QmiClientSlot wds_slot{plat::qmi::kWds, 1, 110, 6, "wds", 2, nullptr, nullptr};

// The type and index together name a profile, so the get, modify and delete requests all send this
// same object. Creation does not use it.
Json profile_id(int index) {
  Json p = Json::object();
  p.set("profile_type", kProfileType3gpp);
  p.set("profile_index", index);
  return p;
}
}  // namespace

int qv_qmi_wds_client_init() { return qmi_client_open(&wds_slot); }

Client get_qmi_wds_svc_client() { return wds_slot.client.load(); }

// The settings are returned as the whole response object; picking out fields is left to the
// caller. On -1 *resp is unchanged.
int wds_get_profile(int index, Json* resp, bool) {
  if (qv_qmi_wds_client_init() != 0) {
    QV_ERR("qmi wds init failed.");
    return -1;
  }
  Json req = Json::object();
  req.set("profile", profile_id(index));
  return qmi_sync(get_qmi_wds_svc_client(), kWdsGetProfileSettings, req, resp, kQmiTimeoutMs,
                  "qmi_wds_get_pro_info error: qmi_error is %d",
                  "qmi_wds_get_resp result=%d, qmi_wds_sw_resp error=%d\n");
}

// fields holds only the settings to change; the profile they apply to is added here from index.
int wds_modify_profile(int index, const Json& fields) {
  if (qv_qmi_wds_client_init() != 0) {
    QV_ERR("qmi wds init failed.");
    return -1;
  }
  // Anything but an object is replaced by an empty one, so the request then names the profile and
  // carries no settings.
  Json req = fields.is_obj() ? fields : Json::object();
  req.set("profile", profile_id(index));
  return qmi_sync(get_qmi_wds_svc_client(), kWdsModifyProfile, req, nullptr, kQmiTimeoutMs,
                  "qmi_wds_mod_pro_info error: qmi_error is %d",
                  "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n");
}

// Nothing is cached in this client, so there is no local state to clear after a delete.
int wds_delete_profile(int index) {
  if (qv_qmi_wds_client_init() != 0) {
    QV_ERR("qmi wds init failed.");
    return -1;
  }
  Json req = Json::object();
  req.set("profile", profile_id(index));
  return qmi_sync(get_qmi_wds_svc_client(), kWdsDeleteProfile, req, nullptr, kQmiTimeoutMs,
                  "qmi_wds_del_pro_info error: qmi_error is %d",
                  "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n");
}

// Here index is sent as the PDP context number, not as a profile index as in the other requests.
// Only the type, the PDP type and that number are given; other settings need wds_modify_profile.
int wds_create_profile(int index) {
  if (qv_qmi_wds_client_init() != 0) {
    QV_ERR("qmi wds init failed.");
    return -1;
  }
  Json req = Json::object();
  req.set("profile_type", kProfileType3gpp);
  req.set("pdp_type_valid", 1);
  req.set("pdp_type", 0);  // IPv4
  req.set("pdp_context_number_valid", 1);
  req.set("pdp_context_number", index);
  Json resp;
  if (qmi_sync(get_qmi_wds_svc_client(), kWdsCreateProfile, req, &resp, kQmiTimeoutMs,
               "qmi_wds_mod_pro_info error: qmi_error is %d",
               "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n") != 0)
    return -1;
  // A second check beyond qmi_sync, which looks only at result and error: a nonzero extended code
  // fails the call even when the result is 0.
  int ext = static_cast<int>(resp.get_num("extended_error_code", 0));
  if (ext != 0) {
    QV_ERR("qmi_wds_mod_pro_info extended_error_code: extended_error_code is %d", ext);
    return -1;
  }
  return 0;
}

}  // namespace qvlib
