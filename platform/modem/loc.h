// Stand-in for the modem's location client (LOC): clients with an event mask,
// start / stop requests of a navigation session, response indications and
// event indications (position reports, NMEA sentences), each client's
// indications delivered one at a time on that client's own thread. Carried by
// the modem stand-in socket (see PROTOCOL.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {
namespace loc {

using Handle = int;  // 0: no client
constexpr uint64_t kAllEvents = ~0ull;

// Request ids and event ids used by the GNSS engine.
constexpr uint32_t kReqStart = 0x22;
constexpr uint32_t kReqStop = 0x23;
constexpr uint32_t kEvtPositionReport = 0x24;
constexpr uint32_t kEvtNmea = 0x26;

constexpr size_t kNmeaMax = 200;  // characters of one sentence (plus NUL)

// Payload of an NMEA indication: the sentence, NUL-terminated.
struct NmeaInd {
  char nmea[kNmeaMax + 1];
};
// Payload of a position report (only its presence is used).
struct PositionReportInd {
  uint32_t session_status;
  uint8_t session_id;
};
// Payload of a response indication: its first word is the status.
struct RespInd {
  uint32_t status;
};

// Indication callbacks; PAYLOAD is null when the indication carried none.
using EventIndCb = void (*)(Handle h, uint32_t event_id, const void* payload, void* cookie);
using RespIndCb = void (*)(Handle h, uint32_t resp_id, const void* payload, void* cookie);
using ErrorCb = void (*)(Handle h, int error, void* cookie);
struct Callbacks {
  size_t size;
  EventIndCb event_ind;
  RespIndCb resp_ind;
  ErrorCb error;
};

// Start request (0x22) and stop request (0x23).
struct StartReq {
  uint8_t session_id;
  uint8_t fix_recurrence_valid;
  uint32_t fix_recurrence;  // 1 periodic, 2 single
  uint8_t horizontal_accuracy_valid;
  uint32_t horizontal_accuracy;
  uint8_t intermediate_report_valid;
  uint32_t intermediate_report;  // 1 on
  uint8_t min_interval_valid;
  uint32_t min_interval;
  uint8_t application_id_valid;
  uint8_t altitude_assumed_valid;
  uint32_t altitude_assumed;  // 1 enabled
};
struct StopReq {
  uint8_t session_id;
};

// Results: 0 success; negative: transport (-1), invalid handle (-2),
// time-out (-3), refused or malformed (-4).
int client_open(uint64_t event_mask, const Callbacks* cbs, Handle* out, void* cookie);
bool register_event_mask(Handle h, uint64_t event_mask);
// REQ points at a StartReq (kReqStart) or a StopReq (kReqStop).
int send_req(Handle h, uint32_t req_id, const void* req);
// Closes the client and clears *H; no callback of it runs after this returns
// (unless called from that client's own callback thread, which then ends).
int client_close(Handle* h);
// Completes a synchronous request waiting for RESP_ID (none are made here: a no-op).
void sync_process_ind(Handle h, uint32_t resp_id, const void* payload);

}  // namespace loc
}  // namespace plat
