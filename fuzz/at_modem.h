// The modem's AT port for the fuzz harnesses: a real pty linked as /dev/smd7
// of the sandbox, answered by a thread of this process. Each command line
// (ending in CR or LF) takes the next answer of the current script (the last
// one repeats) followed by the final "CR LF OK CR LF" the modem ends every
// answer with, so no exchange waits out its time-out.
#pragma once

#include <string>
#include <vector>

namespace fuzzkit {

enum class AtEcho {
  kNone,      // the answer alone
  kOwnChunk,  // the echo "<command> CR" first, the answer once the service has read it
  kOneChunk,  // echo and answer in one write
};

// Makes the pty and starts the answering thread (once; the sandbox too).
void at_modem_start();

// The answers for the next commands and how they are echoed; clears the
// commands seen.
void at_modem_script(const std::vector<std::string>& answers, AtEcho echo);

// The command lines seen since the last script.
std::vector<std::string> at_modem_commands();

}  // namespace fuzzkit
