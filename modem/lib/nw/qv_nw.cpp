// Network: registration, operator, serving and neighbour cells, and the
// registration-change handler.
#include <cstdio>
#include <cstring>

#include "modem/lib/qv_internal.h"

namespace qvlib {

namespace {
// The list is passed to qv_at_send without a count, so the closing nullptr must stay last.
const char* const kNwFinals[] = {"OK", "ERROR", nullptr};

// Radio service names of the +PSRAT answer, searched in index order.
const char kPsratNames[16][16] = {"NONE",  "GSM",       "GPRS",    "EDGE",    "WCDMA",   "HSDPA",
                                  "HSUPA", "HSPA+",     "TDSCDMA", "FDD LTE", "TDD LTE", "FDD LTE",
                                  "CDMA",  "CDMA&EVDO", "EVDO",    "EHRPD"};

// System mode and roam status from the system-info response.
void sys_mode(const Json& resp, int* mode, int* roam) {
  struct Rat {
    const char* key;
    int mode;
  };
  // Each key is the prefix of two response members: "lte" leads to lte_srv_status_info and
  // lte_sys_info. Table order is priority, so wcdma wins over lte when both report full service.
  static const Rat order[] = {{"wcdma", 5}, {"gsm", 3},  {"tdscdma", 11},
                              {"lte", 9},   {"cdma", 2}, {"hdr", 4}};
  *mode = -1;
  *roam = 0;
  for (const Rat& r : order) {
    const Json& s = resp[std::string(r.key) + "_srv_status_info"];
    // A radio that is absent from the response or has less than full service is passed over. If
    // none qualifies, mode stays -1 and roam stays 0.
    if (s.is_obj() && s.get_num("srv_status", 0) == kSrvStatusFull) {
      *mode = r.mode;
      *roam = static_cast<int>(resp[std::string(r.key) + "_sys_info"].get_num("roam_status", 0));
      return;
    }
  }
}

// Folds anything outside 1 to 4 into 0, so the later cast to E_QV_WWAN_NET_REG_STATE_T gets a
// listed value. Roaming (5) never comes from here; QV_NW_GetRegState adds it.
int reg_from_serving(int raw) {
  switch (raw) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
      return 4;
    default:
      return 0;
  }
}
}  // namespace

// The first name found anywhere in the answer wins, so the table order matters: "WCDMA" contains
// "CDMA" and gives 4 only because it stands before index 12. Returns -1 for a null answer or one
// without a listed name.
int qv_psrat_index(const char* answer) {
  if (!answer) return -1;
  for (int i = 0; i < 16; ++i)
    if (std::strstr(answer, kPsratNames[i])) return i;
  return -1;
}

// Takes an index into kPsratNames, so the cases must change together with that table. For example
// "EDGE" is index 3 and gives E_QV_NW_RAT_GSMW_EGPRS, while 0 ("NONE") and -1 (no match) both fall
// to the default, no service.
int qv_cell_service_to_access(int s) {
  switch (s) {
    case 1:
    case 12:
      return E_QV_NW_RAT_GSM;
    case 2:
    case 3:
      return E_QV_NW_RAT_GSMW_EGPRS;
    case 4:
    case 8:
    case 13:
    case 14:
    case 15:
      return E_QV_NW_RAT_UTRAN;
    case 5:
      return E_QV_NW_RAT_UTRANW_HSDPA;
    case 6:
      return E_QV_NW_RAT_UTRANW_HSUPA;
    case 7:
      return E_QV_NW_RAT_UTRANW_HSDPA_AND_HSUPA;
    case 9:
    case 10:
    case 11:
      return E_QV_NW_RAT_E_UTRAN;
    default:
      return E_QV_NW_RAT_NO_SVC;
  }
}

// Example: bytes 13 00 62 give MCC "310" and MNC "260"; bytes 64 F0 10 give "460" and "01", the F
// in the middle byte marking a two-digit MNC.
void qv_decode_plmn(const uint8_t plmn[3], char mcc[4], char mnc[4]) {
  // Digits in byte order (low nibble, then high nibble; a 0xF nibble is
  // filler): MCC1 MCC2 | MCC3 MNC3 | MNC1 MNC2. A third MNC digit sits in the
  // middle byte but is the last digit of the code.
  static const char hex[] = "0123456789ABCDEF";
  // Clearing all four bytes also terminates the strings, since at most three digits are written to
  // each.
  std::memset(mcc, 0, 4);
  std::memset(mnc, 0, 4);
  mcc[0] = hex[plmn[0] & 0x0F];
  mcc[1] = hex[plmn[0] >> 4];
  mcc[2] = hex[plmn[1] & 0x0F];
  int n = 0;
  // The third byte is read before the high nibble of the second, which puts the optional third
  // digit last. Skipped filler does not advance n, so the digits stay adjacent.
  if ((plmn[2] & 0x0F) != 0x0F) mnc[n++] = hex[plmn[2] & 0x0F];
  if ((plmn[2] >> 4) != 0x0F) mnc[n++] = hex[plmn[2] >> 4];
  if ((plmn[1] >> 4) != 0x0F) mnc[n++] = hex[plmn[1] >> 4];
}

// Turns tenths into whole units for readings at or below zero. Division truncates toward zero, so
// a remainder of 5 or more moves one step further down: -1054 gives -105 and -1055 gives -106.
int qv_round_rsrp(int tenths) {
  int q = tenths / 10;
  int r = tenths % 10;
  if (r < 0) r = -r;
  if (r >= 5) q -= 1;
  return q;
}

}  // namespace qvlib

using namespace qvlib;

// Combines four sources: system info for mode and roaming, the AT answer for the access type, the
// serving system for registration, and signal strength for rssi and ber. The outputs are written
// only after all four requests have succeeded, so a -1 leaves them untouched.
IOT_API int QV_NW_GetRegState(E_QV_NW_RADIO_ACCESS_TYPE_T* access, E_QV_WWAN_NET_REG_STATE_T* state,
                              int* rssi, int* ber) {
  if (!access || !state || !rssi || !ber) {
    QV_ERR("param error.");
    return -1;
  }
  Json info;
  if (nas_get_sys_info(&info) != 0) {
    QV_ERR("get sys_mode error.");
    return -1;
  }
  int mode, roam;
  sys_mode(info, &mode, &roam);

  char at[128];
  int service = -1;  // not set by an answer that names no radio service
  if (qv_at_send("AT+PSRAT", kNwFinals, 1000, at, sizeof at) != 0) {
    QV_ERR("at response error.");
    QV_ERR("get cell_service error.");
    return -1;
  }
  // An ERROR answer is not a failure of the call: index 0 maps to no service, and the other values
  // are still reported.
  if (std::strstr(at, "ERROR"))
    service = 0;
  else
    service = qv_psrat_index(at);

  Json ss;
  if (nas_get_serving_system(&ss, "qmi_nas SERVING_SYSTEM error: qmi_error is %d\n",
                             "qmi_nas SERVING_SYSTEM resp result=%d, "
                             "qmi_nas_netstatus_resp error=%d\n") != 0) {
    QV_ERR("get reg_state error.");
    return -1;
  }
  int reg =
      reg_from_serving(static_cast<int>(ss["serving_system"].get_num("registration_state", 0)));

  Json sig;
  if (nas_get_signal_strength(&sig) != 0) {
    QV_ERR("get signal_strength error.");
    return -1;
  }
  *rssi = mode == 9 ? static_cast<int>(sig.get_num("lte_rsrp", 0))
                    : static_cast<int>(sig["signal_strength"].get_num("sig_strength", 0));
  *ber = static_cast<int>(sig["error_rate"][0].num(0));
  // Roaming comes from the system info, not the serving system, and replaces whatever registration
  // value was read there.
  if (roam == 1) reg = E_QV_WWAN_REG_ROAMING;
  *state = static_cast<E_QV_WWAN_NET_REG_STATE_T>(reg);
  *access = static_cast<E_QV_NW_RADIO_ACCESS_TYPE_T>(qv_cell_service_to_access(service));
  return 0;
}

// A caller may pass null for the parts it does not want, but not for all three. A buffer with a
// length of zero or less is skipped, and text too long for its buffer is cut and still terminated.
IOT_API int QV_NW_GetNetworkNameMccMnc(char* name, int name_len, char* mcc, int mcc_len, char* mnc,
                                       int mnc_len) {
  if (!name && !mcc && !mnc) {
    QV_ERR("param error.");
    return -1;
  }
  Json ss;
  if (nas_get_serving_system(&ss, "qmi_nas_get_operator_name error: qmi_error is %d\n",
                             "qmi_nas_netstatus_resp result=%d, "
                             "qmi_nas_netstatus_resp error=%d\n") != 0)
    return -1;
  const Json& plmn = ss["current_plmn"];
  int cc = static_cast<int>(plmn.get_num("mobile_country_code", 0));
  int nc = static_cast<int>(plmn.get_num("mobile_network_code", 0));
  bool three = ss.get_num("mnc_includes_pcs_digit", 0) == 1;
  if (mcc && mcc_len > 0) std::snprintf(mcc, static_cast<size_t>(mcc_len), "%d", cc);
  // The width keeps leading zeros, which are part of the code: 1 becomes "01", or "001" when the
  // network uses three-digit MNCs.
  if (mnc && mnc_len > 0)
    std::snprintf(mnc, static_cast<size_t>(mnc_len), three ? "%03d" : "%02d", nc);
  if (name && name_len > 0)
    std::snprintf(name, static_cast<size_t>(name_len), "%s",
                  plmn.get_str("network_description").c_str());
  return 0;
}

// The serving-system request comes first because it opens the NAS client, whose indications drive
// the handler. If it fails, the handler set before stays in place. A null handler stops the
// reports.
IOT_API int QV_NW_AddRegStateEventHandler(QV_NW_RegStateHandlerFunc_t handler) {
  Json ss;
  if (nas_get_serving_system(&ss, "qmi_nas SERVING_SYSTEM error: qmi_error is %d\n",
                             "qmi_nas SERVING_SYSTEM resp result=%d, "
                             "qmi_nas_netstatus_resp error=%d\n") != 0)
    return -1;
  nas_set_reg_handler(handler);
  return 0;
}

// Fills the record from two requests: cell location for identity, signal strength for the level.
IOT_API int QV_NW_GetCurrCellInfo(qv_cellinfo_s_type* cell_info) {
  if (!cell_info) {
    QV_ERR("param error, cell_info is null.");
    return -1;
  }
  Json loc;
  if (nas_get_cell_location(&loc) != 0) return -1;
  const Json& lte = loc["lte_intra"];
  // Without LTE data the call still returns 0 and leaves the record untouched, so a caller that
  // must tell the two apart has to preset it.
  if (!lte.is_obj()) return 0;
  Json sig;
  if (nas_get_signal_strength(&sig) != 0) return -1;
  std::string plmn = qv_hex_to_bytes(lte.get_str("plmn"));
  // Bytes missing from a short or unreadable plmn remain filler. With none at all, the decoder
  // yields MCC "FFF" and an empty MNC.
  uint8_t p[3] = {0xFF, 0xFF, 0xFF};
  for (size_t i = 0; i < 3 && i < plmn.size(); ++i) p[i] = static_cast<uint8_t>(plmn[i]);
  qv_decode_plmn(p, cell_info->mcc, cell_info->mnc);
  cell_info->csq_rssi = static_cast<int>(sig.get_num("lte_rsrp", 0));
  cell_info->lac_id = static_cast<int>(lte.get_num("tac", 0));
  cell_info->cell_id = static_cast<int>(lte.get_num("serving_cell_id", 0));
  return 0;
}

// Returns 0 when there is no LTE data, no neighbour or no room, and -1 only for a bad pointer or a
// failed request.
IOT_API int QV_NW_GetNgbrCellInfo(qv_cellinfo_s_type** cell_info, int len) {
  if (!cell_info || !*cell_info) {
    QV_ERR("param error, cell_info is null.");
    return -1;
  }
  Json loc;
  if (nas_get_cell_location(&loc) != 0) return -1;
  const Json& lte = loc["lte_intra"];
  const Json& cells = lte["cells"];
  if (!lte.is_obj() || !cells.is_arr() || cells.size() == 0 || len <= 0) return 0;
  int n = 0;
  // Stops at the shorter of the two lists: five cells with len 3 fill three records and return 3.
  // Only cell_id and csq_rssi are set; the other fields keep what the caller had in them.
  for (size_t i = 0; i < cells.size() && n < len; ++i, ++n) {
    (*cell_info)[n].cell_id = static_cast<int>(cells[i].get_num("pci", 0));
    (*cell_info)[n].csq_rssi = qv_round_rsrp(static_cast<int>(cells[i].get_num("rsrp", 0)));
  }
  return n;
}
