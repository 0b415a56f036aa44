// Internal machinery of the modem service library: the log macros, the QMI
// clients of the four services with the request pattern, the AT side channel
// and the decoders (kept here so that they can be tested on their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "modem/lib/qv_api.h"
#include "platform/modem/mjson.h"
#include "platform/modem/qmi_client.h"

#define QV_LOG(level, ...) qv_ol_log((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define QV_ERR(...) QV_LOG(QV_OL_LOG_ERROR, __VA_ARGS__)
#define QV_WARN(...) QV_LOG(QV_OL_LOG_WARNING, __VA_ARGS__)
#define QV_NOTICE(...) QV_LOG(QV_OL_LOG_NOTICE, __VA_ARGS__)
#define QV_DEBUG(...) QV_LOG(QV_OL_LOG_DEBUG, __VA_ARGS__)

namespace qvlib {

using Json = plat::mjson::Value;

// Request time-outs (ms).
constexpr int kDmsTimeoutMs = 10000;
constexpr int kQmiTimeoutMs = 6000;

// QMI message ids used by the library.
constexpr int kDmsGetSerialNumbers = 0x25;
constexpr int kDmsGetSwVersion = 0x51;
constexpr int kUimReadTransparent = 0x20;
constexpr int kUimSetPinProtection = 0x25;
constexpr int kUimVerifyPin = 0x26;
constexpr int kUimUnblockPin = 0x27;
constexpr int kUimChangePin = 0x28;
constexpr int kUimGetCardStatus = 0x2F;
constexpr int kNasGetSignalStrength = 0x20;
constexpr int kNasGetServingSystem = 0x24;
constexpr int kNasServingSystemInd = 0x24;
constexpr int kNasGetCellLocationInfo = 0x43;
constexpr int kNasGetSysInfo = 0x4D;
constexpr int kWdsCreateProfile = 0x27;
constexpr int kWdsModifyProfile = 0x28;
constexpr int kWdsDeleteProfile = 0x29;
constexpr int kWdsGetProfileSettings = 0x2B;

// Field values.
constexpr int kCardStateAbsent = 0;
constexpr int kPinUnknown = 0, kPinEnabledNotVerified = 1, kPinEnabledVerified = 2,
              kPinDisabled = 3, kPinBlocked = 4, kPinPermBlocked = 5;
constexpr int kSrvStatusFull = 2;  // NAS service status "service available"
constexpr int kProfileType3gpp = 0;

// One QMI service client of the library: opened by the first request that
// needs it and kept; when the service goes down the client is released and the
// next request opens it again. One notifier is opened on the service object
// before the first client (with ON_NOTIFY registered when given) and kept for
// the process; the client is opened in up to ATTEMPTS tries a second apart,
// with IND for its indications.
struct QmiClientSlot {
  plat::qmi::Service svc;
  int idl_major, idl_minor, idl_tool;
  const char* name;  // "dms", "uim", ... in the log lines
  int attempts;
  plat::qmi::IndCallback ind;
  plat::qmi::NotifyCallback on_notify;
  std::atomic<bool> inited{false};
  std::atomic<plat::qmi::Client> client{0};
  const plat::qmi::ServiceObject* svc_obj = nullptr;
  plat::qmi::Notifier notifier = 0;  // 0 until the first bring-up opened it
  std::mutex open_mu{};              // serialises bring-ups
};
// 0 when the slot's client is open (now or already), -1 otherwise.
int qmi_client_open(QmiClientSlot* slot);

// Client bring-up (0 or -1) and the current handle (0: none) per service.
int qv_qmi_dms_client_init();
plat::qmi::Client get_qmi_dms_svc_client();
int qv_qmi_uim_client_init();
plat::qmi::Client get_qmi_uim_svc_client();
int qv_qmi_nas_client_init();
plat::qmi::Client get_qmi_nas_svc_client();
int qv_qmi_wds_client_init();
plat::qmi::Client get_qmi_wds_svc_client();

// One synchronous request: sends REQ, logs TRANSPORT_FMT (with the error code)
// on a transport error and RESULT_FMT (result, error) on an error result.
// 0 with *RESP filled, or -1.
int qmi_sync(plat::qmi::Client c, int msg, const Json& req, Json* resp, int timeout_ms,
             const char* transport_fmt, const char* result_fmt);

// DMS
int dms_get_serial_numbers(std::string* esn, std::string* imei, std::string* meid);
int dms_get_sw_version(std::string* version);
// UIM
int uim_get_card_status(Json* resp);
int uim_read_transparent(int file_id, const uint8_t* path, int path_len, bool with_aid,
                         std::string* content);
int uim_pin_request(int msg, const Json& req, const char* transport_fmt, const char* result_fmt);
// NAS
int nas_get_sys_info(Json* resp);
int nas_get_serving_system(Json* resp, const char* transport_fmt, const char* result_fmt);
int nas_get_signal_strength(Json* resp);
int nas_get_cell_location(Json* resp);
void nas_set_reg_handler(QV_NW_RegStateHandlerFunc_t h);
// WDS
int wds_get_profile(int index, Json* resp, bool log_errors);
int wds_modify_profile(int index, const Json& fields);
int wds_delete_profile(int index);
int wds_create_profile(int index);

// AT side channel (command without CR LF; FINALS: null-terminated list).
// 0 final answer seen, 1 the budget ran out, -1 open or wait failed. RESP
// holds the last chunk read, always terminated.
int qv_at_send(const char* cmd, const char* const* finals, int timeout_ms, char* resp, int size);
// The text after PREFIX up to CR LF (or the end) in ANSWER, bounded by LEN
// (cleared first). 0 when found, -1 when not.
int qv_at_field(const char* answer, const char* prefix, char* out, int len);

// Decoders.
int qv_decode_iccid(const uint8_t* data, int n, char* out, int len);
int qv_decode_imsi(const uint8_t* data, int n, char* out, int len);
void qv_decode_plmn(const uint8_t plmn[3], char mcc[4], char mnc[4]);
int qv_round_rsrp(int tenths);
int qv_psrat_index(const char* answer);  // -1 when no name occurs
int qv_cell_service_to_access(int service);
// Hex text (either case) to bytes; empty on a bad character. Bytes to upper-case hex text.
std::string qv_hex_to_bytes(const std::string& hex);
std::string qv_bytes_to_hex(const uint8_t* bytes, int n);

// Bounded copy: clears LEN bytes of OUT and copies at most LEN bytes of SRC
// (no terminator when SRC is LEN or longer, as the library documents).
void qv_copy(char* out, int len, const std::string& src);

// Tests only: forgets QV_WWAN_Initialize and the profile-table check, as a new
// process would (the service initialises once per process).
void wwan_reset_for_test();

}  // namespace qvlib

// The trace line of a wake event ("read id is 6, event QV_MDM_RTC_ALARM.\n",
// "read id is default.\n" for an unknown id), formatted into OUT.
const char* qv_lpm_wakeup_text(int id, char* out, size_t cap);
