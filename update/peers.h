// What the firmware transfers take from the other subsystems, in one place:
// the service-wide OTA mode (cloud), the lock-controller line with its frames
// and requests (vehicle) and the key line of the MCU/BLE board (power).
// update/peers.cpp is the one file of update/ that includes their headers.
#pragma once

#include <cstdint>

namespace updatepeer {

// Cloud link: the OTA mode that keeps the polls and bus answers quiet.
void ota_mode(int on);

// Power: the BLE board holds (1) or releases (0) the bike's key line; 1 when confirmed.
int key_line(int state);

// Vehicle links, the lock-controller line. A request sends FRAME whole under
// the line's write lock and waits WAIT_S seconds for the answer carrying
// AWAITED_ID, copied into ANSWER (256 bytes); its length, or 0.
int request(uint16_t awaited_id, const uint8_t* frame, int len, int wait_s, uint8_t* answer);
// The same with the line's 100 ms wait.
int request_ms(uint16_t awaited_id, const uint8_t* frame, int len, uint8_t* answer);
// A frame sent without waiting for an answer; the number of bytes written.
int send(const uint8_t* frame, int len);
// A BusFrame into OUT (capacity CAP); its length, or 0 when it does not fit.
int build_frame(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                const uint8_t* data, int n);

}  // namespace updatepeer
