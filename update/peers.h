// What the firmware transfers take from the other subsystems, in one place
// (update/peers.cpp is the one file of update/ that includes their headers).
#pragma once

#include <cstdint>

namespace updatepeer {

// ---- module self-update (self_update.cpp)

// Cloud link: the service-wide OTA mode.
void set_ota_mode(int on);
// Cloud link: the download of the file an OTA request names, with the job's
// ATTEMPTS: CHOOSE_PATH picks the device path at each attempt, CHECK may refuse
// the downloaded file before it is put there. -1 when the request gets no
// response, 1 downloaded (SAVED, SAVED_CAP bytes, names the path), 0 failed.
int fetch_firmware(const uint8_t* rec, int len, int attempts,
                   int (*choose_path)(char* out, int cap, void* ctx),
                   int (*check)(const char* host_file, void* ctx), char* saved, int saved_cap);
// Cloud link: publishes the OTA response with RESULT.
void answer_ota(const char* id, const uint8_t* rec, int result);
// Cloud link: waits (bounded) until the messages handed to the broker left.
void wait_answers_delivered();

}  // namespace updatepeer
