#include "modem/lte_manager.h"

#include "core/not_built.h"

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
