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
// Extracts the current entry to OUT_PATH; 0 on success, -1 on failure.
int zip_entry_fread(Archive* a, const char* out_path);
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
