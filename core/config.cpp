// Settings store: one INI file kept in memory, parsed on every read and
// rewritten (atomically) on every write; typed accessors with their defaults
// and clamps; process-memory flags; small side files.
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "platform/paths.h"

namespace {

constexpr size_t kPathMax = 511;         // longest path the store accepts
constexpr size_t kFileNameMax = 127;     // longest file name part of a temporary file
constexpr size_t kIniFileMax = 1 << 20;  // a settings file is small; refuse absurd sizes
constexpr const char* kLibSelector = "/iot/conf/libiot.ini";
constexpr const char* kAuthFile = "/iot/conf/auth.bin";
constexpr const char* kUsbModeFile = "/etc/mode.cfg";
constexpr const char* kFtmFile = "/media/ram/iotdebug.ini";
constexpr const char* kSecretKey = "MqttUserPass";
constexpr const char* kGoodCopySuffix = ".bak";

// The loaded copy: an immutable snapshot, replaced whole after a write.
// Readers take the current snapshot and parse it without any lock held across
// I/O; loads and writes are serialised by their own mutex, which no reader
// takes, so an fsync or a rename never delays a getter.
struct Snapshot {
  std::string data;  // the whole file as read (or as last written)
  std::string path;  // path it was read from (as given, unmapped)
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;
// Never destroyed: detached threads may still read settings while the process exits.
SnapshotPtr& g_snap = *new SnapshotPtr;  // null while no copy is loaded
std::mutex g_write_mu;
std::atomic<void (*)()> g_write_seam{nullptr};

SnapshotPtr snapshot() { return std::atomic_load_explicit(&g_snap, std::memory_order_acquire); }
void publish(SnapshotPtr s) {
  std::atomic_store_explicit(&g_snap, std::move(s), std::memory_order_release);
}

std::atomic<int> g_test_mode{0};
std::atomic<int (*)(int, int, int)> g_sensor_level_sink{nullptr};
std::atomic<int> g_factory_booting{1};  // checknv default until a file is loaded

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equals_nocase(const std::string& s, size_t b, size_t e, const char* t) {
  size_t n = std::strlen(t);
  if (e - b != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(s[b + i]) != ascii_lower(t[i])) return false;
  return true;
}

struct Line {
  size_t begin = 0;  // first byte of the line
  size_t next = 0;   // first byte after the line end
  enum Kind { kOther, kSection, kKey } kind = kOther;
  size_t nbeg = 0, nend = 0;  // section name or key
  size_t vbeg = 0, vend = 0;  // value (key lines); vend is also the end of the content
};

// Parses the line starting at POS; false at the end of the buffer.
bool next_line(const std::string& s, size_t pos, Line& ln) {
  if (pos >= s.size()) return false;
  ln = Line{};
  ln.begin = pos;
  size_t lf = s.find('\n', pos);
  size_t text_end = lf == std::string::npos ? s.size() : lf;
  ln.next = lf == std::string::npos ? s.size() : lf + 1;
  if (lf != std::string::npos && text_end > pos && s[text_end - 1] == '\r') --text_end;

  // Comment: '#' or ';' outside a quoted stretch.
  char quote = 0;
  size_t cend = text_end;
  for (size_t i = pos; i < text_end; ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' || c == ';') {
      cend = i;
      break;
    }
  }
  size_t cbeg = pos;
  while (cbeg < cend && is_blank(s[cbeg])) ++cbeg;
  while (cend > cbeg && is_blank(s[cend - 1])) --cend;
  if (cend - cbeg > size_t(kIniValueMax)) return true;  // too long: ignored entirely
  if (cend - cbeg >= 2 && s[cbeg] == '[' && s[cend - 1] == ']') {
    ln.kind = Line::kSection;
    ln.nbeg = cbeg + 1;
    ln.nend = cend - 1;
    while (ln.nbeg < ln.nend && is_blank(s[ln.nbeg])) ++ln.nbeg;
    while (ln.nend > ln.nbeg && is_blank(s[ln.nend - 1])) --ln.nend;
    return true;
  }
  size_t eq = s.find('=', cbeg);
  if (eq == std::string::npos || eq >= cend) return true;
  ln.kind = Line::kKey;
  ln.nbeg = cbeg;
  ln.nend = eq;
  while (ln.nend > ln.nbeg && is_blank(s[ln.nend - 1])) --ln.nend;
  ln.vbeg = eq + 1;
  ln.vend = cend;
  while (ln.vbeg < ln.vend && is_blank(s[ln.vbeg])) ++ln.vbeg;
  return true;
}

struct Lookup {
  bool section = false;    // the section line was found
  size_t insert_at = 0;    // just after the section's last key line (or its section line)
  std::vector<Line> keys;  // the section's lines of the key, in file order (the first is read)
};

// Walks the lines of S's first section; stops at the first matching key when
// FIRST_KEY (reading) or collects every matching line up to the section's end
// (writing).
Lookup find_key(const std::string& s, const char* section, const char* key, bool first_key) {
  Lookup r;
  Line ln;
  for (size_t pos = 0; next_line(s, pos, ln); pos = ln.next) {
    if (ln.kind == Line::kSection) {
      if (r.section) break;
      if (equals_nocase(s, ln.nbeg, ln.nend, section)) {
        r.section = true;
        r.insert_at = ln.next;
      }
    } else if (ln.kind == Line::kKey && r.section) {
      r.insert_at = ln.next;
      if (equals_nocase(s, ln.nbeg, ln.nend, key)) {
        r.keys.push_back(ln);
        if (first_key) break;
      }
    }
  }
  return r;
}

void copy_bounded(char* out, int cap, const char* src, size_t len) {
  if (!out || cap <= 0) return;
  size_t n = len < size_t(cap - 1) ? len : size_t(cap - 1);
  if (src && n) std::memcpy(out, src, n);
  out[n] = '\0';
}

// The value of a key as the reader returns it (quote pair stripped); false
// when the key is missing or its value is empty.
bool value_of(const std::string& data, const char* section, const char* key, std::string* out) {
  Lookup r = find_key(data, section, key, true);
  if (r.keys.empty() || r.keys[0].vend <= r.keys[0].vbeg) return false;
  out->assign(data, r.keys[0].vbeg, r.keys[0].vend - r.keys[0].vbeg);
  size_t n = out->size();
  if (n >= 2 && ((*out)[0] == '"' || (*out)[0] == '\'') && (*out)[n - 1] == (*out)[0])
    *out = out->substr(1, n - 2);
  return true;
}

// Reads a key from a snapshot: 1 and the value (quotes stripped) when found
// and not empty, else 0 and the default text.
int get_string_in(const Snapshot* snap, const char* section, const char* key, char* out, int cap,
                  const char* def) {
  if (!out || cap <= 0) return 0;
  if (snap && section && key) {
    Lookup r = find_key(snap->data, section, key, true);
    if (!r.keys.empty() && r.keys[0].vend > r.keys[0].vbeg) {
      const Line& ln = r.keys[0];
      copy_bounded(out, cap, snap->data.data() + ln.vbeg, ln.vend - ln.vbeg);
      size_t n = std::strlen(out);
      if (n >= 2 && (out[0] == '"' || out[0] == '\'') && out[n - 1] == out[0]) {
        std::memmove(out, out + 1, n - 2);
        out[n - 2] = '\0';
      }
      return 1;
    }
  }
  copy_bounded(out, cap, def, def ? std::strlen(def) : 0);
  return 0;
}

int fsync_dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0;
}

// Settings writes in progress and the holds on them (a power-off or a sleep
// waits for the write in progress and lets no new one begin until released).
// Writers enter before they take the INI lock, so readers never wait on a hold.
struct WriteGate {
  std::mutex mu;
  std::condition_variable cv;
  int writing = 0;
  int holds = 0;
};
WriteGate& write_gate() {
  static WriteGate* g = new WriteGate;  // never destroyed: writers may run at exit
  return *g;
}

class SettingsWrite {
 public:
  SettingsWrite() {
    WriteGate& g = write_gate();
    std::unique_lock<std::mutex> lk(g.mu);
    g.cv.wait(lk, [&] { return g.holds == 0; });
    ++g.writing;
  }
  ~SettingsWrite() {
    WriteGate& g = write_gate();
    std::lock_guard<std::mutex> lk(g.mu);
    --g.writing;
    g.cv.notify_all();
  }
  SettingsWrite(const SettingsWrite&) = delete;
  SettingsWrite& operator=(const SettingsWrite&) = delete;
};

// Replaces the file at the (already mapped) host path MAPPED with DATA: a
// temporary file in the same directory, fsync, rename, fsync of the directory.
// A power cut leaves either the old or the new content, never a mix.
int replace_file(const std::string& mapped, const void* data, size_t len, mode_t mode) {
  if (mapped.empty() || mapped.size() > kPathMax) return 0;
  size_t slash = mapped.rfind('/');
  std::string dir = slash == std::string::npos ? "" : mapped.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? mapped : mapped.substr(slash + 1);
  if (base.empty() || base.size() + 9 > kFileNameMax) return 0;
  std::string tmp = dir + "." + base + ".XXXXXX";
  if (tmp.size() > kPathMax) return 0;
  char tmpl[kPathMax + 1];
  std::memcpy(tmpl, tmp.c_str(), tmp.size() + 1);
  int fd = ::mkostemp(tmpl, O_CLOEXEC);
  if (fd < 0) return 0;
  bool ok = ::fchmod(fd, mode) == 0;
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  while (ok && left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= size_t(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl, mapped.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    ::unlink(tmpl);
    errno = saved;
    return 0;
  }
  fsync_dir_of(mapped);
  return 1;
}

// Reads at most CAP bytes of a (mapped) file; -1 when it cannot be opened.
long read_some(const std::string& mapped, void* buf, size_t cap) {
  int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < cap) {
    ssize_t r = ::read(fd, p + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  return long(got);
}

// The last good copy of a settings file lives beside it under this name.
std::string good_copy_of(const std::string& path) { return path + kGoodCopySuffix; }

enum class ReadResult { kOk, kMissing, kUnreadable };

// Reads a whole (device-path) settings file of at most kIniFileMax bytes.
ReadResult read_ini_file(const std::string& path, std::string* data) {
  FILE* f = std::fopen(plat::path(path).c_str(), "rb");
  if (!f) return ReadResult::kMissing;
  char chunk[4096];
  size_t n;
  bool ok = true;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (data->size() + n > kIniFileMax) {
      ok = false;
      break;
    }
    data->append(chunk, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok ? ReadResult::kOk : ReadResult::kUnreadable;
}

// Loads PATH as the copy (write mutex held); a failed load leaves no copy.
int load_locked(const char* path) {
  publish(nullptr);
  if (!path || std::strlen(path) > kPathMax) {
    std::printf(" no_ini_file ");
    std::fflush(stdout);
    return 0;
  }
  std::string data;
  ReadResult rr = read_ini_file(path, &data);
  if (rr == ReadResult::kMissing) {
    std::printf(" no_ini_file ");
    std::fflush(stdout);
    return 0;
  }
  if (rr == ReadResult::kUnreadable) {
    mlog(LOG_ERROR, "settings file %s unreadable or too large\n", path);
    return 0;
  }
  std::printf(" ini_file_len: %d\n", int(data.size()));
  std::fflush(stdout);
  publish(std::make_shared<const Snapshot>(Snapshot{std::move(data), path}));
  return 1;
}

bool has_line_break(const char* s) { return std::strchr(s, '\r') || std::strchr(s, '\n'); }

// A key line longer than the content limit could never be read back: such a
// write is refused rather than replace a readable key with an invisible line.
bool too_long(const char* key, const char* value, size_t eq_len) {
  if (std::strlen(key) + eq_len + std::strlen(value) <= size_t(kIniValueMax)) return false;
  mlog(LOG_ERROR, "iniSetString: refused value for key %s: line longer than %d characters\n", key,
       kIniValueMax);
  return true;
}

// The file content after writing KEY=VALUE (or deleting KEY when VALUE is
// null) into DATA. The first line of the key is replaced whole, with its
// trailing comment when KEEP_COMMENT, and every later line of the same key in
// that section is dropped, so the file keeps one line per key. False when
// there is nothing to delete.
bool build_write(const std::string& data, const char* section, const char* key, const char* value,
                 bool keep_comment, std::string* out) {
  Lookup r = find_key(data, section, key, false);
  out->clear();
  if (!r.keys.empty()) {
    size_t pos = 0;
    for (size_t i = 0; i < r.keys.size(); ++i) {
      const Line& ln = r.keys[i];
      out->append(data, pos, ln.begin - pos);  // leading blanks of the line are dropped
      pos = ln.next;
      if (i > 0 || !value) continue;
      *out += key;
      *out += '=';
      *out += value;
      // The old line end stays (LF or CRLF), with the comment when kept.
      size_t end = ln.next;
      size_t eol = end > ln.begin && data[end - 1] == '\n' ? end - 1 : end;
      if (eol > ln.begin && eol < end && data[eol - 1] == '\r') --eol;
      out->append(data, keep_comment ? ln.vend : eol, end - (keep_comment ? ln.vend : eol));
    }
    out->append(data, pos, std::string::npos);
    return true;
  }
  if (!value) return false;
  if (r.section) {
    out->assign(data, 0, r.insert_at);
    // A last line without its LF would otherwise swallow the new key line.
    if (!out->empty() && out->back() != '\n') *out += '\n';
    *out += key;
    *out += '=';
    *out += value;
    *out += '\n';
    out->append(data, r.insert_at, std::string::npos);
  } else {
    *out = data;
    *out += "\n[";
    *out += section;
    *out += "]\n";
    *out += key;
    *out += " = ";
    *out += value;
    *out += '\n';
  }
  return true;
}

// Writes a key into the loaded copy and replaces the file with the result
// (write mutex held). A value that the reader would not return exactly as
// given is refused: it would be stored as something else.
int set_string_locked(const char* section, const char* key, const char* value) {
  SnapshotPtr cur = snapshot();
  if (!cur) return 0;
  if (value && too_long(key, value, 1)) return 0;
  std::string out;
  bool found_section = find_key(cur->data, section, key, true).section;
  if (!found_section && value && too_long(key, value, 3)) return 0;
  if (!build_write(cur->data, section, key, value, true, &out)) return 0;
  if (value) {
    std::string back;
    // An empty value would read back as a missing key, so it is refused too.
    bool same = value_of(out, section, key, &back) && back == value;
    if (!same) {
      // The old line's comment may be what changes the reading (a quote in the
      // new value opening a stretch over it): try once more without it.
      if (build_write(cur->data, section, key, value, false, &out))
        same = value_of(out, section, key, &back) && back == value;
    }
    if (!same) {
      mlog(LOG_ERROR, "iniSetString: refused value for key %s: it would not read back as given\n",
           key);
      return 0;
    }
  }
  if (out.size() > kIniFileMax) {
    mlog(LOG_ERROR, "iniSetString: refused key %s: the file would grow over %zu bytes\n", key,
         kIniFileMax);
    return 0;
  }
  if (auto seam = g_write_seam.load()) seam();
  const std::string& path = cur->path;
  std::string mapped = plat::path(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0) {
    mlog(LOG_ERROR, "iniSetString: %s is missing, key %s not written\n", path.c_str(), key);
    return 0;  // the store never creates the settings file
  }
  if (!replace_file(mapped, out.data(), out.size(), 0600)) {
    mlog(LOG_ERROR, "iniSetString: writing %s failed (%s), key %s not written\n", path.c_str(),
         std::strerror(errno), key);
    return 0;
  }
  // The copy beside it, for a start-up that cannot load the file itself.
  if (!replace_file(plat::path(good_copy_of(path)), out.data(), out.size(), 0600))
    mlog(LOG_ERROR, "iniSetString: the last good copy of %s was not updated (%s)\n", path.c_str(),
         std::strerror(errno));
  std::printf(" ini_file_len: %d\n", int(out.size()));
  std::fflush(stdout);
  // The file now holds exactly OUT: it becomes the copy without reading it again.
  publish(std::make_shared<const Snapshot>(Snapshot{std::move(out), path}));
  return 1;
}

long to_long10(const char* s) {
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return v;
}

int get_int_in(const Snapshot* snap, const char* key, int def) {
  char buf[kIniValueMax + 1];
  if (!get_string_in(snap, kIniSection, key, buf, sizeof buf, "")) return def;
  return int(to_long10(buf));
}

int get_int_key(const char* key, int def) { return get_int_in(snapshot().get(), key, def); }

int set_int_key(const char* key, int v) { return iniSetInt(kIniSection, key, v, 10); }

// Text setter with its failure line "set_<key>_failed  \r". A text longer
// than MAX, which its reader would cut, is refused rather than stored cut.
int set_text_key(const char* key, const char* text, size_t max) {
  if (!text) text = "";
  int rc = 0;
  if (std::strlen(text) > max)
    mlog(LOG_ERROR, "set_%s: refused a text longer than %zu characters\n", key, max);
  else
    rc = iniSetString(kIniSection, key, text);
  if (!rc) {
    std::printf("set_%s_failed  \r", key);
    std::fflush(stdout);
  }
  return rc;
}

// Reads one broker key into OUT; prints the failure line when missing or empty.
bool read_broker_key(const Snapshot* snap, const char* key, char* out, int cap) {
  if (get_string_in(snap, kIniSection, key, out, cap, "")) return true;
  std::printf("read_%s_failed  ", key);
  std::fflush(stdout);
  return false;
}

// Host and port of one broker (production, test or official keys).
int read_host_port(const Snapshot* snap, MqttConf* conf, const char* host_key,
                   const char* port_key) {
  char buf[kIniValueMax + 1];
  if (!read_broker_key(snap, host_key, conf->hostip, int(sizeof conf->hostip))) return 0;
  std::printf("mqtt_conf->hostip: %s\r\n", conf->hostip);
  if (!read_broker_key(snap, port_key, buf, int(sizeof buf))) return 0;
  conf->port = uint16_t(std::strtol(buf, nullptr, 10));
  std::printf("\n mqtt_conf->port:%d\n", int(conf->port));
  std::fflush(stdout);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// INI operations

int iniFileLoad(const char* path) {
  std::lock_guard<std::mutex> lk(g_write_mu);
  return load_locked(path);
}

void iniFileFree() {
  std::lock_guard<std::mutex> lk(g_write_mu);
  publish(nullptr);
}

int iniGetString(const char* section, const char* key, char* out, int cap, const char* def) {
  return get_string_in(snapshot().get(), section, key, out, cap, def);
}

int iniGetInt(const char* section, const char* key, int def) {
  char buf[kIniValueMax + 1];
  if (!iniGetString(section, key, buf, sizeof buf, "")) return def;
  long v = std::strtol(buf, nullptr, 0);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return int(v);
}

double iniGetDouble(const char* section, const char* key, double def) {
  char buf[kIniValueMax + 1];
  if (!iniGetString(section, key, buf, sizeof buf, "")) return def;
  return std::strtod(buf, nullptr);
}

int iniSetString(const char* section, const char* key, const char* value) {
  if (!section || !key || !*section || !*key) return 0;
  // Names are checked before anything is logged about them.
  if (has_line_break(section) || has_line_break(key) || std::strchr(key, '=')) {
    mlog(LOG_ERROR, "iniSetString: refused a section or key name with a line break or '='\n");
    return 0;
  }
  if (value && has_line_break(value)) {
    mlog(LOG_ERROR, "iniSetString: refused value for key %s: it contains a line break\n", key);
    return 0;
  }
  if (std::strlen(section) + 2 > size_t(kIniValueMax)) {
    mlog(LOG_ERROR, "iniSetString: refused section name longer than %d characters\n",
         kIniValueMax - 2);
    return 0;
  }
  SettingsWrite in_progress;
  std::lock_guard<std::mutex> lk(g_write_mu);
  return set_string_locked(section, key, value);
}

void ini_set_write_seam_for_test(void (*fn)()) { g_write_seam.store(fn); }

int iniSetInt(const char* section, const char* key, int value, int base) {
  char buf[32];
  if (base == 8)
    std::snprintf(buf, sizeof buf, "0%o", unsigned(value));
  else if (base == 16)
    std::snprintf(buf, sizeof buf, "0x%x", unsigned(value));
  else
    std::snprintf(buf, sizeof buf, "%d", value);
  return iniSetString(section, key, buf);
}

namespace {

bool has_section(const std::string& data, const char* section) {
  return find_key(data, section, "", true).section;
}

// Loads the settings file for the start-up (write mutex held). A file that
// cannot be loaded, or holds no settings section, gives way to its last good
// copy, which is then put back in its place; a file that loads becomes the
// good copy. Returns 1 when a copy is loaded.
int load_settings_locked() {
  bool loaded = load_locked(kIniPath) == 1;
  SnapshotPtr cur = snapshot();
  bool usable = loaded && has_section(cur->data, kIniSection);
  const std::string good = good_copy_of(kIniPath);
  if (usable) {
    std::string copy;
    if (read_ini_file(good, &copy) != ReadResult::kOk || copy != cur->data) {
      if (!replace_file(plat::path(good), cur->data.data(), cur->data.size(), 0600))
        mlog(LOG_ERROR, "%d/%s the last good copy %s was not written (%s)\n", __LINE__, __func__,
             good.c_str(), std::strerror(errno));
    }
    return 1;
  }
  std::string copy;
  if (read_ini_file(good, &copy) != ReadResult::kOk || !has_section(copy, kIniSection))
    return loaded ? 1 : 0;
  mlog(LOG_ERROR, "%d/%s %s could not be loaded: loading its last good copy %s\n", __LINE__,
       __func__, kIniPath, good.c_str());
  if (!replace_file(plat::path(kIniPath), copy.data(), copy.size(), 0600))
    mlog(LOG_ERROR, "%d/%s %s was not restored from its last good copy (%s)\n", __LINE__, __func__,
         kIniPath, std::strerror(errno));
  publish(std::make_shared<const Snapshot>(Snapshot{std::move(copy), kIniPath}));
  return 1;
}

}  // namespace

namespace {

// A write killed before its rename leaves its temporary file behind; each cut
// would add one. Removed at start-up, before any write of this process.
void sweep_leftovers_locked() {
  const std::string good = good_copy_of(kIniPath);
  for (const char* file : {kIniPath, good.c_str(), kLibSelector, kAuthFile}) {
    int n = atomic_file_sweep(file);
    if (n > 0)
      mlog(LOG_ERROR, "%d/%s removed %d temporary file(s) of %s left by an interrupted write\n",
           __LINE__, __func__, n, file);
  }
}

}  // namespace

int init_iotconfig() {
  int loaded;
  {
    std::lock_guard<std::mutex> lk(g_write_mu);
    sweep_leftovers_locked();
    loaded = load_settings_locked();
  }
  // Taken at every load, failed or not: without a file the store holds the
  // defaults, and the flag follows them rather than an earlier load's value.
  g_factory_booting = get_enable_check_nv();
  if (loaded) {
    std::printf("%d/%s \n", __LINE__, __func__);
    std::fflush(stdout);
    return 1;
  }
  std::printf("%d/%s iniFileLoad failed.\n", __LINE__, __func__);
  std::fflush(stdout);
  mlog(LOG_ERROR, "%d/%s iniFileLoad failed.\n", __LINE__, __func__);
  return 0;
}

// ---------------------------------------------------------------------------
// Broker settings

int get_mqttinfo(MqttConf* conf) {
  if (!conf) return 0;
  std::memset(conf, 0, sizeof *conf);
  SnapshotPtr snap = snapshot();  // one consistent copy for all five keys
  if (!read_host_port(snap.get(), conf, "MqttHost", "MqttPort")) return 0;
  char buf[kIniValueMax + 1];
  if (!read_broker_key(snap.get(), "MqttPing", buf, int(sizeof buf))) return 0;
  conf->keepalive = int32_t(to_long10(buf));
  if (!read_broker_key(snap.get(), "MqttUserName", conf->user_name, int(sizeof conf->user_name)))
    return 0;
  // The password is read but never printed or logged.
  if (!read_broker_key(snap.get(), kSecretKey, conf->user_pass, int(sizeof conf->user_pass)))
    return 0;
  return 1;
}

int get_test_mqttinfo(MqttConf* conf) {
  if (!conf) return 0;
  std::memset(conf, 0, sizeof *conf);
  return read_host_port(snapshot().get(), conf, "MqttTestHost", "MqttTestPort");
}

int get_official_mqttinfo(MqttConf* conf) {
  if (!conf) return 0;
  std::memset(conf, 0, sizeof *conf);
  return read_host_port(snapshot().get(), conf, "MqttOfficialHost", "MqttOfficialPort");
}

int get_mqtt_tls_conf(MqttTlsConf* conf) {
  if (!conf) return 0;
  std::memset(conf, 0, sizeof *conf);
  SnapshotPtr snap = snapshot();  // both keys from one copy
  // Missing, empty or 0: plain. A value that is neither 0 nor 1 (a typo such
  // as "yes") keeps TLS on rather than sending the login in the clear.
  char v[kIniValueMax + 1] = "";
  get_string_in(snap.get(), kIniSection, "MqttTls", v, int(sizeof v), "");
  conf->tls = (v[0] == '\0' || std::strcmp(v, "0") == 0) ? 0 : 1;
  if (conf->tls && std::strcmp(v, "1") != 0)
    mlog(LOG_ERROR, "MqttTls=%s is neither 0 nor 1: TLS stays on\n", v);
  get_string_in(snap.get(), kIniSection, "MqttCaFile", conf->ca_file, int(sizeof conf->ca_file),
                "");
  return 1;
}

namespace {
int set_port_key(const char* key, int port) {
  int rc = set_int_key(key, port);
  if (!rc) {
    std::printf("set_%s_failed  \r", key);
    std::fflush(stdout);
  }
  return rc;
}
}  // namespace

int set_domain_name(const char* host) { return set_text_key("MqttHost", host, 63); }
int set_port_number(int port) { return set_port_key("MqttPort", port); }
int set_user_name(const char* name) { return set_text_key("MqttUserName", name, 31); }
int set_user_pass(const char* pass) { return set_text_key(kSecretKey, pass, 31); }
int set_test_domain_name(const char* host) { return set_text_key("MqttTestHost", host, 63); }
int set_test_port_number(int port) { return set_port_key("MqttTestPort", port); }
int set_official_domain_name(const char* host) {
  return set_text_key("MqttOfficialHost", host, 63);
}
int set_official_port_number(int port) { return set_port_key("MqttOfficialPort", port); }

// ---------------------------------------------------------------------------
// Typed settings

int get_sensor_level() { return get_int_key("SensorLevel", 1); }
int set_sensor_level(int level) {
  int rc = set_int_key("SensorLevel", level);
  if (auto apply = g_sensor_level_sink.load(); apply && level <= 9) apply(level, 10, 60);
  return rc;
}
void set_sensor_level_sink(int (*apply)(int level, int p1, int p2)) {
  g_sensor_level_sink.store(apply);
}

int get_gps_interval() { return get_int_key("GPSInterval", 10); }
int set_gps_interval(int v) { return set_int_key("GPSInterval", v); }

int get_lowpower_threshold() { return get_int_key("LowPowerThreshold", 0); }
int set_lowpower_threshold(int v) { return set_int_key("LowPowerThreshold", v); }

int get_backupbattery_interval() { return get_int_key("BackupBatteryInterval", 200); }
int set_backupbattery_interval(int v) { return set_int_key("BackupBatteryInterval", v); }

int get_backupbattery_capacity() { return get_int_key("BackupBatteryCapacity", 0); }
int set_backupbattery_capacity(int v) { return set_int_key("BackupBatteryCapacity", v); }

int get_sleep_interval() { return get_int_key("SleepInterval", 180); }
int set_sleep_interval(int v) { return set_int_key("SleepInterval", v); }

int get_enable_check_nv() { return get_int_key("checknv", 1) == 1 ? 1 : 0; }
int set_enable_check_nv() {
  SettingsWrite in_progress;
  std::lock_guard<std::mutex> lk(g_write_mu);  // the check and the write are one step
  char buf[kIniValueMax + 1];
  if (get_string_in(snapshot().get(), kIniSection, "checknv", buf, sizeof buf, "") &&
      to_long10(buf) == 1)
    return 0;  // already on: nothing written
  return set_string_locked(kIniSection, "checknv", "1");
}

int get_bt_auth() {
  int v = get_int_key("BleAuth", 1);
  return (v == 0 || v == 1) ? v : 1;
}
int get_bleauth() { return get_bt_auth(); }
int set_bt_auth(int v) { return set_int_key("BleAuth", v == 0 ? 0 : 1); }

int get_systerm_backup() { return get_int_key("BleAuth", 10); }
int set_systerm_backup(int v) { return set_int_key("BleAuth", v); }

int get_lte_reboot_timeout() { return get_int_key("LteTimeout", 10800); }
int set_lte_reboot_timeout(int v) { return set_int_key("LteTimeout", v < 300 ? 300 : v); }

int get_bt_auth_timeout() { return get_int_key("BTAuthTimeout", 5); }
int set_bt_auth_timeout(int v) { return set_int_key("BTAuthTimeout", (v < 2 || v > 15) ? 5 : v); }

int get_workingMode() { return get_int_key("WorkingMode", 10); }
int set_workingMode(int v) { return set_int_key("WorkingMode", v); }

int get_mqtt_report_interval() { return get_int_key("ReportingInterval", 3600); }
int set_mqtt_report_interval(int v) { return set_int_key("ReportingInterval", v); }

int get_tidyData_report_interval() { return get_int_key("TidyDataInterval", 30); }
int set_tidyData_report_interval(int v) { return set_int_key("TidyDataInterval", v); }

int get_battery_report_interval() { return get_int_key("BatteryReportInterval", 3600); }
int set_battery_report_interval(int v) { return set_int_key("BatteryReportInterval", v); }

int get_order_number(char* out, int cap) {
  if (!out || cap <= 0) return 0;
  return iniGetString(kIniSection, "OrderNumber", out, cap < 64 ? cap : 64, "");
}
int set_order_number(const char* text) { return set_text_key("OrderNumber", text, 63); }

int get_backup_bms_model(char* out, int cap) {
  if (!out || cap <= 0) return 0;
  return iniGetString(kIniSection, "BackupBatteryModel", out, cap < 64 ? cap : 64, "");
}
int set_backup_bms_model(const char* text) { return set_text_key("BackupBatteryModel", text, 63); }

// ---------------------------------------------------------------------------
// Flags kept in memory only

int get_TestMode() { return g_test_mode.load(); }
void set_TestMode(int v) { g_test_mode.store(v); }

int working_or_test_mode() { return get_workingMode() == 1 || get_TestMode() == 1 ? 1 : 0; }

int activity_gate() {
  if (get_workingMode() == 1) return 1;
  if (get_TestMode() == 1) {
    dmsg(" test mode");
    return 1;
  }
  dmsg(" waiting activity");
  return 0;
}
int check_factory_booting() { return g_factory_booting.load(); }

// ---------------------------------------------------------------------------
// Side files

int get_so_libiot(char* out, int cap) {
  if (!out || cap <= 0) return 0;
  char buf[65];
  long n = read_some(plat::path(kLibSelector), buf, 64);
  if (n < 6) return 0;
  buf[n] = '\0';
  size_t len = std::strcspn(buf, "\r\n");  // also stops at the first zero byte
  copy_bounded(out, cap, buf, len);
  return 1;
}

int set_so_libiot(const char* name) {
  // The reader takes at most 64 bytes: a longer name could not be read back whole.
  if (!name || std::strlen(name) > 64) {
    mlog(LOG_ERROR, "set_so_libiot: refused a missing or over-long library name\n");
    return 0;
  }
  SettingsWrite in_progress;
  if (!replace_file(plat::path(kLibSelector), name, std::strlen(name), 0644)) {
    std::printf(" fp == NULL \r");
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

int save_auth_data(const uint8_t* bytes, int len) {
  if (!bytes || len < 0) return 0;
  SettingsWrite in_progress;
  return replace_file(plat::path(kAuthFile), bytes, size_t(len), 0600) ? len : 0;
}

int load_auth_data(uint8_t* buf, int cap) {
  if (!buf || cap <= 0) return 0;
  long n = read_some(plat::path(kAuthFile), buf, size_t(cap));
  return n > 0 ? int(n) : 0;
}

void load_auth_data_from_file() {
  uint8_t buf[128];
  if (load_auth_data(buf, sizeof buf) > 0)
    mlog(LOG_TRACE, "%d/%s  restore auth from file\r\n", __LINE__, __func__);
}

int set_usb_debugauth(int flag) { return rewrite_buf2file(kUsbModeFile, flag == 1 ? "9" : "12"); }

void settings_write_hold() {
  WriteGate& g = write_gate();
  std::unique_lock<std::mutex> lk(g.mu);
  ++g.holds;
  g.cv.wait(lk, [&] { return g.writing == 0; });
}

void settings_write_release() {
  WriteGate& g = write_gate();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.holds > 0) --g.holds;
  g.cv.notify_all();
}

int get_lte_ftm_mode() {
  char buf[17];
  long n = read_some(plat::path(kFtmFile), buf, 16);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return int(to_long10(buf));
}

// ---------------------------------------------------------------------------
// General file operations

int rewrite_buf2file(const char* path, const char* text) {
  if (!path || !text) return 0;
  return write_buf2file(path, text, int(std::strlen(text)));
}

int write_buf2file(const char* path, const void* bytes, int len) {
  if (!path || !bytes || len < 0 || std::strlen(path) > kPathMax) return 0;
  FILE* f = std::fopen(plat::path(path).c_str(), "wb");
  if (!f) return 0;
  size_t w = std::fwrite(bytes, 1, size_t(len), f);
  int rc = std::fclose(f);
  ::sync();
  return (w == size_t(len) && rc == 0) ? 1 : 0;
}

int read_file2buf(const char* path, void* buf, int cap) {
  if (!path || !buf || cap <= 0 || std::strlen(path) > kPathMax) return 0;
  long n = read_some(plat::path(path), buf, size_t(cap));
  return n > 0 ? int(n) : 0;
}

int get_filesize(const char* path) {
  if (!path || std::strlen(path) > kPathMax) return 0;
  struct stat st;
  int size = 0;
  if (::stat(plat::path(path).c_str(), &st) == 0)
    size = st.st_size > INT_MAX ? INT_MAX : int(st.st_size);
  std::printf(" fs_size=%d\r\n", size);
  std::fflush(stdout);
  return size;
}
