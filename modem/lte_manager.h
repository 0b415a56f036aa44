// LTE connection manager: data link, supervision, identity and the AT channel.
#pragma once

#include <cstdint>

// The module serial number text followed by three bytes nothing sets.
struct ModemInfo {
  char sn[32];
  uint8_t spare[3];
};

int init_lte_common();
int init_lte();
void check_lte_network();
int load_sn_info();
int load_csq();
// One exchange on the modem's AT port (under the AT mutex); see the manager.
int exec_at(const char* cmd, char* resp, int resp_size);

// Identity and status getters; 0 on failure.
int get_imei(char* out);   // out: at least 20 bytes; returns the length
int get_iccid(char* out);  // out: at least 32 bytes; returns the length
int get_imsi(char* out);   // out: at least 20 bytes; returns the length
int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp);
void get_lte_csq(uint8_t* out);
int get_modem_info(ModemInfo* out);
int get_lte_data_status();
void set_dial_mqtt_success();
