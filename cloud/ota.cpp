#include "cloud/ota.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/downlink.h"
#include "cloud/peers.h"
#include "cloud/records.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "core/log.h"
#include "platform/paths.h"

namespace {

// ---- OTA mode claims -------------------------------------------------------------

constexpr int kRoads = 4;
constexpr long long kHeld = -1;  // a claim held until released
// Per road: 0 not held, kHeld held, otherwise the monotonic time (ms) it lapses at.
std::atomic<long long> claims[kRoads];
std::atomic<long long (*)()> claim_clock{nullptr};

const char* const kRoadNames[kRoads] = {"cloud job", "hand-over", "bus transfer", "direct"};

long long now_ms() {
  if (auto fn = claim_clock.load()) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int road_index(OtaRoad road) {
  int i = static_cast<int>(road);
  return i >= 0 && i < kRoads ? i : static_cast<int>(OtaRoad::direct);
}

// Whether claim I is held; a lapsed one is dropped here (once, logged).
bool held(int i) {
  long long v = claims[i].load();
  if (v == 0) return false;
  if (v == kHeld || now_ms() < v) return true;
  if (claims[i].compare_exchange_strong(v, 0))
    mlog(LOG_ERROR, "ota mode: the claim of the %s lapsed (nothing renewed it in time)\n",
         kRoadNames[i]);
  return false;
}

// ---- jobs off the dispatcher ------------------------------------------------------

std::mutex job_mutex;
// Never destroyed: a thread may still signal it while the process exits.
std::condition_variable& job_cv = *new std::condition_variable;
bool job_running = false;

struct JobRequest {
  char id[kRequestIdMax + 1];
  std::vector<uint8_t> rec;
};

// ---- URL helpers ---------------------------------------------------------------

// Characters a host or port part may hold: 0x20..0x7A except '*'.
bool acceptable(unsigned char c) { return c >= 0x20 && c <= 0x7A && c != '*'; }

// Path characters: printable ASCII without blanks (the path goes into the request line).
bool path_char(unsigned char c) { return c > 0x20 && c < 0x7F; }

// Copies N characters and terminates them. A part that does not fit is refused rather than cut,
// because a shortened host or path would name something else: a capacity of 64 takes at most 63
// characters. An empty part is refused too.
bool copy_part(char* out, int cap, const char* from, size_t n) {
  if (n == 0 || n >= static_cast<size_t>(cap)) return false;
  std::memcpy(out, from, n);
  out[n] = '\0';
  return true;
}

// Decimal port of N characters: digits only, 1..65535; -1 otherwise.
int parse_port(const char* p, size_t n) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Leading zeros
  // are accepted within that length: "00080" gives 80, while "65536" fails the range check at the
  // end.
  if (n == 0 || n > 5) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v >= 1 && v <= 65535 ? v : -1;
}

std::string ca_file_setting() {
  char buf[kIniValueMax + 1] = {0};
  iniGetString(kIniSection, "HttpsCaFile", buf, sizeof buf, "");
  return buf;
}

constexpr long long kSignatureFileMax = 4096;
// The largest image a check reads into memory.
constexpr size_t kSignedImageMax = 64u << 20;

// Fetches PATH + ".sig" from the job's server into BLOCK; its length, or -1
// when there is none to be had.
int fetch_signature(const char* host, int port, const char* path, int tls, const char* ca,
                    uint8_t* block, size_t cap) {
  char sig_path[kUrlPathMax];
  int n = std::snprintf(sig_path, sizeof sig_path, "%s.sig", path);
  if (n < 0 || n >= static_cast<int>(sizeof sig_path)) return -1;
  HttpOptions o;
  o.tls = tls;
  o.ca_file = ca;
  o.min_body = 1;
  o.max_body = kSignatureFileMax;
  uint8_t md5[16];
  if (!http_get(host, port, sig_path, kSignatureDownload, md5, &o)) return -1;
  int got = signed_read_block(kSignatureDownload, block, cap);
  std::remove(plat::path(kSignatureDownload).c_str());
  return got;
}

// The check of a downloaded file: the signature first, then the road's own.
struct SignedCheck {
  int (*inner)(const char* host_file, void* ctx) = nullptr;
  void* inner_ctx = nullptr;
  uint8_t target = 0;
  const uint8_t* block = nullptr;
  size_t block_len = 0;
  SignedHeader hdr;
  int checked = 0;
  int refused = 0;  // the signature check refused the file (its line is logged)
};

int signed_check(const char* host_file, void* ctx) {
  SignedCheck* s = static_cast<SignedCheck*>(ctx);
  if (!signed_file_gate("cloud job", s->target, host_file, kSignedImageMax, s->block, s->block_len,
                        &s->hdr, &s->checked)) {
    s->refused = 1;
    return 0;
  }
  return s->inner ? s->inner(host_file, s->inner_ctx) : 1;
}

}  // namespace

int get_url_info(const char* url, char* host, int* port, char* path, int* tls) {
  if (!url || !host || !port || !path) return 0;
  if (tls) *tls = 0;
  const char* rest;
  bool secure = false;
  // The scheme is the URL's start, nothing found further in.
  if (std::strncmp(url, "https://", 8) == 0) {
    rest = url + 8;
    secure = true;
    dmsg("pos :%s \r\n", url);
  } else if (std::strncmp(url, "http://", 7) == 0) {
    rest = url + 7;
    dmsg("url_link: %s\r\n", rest);
  } else {
    dmsg("Invalid url\r");
    return 0;
  }
  // One whitespace-free word of at most 127 characters.
  size_t n = std::strcspn(rest, " \t\r\n\v\f");
  if (n == 0) {
    dmsg("!ret \r");
    return 0;
  }
  if (n > static_cast<size_t>(kUrlWordMax)) {
    mlog(LOG_ERROR, "url of %zu characters after the scheme refused (at most %d)\n", n,
         kUrlWordMax);
    return 0;
  }
  if (secure) dmsg("url_info: %.*s\r\n", static_cast<int>(n), rest);
  const char* slash = static_cast<const char*>(std::memchr(rest, '/', n));
  if (!slash) {
    dmsg("pos =0\r");
    return 0;
  }
  for (const char* p = rest; p < slash; ++p)
    if (!acceptable(static_cast<unsigned char>(*p))) return 0;
  const char* colon =
      static_cast<const char*>(std::memchr(rest, ':', static_cast<size_t>(slash - rest)));
  const char* host_end = colon ? colon : slash;
  if (!copy_part(host, kUrlHostMax, rest, static_cast<size_t>(host_end - rest))) {
    mlog(LOG_ERROR, "url host empty or longer than %d characters\n", kUrlHostMax - 1);
    return 0;
  }
  if (colon) {
    *port = parse_port(colon + 1, static_cast<size_t>(slash - colon - 1));
    if (*port < 0) return 0;
  } else if (secure) {
    *port = kHttpsDefaultPort;
  } else {
    return 0;  // http needs its port
  }
  size_t path_n = n - static_cast<size_t>(slash - rest);
  for (size_t i = 0; i < path_n; ++i)
    if (!path_char(static_cast<unsigned char>(slash[i]))) return 0;
  if (!copy_part(path, kUrlPathMax, slash, path_n)) return 0;
  dmsg(secure ? "query: %s\r\n" : "querybuf: %s\r\n", path);
  if (tls) *tls = secure ? 1 : 0;
  return 1;
}

// Splits "host:port" and leaves the port as text. PORT needs 6 bytes, since parse_port lets
// through at most five digits. The host is written before the port is checked, so use both only
// after a result of 1.
int get_lock_url_info(const char* text, char* host, char* port) {
  if (!text || !host || !port) return 0;
  const char* colon = std::strchr(text, ':');
  if (!colon) return 0;
  for (const char* p = text; p < colon; ++p)
    if (!acceptable(static_cast<unsigned char>(*p))) return 0;
  if (!copy_part(host, kUrlHostMax, text, static_cast<size_t>(colon - text))) return 0;
  size_t n = std::strlen(colon + 1);
  if (parse_port(colon + 1, n) < 0) return 0;
  std::memcpy(port, colon + 1, n + 1);
  return 1;
}

int get_ota_mode() {
  for (int i = 0; i < kRoads; ++i)
    if (held(i)) return 1;
  return 0;
}

int set_ota_mode(int v) {
  ota_claim(OtaRoad::direct, v);
  return v;
}

void ota_claim(OtaRoad road, int on) { claims[road_index(road)] = on ? kHeld : 0; }

void ota_claim_for(OtaRoad road, int seconds) {
  claims[road_index(road)] = now_ms() + static_cast<long long>(seconds) * 1000;
}

int ota_claim_held(OtaRoad road) { return held(road_index(road)) ? 1 : 0; }

void ota_mode_reset() {
  for (auto& c : claims) c = 0;
}

void ota_set_clock_for_test(long long (*fn)()) { claim_clock = fn; }

int ota_respond(const char* id, const uint8_t* rec, uint8_t result) {
  uint8_t out[kOtaResponseLen];
  int len = 0;
  build_ota_response(rec, result, out, &len);
  dmsg("hex_len = %d\r\n", 2 * len);
  dmsg(" id: %s \r\n", id);
  char imei[32];
  if (cloudpeer::imei(imei, sizeof imei) < 10) {
    dmsg("IMEI get failed \r");
    return 0;
  }
  char topic[kTopicMax];
  std::snprintf(topic, sizeof topic, kTopicOtaResp, imei, id);
  char text[2 * kOtaResponseLen + 1];
  int n = record_to_hex(out, len, text, sizeof text);
  dmsg(" \r\n mqtt_post: %s \r\n", text);
  // Remembered with the request: a repeat of it is answered again, not run.
  cloud_request_answered("ota", id, topic, text, n);
  return dev_mqtt_post(topic, text, n);
}

int ota_fetch(const uint8_t* rec, int len, OtaFetch* f) {
  if (!rec || !f || len < 11) return -1;
  uint16_t url_len = get_u16(rec, 9);
  dmsg("IoTVersion =%x \r\n", get_u32(rec, 0));
  dmsg("TargetAddress =%d \r\n", rec[8]);
  dmsg("dataValidLength =%d \r\n", url_len);
  if (url_len == 0) {
    dmsg(" ## body_len = 0 \r");
    return -1;
  }
  if (11 + url_len > len) {
    mlog(LOG_ERROR, "ota request refused: %d URL bytes announced, %d received\n", url_len,
         len - 11);
    return 0;
  }
  if (url_len >= kUrlTextMax) {
    mlog(LOG_ERROR, "ota: URL of %d characters refused (at most %d)\n", url_len, kUrlTextMax - 1);
    return 0;
  }
  // The URL travels last character first.
  char url[kUrlTextMax];
  for (int i = 0; i < url_len; ++i) url[i] = static_cast<char>(rec[11 + url_len - 1 - i]);
  url[url_len] = '\0';
  if (std::strlen(url) != url_len) {
    mlog(LOG_ERROR, "ota: URL holds a zero byte, refused\n");
    return 0;
  }
  dmsg("url_Info = %s \r\n", url);
  std::string ca = ca_file_setting();
  uint8_t block[kSignatureBlockLen + 1];
  int block_len = -1;  // the job's signature block, once fetched
  bool sig_missing = false;
  for (int attempt = 0; attempt < f->attempts; ++attempt) {
    char imei[32];
    if (cloudpeer::imei(imei, sizeof imei) < 10) continue;
    char host[kUrlHostMax], path[kUrlPathMax];
    int port = 0, tls = 0;
    if (!get_url_info(url, host, &port, path, &tls)) continue;
    dmsg("port: %d\r\n", port);
    dmsg("hostip: %s\r\n", host);
    dmsg("querybuf: %s\r\n", path);
    // With a key provisioned, the signature comes first (once per job, tried at
    // each attempt until one answer brings it): without one no image is
    // downloaded, and no slot or selector is touched.
    bool key = signed_key_present() == 1;
    if (key && block_len < 0) {
      block_len = fetch_signature(host, port, path, tls, ca.c_str(), block, sizeof block);
      if (block_len < 0) {
        sig_missing = true;
        dmsg("## the signature of the job could not be fetched \r");
        ::sleep(1);
        continue;
      }
    }
    char save[kSavePathMax] = {0};
    if (f->choose_path) {
      if (!f->choose_path(save, sizeof save, f->ctx)) continue;
    } else if (!f->path || !copy_part(save, sizeof save, f->path, std::strlen(f->path))) {
      return 0;
    }
    HttpOptions o;
    o.tls = tls;
    o.ca_file = ca.c_str();
    SignedCheck sc;
    sc.inner = f->check;
    sc.inner_ctx = f->ctx;
    sc.target = rec[8];
    sc.block = block;
    sc.block_len = block_len > 0 ? static_cast<size_t>(block_len) : 0;
    if (key) {
      o.check = signed_check;
      o.ctx = &sc;
    } else {
      o.check = f->check;
      o.ctx = f->ctx;
    }
    o.may_free_dest = f->may_free_dest;
    uint8_t md5[16];
    if (http_get(host, port, path, save, md5, &o)) {
      std::memcpy(f->saved, save, sizeof f->saved);
      f->signed_checked = key ? sc.checked : 0;
      f->signed_header = sc.hdr;
      return 1;
    }
    if (o.refused) {
      f->signed_refused = sc.refused;
      if (!sc.refused)
        mlog(LOG_ERROR, "ota: the downloaded file was refused, no further attempt\n");
      return 0;
    }
    dmsg("## http_get failed \r");
    ::sleep(1);
  }
  if (sig_missing && block_len < 0) {
    mlog(LOG_ERROR, "update refused (cloud job, target %d): no signature\n", rec[8]);
    f->signed_refused = 1;
  }
  return 0;
}

namespace {

constexpr const char* kCw40File = "/iot/conf/CW40.hex";
constexpr const char* kC20File = "/iot/conf/C20.hex";
constexpr const char* kDisplayFile = "/iot/conf/DC35_CAN.hex";
constexpr const char* kGd32File = "/iot/conf/GD32.hex";

// A controller job: download into PATH, then the hand-over's result (0 when
// every attempt failed) goes back to the cloud.
void controller_job(const char* id, const uint8_t* rec, int len, const char* path, bool ready_line,
                    int (*handover)(int), int selector, const char* end_trace) {
  OtaFetch f;
  f.attempts = 3;
  f.path = path;
  int got = ota_fetch(rec, len, &f);
  if (got < 0) return;
  if (ready_line) dmsg("## ready_to_upgrade \r");
  int result = got == 1 ? handover(selector) : 0;
  if (result == 1 && f.signed_checked) signed_image_installed(f.signed_header);
  // The image has served its hand-over, whatever the outcome: it is not left
  // taking the room of the logs.
  std::string host_file = plat::path(path);
  if (::unlink(host_file.c_str()) == 0)
    mlog(LOG_DEBUG, "ota: %s removed after its hand-over\n", path);
  dmsg(end_trace, result);
  ota_respond(id, rec, static_cast<uint8_t>(result));
}

void handle_MC_ota_task(const char* id, const uint8_t* rec, int len) {
  uint16_t url_len = get_u16(rec, 9);
  int selector = 0;
  // The controller byte follows the URL: with a URL of 20 bytes it is rec[31], present when len is
  // at least 32. If the announced URL runs past the record, the selector stays 0 and ota_fetch
  // refuses the request.
  if (11 + url_len < len) {
    selector = rec[11 + url_len];
  } else if (url_len > 0 && 11 + url_len == len) {
    mlog(LOG_ERROR, "ota: motor-controller request without its controller byte, C20 assumed\n");
  }
  dmsg("mcu_id[0] = %d \r\n", selector);
  controller_job(id, rec, len, selector == 1 ? kCw40File : kC20File, true, cloudpeer::update_motor,
                 selector, "ota_motor_end = %d \r\n");
}

void handle_Display_ota_task(const char* id, const uint8_t* rec, int len) {
  // The lambda drops the selector, as this updater takes none, and so fits the signature
  // controller_job expects; the 0 passed for it has no effect.
  controller_job(
      id, rec, len, kDisplayFile, true, [](int) { return cloudpeer::update_display(); }, 0,
      "ota_display_end = %d \r\n");
}

void handle_GD32_ota_task(const char* id, const uint8_t* rec, int len) {
  controller_job(
      id, rec, len, kGd32File, false, [](int) { return cloudpeer::update_gd32(); }, 0,
      "ota_gd_end = %d \r\n");
}

}  // namespace

void iot_ota_task_handle(const char* id, const uint8_t* rec, int len) {
  if (!id || !rec || len < 11) return;
  ota_claim(OtaRoad::job, 1);
  switch (rec[8]) {
    case 1:
      dmsg(" ## OTA_MC \r");
      handle_MC_ota_task(id, rec, len);
      break;
    case 3:
      dmsg(" ## OTA_Display \r");
      handle_Display_ota_task(id, rec, len);
      break;
    case 6:
      dmsg(" ## OTA_OPENCPU \r");
      cloudpeer::update_module(id, rec, len);  // restarts the module on success
      break;
    case 7:
      dmsg(" ## OTA_BLE \r");
      break;
    case 8:
      dmsg(" ## OTA_GD32 \r");
      handle_GD32_ota_task(id, rec, len);
      break;
    default:
      break;
  }
  ota_claim(OtaRoad::job, 0);
}

namespace {

bool answers(uint8_t target) { return target == 1 || target == 3 || target == 6 || target == 8; }

void* run_job(void* arg) {
  pthread_setname_np(pthread_self(), "ota_job");
  JobRequest* r = static_cast<JobRequest*>(arg);
  iot_ota_task_handle(r->id, r->rec.data(), static_cast<int>(r->rec.size()));
  delete r;
  {
    std::lock_guard<std::mutex> lk(job_mutex);
    job_running = false;
  }
  job_cv.notify_all();
  return nullptr;
}

}  // namespace

int iot_ota_job_start(const char* id, const uint8_t* rec, int len) {
  if (!id || !rec || len < 11) return 0;
  {
    std::lock_guard<std::mutex> lk(job_mutex);
    if (job_running) {
      // One update at a time; the cloud hears at once that this one did not run.
      mlog(LOG_ERROR, "ota request %s for target %d refused: another OTA job is running\n", id,
           rec[8]);
      if (answers(rec[8]) && get_u16(rec, 9) > 0) ota_respond(id, rec, 0);
      return 0;
    }
    job_running = true;
  }
  JobRequest* r = new JobRequest;
  std::snprintf(r->id, sizeof r->id, "%s", id);
  r->rec.assign(rec, rec + len);
  // The claim is held from the request on, before the thread runs.
  ota_claim(OtaRoad::job, 1);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, run_job, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    mlog(LOG_ERROR, "ota request %s: job thread not started (%d), run here\n", id, rc);
    run_job(r);
  }
  return 1;
}

int ota_job_wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lk(job_mutex);
  return job_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return !job_running; })
             ? 1
             : 0;
}
