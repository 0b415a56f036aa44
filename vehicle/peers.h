// What the vehicle links take from the other subsystems, in one place: the
// modem's identity, signal and AT channel, the GNSS fix and motion sensors,
// the OTA job state, the module self-update over the bus, the phone app's
// server text and the start-up-done flag.
#pragma once

#include <cstdint>

#include "core/dev_opencpu.h"  // GsensorInfo, GyroscopeInfo

namespace vehiclepeer {

// Cloud link: 1 while an OTA job runs (the polls and most bus answers pause).
int ota_running();

// Module self-update: a bootloader frame for the service from LINE (1: lock controller).
void opencpu_upgrade(int line, const uint8_t* frame, int len);

// Modem. The texts are terminated; OUT holds at least 20 (IMEI), 32 (ICCID)
// or 32 (module serial number) bytes; they stay empty when unknown.
int imei(char* out);
int iccid(char* out);
void module_sn(char* out, int cap);
// Serving cell (MCC, MNC, cell id, area code, RSRP); 0 when unknown.
int cellinfo(int* mcc, int* mnc, int* cell_id, int* lac, int* rsrp);
uint8_t csq();  // signal quality as last read (0 before the first read)

// Positioning: the values of a fix the bus answers carry.
struct GpsValues {
  uint32_t snr_sum;
  uint32_t satellites;
  double longitude;
  double latitude;
};
// 1 with a fix (VALUES filled), 0 without (VALUES all zero).
int gps_fix(GpsValues* values);

// Number of satellites in view whose SNR exceeds THRESHOLD.
int gps_snr_count(int threshold);

// Motion sensors: 1 with values in OUT.
int gsensor(GsensorInfo* out);
int gyroscope(GyroscopeInfo* out);

// One exchange on the modem's AT channel (CMD with its CR LF); RESP receives
// the echo and the answer, terminated. The length of the last chunk read.
int at_command(const char* cmd, char* resp, int resp_size);

// Splits the phone app's "host:port" server text (the cloud link's rules):
// HOST (HOST_CAP bytes) and PORT (1..65535). 1 on success.
int split_server_text(const char* text, char* host, int host_cap, int* port);

// 1 once the start-up sequence has finished (the start-up-done flag).
int startup_done();

}  // namespace vehiclepeer
