// What the firmware transfers take from the other subsystems, in one place:
// the service-wide OTA mode (cloud), the lock-controller line with its frames
// and requests (vehicle) and the key line of the MCU/BLE board (power).
#pragma once

#include <cstdint>

#include "cloud/ota.h"          // get_ota_mode, set_ota_mode
#include "power/low_power.h"    // notify_ble_reset_key_line
#include "vehicle/bus_frame.h"  // bus addresses, bus_frame_build
#include "vehicle/lock_link.h"  // request_lock_com, request_lock_ms_data, write_data_to_GD

namespace bootpeer {

inline void ota_mode(int on) { set_ota_mode(on); }

// The BLE board holds (1) or releases (0) the bike's key line; 1 when confirmed.
inline int key_line(int state) { return notify_ble_reset_key_line(state); }

// One request on the lock-controller line: the frame goes out whole under the
// line's write lock; the answer carrying AWAITED_ID lands in ANSWER (256 bytes).
inline int request(uint16_t awaited_id, const uint8_t* frame, int len, int wait_s,
                   uint8_t* answer) {
  return request_lock_com(awaited_id, frame, len, wait_s, answer);
}
// The same with the line's 100 ms wait.
inline int request_ms(uint16_t awaited_id, const uint8_t* frame, int len, uint8_t* answer) {
  return request_lock_ms_data(awaited_id, frame, len, 0, answer);
}
// A frame sent without waiting for an answer; the number of bytes written.
inline int send(const uint8_t* frame, int len) { return write_data_to_GD(frame, len); }

inline int build_frame(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                       const uint8_t* data, int n) {
  return bus_frame_build(out, cap, target, source, id, data, n);
}

}  // namespace bootpeer
