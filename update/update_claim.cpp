#include "update/update_claim.h"

#include <mutex>

#include "core/log.h"

namespace {
std::mutex claim_mutex;
const char* holder = nullptr;  // under claim_mutex
}  // namespace

int update_claim(const char* what) {
  if (!what) what = "firmware";
  std::lock_guard<std::mutex> g(claim_mutex);
  if (holder) {
    mlog(LOG_ERROR, "%d/%s %s update refused: the %s update is running\n", __LINE__, __func__, what,
         holder);
    return 0;
  }
  holder = what;
  mlog(LOG_DEBUG, "%d/%s %s update started\n", __LINE__, __func__, what);
  return 1;
}

void update_release() {
  std::lock_guard<std::mutex> g(claim_mutex);
  holder = nullptr;
}

const char* update_claimed_by() {
  std::lock_guard<std::mutex> g(claim_mutex);
  return holder;
}
