// Firmware-update requests from the cloud: the job frame shared by every target,
// the URL helpers, the HTTP(S) download and the service-wide OTA mode.
#pragma once

#include <cstdint>

int get_ota_mode();
int set_ota_mode(int v);
void iot_ota_task_handle(const char* id, const uint8_t* rec, int len);

constexpr int kUrlTextMax = 256;       // URL text, terminator included
constexpr int kUrlWordMax = 127;       // characters after the scheme
constexpr int kUrlHostMax = 64;        // host text, terminator included
constexpr int kUrlPathMax = 128;       // path text, terminator included
constexpr int kSavePathMax = 64;       // save path (device path), terminator included
constexpr int kHttpBodyFloor = 10240;  // smallest body a firmware file can have
constexpr int kHttpsDefaultPort = 443;

// Splits URL into host (kUrlHostMax), port and path (kUrlPathMax); 1 on success.
// "http://" needs an explicit port; "https://" takes an optional one (default
// 443). TLS (optional) is set to 1 for an https URL, else 0.
int get_url_info(const char* url, char* host, int* port, char* path, int* tls = nullptr);
// Splits the app's "host:port" text into host (kUrlHostMax) and the port digits
// (PORT of at least 6 bytes: 1 to 5 digits, 1..65535); 1 on success.
int get_lock_url_info(const char* text, char* host, char* port);

struct HttpOptions {
  int tls = 0;                    // 1: TLS with certificate and host-name verification
  const char* ca_file = nullptr;  // device path of a CA file; null or "": the system store
  // Called on the complete, fsynced download (host path) before it replaces the
  // save path; 0 refuses it (the save path keeps what it had).
  int (*check)(const char* host_file, void* ctx) = nullptr;
  void* ctx = nullptr;
  int refused = 0;  // out: 1 when CHECK refused the file
};

// Downloads HOST:PORT PATH into SAVE_PATH (a device path) and the MD5 of the
// saved bytes into MD5 (16 bytes); 1 on success, 0 on failure. The file is
// written under a temporary name and renamed into place only when complete.
int http_get(const char* host, int port, const char* path, const char* save_path, uint8_t* md5,
             HttpOptions* opt = nullptr);
// One GET whose first block (up to 512 bytes, headers included) is copied into
// ANSWER (at least 513 bytes, terminated); 1 when anything was received.
int http_get_lib_info(const char* host, int port, const char* path, char* answer);

// The download part of a job: attempts, URL split, download.
struct OtaFetch {
  int attempts = 3;
  const char* path = nullptr;  // device path to download into
  // Chooses the path at each attempt instead (0 spends the attempt).
  int (*choose_path)(char* out, int cap, void* ctx) = nullptr;
  int (*check)(const char* host_file, void* ctx) = nullptr;  // as in HttpOptions
  void* ctx = nullptr;
  char saved[kSavePathMax] = {0};  // out: the path the file was saved to
};
// Runs the attempts of a job for the OTA request REC (LEN bytes): -1 when the
// request carries no usable URL bytes (no response is due), 1 when the file was
// downloaded, 0 when every attempt failed.
int ota_fetch(const uint8_t* rec, int len, OtaFetch* f);
// Publishes the OTA response with RESULT on the request's response topic; 1 when handed over.
int ota_respond(const char* id, const uint8_t* rec, uint8_t result);
