// The HTTP/1.1 client of the firmware downloads: one GET over plain TCP or TLS,
// the body saved under a temporary name and put in place when complete.
#pragma once

#include <cstdint>

#include "core/atomic_file.h"

constexpr int kUrlHostMax = 64;        // host text, terminator included
constexpr int kUrlPathMax = 128;       // path text, terminator included
constexpr int kSavePathMax = 64;       // save path (device path), terminator included
constexpr int kHttpBodyFloor = 10240;  // smallest body a firmware file can have
constexpr int kHttpsDefaultPort = 443;
// Every download ends within kHttpDeadlineBaseS + length / kHttpFloorRate
// seconds of its connect, however the server trickles.
constexpr int kHttpDeadlineBaseS = 30;
constexpr int kHttpFloorRate = 1024;  // bytes a second
// Room a download leaves free on its file system (the log clean-up threshold);
// a download that replaces a file may use up to kHttpGrowthSlack more than it
// frees, as long as kHttpRoomFloor stays free.
constexpr long long kHttpFreeMargin = kRoomFreeMargin;
constexpr long long kHttpGrowthSlack = kRoomGrowthSlack;
constexpr long long kHttpRoomFloor = kRoomFloor;

struct HttpOptions {
  int tls = 0;                    // 1: TLS with certificate and host-name verification
  const char* ca_file = nullptr;  // device path of a CA file; null or "": the system store
  // Called on the complete, fsynced download (host path) before it replaces the
  // save path; 0 refuses it (the save path keeps what it had).
  int (*check)(const char* host_file, void* ctx) = nullptr;
  void* ctx = nullptr;
  // The file at the save path may be removed before the body is written when
  // the download fits only in the room it frees.
  int may_free_dest = 0;
  // Overall deadline (0: kHttpDeadlineBaseS and kHttpFloorRate).
  int deadline_base_s = 0;
  int floor_rate = 0;
  // Smallest body accepted (0: kHttpBodyFloor); a signature file is far smaller.
  int min_body = 0;
  // Largest body accepted (0: no bound but the room on the file system).
  long long max_body = 0;
  int refused = 0;  // out: 1 when CHECK refused the file
};

// Downloads HOST:PORT PATH into SAVE_PATH (a device path) and the MD5 of the
// saved bytes into MD5 (16 bytes); 1 on success, 0 on failure. The file is
// written under a temporary name and renamed into place only when complete. It
// is refused when it does not fit with the free-space margin (the room of the
// file it replaces counted), and it fails when it is not complete within its
// deadline.
int http_get(const char* host, int port, const char* path, const char* save_path, uint8_t* md5,
             HttpOptions* opt = nullptr);
// One GET whose first block (up to 512 bytes, headers included) is copied into
// ANSWER (at least 513 bytes, terminated); 1 when anything was received.
int http_get_lib_info(const char* host, int port, const char* path, char* answer);

// Test seam: the free bytes of the file system holding the host directory DIR
// (null restores statvfs).
void http_set_free_space_for_test(long long (*fn)(const char* host_dir));
