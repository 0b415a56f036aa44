// A file that is replaced whole or not at all: written under a temporary name
// beside its destination, fsynced, optionally checked, then renamed into place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct AtomicFile {
  int fd = -1;
  std::string dest;       // host path of the destination
  std::string tmp;        // host path of the temporary file
  size_t written = 0;     // bytes written so far
  size_t flushed_to = 0;  // bytes whose write-back has been started
};

// Room a new file leaves free on its file system (the log clean-up threshold); a
// file that replaces another may use up to kRoomGrowthSlack more than it frees,
// as long as kRoomFloor stays free.
constexpr long long kRoomFreeMargin = 5LL << 20;
constexpr long long kRoomGrowthSlack = 64LL << 10;
constexpr long long kRoomFloor = 64LL << 10;

// Opens a temporary file beside DEVICE_PATH (mapped below the root). 1 on success.
int atomic_file_open(AtomicFile* f, const char* device_path, mode_t mode);
// Appends N bytes; 1 on success, 0 on a write error (the file is then useless).
int atomic_file_write(AtomicFile* f, const void* bytes, size_t n);
// Completes the file: fsync and close, CHECK on the temporary (host path; null:
// none), rename over the destination, fsync of the directory. 1 on success; on
// any failure the temporary is removed and the destination keeps what it had.
int atomic_file_commit(AtomicFile* f, int (*check)(const char* host_path, void* ctx), void* ctx);
// Whether LENGTH bytes may go to F's destination, the room of the file they
// replace counted (see kRoomFreeMargin). When they fit only once the old file is
// gone (the temporary cannot be written beside it) and MAY_FREE_DEST is 1, the
// old destination is removed now: only for a destination nothing else needs.
// 1 when the bytes may be written (also when the room is unknown).
int atomic_file_make_room(AtomicFile* f, long long length, int may_free_dest);
// Test hook: FN(host_dir) gives the free bytes in place of statvfs (null: statvfs).
void atomic_file_set_free_space_for_test(long long (*fn)(const char* host_dir));
// Drops the temporary file (no effect on a closed or committed file).
void atomic_file_abort(AtomicFile* f);
// Removes the temporary files a writer killed before its commit left beside
// DEVICE_PATH (".<name>.XXXXXX"); called at start-up, when no writer of that
// file runs. The number removed.
int atomic_file_sweep(const char* device_path);
