// The modem for the fuzz harnesses on the stand-in socket: listens on
// run/modem.sock of the sandbox and answers each request line with the next
// reply of the current script (the last one repeats): its lines first
// (indications of every kind, garbage), then {"id":N,<members>} with the
// request's id. An answer that is not a JSON object with that id (and
// without "ind") is sent as it is and followed by a malformed-answer error, and a reply may drop
// the link instead, so no call waits out its time-out. Client bring-ups are always granted (client
// 7, after the reply's lines): a refused one costs the library a pause of a second before each
// retry.
#pragma once

#include <string>
#include <vector>

namespace fuzzkit {

struct ModemReply {
  std::vector<std::string> before;  // lines sent ahead of the answer
  std::string members;              // the answer's members after the id (one line)
  bool drop = false;                // close the link instead of answering
};

// Starts listening (once; the sandbox too).
void modem_peer_start();

// The replies for the next requests.
void modem_peer_script(const std::vector<ModemReply>& replies);

}  // namespace fuzzkit
