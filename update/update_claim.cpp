#include "update/update_claim.h"

#include <mutex>

#include "core/log.h"

namespace {
std::mutex claim_mutex;
const char* holder = nullptr;           // under claim_mutex
int (*holder_still_held)() = nullptr;  // under claim_mutex; null: held until released

// The holder, after a claim that ended by itself was dropped (under claim_mutex).
const char* live_holder() {
  if (holder && holder_still_held && holder_still_held() == 0) {
    mlog(LOG_DEBUG, "%d/%s the %s update's claim lapsed\n", __LINE__, __func__, holder);
    holder = nullptr;
    holder_still_held = nullptr;
  }
  return holder;
}
}  // namespace

int update_claim_while(const char* what, int (*still_held)()) {
  if (!what) what = "firmware";
  std::lock_guard<std::mutex> g(claim_mutex);
  if (const char* running = live_holder()) {
    mlog(LOG_ERROR, "%d/%s %s update refused: the %s update is running\n", __LINE__, __func__, what,
         running);
    return 0;
  }
  holder = what;
  holder_still_held = still_held;
  mlog(LOG_DEBUG, "%d/%s %s update started\n", __LINE__, __func__, what);
  return 1;
}

int update_claim(const char* what) { return update_claim_while(what, nullptr); }

void update_release() {
  std::lock_guard<std::mutex> g(claim_mutex);
  holder = nullptr;
  holder_still_held = nullptr;
}

void update_release_of(const char* what) {
  std::lock_guard<std::mutex> g(claim_mutex);
  if (holder != what) return;
  holder = nullptr;
  holder_still_held = nullptr;
}

const char* update_claimed_by() {
  std::lock_guard<std::mutex> g(claim_mutex);
  return live_holder();
}
