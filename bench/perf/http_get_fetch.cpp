// Downloads one URL with the service's http_get ROUNDS times and prints the
// seconds of each download (one line each) and the MD5 of the last one.
//
//   http_get_fetch HOST PORT PATH SAVE_PATH ROUNDS   (SAVE_PATH below $IOT_ROOT)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cloud/ota.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH SAVE_PATH ROUNDS\n", argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[5]);
  uint8_t md5[16] = {0};
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    int ok = http_get(argv[1], std::atoi(argv[2]), argv[3], argv[4], md5);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::fprintf(stderr, "download failed\n");
      return 1;
    }
    std::printf("\nseconds %.6f\n", s);
  }
  std::printf("\nmd5 ");
  for (uint8_t b : md5) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
