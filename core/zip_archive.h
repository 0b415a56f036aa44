// Small archive layer over libzip, in a namespace: libzip exports C functions
// with the same names.
#pragma once

namespace iotzip {

// All paths are device paths ("/iot/log/x.zip"); they are mapped into the root
// when opened. Relative paths stay relative to the working directory.

struct Archive;

// New archive holding each file under its base name (deflate level 6).
// 0 on success, -1 when the archive cannot be made or a file cannot be added
// (the archive then keeps what was added).
int zip_create(const char* archive, const char* const* files, int count);
// Opens an archive; mode "r" reads (current entry: the first), "w" creates, "a" appends.
Archive* zip_open(const char* path, int level, char mode);
// Extracts the current entry to OUT_PATH; 0 on success, -1 on failure. The
// entry is written to a temporary file beside OUT_PATH, flushed and renamed
// over it only when the whole entry was read and its checksum held, so a
// failed extraction leaves an existing OUT_PATH as it was. An entry larger
// than the extraction limit or than the free space of OUT_PATH's file system
// is refused before anything is written.
int zip_entry_fread(Archive* a, const char* out_path);
// The largest entry zip_entry_fread extracts, in bytes (8 MiB until set;
// a firmware package member or a log file is far smaller).
long long zip_extract_limit();
void zip_set_extract_limit(long long bytes);
// Test seam: replaces the free-space measurement of the destination's file
// system (null restores statvfs).
void zip_set_free_space_for_test(long long (*fn)(const char* host_dir));
// Entry count of an archive opened for reading.
int zip_entries_total(Archive* a);
// Selects entry INDEX (0-based) as the current entry; 0 or -1.
int zip_entry_openbyindex(Archive* a, int index);
// Selects the entry named NAME (exact match) as the current entry; 0 or -1.
int zip_entry_open(Archive* a, const char* name);
// Uncompressed size of the current entry, or -1.
long zip_entry_size(Archive* a);
// Name of the current entry (valid until the next call), null when none.
const char* zip_entry_name(Archive* a);
// Reads the current entry into memory; returns its size or -1.
long zip_entry_read(Archive* a, void* buf, long cap);
void zip_close(Archive* a);

}  // namespace iotzip
