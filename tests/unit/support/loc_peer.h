// A modem socket peer for unit tests of the location client: it listens on
// the sandbox's run/modem.sock, answers the LOC requests (open, event mask,
// start/stop, close) by id as the bench's simulator does, records every line
// it received and pushes indications to the service on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

class LocPeer {
 public:
  explicit LocPeer(const Sandbox& sb);
  ~LocPeer();
  // Sends one raw line (a JSON object without the newline) to the service.
  void send_line(const std::string& line);
  // An NMEA indication (event 0x26) to the most recently opened client.
  void push_nmea(const std::string& sentence);
  // Lines received so far, in order.
  std::vector<std::string> received();
  // Waits until a received line contains NEEDLE; true when one did.
  bool wait_received(const std::string& needle, int timeout_ms);
  int64_t last_client();
  // Answer start requests (0x22) with an error from now on.
  std::atomic<bool> refuse_start{false};

 private:
  void serve();
  void answer(const std::string& line);
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int64_t next_client_ = 41;
  int64_t last_client_ = 0;
  std::mutex write_mu_;
  std::thread thread_;
};

}  // namespace testsupport
