// The firmware transfers' peers: the one file of update/ that includes other
// subsystems' headers.
#include "update/peers.h"

#include <cstdio>

#include "cloud/mqtt_session.h"
#include "cloud/ota.h"
#include "power/low_power.h"
#include "service/entry.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"  // MCU boot mode and BLE DFU

namespace updatepeer {

void ota_mode(int on) { ota_claim(OtaRoad::handover, on); }

void bus_transfer_claim(int seconds) {
  if (seconds > 0)
    ota_claim_for(OtaRoad::bus, seconds);
  else
    ota_claim(OtaRoad::bus, 0);
}

int bus_transfer_claimed() { return ota_claim_held(OtaRoad::bus); }

int running_library() { return get_lib_load_iotsvr_name_type(); }

int ota_claimed() { return get_ota_mode() ? 1 : 0; }

int key_line(int state) { return notify_ble_reset_key_line(state); }

int request(uint16_t awaited_id, const uint8_t* frame, int len, int wait_ms, uint8_t* answer) {
  if (!frame || len < 3) return 0;
  // the answer comes from the frame's target (byte 1) back to its source (byte 2)
  return request_lock_answer(awaited_id, frame[1], frame[2], frame, len, wait_ms, answer);
}

int quiet(uint16_t awaited_id, const uint8_t* frame, int quiet_ms, int max_ms) {
  if (!frame) return 0;
  return lock_line_quiet(awaited_id, frame[1], frame[2], quiet_ms, max_ms);
}

int send(const uint8_t* frame, int len) { return write_data_to_GD(frame, len); }

int build_frame(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t id,
                const uint8_t* data, int n) {
  return bus_frame_build(out, cap, target, source, id, data, n);
}

// ---- module self-update

int fetch_firmware(const uint8_t* rec, int len, int attempts,
                   int (*choose_path)(char* out, int cap, void* ctx),
                   int (*check)(const char* host_file, void* ctx), char* saved, int saved_cap,
                   SignedHeader* signed_header, int* signed_checked, int* signed_refused) {
  OtaFetch f;
  f.attempts = attempts;
  f.choose_path = choose_path;
  f.check = check;
  f.may_free_dest = 1;  // the inactive slot: its room may be needed for the new library
  int got = ota_fetch(rec, len, &f);
  if (got == 1 && saved && saved_cap > 0)
    std::snprintf(saved, static_cast<size_t>(saved_cap), "%s", f.saved);
  if (signed_header) *signed_header = f.signed_header;
  if (signed_checked) *signed_checked = got == 1 ? f.signed_checked : 0;
  if (signed_refused) *signed_refused = got == 1 ? 0 : f.signed_refused;
  return got;
}

void answer_ota(const char* id, const uint8_t* rec, int result) {
  ota_respond(id, rec, static_cast<uint8_t>(result));
}

void wait_answers_delivered() { mqtt_wait_pending(3000); }

// --- MCU boot mode and BLE DFU ---
int mcu_baud() {
  int b = get_mcu_baud();
  return b > 0 ? b : 38400;
}
int mcu_line_mark(int taken) { return mcu_set_dfu_uart_status(taken); }
int mcu_line_close() { return CloseMCUCom(); }
int mcu_line_open() { return OpenMCUCom(); }
// --- end of MCU boot mode and BLE DFU ---

}  // namespace updatepeer
