#include "modem/sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "build_date.h"
#include "core/config.h"
#include "core/log.h"
#include "core/thread_kit.h"
#include "modem/lte_manager.h"
#include "modem/peers.h"
#include "platform/actions.h"

namespace {

// Used when the settings file does not name the servers: four host names, five
// IPv4 addresses, one more host name (public NTP services).
constexpr const char* kDefaultServers[kNtpServerCount] = {
    "pool.ntp.org", "time.google.com", "time.cloudflare.com", "ntp.ubuntu.com", "162.159.200.1",
    "216.239.35.0", "129.6.15.28",     "132.163.96.1",        "194.58.200.20",  "time.windows.com",
};

// A plain 48-byte client request. Twenty more zero bytes would read as a key id
// and an authentication code, and standard servers drop such a request.
constexpr int kRequestLen = 48;
constexpr int kReplyMin = 48;
constexpr int kReplyMax = 128;

std::atomic<uint8_t> st_boot_code{0};
std::atomic<bool> sntp_running{false};
std::atomic<bool> sntp_stopping{false};
std::atomic<int> resync_ms{kNtpResyncSeconds * 1000};
// The time thread's pause between rounds; a stop request cuts it short.
std::mutex pause_mutex;
// Never destroyed: a thread may still signal it while the process exits.
std::condition_variable& pause_cond = *new std::condition_variable;
// Servers whose setting was refused and logged once (bit per server).
std::atomic<uint32_t> refused_servers{0};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Unpredictable bits for the fraction of our transmit time: a forged reply must
// echo them as its originate time, so it cannot be made without seeing ours.
uint32_t request_nonce() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(ts.tv_sec) << 16) ^
         static_cast<uint32_t>(getpid());
}

// Why REPLY is not a usable answer to REQ, or nullptr when it is one: a server
// reply (mode 4) from a synchronised server (stratum 1-15, leap indicator not
// 3) with a transmit time, answering our request (originate = our transmit).
const char* reply_fault(const uint8_t* reply, const uint8_t* req) {
  int mode = reply[0] & 0x07;
  if (mode != 4) return "mode error";
  if ((reply[0] >> 6) == 3) return "not synchronised (leap indicator 3)";
  if (reply[1] < 1 || reply[1] > 15) return "not synchronised (stratum)";
  if (std::memcmp(reply + 24, req + 40, 8) != 0) return "not an answer to our request";
  if (be32(reply + 40) == 0 && be32(reply + 44) == 0) return "no transmit time";
  return nullptr;
}

// Waits up to WAIT_MS for FD to become readable: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, int wait_ms) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  timeval tv{};
  tv.tv_sec = wait_ms / 1000;
  tv.tv_usec = (wait_ms % 1000) * 1000;
  int rc = select(fd + 1, &rd, nullptr, nullptr, &tv);
  return rc > 0 ? 1 : (rc == 0 ? 0 : -1);
}

// Unix seconds of the seconds field of an NTP timestamp. The field wraps every
// 2^32 seconds (era 1 begins on 2036-02-07); a value with the top bit clear is
// taken as era 1, so replies read as times from 1968 to 2104.
int64_t ntp_to_unix(uint32_t secs) {
  int64_t s = secs;
  if ((secs & 0x80000000u) == 0) s += int64_t{1} << 32;
  return s - kNtpUnixOffset;
}

void dump_reply(const uint8_t* p, int n) {
  char line[16 * 3 + 4];
  int pos = 0;
  for (int i = 0; i < n; ++i) {
    pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "%02x ", p[i]);
    if ((i + 1) % 16 == 0 || i + 1 == n) {
      mlog(LOG_ERROR, "%s\r\n", line);
      pos = 0;
      line[0] = '\0';
    }
  }
}

// Receives one reply into BUF; its length, 0 when nothing usable came.
int receive_reply(int fd, uint8_t* buf, int wait_ms) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int r = wait_readable(fd, wait_ms);
    if (r < 0) return 0;
    if (r == 0) continue;
    ssize_t n = recv(fd, buf, kReplyMax, 0);
    if (n < 0) return 0;
    int got = static_cast<int>(n);
    if (got < kReplyMin) {
      // A short datagram: the rest may follow in a second one.
      if (wait_readable(fd, wait_ms) != 1) return 0;
      ssize_t m = recv(fd, buf + got, static_cast<size_t>(kReplyMax - got), 0);
      if (m < 0) return 0;
      got += static_cast<int>(m);
      if (got < kReplyMin) return 0;
    }
    return got;
  }
  return 0;
}

// Waits MS on the monotonic clock; false when the thread is asked to stop.
bool pause_round(int ms) {
  std::unique_lock<std::mutex> lk(pause_mutex);
  return !pause_cond.wait_for(lk, std::chrono::milliseconds(ms),
                              [] { return sntp_stopping.load(); });
}

// One round down the server list: 1 when a server set the clock.
int sync_round() {
  for (int i = 0; i < kNtpServerCount && !sntp_stopping; ++i) {
    char host[64];
    int port = kNtpPort;
    if (sntp_server_address(i, host, sizeof host, &port) && sntp_exchange(host, port, 0, 1000) == 1)
      return 1;
  }
  return 0;
}

// Until the first success a round follows every 2 s; after it the clock is set
// again every re-sync interval, so one bad answer does not stay until a restart.
void* sntp_thread(void*) {
  bool synced = false;
  while (!sntp_stopping) {
    int ok = sync_round();
    if (ok && !synced) {
      synced = true;
      mlog(LOG_DEBUG, "%d:%s   clock set, set again every %d s \n", __LINE__, __func__,
           resync_ms.load() / 1000);
    }
    int pause = ok ? resync_ms.load() : (synced ? kNtpRetrySyncedSeconds * 1000 : 2000);
    if (!pause_round(pause)) break;
  }
  {
    std::lock_guard<std::mutex> lk(pause_mutex);
    sntp_running = false;
  }
  pause_cond.notify_all();
  return nullptr;
}

}  // namespace

void sntp_server(int i, char* out, int cap) {
  if (!out || cap <= 0) return;
  out[0] = '\0';
  if (i < 0 || i >= kNtpServerCount) return;
  char key[16];
  std::snprintf(key, sizeof key, "NtpServer%d", i + 1);
  iniGetString(kIniSection, key, out, cap, kDefaultServers[i]);
}

int parse_ntp_server(const char* text, char* host, int cap, int* port) {
  if (!text || !host || cap <= 0 || !port) return 0;
  host[0] = '\0';
  const char* colon = std::strchr(text, ':');
  size_t host_len = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
  if (host_len == 0 || host_len >= static_cast<size_t>(cap)) return 0;
  int value = kNtpPort;
  if (colon) {
    const char* digits = colon + 1;
    size_t n = std::strlen(digits);
    if (n == 0 || n > 5 || std::strspn(digits, "0123456789") != n) return 0;
    value = std::atoi(digits);
    if (value < 1 || value > 65535) return 0;
  }
  std::memcpy(host, text, host_len);
  host[host_len] = '\0';
  *port = value;
  return 1;
}

int sntp_server_address(int i, char* host, int cap, int* port) {
  char text[64];
  sntp_server(i, text, sizeof text);
  if (!text[0]) return 0;
  if (parse_ntp_server(text, host, cap, port)) return 1;
  uint32_t bit = 1u << i;
  if (!(refused_servers.fetch_or(bit) & bit))
    mlog(LOG_ERROR, "%d:%s   NtpServer%d=%s: not a host or host:port (port 1-65535), skipped \n",
         __LINE__, __func__, i + 1, text);
  return 0;
}

int sntp_exchange(const char* host, int port, int tz_hours, int wait_ms) {
  if (!host || !host[0]) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
  sockaddr_in addr{};
  bool ipv4 = res->ai_family == AF_INET && res->ai_addrlen >= sizeof addr;
  if (ipv4) std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  if (!ipv4) return 0;
  addr.sin_port = htons(static_cast<uint16_t>(port));

  // The log names the port when it is not the standard one.
  char label[80];
  if (port == kNtpPort)
    std::snprintf(label, sizeof label, "%s", host);
  else
    std::snprintf(label, sizeof label, "%s:%d", host, port);

  // A connected socket: datagrams from any other address or port never reach us.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  uint8_t req[kRequestLen];
  std::memset(req, 0, sizeof req);
  req[0] = 0x0B;  // leap indicator 0, version 1, mode 3 (client)
  put_be32(req + 40, static_cast<uint32_t>(time(nullptr)) + kNtpUnixOffset);
  put_be32(req + 44, request_nonce());
  if (send(fd, req, sizeof req, 0) < 0) {
    close(fd);
    return 0;
  }
  uint8_t reply[kReplyMax];
  std::memset(reply, 0, sizeof reply);
  int got = receive_reply(fd, reply, wait_ms);
  close(fd);
  if (got < kReplyMin) return 0;

  if (const char* fault = reply_fault(reply, req)) {
    mlog(LOG_ERROR, "%d:%s   host:%s %s \n", __LINE__, __func__, label, fault);
    dump_reply(reply, kReplyMin);
    return 0;
  }
  int64_t unix_s = ntp_to_unix(be32(reply + 40)) + static_cast<int64_t>(tz_hours) * 3600;
  time_t t = static_cast<time_t>(unix_s);
  if (static_cast<int64_t>(t) != unix_s) {  // a 32-bit time_t ends in January 2038
    mlog(LOG_ERROR, "%d:%s   host:%s time %lld does not fit the clock \n", __LINE__, __func__,
         label, static_cast<long long>(unix_s));
    return 0;
  }
  if (unix_s < kNtpEarliest || unix_s > kNtpLatest) {
    mlog(LOG_ERROR, "%d:%s   host:%s time %lld refused: before the build day %lld or after %lld \n",
         __LINE__, __func__, label, static_cast<long long>(unix_s),
         static_cast<long long>(kNtpEarliest), static_cast<long long>(kNtpLatest));
    return 0;
  }
  if (plat::set_clock(t) != 0) {
    mlog(LOG_ERROR, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, label);
    return 0;
  }
  mlog(LOG_DEBUG, "%d:%s   host:%s get time ok \n", __LINE__, __func__, label);
  return 1;
}

int sntp_start(const char* host, int tz_hours) {
  return sntp_exchange(host, kNtpPort, tz_hours, 1000);
}

int load_sntp() {
  bool expected = false;
  if (!sntp_running.compare_exchange_strong(expected, true)) return 1;
  sntp_stopping = false;
  if (tk::Thread_start(sntp_thread, nullptr) == 0) {
    sntp_running = false;
    mlog(LOG_ERROR, "%s: time thread not started\n", __func__);
    return 0;
  }
  return 1;
}

void sntp_stop() {
  std::unique_lock<std::mutex> lk(pause_mutex);
  sntp_stopping = true;
  pause_cond.notify_all();
  pause_cond.wait(lk, [] { return !sntp_running.load(); });
}

void sntp_set_resync_interval(int ms) { resync_ms = ms > 0 ? ms : kNtpResyncSeconds * 1000; }

int get_iot_online_status() {
  if (!wan_ip_ok()) dmsg("WanIP_Failed \r");
  if (modempeer::mqtt_connected() == 1) return 1;
  if (modempeer::mqtt_client_connected() == 1) {
    dmsg("Sub_Failed \r");
  } else {
    dmsg("MQTT_Connected_Failed \r");
  }
  return 0;
}

int check_iot_online(char* text) {
  if (!text) return 0;
  std::strcat(text, wan_ip_ok() ? "WanIP_OK;" : "WanIP_Failed;");
  std::strcat(text, modempeer::mqtt_connected() == 1 ? "MQTT_OK" : "MQTT_Failed");
  return 1;
}

void set_sysboot_code(int code) {
  if (code == 0) st_boot_code |= 0x01;
  if (code == 1) st_boot_code |= 0x02;
}

uint8_t get_sysboot_code() { return st_boot_code.load(); }

void sntp_reset_for_test() {
  st_boot_code = 0;
  refused_servers = 0;
}

void report_sysboot_code_to_server() {}

void rtn_2_zero(char* text) {
  if (!text) return;
  text[std::strcspn(text, "\r\n")] = '\0';
}

void check_delay() { usleep(100 * 1000); }
