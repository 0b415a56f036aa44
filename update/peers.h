// What the firmware transfers take from the other subsystems, in one place:
// the service-wide OTA mode, the download of an OTA job and its answer (cloud),
// the lock-controller line with its frames and requests (vehicle), the key
// line of the MCU/BLE board (power) and, for the MCU boot mode and BLE DFU,
// the MCU line of the vehicle links.
// update/peers.cpp is the one file of update/ that includes their headers.
#pragma once

#include <cstdint>

#include "core/signed_image.h"

namespace updatepeer {

// Cloud link: the OTA mode that keeps the polls and bus answers quiet. The
// hand-overs' own claim: held (1) or released (0).
void ota_mode(int on);
// The bus transfer's claim: held for SECONDS from now (renewed by each call),
// released with 0; it lapses by itself when not renewed in time.
void bus_transfer_claim(int seconds);
// 1 while the bus transfer's claim is held (not lapsed).
int bus_transfer_claimed();
// 1 while any road holds an OTA claim.
int ota_claimed();

// Service entry: the library the host started (1 slot A, 2 slot B, 0 another path).
int running_library();

// Power: the BLE board holds (1) or releases (0) the bike's key line; 1 when confirmed.
int key_line(int state);

// Vehicle links, the lock-controller line. A request sends FRAME whole under
// the line's write lock and waits WAIT_MS for the answer carrying AWAITED_ID
// from FRAME's target to FRAME's source, received after FRAME was written;
// the answer is copied into ANSWER (256 bytes). Its length, or 0.
int request(uint16_t awaited_id, const uint8_t* frame, int len, int wait_ms, uint8_t* answer);
// Waits until no frame carrying AWAITED_ID from FRAME's target to its source
// arrived for QUIET_MS in a row (what arrives is dropped); 1 when quiet, 0
// when still not after MAX_MS.
int quiet(uint16_t awaited_id, const uint8_t* frame, int quiet_ms, int max_ms);
// A frame sent without waiting for an answer; the number of bytes written.
int send(const uint8_t* frame, int len);
// A BusFrame into OUT (capacity CAP); its length, or 0 when it does not fit.
int build_frame(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                const uint8_t* data, int n);

// ---- module self-update (self_update.cpp)

// Cloud link: the download of the file an OTA request names, with the job's
// ATTEMPTS: CHOOSE_PATH picks the device path at each attempt, CHECK may refuse
// the downloaded file before it is put there. -1 when the request gets no
// response, 1 downloaded (SAVED, SAVED_CAP bytes, names the path), 0 failed.
// With a provisioned key, *SIGNED_CHECKED is 1 and SIGNED_HEADER the image's
// signed header once the download was checked; *SIGNED_REFUSED is 1 when the job
// ended on a signature refusal.
int fetch_firmware(const uint8_t* rec, int len, int attempts,
                   int (*choose_path)(char* out, int cap, void* ctx),
                   int (*check)(const char* host_file, void* ctx), char* saved, int saved_cap,
                   SignedHeader* signed_header = nullptr, int* signed_checked = nullptr,
                   int* signed_refused = nullptr);
// Cloud link: publishes the OTA response with RESULT.
void answer_ota(const char* id, const uint8_t* rec, int result);
// Cloud link: waits (bounded) until the messages handed to the broker left.
void wait_answers_delivered();

// --- MCU boot mode and BLE DFU: the MCU line of the vehicle links ---
// The MCU line's speed (38400 until the link has started).
int mcu_baud();
// Marks the MCU line as taken by the update (1) or given back (0); sleeps 1 s.
int mcu_line_mark(int taken);
// Closes the MCU link's descriptor (its receiver has left it when this returns).
int mcu_line_close();
// Reopens the MCU link's descriptor; 1 on success.
int mcu_line_open();
// --- end of MCU boot mode and BLE DFU ---

}  // namespace updatepeer
