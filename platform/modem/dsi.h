// Stand-in for the modem's data-call interface: a handle per data call with
// call parameters, asynchronous connect / disconnect events delivered on the
// DSI thread, and the device name and address sets of a connected call.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace plat {
namespace dsi {

struct Call;
using Handle = Call*;

// Event ids.
enum Event {
  kEvtInvalid = 0,
  kEvtNetIsConn = 1,
  kEvtNetNoNet = 2,
  kEvtPhyslinkDown = 3,
  kEvtPhyslinkUp = 4,
  kEvtNetReconfigured = 5,
  kEvtQosStatus = 6,
  kEvtNetNewAddr = 7,
  kEvtNetDelAddr = 8,
  kEvtTmgiActivated = 10,
  kEvtTmgiDeactivated = 11,
  kEvtTmgiListChanged = 13,
  kEvtHandoff = 17,
};

// QoS status values of a kEvtQosStatus payload.
enum QosStatus {
  kQosActivated = 1,
  kQosSuspended = 2,
  kQosGone = 3,
  kQosModifyAccepted = 4,
  kQosModifyRejected = 5,
  kQosInfoCodeUpdated = 6,
  kQosFlowEnabled = 7,
  kQosFlowDisabled = 8,
};

struct EventPayload {
  bool has_qos;
  int qos_status;
  uint64_t flow_id;
};

using EventCallback = void (*)(Handle h, void* user, int event, const EventPayload* payload);

enum Param {
  kParamApnName = 1,
  kParamUserName = 2,
  kParamPassword = 3,
  kParamAuthPref = 4,
  kParamIpFamily = 5,     // 4, 6 or 10
  kParamTechPref = 6,     // 0: automatic
  kParamUmtsProfile = 7,  // profile index
};

// One address set of a connected call (standard socket address records).
struct AddrInfo {
  bool iface_valid, gtwy_valid, dnsp_valid, dnss_valid;
  sockaddr_storage iface, gtwy, dnsp, dnss;
};

constexpr int kModeGeneral = 0;

// 0 on success, else a platform error code (below zero).
int init(int mode);
// A new call handle with its event callback, or null.
Handle get_data_srvc_hndl(EventCallback cb, void* user);
int set_data_call_param(Handle h, Param p, const char* text, int number);
int start_data_call(Handle h);
int stop_data_call(Handle h);
int get_device_name(Handle h, char* buf, int len);
// Fills up to COUNT address sets; 0 on success. A connected call's sets are
// asked of the modem once and kept until the call's next event, start or stop,
// or until the link to the modem breaks.
int get_ip_addr(Handle h, AddrInfo* out, int count);
// The bearer technology number, or a value below zero.
int get_current_data_bearer_tech(Handle h);

}  // namespace dsi
}  // namespace plat
