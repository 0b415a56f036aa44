// The location client stand-in: indications on the client's own thread, in
// order, and none after the close returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/loc.h"
#include "support/loc_peer.h"
#include "support/sandbox.h"

namespace {

// Opens a location client against a peer in the sandbox and checks that twenty sentences arrive in
// order on a thread other than the test's, and that no callback runs once client_close has
// returned. Seen is the cookie passed to client_open: on_event fills it while the test thread
// polls it, so mu guards the sentences and the thread id, and the two atomics are used without it.
struct Seen {
  std::mutex mu;
  std::vector<std::string> sentences;
  std::thread::id thread;
  std::atomic<int> after_close{0};
  std::atomic<bool> closed{false};
};

void on_event(plat::loc::Handle, uint32_t id, const void* payload, void* cookie) {
  auto* s = static_cast<Seen*>(cookie);
  // Counted ahead of the filter below, so a late event of another kind than NMEA counts too.
  if (s->closed) ++s->after_close;
  if (id != plat::loc::kEvtNmea || !payload) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow consumer
  std::lock_guard<std::mutex> g(s->mu);
  s->thread = std::this_thread::get_id();
  s->sentences.push_back(static_cast<const plat::loc::NmeaInd*>(payload)->nmea);
}

TEST(LocClient, IndicationsOnTheClientThreadAndNoneAfterClose) {
  testsupport::Sandbox sb;
  testsupport::LocPeer peer(sb);
  Seen seen;
  plat::loc::Callbacks cbs{16, on_event, nullptr, nullptr};
  plat::loc::Handle h = 0;
  ASSERT_EQ(plat::loc::client_open(plat::loc::kAllEvents, &cbs, &h, &seen), 0);
  ASSERT_NE(h, 0);
  for (int i = 0; i < 20; ++i) peer.push_nmea("$GPTXT," + std::to_string(i) + "*00");
  peer.push_nmea("$GP" + std::string(250, 'X') + "*00");  // over 200 characters: refused
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(seen.mu);
      if (seen.sentences.size() >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.sentences.size(), 20u);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(seen.sentences[i], "$GPTXT," + std::to_string(i) + "*00");
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  // The consumer sleeps at least 1 ms for each sentence, so 200 of them keep it busy while the
  // close comes in.
  for (int i = 0; i < 200; ++i) peer.push_nmea("$GPTXT,late*00");
  ASSERT_EQ(plat::loc::client_close(&h), 0);
  // Set only after the close returned; callbacks that finish during the close are allowed.
  seen.closed = true;
  EXPECT_EQ(h, 0);
  for (int i = 0; i < 50; ++i) peer.push_nmea("$GPTXT,after*00");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen.after_close.load(), 0);
  EXPECT_TRUE(peer.wait_received("\"op\":\"loc_close\"", 1000));
  EXPECT_EQ(plat::loc::client_close(&h), -2) << "an unknown handle";
}

}  // namespace
