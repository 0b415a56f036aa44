// The modem service library's exported interface (prefix QV_): device, SIM,
// network, data calls, wake events and timers. 0 is success, -1 failure,
// unless a function says otherwise.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "core/export.h"

// ---- library log ----------------------------------------------------------
typedef enum {
  // Each level is a run of low bits that contains all the levels before it: error, 15, includes
  // critical, 7. This lets one bit test act as a threshold, so a new level must keep the pattern.
  QV_OL_LOG_NONE = 0,
  QV_OL_LOG_EMERGENCY = 1,
  QV_OL_LOG_ALERT = 3,
  QV_OL_LOG_CRITICAL = 7,
  QV_OL_LOG_ERROR = 15,
  QV_OL_LOG_WARNING = 31,
  QV_OL_LOG_NOTICE = 63,
  QV_OL_LOG_INFO = 127,
  QV_OL_LOG_DEBUG = 255,
} QV_OL_LOG_LEVEL;

// The text arrives with its prefix, a newline and a terminator. It lives in a buffer on the stack
// of qv_ol_log, so copy it if it is needed after the callback returns.
typedef void (*QV_Liblog_CB)(int level, const char* text);

// Until this is called with a callback, nothing is logged. Each call replaces both the level and
// the callback.
IOT_API int QV_OL_Liblog_Level_Set(QV_OL_LOG_LEVEL level, QV_Liblog_CB callback);
// The attribute lets the compiler check the arguments against fmt, the fifth parameter, with the
// values starting at the sixth. A null fmt is treated as empty text.
IOT_API void qv_ol_log(int level, const char* file, const char* func, int line, const char* fmt,
                       ...) __attribute__((format(printf, 5, 6)));

// ---- device ---------------------------------------------------------------
IOT_API int QV_DEV_GetImei(char* imei, int len);
IOT_API int QV_DEV_GetMeid(char* meid, int len);
IOT_API int QV_DEV_GetEsn(char* esn, int len);
IOT_API int QV_DEV_GetFirmwareVersion(char* version, int len);
IOT_API int QV_DEV_GetDeviceModel(char* model, int len);
IOT_API int QV_DEV_GetManufacturer(char* mfr, int len);
IOT_API int QV_DEV_GetHardwareVersion(char* version, int len);

// ---- SIM ------------------------------------------------------------------
typedef enum {
  E_QV_SIM_STAT_NOT_INSERTED = 0,
  E_QV_SIM_STAT_READY = 1,
  E_QV_SIM_STAT_READY_PIN = 2,
  E_QV_SIM_STAT_PIN_REQ = 3,
  E_QV_SIM_STAT_PUK_REQ = 4,
  E_QV_SIM_STAT_BUSY = 5,
  E_QV_SIM_STAT_BLOCKED = 6,
  E_QV_SIM_STAT_UNKNOWN = 7,
} E_QV_SIM_STATES_T;

IOT_API int QV_SIM_GetICCID(char* iccid, int len);
IOT_API int QV_SIM_GetIMSI(char* imsi, int len);
IOT_API int QV_SIM_GetState(void);
IOT_API int QV_SIM_VerifyPIN(const char* pin);
IOT_API int QV_SIM_ChangePIN(const char* old_pin, const char* new_pin);
IOT_API int QV_SIM_Unlock(const char* pin);
IOT_API int QV_SIM_Lock(const char* pin);
IOT_API int QV_SIM_Unblock(const char* puk, const char* new_pin);
IOT_API int QV_SIM_GetPINTriesCnt(void);
IOT_API int QV_SIM_GetPUKTriesCnt(void);
IOT_API int QV_SIM_Operator_Lock(int count, ...);
IOT_API int QV_SIM_Operator_Unlock(void);
IOT_API int QV_SIM_Get_Operator_Lockstate(int* state);
IOT_API int QV_SIM_GetNumber(char* number, int len);

// ---- network --------------------------------------------------------------
typedef enum {
  // Values 0 to 4 match the numbers taken from the serving system, so renumbering them would break
  // the casts in the network code. QV_NW_GetRegState sets 5 from the roam status instead.
  E_QV_WWAN_REG_NOT_REGISTERED = 0,
  E_QV_WWAN_REG_REGISTERED_HOME_NETWORK = 1,
  E_QV_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW = 2,
  E_QV_WWAN_REG_DENIED = 3,
  E_QV_WWAN_REG_UNKNOWN = 4,
  E_QV_WWAN_REG_ROAMING = 5,
} E_QV_WWAN_NET_REG_STATE_T;

typedef enum {
  // The numbers do not rise with speed: plain UTRAN is 2 and EGPRS is 3. Compare for equality, not
  // with less-than.
  E_QV_NW_RAT_NO_SVC = 0,
  E_QV_NW_RAT_GSM = 1,
  E_QV_NW_RAT_UTRAN = 2,
  E_QV_NW_RAT_GSMW_EGPRS = 3,
  E_QV_NW_RAT_UTRANW_HSDPA = 4,
  E_QV_NW_RAT_UTRANW_HSUPA = 5,
  E_QV_NW_RAT_UTRANW_HSDPA_AND_HSUPA = 6,
  E_QV_NW_RAT_E_UTRAN = 7,
} E_QV_NW_RADIO_ACCESS_TYPE_T;

typedef struct {
  // Both codes are text of up to three digits and a terminator, which keeps leading zeros: "01"
  // and "001" are different MNCs.
  char mcc[4];
  char mnc[4];
  // Taken from serving_cell_id for the current cell and from pci for a neighbour.
  int cell_id;
  // Holds the LTE tracking area code. Only QV_NW_GetCurrCellInfo fills it; neighbour records leave
  // it alone.
  int lac_id;
  // Carries LTE RSRP, not a CSQ index. Neighbour readings are rounded from tenths to whole units
  // first.
  int csq_rssi;
} qv_cellinfo_s_type;

// Runs inside the QMI indication callback, so a handler that blocks holds up that callback.
typedef void (*QV_NW_RegStateHandlerFunc_t)(E_QV_WWAN_NET_REG_STATE_T state);

// All four pointers are required. In LTE mode rssi carries RSRP; otherwise it is the general
// signal strength.
IOT_API int QV_NW_GetRegState(E_QV_NW_RADIO_ACCESS_TYPE_T* access, E_QV_WWAN_NET_REG_STATE_T* state,
                              int* rssi, int* ber);
IOT_API int QV_NW_GetNetworkNameMccMnc(char* name, int name_len, char* mcc, int mcc_len, char* mnc,
                                       int mnc_len);
// Only one handler is kept. It is called when the reported state differs from the last one seen,
// not on registration of the handler.
IOT_API int QV_NW_AddRegStateEventHandler(QV_NW_RegStateHandlerFunc_t handler);
// Returns 0 also when there is no LTE cell to report, with the record unchanged.
IOT_API int QV_NW_GetCurrCellInfo(qv_cellinfo_s_type* cell_info);
// *CELL_INFO points at the caller's array of LEN records; returns the number written.
IOT_API int QV_NW_GetNgbrCellInfo(qv_cellinfo_s_type** cell_info, int len);

// ---- data calls -----------------------------------------------------------
typedef enum {
  E_QV_WWAN_CALL_STATUS_IDLE = 0,
  E_QV_WWAN_CALL_STATUS_CONNECTING = 1,
  E_QV_WWAN_CALL_STATUS_CONNECTED = 2,
  E_QV_WWAN_CALL_STATUS_DISCONNECTING = 3,
} E_QV_WWAN_CALL_STATUS_T;

typedef enum {
  // The combined value 10 is the sum of 4 and 6, not a bit mask, so test for it separately.
  E_QV_IP_VERSION_4 = 4,
  E_QV_VERSION_6 = 6,
  E_QV_IP_VERSION_4_6 = 10,
} E_QV_WWAN_IP_VERSION_T;

typedef enum {
  // The values work as two bits: 1 for PAP and 2 for CHAP, so 3 allows both and 0 neither.
  E_QV_AUTH_PREF_PAP_CHAP_NOT_ALLOWED = 0,
  E_QV_AUTH_PREF_PAP_ONLY_ALLOWED = 1,
  E_QV_AUTH_PREF_CHAP_ONLY_ALLOWED = 2,
  E_QV_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED = 3,
} E_QV_WWAN_AUTH_PREF_T;

typedef enum {
  // Only this first value is written out and the rest count up from it, making LTE 14. Inserting
  // an entry shifts all later numbers, which callers already built have compiled in.
  E_QV_DATA_BEARER_TECH_UNKNOWN = 0,
  E_QV_DATA_BEARER_TECH_CDMA_1X,
  E_QV_DATA_BEARER_TECH_EVDO_REV0,
  E_QV_DATA_BEARER_TECH_EVDO_REVA,
  E_QV_DATA_BEARER_TECH_EVDO_REVB,
  E_QV_DATA_BEARER_TECH_EHRPD,
  E_QV_DATA_BEARER_TECH_FMC,
  E_QV_DATA_BEARER_TECH_HRPD,
  E_QV_DATA_BEARER_TECH_3GPP2_WLAN,
  E_QV_DATA_BEARER_TECH_WCDMA,
  E_QV_DATA_BEARER_TECH_GPRS,
  E_QV_DATA_BEARER_TECH_HSDPA,
  E_QV_DATA_BEARER_TECH_HSUPA,
  E_QV_DATA_BEARER_TECH_EDGE,
  E_QV_DATA_BEARER_TECH_LTE,
  E_QV_DATA_BEARER_TECH_HSDPA_PLUS,
  E_QV_DATA_BEARER_TECH_DC_HSDPA_PLUS,
  E_QV_DATA_BEARER_TECH_HSPA,
  E_QV_DATA_BEARER_TECH_64_QAM,
  E_QV_DATA_BEARER_TECH_TDSCDMA,
  E_QV_DATA_BEARER_TECH_GSM,
  E_QV_DATA_BEARER_TECH_3GPP_WLAN,
  // One past the last technology, 22 here; it is a bound, not a bearer.
  E_QV_DATA_BEARER_TECH_MAX,
} E_QV_DATA_BEARER_TECH_T;

typedef struct {
  // sockaddr_storage has room for either address family, which lets one struct serve IPv4 and
  // IPv6. Cast to sockaddr_in or sockaddr_in6 to match the family before reading an address.
  struct sockaddr_storage iface_addr_s;
  struct sockaddr_storage gtwy_addr_s;
  struct sockaddr_storage dnsp_addr_s;
  struct sockaddr_storage dnss_addr_s;
} QV_wwan_ip_info_t;

typedef struct {
  // Each family has its own flag, so a call can carry IPv4, IPv6 or both. Check the flag before
  // using the addresses beside it.
  uint16_t v4_valid;
  QV_wwan_ip_info_t v4;
  uint16_t v6_valid;
  QV_wwan_ip_info_t v6;
} QV_wwan_ip_addr_t;

typedef void (*QV_WWAN_ConnectionStateHandlerFunc_t)(int profile_id, E_QV_WWAN_CALL_STATUS_T status,
                                                     void* context);

IOT_API int QV_WWAN_Initialize(void);
IOT_API int QV_WWAN_AddConnStateEventHandler(QV_WWAN_ConnectionStateHandlerFunc_t handler,
                                             void* context);
IOT_API int QV_WWAN_GetAPN(int profile_id, char* apn, int apn_len, char* user, int user_len,
                           char* password, int password_len);
IOT_API int QV_WWAN_SetAPN(int profile_id, const char* apn, const char* user, const char* password);
IOT_API int QV_WWAN_SetIPVersion(int profile_id, E_QV_WWAN_IP_VERSION_T version);
IOT_API int QV_WWAN_SetAuthPref(int profile_id, E_QV_WWAN_AUTH_PREF_T auth);
IOT_API int QV_WWAN_StartDataCall(int profile_id);
IOT_API int QV_WWAN_StopDataCall(int profile_id);
IOT_API int QV_WWAN_GetDataState(int profile_id, E_QV_WWAN_CALL_STATUS_T* status);
IOT_API int QV_WWAN_GetDeviceName(int profile_id, char* buf, int len);
IOT_API int QV_WWAN_GetIPAddr(int profile_id, QV_wwan_ip_addr_t* info);
IOT_API int QV_WWAN_GetCurrentData_BearerTech(int profile_id);

// ---- wake events, autosleep, timers ---------------------------------------
typedef enum {
  // MIN and MAX only enclose the range; the events themselves are 1 to 6.
  E_QV_LPM_WAKEUP_MIN = 0,
  E_QV_LPM_WAKEUP_NEW_SMS = 1,
  E_QV_LPM_WAKEUP_VOICE_NEW_CALL = 2,
  E_QV_LPM_WAKEUP_VOICE_CALL_END = 3,
  E_QV_LPM_WAKEUP_MCU_GPIO_SUSPEND = 4,
  E_QV_LPM_WAKEUP_MCU_GPIO_RESUME = 5,
  E_QV_LPM_WAKEUP_RTC_ALARM = 6,
  E_QV_LPM_WAKEUP_MAX = 7,
} e_qv_lpm_wakeup_type;

typedef void (*QV_Lpm_Handler_T)(e_qv_lpm_wakeup_type event);
// Has the signature POSIX expects of a SIGEV_THREAD notification function. The value is a union,
// so read the same member that was set, sival_int or sival_ptr.
typedef void (*QV_Timer_Hander)(union sigval value);

IOT_API int QV_Lpm_Init(QV_Lpm_Handler_T handler);
IOT_API int QV_Autosleep_Enable(void);
IOT_API int QV_Posix_Timer_Enable(timer_t* timer_id, QV_Timer_Hander callback, union sigval value,
                                  int interval, int periodic);
// Takes the timer id by value, while QV_Posix_Timer_Enable takes a pointer to it, so the caller
// has to keep the id between the two calls.
IOT_API int QV_Posix_Timer_Disable(timer_t timer_id);
