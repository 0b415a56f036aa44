#include "cloud/reconnect_backoff.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// splitmix64: small, fast, and every seed (0 too) gives a full-period stream.
uint64_t splitmix64(uint64_t* s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

ReconnectBackoff::ReconnectBackoff(uint64_t seed, BackoffParams p) : p_(p), state_(seed) {
  if (p_.floor_ms < 0) p_.floor_ms = 0;
  if (p_.cap_ms < p_.floor_ms) p_.cap_ms = p_.floor_ms;
  if (p_.first_window_ms < p_.floor_ms) p_.first_window_ms = p_.floor_ms;
  if (p_.first_window_ms > p_.cap_ms) p_.first_window_ms = p_.cap_ms;
}

uint64_t ReconnectBackoff::next_random() { return splitmix64(&state_); }

int ReconnectBackoff::window_ms() const {
  int64_t w = p_.first_window_ms;
  for (int i = 0; i < attempts_ && w < p_.cap_ms; ++i) w *= 2;
  return static_cast<int>(w < p_.cap_ms ? w : p_.cap_ms);
}

int ReconnectBackoff::next_delay_ms() {
  int hi = window_ms();
  if (attempts_ < 1000) ++attempts_;  // the window stops growing at the cap anyway
  uint64_t span = static_cast<uint64_t>(hi - p_.floor_ms) + 1;
  return p_.floor_ms + static_cast<int>(next_random() % span);
}

void ReconnectBackoff::note_healthy(int64_t now_ms) {
  if (healthy_since_ms_ < 0) healthy_since_ms_ = now_ms;
  if (now_ms - healthy_since_ms_ >= p_.healthy_reset_ms) attempts_ = 0;
}

uint64_t backoff_device_seed(const char* imei) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the IMEI
  for (const char* c = imei; c && *c; ++c)
    h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001B3ull;
  uint64_t r = 0;
  bool got = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = ::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(fd);
  }
  if (!got) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    r = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(ts.tv_nsec) ^
        static_cast<uint64_t>(::getpid()) << 32;
  }
  uint64_t s = h ^ r;
  return splitmix64(&s);
}
