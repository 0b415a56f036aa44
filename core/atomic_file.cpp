#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "platform/paths.h"

namespace {

constexpr size_t kWriteBackStep = 1024 * 1024;

std::atomic<long long (*)(const char*)> g_free_space{nullptr};

// Free bytes of the file system that holds the host path FILE; -1 when unknown.
long long free_bytes_at(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  if (auto fn = g_free_space.load()) return fn(dir.c_str());
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}
constexpr size_t kTmpSuffix = 6;  // the XXXXXX that mkostemp replaces

// The letters mkostemp puts in place of XXXXXX.
bool is_tmp_suffix(const char* s) {
  // A shorter string fails at its terminator, which is not alphanumeric, so nothing past its end
  // is read.
  for (size_t i = 0; i < kTmpSuffix; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return s[kTmpSuffix] == '\0';
}

void fsync_dir(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int atomic_file_open(AtomicFile* f, const char* device_path, mode_t mode) {
  if (!f || !device_path || !*device_path) return 0;
  // A reused handle first loses its earlier descriptor and temporary, whose name would otherwise
  // be overwritten below.
  atomic_file_abort(f);
  f->dest = plat::path(device_path);
  size_t slash = f->dest.rfind('/');
  std::string dir = slash == std::string::npos ? "" : f->dest.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? f->dest : f->dest.substr(slash + 1);
  if (base.empty()) return 0;
  std::string tmpl = dir + "." + base + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  // mkostemp creates the file as 0600; fchmod then sets MODE exactly, unaffected by the umask.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    ::unlink(buf.data());
    return 0;
  }
  f->fd = fd;
  f->tmp = buf.data();
  f->written = f->flushed_to = 0;
  return 1;
}

int atomic_file_write(AtomicFile* f, const void* bytes, size_t n) {
  if (!f || f->fd < 0) return 0;
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = ::write(f->fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= static_cast<size_t>(w);
    f->written += static_cast<size_t>(w);
  }
  // Large files: start writing back what is complete, so the final fsync
  // finds little left to do (the data keeps arriving meanwhile).
  if (f->written - f->flushed_to >= kWriteBackStep) {
    ::sync_file_range(f->fd, static_cast<off_t>(f->flushed_to),
                      static_cast<off_t>(f->written - f->flushed_to), SYNC_FILE_RANGE_WRITE);
    f->flushed_to = f->written;
  }
  return 1;
}

int atomic_file_commit(AtomicFile* f, int (*check)(const char* host_path, void* ctx), void* ctx) {
  if (!f || f->fd < 0) return 0;
  bool ok = ::fsync(f->fd) == 0;
  if (::close(f->fd) != 0) ok = false;
  // Cleared before the check and the rename, so a later abort can't close a descriptor number that
  // has been reused.
  f->fd = -1;
  if (ok && check && !check(f->tmp.c_str(), ctx)) ok = false;
  if (ok && ::rename(f->tmp.c_str(), f->dest.c_str()) != 0) ok = false;
  if (!ok) {
    // unlink may overwrite errno, so the value from the failed step is carried across it.
    int saved = errno;
    ::unlink(f->tmp.c_str());
    f->tmp.clear();
    errno = saved;
    return 0;
  }
  f->tmp.clear();
  // The rename is sure to survive a power cut only once the directory is synced; a failure here is
  // not reported, and the new file is already in place.
  fsync_dir(f->dest);
  return 1;
}

void atomic_file_abort(AtomicFile* f) {
  if (!f) return;
  if (f->fd >= 0) {
    ::close(f->fd);
    f->fd = -1;
  }
  if (!f->tmp.empty()) {
    ::unlink(f->tmp.c_str());
    f->tmp.clear();
  }
}

int atomic_file_sweep(const char* device_path) {
  if (!device_path || !*device_path) return 0;
  std::string dest = plat::path(device_path);
  size_t slash = dest.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
  std::string prefix = "." + (slash == std::string::npos ? dest : dest.substr(slash + 1)) + ".";
  if (prefix.size() <= 2) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    // For a destination b.ini the prefix is ".b.ini.": ".b.ini.Ab12Cd" is removed, while
    // ".b.ini.bak.Ab12Cd" stays because the fourth character after the prefix is a dot.
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
        !is_tmp_suffix(e->d_name + prefix.size()))
      continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void atomic_file_set_free_space_for_test(long long (*fn)(const char*)) { g_free_space = fn; }

int atomic_file_make_room(AtomicFile* f, long long length, int may_free_dest) {
  if (!f) return 0;
  const std::string& dest = f->dest;
  const char* name = dest.c_str();
  long long room = free_bytes_at(dest);
  if (room < 0) return 1;  // unknown: the writes themselves tell
  struct stat st {};
  long long old = ::stat(name, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  long long after = room + old - length;
  bool fits = after >= kRoomFreeMargin ||
              (old > 0 && length <= old + kRoomGrowthSlack && after >= kRoomFloor);
  if (!fits) {
    mlog(LOG_ERROR, "%lld bytes for %s refused: %lld bytes free%s, %lld must stay free\n", length,
         name, room, old > 0 ? " with the old file's room" : "",
         old > 0 && length <= old + kRoomGrowthSlack ? kRoomFloor : kRoomFreeMargin);
    return 0;
  }
  if (room - length >= kRoomFloor) return 1;
  if (!may_free_dest) {
    mlog(LOG_ERROR, "%lld bytes for %s do not fit beside the old file (%lld bytes free)\n", length,
         name, room);
    return 0;
  }
  if (::unlink(name) != 0) {
    mlog(LOG_ERROR, "cannot remove the old %s to make room: %s\n", name, std::strerror(errno));
    return 0;
  }
  mlog(LOG_DEBUG, "old %s removed to make room for %lld bytes (%lld free)\n", name, length, room);
  return 1;
}
