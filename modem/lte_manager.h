// LTE connection manager: data link, supervision, identity and the AT channel.
#pragma once

#include <cstdint>

#include "core/export.h"

// The module serial number text followed by three bytes nothing sets.
struct ModemInfo {
  char sn[32];
  uint8_t spare[3];
};

// Start-up and control.
int init_lte_common();
int init_lte();
int release_lte();
int lte_connect_ctl(int connect);
void check_lte_network();
int load_sn_info();
int load_csq();
int load_imei();
int network_set_airplane_on();
int network_set_airplane_off();

// One exchange on the modem's AT port (under the AT mutex). CMD carries its own
// CR LF. RESP always ends up terminated; it holds the echo followed by the
// answer. Returns the length of the last chunk read (or the bytes written when
// nothing was read, 0 or less when the last read returned nothing): callers
// search RESP for the expected answer instead of trusting the count.
int exec_at(const char* cmd, char* resp, int resp_size);

// Identity and status getters; 0 on failure.
int get_imei(char* out);   // out: at least 20 bytes; returns the length
int get_iccid(char* out);  // out: at least 32 bytes; returns the length
int get_imsi(char* out);   // out: at least 20 bytes; returns the length
// Serving cell: MCC and MNC as numbers, cell id, area code, RSRP; 1, or 0 when
// the modem could not be asked or reports no serving LTE cell (the outputs are
// then left as they were: callers set their "unknown" values first).
int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp);
void get_lte_csq(uint8_t* out);
int get_csq();                   // one "AT+CSQ" read: the value, or -1
int get_sn(char* out, int cap);  // serial number from "AT+LCTSN=0,5"; its length
// The serial number in an answer to "AT+LCTSN=0,5" (RESP terminated) into OUT
// (CAP bytes, terminated); its length, 0 when the answer holds none.
int sn_from_answer(const char* resp, char* out, int cap);
int get_modem_info(ModemInfo* out);
int get_tlw310_version();
int get_lte_data_status();
int wan_ip_ok();  // 1 when data profile 1 has an IPv4 address
void set_dial_mqtt_success();
// Tests only: the signal quality unknown again and its read counter at zero.
void lte_reset_signal_for_test();

// Exported helpers the service itself does not use.
IOT_API int lte_restart();
IOT_API int wakeup_check_sim_online();
IOT_API int get_lte_mccmnc(int* mcc, int* mnc);
IOT_API int get_standard();
IOT_API int check_modem();
IOT_API int get_lte_iccid(uint8_t* out10);
IOT_API int exec_at_timeout(const char* cmd, char* resp, int resp_size, int timeout_s);
