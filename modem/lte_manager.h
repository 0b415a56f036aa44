// LTE connection manager: data link, supervision, identity and the AT channel.
#pragma once

int init_lte_common();
int init_lte();
void check_lte_network();
int load_sn_info();
int load_csq();
// One exchange on the modem's AT port (under the AT mutex); see the manager.
int exec_at(const char* cmd, char* resp, int resp_size);
