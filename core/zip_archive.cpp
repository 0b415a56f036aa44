// Small archive layer over libzip: packs files under their base names with
// deflate level 6 and extracts single entries. Paths are device paths, mapped
// into the root when the archive or a file is opened.
#include "core/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/log.h"
#include "platform/io.h"
#include "platform/paths.h"

namespace iotzip {

// An open archive and its selected entry. The index starts at 0, so the size, name and read calls
// work on the first entry until another is selected. The name member holds the copy that
// zip_entry_name returns.
struct Archive {
  zip_t* z = nullptr;
  bool writable = false;
  int level = 6;
  zip_uint64_t current = 0;
  std::string name;
};

namespace {

constexpr int kDeflateLevel = 6;
constexpr long long kDefaultExtractLimit = 8LL << 20;

std::atomic<long long> g_extract_limit{kDefaultExtractLimit};
std::atomic<long long (*)(const char*)> g_free_space{nullptr};

// Bytes an unprivileged writer may still use in DIR's file system; -1 when unknown.
long long free_space(const char* host_dir) {
  if (auto fn = g_free_space.load()) return fn(host_dir);
  struct statvfs vs;
  if (::statvfs(host_dir, &vs) != 0) return -1;
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize.
  return static_cast<long long>(vs.f_bavail) * static_cast<long long>(vs.f_frsize);
}

// "/iot/a.log" gives "a.log" and "a.log" stays as it is. A path ending in a slash gives an empty
// name, which add_file refuses.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Adds one file; false when it cannot be read or added.
bool add_file(zip_t* z, const char* file, int level) {
  std::string host = plat::path(file);
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // libzip reads the file only when finalising
  ::close(fd);
  const char* name = base_name(file);
  if (!*name) return false;
  zip_source_t* src = zip_source_file(z, host.c_str(), 0, -1);
  if (!src) return false;
  // Without the overwrite flag a name already in the archive is refused, so "/a/log" and "/b/log"
  // cannot both be packed.
  zip_int64_t idx = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // libzip owns the source only after a successful add; until then it must be freed here.
    zip_source_free(src);
    return false;
  }
  if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(level)) != 0) {
    // The entry is already in the archive at this point, so it is taken out again.
    zip_delete(z, static_cast<zip_uint64_t>(idx));
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first file that cannot be added and returns -1, yet still closes the archive, so
// files added earlier are written out.
int zip_create(const char* archive, const char* const* files, int count) {
  if (!archive || !*archive || !files || count <= 0) return -1;
  int err = 0;
  // The leading :: selects libzip's function; the plain name would find this namespace's own
  // zip_open.
  zip_t* z = ::zip_open(plat::path(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return -1;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    if (!files[i] || !add_file(z, files[i], kDeflateLevel)) {
      rc = -1;
      break;
    }
  }
  // The packed files are read and compressed here, so a read or write error can first show up now.
  // A failed close leaves the handle open, hence the discard.
  if (::zip_close(z) != 0) {
    ::zip_discard(z);
    return -1;
  }
  return rc;
}

// Mode 'w' empties an existing archive, 'a' keeps its entries, and both create a missing one. A
// level outside 0 to 9 becomes 6. The caller must release the result with zip_close.
Archive* zip_open(const char* path, int level, char mode) {
  if (!path || !*path) return nullptr;
  int flags = 0;
  switch (mode) {
    case 'r':
      flags = ZIP_RDONLY;
      break;
    case 'w':
      flags = ZIP_CREATE | ZIP_TRUNCATE;
      break;
    case 'a':
      flags = ZIP_CREATE;
      break;
    default:
      return nullptr;
  }
  int err = 0;
  zip_t* z = ::zip_open(plat::path(path).c_str(), flags, &err);
  if (!z) return nullptr;
  Archive* a = new Archive;
  a->z = z;
  a->writable = mode != 'r';
  a->level = (level >= 0 && level <= 9) ? level : kDeflateLevel;
  return a;
}

int zip_entries_total(Archive* a) {
  if (!a || !a->z) return -1;
  zip_int64_t n = zip_get_num_entries(a->z, 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// Only selects the entry; a refused index leaves the earlier selection in place.
int zip_entry_openbyindex(Archive* a, int index) {
  if (!a || !a->z || index < 0 || index >= zip_entries_total(a)) return -1;
  a->current = static_cast<zip_uint64_t>(index);
  return 0;
}

int zip_entry_open(Archive* a, const char* name) {
  if (!a || !a->z || !name) return -1;
  // Raw matching compares the name bytes as stored in the archive, with no character set
  // conversion.
  zip_int64_t idx = zip_name_locate(a->z, name, ZIP_FL_ENC_RAW);
  if (idx < 0) return -1;
  a->current = static_cast<zip_uint64_t>(idx);
  return 0;
}

long zip_entry_size(Archive* a) {
  if (!a || !a->z) return -1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(a->z, a->current, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return -1;
  // Keeps the result within a 32-bit long.
  if (st.size > static_cast<zip_uint64_t>(0x7FFFFFFF)) return -1;
  return static_cast<long>(st.size);
}

const char* zip_entry_name(Archive* a) {
  if (!a || !a->z) return nullptr;
  const char* n = zip_get_name(a->z, a->current, 0);
  if (!n) return nullptr;
  // The returned pointer refers to this copy, so it holds only until the next call on the same
  // archive or until zip_close.
  a->name = n;
  return a->name.c_str();
}

long zip_entry_read(Archive* a, void* buf, long cap) {
  if (!a || !a->z || (!buf && cap > 0) || cap < 0) return -1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(a->z, a->current, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return -1;
  if (st.size > static_cast<zip_uint64_t>(cap)) return -1;  // never a silent truncation
  zip_file_t* f = zip_fopen_index(a->z, a->current, 0);
  if (!f) return -1;
  zip_uint64_t got = 0;
  while (got < st.size) {
    zip_int64_t n = zip_fread(f, static_cast<char*>(buf) + got, st.size - got);
    if (n <= 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  // libzip checks the entry's CRC only when a read reaches the end of its
  // data: one more read must report the end (0), not an error or more bytes.
  char past = 0;
  bool whole = got == st.size && zip_fread(f, &past, 1) == 0;
  int close_rc = zip_fclose(f);
  if (!whole || close_rc != 0) return -1;
  // And the bytes in memory must be the ones the archive's directory vouches for.
  if (st.valid & ZIP_STAT_CRC) {
    uint32_t crc = 0;
    crc = crc32_compute(static_cast<const uint8_t*>(buf), static_cast<uint32_t>(got), &crc);
    if (crc != st.crc) {
      mlog(LOG_ERROR, "%d/%s entry %s: CRC-32 %08x, the archive says %08x\n", __LINE__,
           "zip_entry_read", st.name ? st.name : "?", crc, static_cast<unsigned>(st.crc));
      return -1;
    }
  }
  return static_cast<long>(got);
}

long long zip_extract_limit() { return g_extract_limit.load(); }
// Zero or a negative value stores 0, which lets only empty entries be extracted.
void zip_set_extract_limit(long long bytes) { g_extract_limit.store(bytes > 0 ? bytes : 0); }
void zip_set_free_space_for_test(long long (*fn)(const char* host_dir)) { g_free_space.store(fn); }

// Extracts the selected entry to a temporary file beside the destination and renames it over the
// destination only once every step has succeeded.
int zip_entry_fread(Archive* a, const char* out_path) {
  if (!a || !a->z || !out_path || !*out_path) return -1;
  // Also refuses an empty archive, where the initial index 0 equals the count.
  if (a->current >= static_cast<zip_uint64_t>(zip_get_num_entries(a->z, 0))) return -1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(a->z, a->current, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return -1;
  std::string host = plat::path(out_path);
  size_t slash = host.rfind('/');
  // "/iot/a.bin" gives "/iot", "/a.bin" gives "/", and a name without a slash gives the current
  // directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  // Both bounds must hold: with the default limit of 8 MiB, a 9 MiB entry is refused even when 20
  // MiB are free.
  long long limit = zip_extract_limit();
  long long room = free_space(dir.c_str());
  // (An unknown free space is left to the write itself.)
  if (st.size > static_cast<zip_uint64_t>(limit) ||
      (room >= 0 && st.size > static_cast<zip_uint64_t>(room))) {
    mlog(LOG_ERROR, "%d/%s entry of %llu bytes refused for %s (limit %lld, free %lld)\n", __LINE__,
         "zip_entry_fread", static_cast<unsigned long long>(st.size), out_path, limit, room);
    return -1;
  }
  // The same directory keeps both names in one file system, which rename needs to replace the
  // destination in a single step.
  std::string tmp = (slash == std::string::npos ? std::string() : host.substr(0, slash + 1)) +
                    ".zip-extract.XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  zip_file_t* f = zip_fopen_index(a->z, a->current, 0);
  // mkostemp creates the file readable by its owner only; fchmod sets the final mode regardless of
  // the umask.
  bool ok = f != nullptr && ::fchmod(fd, 0644) == 0;
  zip_uint64_t written = 0;
  char buf[8192];
  while (ok) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {  // also a checksum mismatch at the end of the entry
      ok = false;
      break;
    }
    if (n == 0) break;
    written += static_cast<zip_uint64_t>(n);
    // Never more than the entry said it holds, whatever the data claims.
    if (written > st.size || !plat::write_all(fd, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (f && zip_fclose(f) != 0) ok = false;
  // Catches an entry that ended before its stated size.
  if (ok && written != st.size) ok = false;
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.data(), host.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmpl.data());  // the destination keeps what it had
    return -1;
  }
  return 0;
}

void zip_close(Archive* a) {
  if (!a) return;
  if (a->z) {
    // A read-only archive is simply discarded. For a writable one libzip's close writes the
    // changes and frees the handle, so the discard follows only when that close failed.
    if (!a->writable || ::zip_close(a->z) != 0) ::zip_discard(a->z);
  }
  delete a;
}

}  // namespace iotzip
