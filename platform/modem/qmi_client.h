// Stand-in for the modem's QMI client interface: service objects, client
// instances per service with indication, service-down and notifier callbacks,
// and synchronous requests with a time-out. Messages are JSON objects whose
// members carry the named fields (see PROTOCOL.md).
#pragma once

#include "platform/modem/mjson.h"
#include "platform/modem/transport.h"

namespace plat {
namespace qmi {

enum Service { kDms = 0, kUim = 1, kNas = 2, kWds = 3 };

struct ServiceObject {
  Service svc;
  int idl_major;
  int idl_minor;
  int idl_tool;
};

using Client = int;  // 0: no client (a released or cleared handle)
using Notifier = int;

enum NotifyEvent { kServiceCountIncrease = 1, kServiceCountDecrease = 2 };

// Indication: message id and its decoded fields.
using IndCallback = void (*)(Client client, int msg_id, const mjson::Value& ind, void* user);
// The service went down (modem subsystem restart); the client is dead.
using ErrorCallback = void (*)(Client client, int err, void* user);
using NotifyCallback = void (*)(Notifier notifier, Service svc, NotifyEvent event, void* user);

// The service object of SVC for the given IDL version (null for an unknown service).
const ServiceObject* get_service_object(Service svc, int idl_major, int idl_minor, int idl_tool);

// Notifier on a service object: kOk, or kErrInvalidHandle for a null object.
int notifier_init(const ServiceObject* obj, Notifier* out);
int notifier_register_cb(Notifier n, NotifyCallback cb, void* user);

// Opens a client of the object's service (any instance). IND may be null.
// kOk with *OUT set, or a transport error.
int client_init_instance(const ServiceObject* obj, IndCallback ind, void* ind_user,
                         int init_timeout_s, Client* out);
int client_register_error_cb(Client c, ErrorCallback cb, void* user);
int client_release(Client c);

// Synchronous request. kOk with *RESP = the response fields (they always
// include "result" 0 success / 1 failure and "error"), or a transport error.
int client_send_msg_sync(Client c, int msg_id, const mjson::Value& req, mjson::Value* resp,
                         int timeout_ms);

const char* service_name(Service svc);

}  // namespace qmi
}  // namespace plat
