#include "sensing/loc_nav.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "core/log.h"
#include "platform/modem/loc.h"
#include "sensing/nmea.h"
#include "sensing/peers.h"

namespace {

// Exists only while a navigation session is started.
struct NmeaSlots {
  plat::loc::Handle client;
  char slot[kNmeaSlotCount][kNmeaSlotLen];
};

// The order is the slot order: check_gps_nmea_data counts on GGA, VTG and RMC being 0, 1 and 2,
// and kSlotGsv has to point at $GPGSV.
constexpr const char* kSlotNames[kNmeaSlotCount] = {"$GPGGA", "$GPVTG", "$GPRMC",
                                                    "$GPGSA", "$GPGSV", "$GPGLL"};
constexpr int kSlotGsv = 4;

std::mutex gps_nmea_mut;  // the slots, their stamps and both GSV cycle buffers
NmeaSlots* nmea_slots = nullptr;
uint64_t slot_store[kNmeaSlotCount];      // store number of each slot's sentence, 0: empty
int64_t slot_arrived_ms[kNmeaSlotCount];  // when it arrived, -1: empty
uint64_t stores = 0;                      // sentences stored so far (never reset)
GsvCycle gpgsv_data;                      // the cycle in progress
GsvCycle gpgsv_info;                      // the last complete cycle
int gsv_total = 0;                        // sentences in the cycle in progress
int gsv_next = 0;                         // the sentence it needs next, 0: waits for a first
int gsv_in_view = 0;                      // its satellites in view
int64_t gsv_last_ms = 0;                  // when its last sentence came (boot-time ms)
constexpr int64_t kGsvBurstMs = 500;      // longest gap between two sentences of a cycle
int64_t gsv_info_ms = INT64_MIN;          // when gpgsv_info was completed (boot-time ms)
int64_t gsv_overflow_logged = INT64_MIN;  // boot-time ms of the last overflow line
std::mutex nav_mu;  // one start or stop at a time (host thread and GPS thread)
std::atomic<uint8_t> gps_start_flag{0};

const plat::loc::Callbacks rk410_loc_api_callbacks = {16, rk410_loc_api_event_ind_callback,
                                                      rk410_loc_api_resp_ind_callback, nullptr};

// Called with gps_nmea_mut held.
void clear_stamps_locked() {
  for (int k = 0; k < kNmeaSlotCount; ++k) {
    slot_store[k] = 0;
    slot_arrived_ms[k] = -1;
  }
}

void release_slots() {
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  delete nmea_slots;
  nmea_slots = nullptr;
  clear_stamps_locked();
}

// Called with gps_nmea_mut held.
int collect_gsv_locked(const char* s) {
  if (!check_data_invalid(s)) return 0;
  char total_text[kNmeaFieldLen], num_text[kNmeaFieldLen], view_text[kNmeaFieldLen];
  if (!get_offset_value_list(s, 1, total_text, num_text, view_text, nullptr)) return 0;
  int total = std::atoi(total_text);
  int num = std::atoi(num_text);
  int in_view = std::atoi(view_text);
  int64_t now = sensingpeer::mono_ms();
  // A cycle is collected from its first sentence on, in order, in one burst
  // (a receiver sends a cycle at most once a second): a lost sentence drops
  // the cycle, its rest is not mixed into another one.
  if (num == 1) {
    std::memset(&gpgsv_data, 0, sizeof gpgsv_data);
    gsv_total = total;
    gsv_in_view = in_view;
    gsv_next = 1;
  } else if (num != gsv_next || total != gsv_total || in_view != gsv_in_view ||
             now - gsv_last_ms > kGsvBurstMs) {
    std::memset(&gpgsv_data, 0, sizeof gpgsv_data);
    gsv_next = 0;
    return 1;
  }
  ++gsv_next;
  gsv_last_ms = now;
  if (gpgsv_data.count < kGsvCycleSlots) {
    char* dst = gpgsv_data.sentences[gpgsv_data.count++];
    std::memset(dst, 0, kNmeaSlotLen);
    std::memcpy(dst, s, strnlen(s, kNmeaSlotLen - 1));
  } else {
    bool due = gsv_overflow_logged == INT64_MIN || now - gsv_overflow_logged >= 60000;
    if (due) gsv_overflow_logged = now;
    if (due)
      mlog(LOG_ERROR, "%d/%s GSV cycle over %d sentences: the rest ignored\n", __LINE__, __func__,
           kGsvCycleSlots);
  }
  if (num == total) {
    std::memset(&gpgsv_info, 0, sizeof gpgsv_info);
    std::memcpy(&gpgsv_info, &gpgsv_data, sizeof gpgsv_info);
    gsv_info_ms = sensingpeer::mono_ms();
    gsv_next = 0;
  }
  return 1;
}

}  // namespace

void rk410_loc_api_event_ind_callback(int, uint32_t event_id, const void* payload, void*) {
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  if (event_id == plat::loc::kEvtPositionReport) {
    if (!payload)
      orvel_log(LOG_ERROR, "%d/%s PositionReportEvent is NULL when it shouldn't be.\n", __LINE__,
                __func__);
    return;
  }
  if (event_id != plat::loc::kEvtNmea || !payload || !nmea_slots) return;
  const char* text = static_cast<const plat::loc::NmeaInd*>(payload)->nmea;
  size_t len = strnlen(text, plat::loc::kNmeaMax);
  for (int k = 0; k < kNmeaSlotCount; ++k) {
    if (!std::strstr(text, kSlotNames[k])) continue;
    std::memset(nmea_slots->slot[k], 0, kNmeaSlotLen);
    std::memcpy(nmea_slots->slot[k], text, len);
    slot_store[k] = ++stores;
    slot_arrived_ms[k] = sensingpeer::mono_ms();
    if (k == kSlotGsv) collect_gsv_locked(nmea_slots->slot[k]);
    return;
  }
}

void rk410_loc_api_resp_ind_callback(int handle, uint32_t resp_id, const void* payload, void*) {
  // Handed on first, whatever the checks below find; they merely decide about the printed line.
  plat::loc::sync_process_ind(handle, resp_id, payload);
  bool expected = resp_id == 0x4A || (resp_id >= 0x4C && resp_id <= 0x4F) ||
                  (resp_id >= 0x56 && resp_id <= 0x5B) || resp_id == 0x68 || resp_id == 0x6F;
  uint32_t status = payload ? static_cast<const plat::loc::RespInd*>(payload)->status : 0;
  // An id from the list, such as 0x4D, stays quiet even without a payload; 0x50 is printed when
  // its payload is missing or its status is 0.
  if ((!payload || status == 0) && !expected) {
    std::printf("Error - invalid msg type in cb: %u.\n", resp_id);
    std::fflush(stdout);
  }
}

int rk410_loc_start_navigation() {
  std::lock_guard<std::mutex> one(nav_mu);
  if (gps_start_flag == 1) {
    orvel_log(LOG_ERROR, "%d/%s gps has been started.\n", __LINE__, "rk410_gps_start");
    return -1;
  }
  NmeaSlots* blk = new (std::nothrow) NmeaSlots;
  if (!blk) {
    orvel_log(LOG_ERROR, "%d/%s malloc error.\n", __LINE__, "rk410_gps_open");
    orvel_log(LOG_ERROR, "%d/%s rk410_gps_open failed.\n", __LINE__, "rk410_gps_start");
    return -1;
  }
  std::memset(blk, 0, sizeof *blk);
  {
    std::lock_guard<std::mutex> g(gps_nmea_mut);
    nmea_slots = blk;
    clear_stamps_locked();
    // A new session begins no cycle of the old one.
    std::memset(&gpgsv_data, 0, sizeof gpgsv_data);
    gsv_next = 0;
  }
  plat::loc::Handle client = 0;
  if (plat::loc::client_open(plat::loc::kAllEvents, &rk410_loc_api_callbacks, &client, nullptr) !=
      0) {
    orvel_log(LOG_ERROR, "%d/%s Could not initialize Loc Api Client.\n", __LINE__,
              "rk410_gps_open");
    orvel_log(LOG_ERROR, "%d/%s rk410_gps_open failed.\n", __LINE__, "rk410_gps_start");
    release_slots();
    return -1;
  }
  blk->client = client;
  if (!plat::loc::register_event_mask(client, plat::loc::kAllEvents))
    orvel_log(LOG_ERROR, "%d/%s locClientRegisterEventMask failed.\n", __LINE__, "rk410_gps_start");
  plat::loc::StartReq req{};
  req.session_id = 1;
  req.fix_recurrence_valid = 1;
  req.fix_recurrence = 1;  // periodic
  req.horizontal_accuracy_valid = 0;
  req.horizontal_accuracy = 3;
  req.intermediate_report_valid = 1;
  req.intermediate_report = 1;
  req.min_interval_valid = 1;
  req.min_interval = 0;
  req.application_id_valid = 0;
  req.altitude_assumed_valid = 1;
  req.altitude_assumed = 1;
  if (plat::loc::send_req(client, plat::loc::kReqStart, &req) != 0) {
    orvel_log(LOG_ERROR, "%d/%s locClientSendReq error.\n", __LINE__, "rk410_gps_start");
    // The client opened for this start is closed again, or every retry would add one.
    plat::loc::client_close(&client);
    release_slots();
    return -1;
  }
  gps_start_flag = 1;
  orvel_log(LOG_TRACE, "%d/%s success.\n", __LINE__, "rk410_gps_start");
  return 0;
}

int rk410_loc_stop_navigation() {
  std::lock_guard<std::mutex> one(nav_mu);
  if (gps_start_flag == 0) {
    orvel_log(LOG_ERROR, "%d/%s gps not start.\n", __LINE__, "rk410_gps_stop");
    return -1;
  }
  plat::loc::Handle client;
  {
    // The lock covers just the copy of the handle. Held over client_close, it could block a
    // callback that the close is waiting for.
    std::lock_guard<std::mutex> g(gps_nmea_mut);
    client = nmea_slots ? nmea_slots->client : 0;
  }
  plat::loc::StopReq req{1};
  // Errors from the request or the close are logged and no more; slots and flag are reset
  // regardless, so a later start is possible.
  if (plat::loc::send_req(client, plat::loc::kReqStop, &req) != 0)
    orvel_log(LOG_ERROR, "%d/%s locClientSendReq error.\n", __LINE__, "rk410_gps_stop");
  if (plat::loc::client_close(&client) != 0)
    orvel_log(LOG_ERROR, "%d/%s locClientClose error.\n", __LINE__, "rk410_gps_close");
  release_slots();  // only after the close: no callback writes into it any more
  gps_start_flag = 0;
  orvel_log(LOG_TRACE, "%d/%s success.\n", __LINE__, "rk410_gps_stop");
  return 0;
}

int rk410_loc_get_nmea_info(char* buf) {
  return rk410_loc_get_nmea_snapshot(buf, nullptr, nullptr);
}

int rk410_loc_get_nmea_snapshot(char* buf, uint64_t store[kNmeaSlotCount],
                                int64_t arrived_ms[kNmeaSlotCount]) {
  if (!buf) return -1;
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  if (gps_start_flag != 1 || !nmea_slots) return -1;
  std::memcpy(buf, nmea_slots->slot, kNmeaSlotsBytes);
  for (int k = 0; k < kNmeaSlotCount; ++k) {
    if (store) store[k] = slot_store[k];
    if (arrived_ms) arrived_ms[k] = slot_arrived_ms[k];
  }
  return 0;
}

int rk410_get_all_gpgsv_data(const char* sentence) {
  if (!sentence) return 0;
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  // The event callback must call collect_gsv_locked directly: it already holds the mutex, and
  // std::mutex cannot be locked twice by one thread.
  return collect_gsv_locked(sentence);
}

int rk410_get_excellent_gpgsv_data(SatelliteList* out) {
  if (!out) return 0;
  GsvCycle copy;
  int64_t completed;
  {
    std::lock_guard<std::mutex> g(gps_nmea_mut);
    std::memcpy(&copy, &gpgsv_info, sizeof copy);
    completed = gsv_info_ms;
  }
  // A cycle older than the fix-age limit lists no satellite: the receiver
  // that saw them is gone or silent.
  if (completed != INT64_MIN && sensingpeer::mono_ms() - completed > kGpsFixMaxAgeMs) {
    out->count = 0;
    return 1;
  }
  return build_satellite_list(copy, out);
}

int64_t rk410_gsv_completed_ms() {
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  return gsv_info_ms;
}

uint8_t get_gps_start_flag() { return gps_start_flag.load(); }

void loc_nav_reset_for_test() {
  if (gps_start_flag == 1) rk410_loc_stop_navigation();
  std::lock_guard<std::mutex> g(gps_nmea_mut);
  std::memset(&gpgsv_data, 0, sizeof gpgsv_data);
  std::memset(&gpgsv_info, 0, sizeof gpgsv_info);
  gsv_total = 0;
  gsv_next = 0;
  gsv_in_view = 0;
  gsv_last_ms = 0;
  gsv_info_ms = INT64_MIN;
  gsv_overflow_logged = INT64_MIN;
}
