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

// Opens a temporary file beside DEVICE_PATH (mapped below the root). 1 on success.
int atomic_file_open(AtomicFile* f, const char* device_path, mode_t mode);
// Appends N bytes; 1 on success, 0 on a write error (the file is then useless).
int atomic_file_write(AtomicFile* f, const void* bytes, size_t n);
// Completes the file: fsync and close, CHECK on the temporary (host path; null:
// none), rename over the destination, fsync of the directory. 1 on success; on
// any failure the temporary is removed and the destination keeps what it had.
int atomic_file_commit(AtomicFile* f, int (*check)(const char* host_path, void* ctx), void* ctx);
// Drops the temporary file (no effect on a closed or committed file).
void atomic_file_abort(AtomicFile* f);
// Removes the temporary files a writer killed before its commit left beside
// DEVICE_PATH (".<name>.XXXXXX"); called at start-up, when no writer of that
// file runs. The number removed.
int atomic_file_sweep(const char* device_path);
