// The vehicle links' peers: the one file of vehicle/ that includes other
// subsystems' headers.
#include "vehicle/peers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/ota.h"
#include "modem/lte_manager.h"
#include "sensing/gps.h"
#include "sensing/motion.h"
#include "service/entry.h"
#include "update/self_update.h"

namespace vehiclepeer {

int ota_running() { return get_ota_mode(); }

void opencpu_upgrade(int line, const uint8_t* frame, int len) {
  handle_opencpu_upgrade_task(line, frame, len);
}

int imei(char* out) { return get_imei(out); }
int iccid(char* out) { return get_iccid(out); }

// With a null OUT or no room nothing is written. The record is zeroed before the query and its
// last byte forced to 0 after it, so OUT gets an empty text if the query fills nothing in. A
// longer number is cut to CAP - 1 characters.
void module_sn(char* out, int cap) {
  if (!out || cap <= 0) return;
  ModemInfo info;
  std::memset(&info, 0, sizeof info);
  get_modem_info(&info);
  info.sn[sizeof info.sn - 1] = 0;
  std::snprintf(out, static_cast<size_t>(cap), "%s", info.sn);
}

int cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp) {
  return get_lte_cellinfo(mcc, mnc, cell_id, lac, rsrp);
}

uint8_t csq() {
  uint8_t v = 0;
  get_lte_csq(&v);
  return v;
}

// VALUES must not be null. It is cleared before the query, so a caller that ignores the return
// value reads zeros and not the values of an earlier fix.
int gps_fix(GpsValues* values) {
  std::memset(values, 0, sizeof *values);
  GpsInfo g;
  std::memset(&g, 0, sizeof g);
  if (iot_get_gps_info(&g) != 1) return 0;
  values->snr_sum = g.snr_sum;
  values->satellites = g.satellites;
  values->longitude = g.longitude;
  values->latitude = g.latitude;
  return 1;
}

int gps_snr_count(int threshold) { return iot_get_gps_snr_num(threshold); }

int gsensor(GsensorInfo* out) { return iot_get_gsensor_info(out); }
int gyroscope(GyroscopeInfo* out) { return iot_get_gyroscope_info(out); }

int at_command(const char* cmd, char* resp, int resp_size) { return exec_at(cmd, resp, resp_size); }

// HOST and PORT are written only after the last check, so a refused text leaves both as they were.
int split_server_text(const char* text, char* host, int host_cap, int* port) {
  if (!text || !host || host_cap <= 1 || !port) return 0;
  char h[kUrlHostMax] = {0};
  char digits[8] = {0};
  const char* colon = std::strchr(text, ':');
  // The length is checked before the split because get_lock_url_info is given no buffer sizes. In
  // "example.com:8080" four characters follow the first colon and fit; eight or more are refused.
  if (!colon || std::strlen(colon + 1) >= sizeof digits) return 0;
  if (get_lock_url_info(text, h, digits) != 1) return 0;
  if (std::strlen(h) >= static_cast<size_t>(host_cap)) return 0;
  std::memcpy(host, h, std::strlen(h) + 1);
  *port = std::atoi(digits);
  return 1;
}

int startup_done() { return get_app_init_success(); }

}  // namespace vehiclepeer
