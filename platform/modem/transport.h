// Transport of the modem stand-ins (QMI client layer and DSI): one UNIX stream
// socket to $IOT_ROOT/run/modem.sock carrying newline-delimited JSON, as
// documented in platform/modem/PROTOCOL.md. Requests are answered by id;
// indications are handed to the QMI indication thread or the DSI thread.
#pragma once

#include "platform/modem/mjson.h"

namespace plat {
namespace modem {

// Transport-level results (the platform's error codes, below zero).
constexpr int kOk = 0;
constexpr int kErrTransport = -1;      // nothing listening, or the link broke
constexpr int kErrInvalidHandle = -2;  // a released or unknown client / call
constexpr int kErrTimeout = -3;        // no answer within the time-out
constexpr int kErrMalformed = -4;      // the answer could not be understood

constexpr const char* kSocketPath = "/run/modem.sock";  // a device path (mapped)

// Sends REQ (an object; the member "id" is added) and waits up to TIMEOUT_MS
// for its answer. kOk with *RESP = the answer object, or an error code; an
// answer carrying "err" returns that code.
int request(mjson::Value req, mjson::Value* resp, int timeout_ms);

// Receivers of indications. Each runs on its own thread, one message at a time:
// QMI indications and service events on the QMI thread, DSI events on the DSI
// thread. When the link breaks, both receive {"ind":"link_down"}.
using IndSink = void (*)(const mjson::Value& ind);
void set_qmi_sink(IndSink sink);
void set_dsi_sink(IndSink sink);
// LOC indications ("ind" beginning with "loc") go to this sink directly on the
// reader thread (it must only queue them); when the link breaks it receives
// {"ind":"link_down"} too.
void set_loc_sink(IndSink sink);

// A number that changes whenever the link is set up or breaks: what was learnt
// from the modem under one number may be out of date under another.
unsigned link_generation();

// Closes the link (tests). Pending requests fail with kErrTransport.
void disconnect();

}  // namespace modem
}  // namespace plat
