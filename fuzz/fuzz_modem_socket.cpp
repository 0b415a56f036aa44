// libFuzzer: -detect_leaks=0 (see the end of this comment)
// The modem stand-in's socket messages on the service side: the modem of
// fuzz/modem_peer.h answers each request of one modem-library call with the
// input's replies (any lines first: indications of every kind, garbage,
// over-long text; then the answer members with the request's id; or a
// dropped link). The transport, the QMI client layer, DSI, LOC and the
// library's decoders take whatever comes; indications reach the registered
// callbacks on their own threads. The leak check after each input is off: with
// links dropped and made again by the input, LeakSanitizer reports what a running
// reader thread holds on its stack at that moment (its link-down indication; its
// line buffer before that buffer moved into process-wide state), a thread whose
// stack the check did not scan ("not found in registry"), not reproducible from
// the input alone. The check at exit and the sanitizers' other checks stay.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/at_modem.h"
#include "fuzz/fuzz_sandbox.h"
#include "fuzz/modem_peer.h"
#include "modem/lib/qv_api.h"
#include "platform/modem/loc.h"

namespace {
void on_reg(E_QV_WWAN_NET_REG_STATE_T) {}
void on_call(int, E_QV_WWAN_CALL_STATUS_T, void*) {}
void on_loc_event(plat::loc::Handle, uint32_t, const void* payload, void*) {
  if (payload) (void)*static_cast<const volatile uint8_t*>(payload);
}
void on_loc_resp(plat::loc::Handle, uint32_t, const void*, void*) {}
void on_loc_error(plat::loc::Handle, int, void*) {}

void setup() {
  fuzzkit::at_modem_start();
  fuzzkit::modem_peer_start();
  QV_NW_AddRegStateEventHandler(on_reg);
  QV_WWAN_AddConnStateEventHandler(on_call, nullptr);
  QV_WWAN_Initialize();  // every answer is a success until a script is set
}

void call(uint8_t which) {
  char a[64], b[64], c[64];
  switch (which % 18) {
    case 0:
      QV_DEV_GetImei(a, sizeof a);
      break;
    case 1:
      QV_DEV_GetFirmwareVersion(a, sizeof a);
      break;
    case 2:
      QV_SIM_GetICCID(a, sizeof a);
      break;
    case 3:
      QV_SIM_GetIMSI(a, sizeof a);
      break;
    case 4:
      QV_SIM_GetState();
      QV_SIM_GetPINTriesCnt();
      break;
    case 5: {
      E_QV_NW_RADIO_ACCESS_TYPE_T access;
      E_QV_WWAN_NET_REG_STATE_T state;
      int rssi = 0, ber = 0;
      QV_NW_GetRegState(&access, &state, &rssi, &ber);
      break;
    }
    case 6:
      QV_NW_GetNetworkNameMccMnc(a, sizeof a, b, 4, c, 4);
      break;
    case 7: {
      qv_cellinfo_s_type cell;
      QV_NW_GetCurrCellInfo(&cell);
      break;
    }
    case 8: {
      qv_cellinfo_s_type cells[6];
      qv_cellinfo_s_type* p = cells;
      QV_NW_GetNgbrCellInfo(&p, 6);
      break;
    }
    case 9:
      QV_WWAN_GetAPN(1 + which / 18 % 8, a, sizeof a, b, sizeof b, c, sizeof c);
      break;
    case 10:
      QV_WWAN_SetAPN(1, "ctnet", "card", "card");
      break;
    case 11:
      QV_WWAN_StartDataCall(1 + which / 18 % 2);
      break;
    case 12:
      QV_WWAN_StopDataCall(1);
      break;
    case 13: {
      QV_wwan_ip_addr_t addr;
      QV_WWAN_GetIPAddr(1, &addr);
      break;
    }
    case 14:
      QV_WWAN_GetDeviceName(1, a, sizeof a);
      QV_WWAN_GetCurrentData_BearerTech(1);
      break;
    case 15: {
      E_QV_WWAN_CALL_STATUS_T st;
      QV_WWAN_GetDataState(1, &st);
      break;
    }
    case 16:
      QV_DEV_GetMeid(a, sizeof a);
      QV_DEV_GetEsn(b, sizeof b);
      break;
    default: {
      plat::loc::Callbacks cbs{sizeof(plat::loc::Callbacks), on_loc_event, on_loc_resp,
                               on_loc_error};
      plat::loc::Handle h = 0;
      if (plat::loc::client_open(plat::loc::kAllEvents, &cbs, &h, nullptr) == 0) {
        plat::loc::StartReq start{};
        start.session_id = 1;
        plat::loc::send_req(h, plat::loc::kReqStart, &start);
        plat::loc::client_close(&h);
      }
      break;
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  fuzzkit::Reader in{data, size};
  uint8_t which = in.byte();
  std::vector<fuzzkit::ModemReply> script;
  while (in.n && script.size() < 8) {
    fuzzkit::ModemReply r;
    uint8_t head = in.byte();
    for (int i = 0; i < (head & 3); ++i) r.before.push_back(in.text(255));
    r.members = in.text(255);
    r.drop = (head & 0xF0) == 0xF0;
    script.push_back(r);
  }
  fuzzkit::modem_peer_script(script);
  fuzzkit::at_modem_script({"\r\n+PSRAT:LTE\r\n"}, fuzzkit::AtEcho::kNone);
  call(which);
  return 0;
}
