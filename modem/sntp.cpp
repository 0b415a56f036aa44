#include "modem/sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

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

void* sntp_thread(void*) {
  for (;;) {
    for (int i = 0; i < kNtpServerCount; ++i) {
      char host[64];
      sntp_server(i, host, sizeof host);
      if (host[0] && sntp_start(host, 0) == 1) {
        sntp_running = false;
        return nullptr;
      }
    }
    sleep(2);
  }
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

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  uint8_t req[kRequestLen];
  std::memset(req, 0, sizeof req);
  req[0] = 0x0B;  // leap indicator 0, version 1, mode 3 (client)
  uint32_t tx = static_cast<uint32_t>(time(nullptr)) + kNtpUnixOffset;
  req[40] = static_cast<uint8_t>(tx >> 24);
  req[41] = static_cast<uint8_t>(tx >> 16);
  req[42] = static_cast<uint8_t>(tx >> 8);
  req[43] = static_cast<uint8_t>(tx);
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(fd);
    return 0;
  }
  uint8_t reply[kReplyMax];
  std::memset(reply, 0, sizeof reply);
  int got = receive_reply(fd, reply, wait_ms);
  close(fd);
  if (got < kReplyMin) return 0;

  int mode = reply[0] & 0x07;
  if (mode != 4 && mode != 5) {
    mlog(LOG_ERROR, "%d:%s   host:%s mode error \n", __LINE__, __func__, host);
    dump_reply(reply, kReplyMin);
    return 0;
  }
  uint32_t secs = (static_cast<uint32_t>(reply[40]) << 24) |
                  (static_cast<uint32_t>(reply[41]) << 16) |
                  (static_cast<uint32_t>(reply[42]) << 8) | reply[43];
  time_t t = static_cast<time_t>(static_cast<int64_t>(secs) - kNtpUnixOffset) +
             static_cast<time_t>(tz_hours) * 3600;
  if (plat::set_clock(t) != 0) {
    mlog(LOG_ERROR, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, host);
    return 0;
  }
  mlog(LOG_DEBUG, "%d:%s   host:%s get time ok \n", __LINE__, __func__, host);
  return 1;
}

int sntp_start(const char* host, int tz_hours) {
  return sntp_exchange(host, kNtpPort, tz_hours, 1000);
}

int load_sntp() {
  bool expected = false;
  if (!sntp_running.compare_exchange_strong(expected, true)) return 1;
  if (tk::Thread_start(sntp_thread, nullptr) == 0) {
    sntp_running = false;
    mlog(LOG_ERROR, "%s: time thread not started\n", __func__);
    return 0;
  }
  return 1;
}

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

void report_sysboot_code_to_server() {}

void rtn_2_zero(char* text) {
  if (!text) return;
  text[std::strcspn(text, "\r\n")] = '\0';
}

void check_delay() { usleep(100 * 1000); }
