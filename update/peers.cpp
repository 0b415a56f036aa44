// The firmware transfers' peers: the one file of update/ that includes other
// subsystems' headers.
#include "update/peers.h"

#include <cstdio>

#include "cloud/mqtt_session.h"
#include "cloud/ota.h"

namespace updatepeer {

// ---- module self-update

void set_ota_mode(int on) { ::set_ota_mode(on); }

int fetch_firmware(const uint8_t* rec, int len, int attempts,
                   int (*choose_path)(char* out, int cap, void* ctx),
                   int (*check)(const char* host_file, void* ctx), char* saved, int saved_cap) {
  OtaFetch f;
  f.attempts = attempts;
  f.choose_path = choose_path;
  f.check = check;
  int got = ota_fetch(rec, len, &f);
  if (got == 1 && saved && saved_cap > 0)
    std::snprintf(saved, static_cast<size_t>(saved_cap), "%s", f.saved);
  return got;
}

void answer_ota(const char* id, const uint8_t* rec, int result) {
  ota_respond(id, rec, static_cast<uint8_t>(result));
}

void wait_answers_delivered() { mqtt_wait_pending(3000); }

}  // namespace updatepeer
