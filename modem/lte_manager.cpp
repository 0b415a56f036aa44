#include "modem/lte_manager.h"

#include <cstring>
#include <initializer_list>

#include "core/not_built.h"

// Placeholders until the LTE manager is built: nothing is connected and no
// identity can be read.
int init_lte_common() { IOT_NOT_BUILT("init_lte_common"); return 0; }
int init_lte() { IOT_NOT_BUILT("init_lte"); return 0; }
void check_lte_network() {}
int load_sn_info() { IOT_NOT_BUILT("load_sn_info"); return 0; }
int load_csq() { IOT_NOT_BUILT("load_csq"); return 0; }
int exec_at(const char*, char* resp, int resp_size) {
  IOT_NOT_BUILT("exec_at");
  if (resp && resp_size > 0) resp[0] = 0;
  return 0;
}
int get_imei(char* out) { if (out) out[0] = 0; return 0; }
int get_iccid(char* out) { if (out) out[0] = 0; return 0; }
int get_imsi(char* out) { if (out) out[0] = 0; return 0; }
int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp) {
  for (int* p : {mcc, mnc, cell_id, lac, rsrp})
    if (p) *p = 0;
  return 0;
}
void get_lte_csq(uint8_t* out) { if (out) *out = 99; }
int get_modem_info(ModemInfo* out) { if (out) std::memset(out, 0, sizeof *out); return 0; }
int get_lte_data_status() { return 0; }
void set_dial_mqtt_success() {}
