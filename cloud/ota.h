// Firmware-update requests from the cloud: the job frame shared by every target,
// the URL helpers and the service-wide OTA mode. The download itself is the
// HTTP(S) client of cloud/http_transport.h.
#pragma once

#include <cstdint>

#include "cloud/http_transport.h"
#include "core/signed_image.h"

// ---- the OTA mode ----------------------------------------------------------------
// Every update road holds its own claim; the OTA mode is on while any claim is
// held, and the polls, supervision and power checks stay quiet meanwhile. A
// road releases only its own claim.
enum class OtaRoad : int {
  job = 0,       // a cloud OTA job, from its request to its response
  handover = 1,  // a bootloader hand-over (display, motor and lock controllers)
  bus = 2,       // a bus transfer of the module's library (message 0x0007)
  direct = 3,    // set_ota_mode: callers outside the update roads (tools, tests)
};
// 1 while some road holds a claim.
int get_ota_mode();
// The claim of the direct road: V != 0 holds it, 0 releases it; returns V.
int set_ota_mode(int v);
// Holds (ON != 0) or releases ROAD's claim.
void ota_claim(OtaRoad road, int on);
// Holds ROAD's claim for SECONDS from now (each call renews it); it lapses by
// itself when not renewed in time (logged once).
void ota_claim_for(OtaRoad road, int seconds);
// 1 while ROAD's claim is held (a lapsed claim is not).
int ota_claim_held(OtaRoad road);
// Releases every claim (start-up, tests).
void ota_mode_reset();
// Test seam: the monotonic clock of the lapsing claims in milliseconds (null
// restores CLOCK_MONOTONIC).
void ota_set_clock_for_test(long long (*now_ms)());

// ---- jobs ----------------------------------------------------------------------------
// Runs the job of one OTA request on the caller's thread.
void iot_ota_task_handle(const char* id, const uint8_t* rec, int len);
// Starts the job of one OTA request on a thread of its own (the downlink
// dispatcher goes on answering meanwhile); the request is copied. One job at
// a time: a request that comes while a job runs is answered with result 0.
// 1 when a job was started.
int iot_ota_job_start(const char* id, const uint8_t* rec, int len);
// Waits up to TIMEOUT_MS until no job runs; 1 when none runs.
int ota_job_wait_idle(int timeout_ms);

constexpr int kUrlTextMax = 256;  // URL text, terminator included
constexpr int kUrlWordMax = 127;  // characters after the scheme

// Splits URL into host (kUrlHostMax), port and path (kUrlPathMax); 1 on success.
// The URL starts with its scheme: "http://" needs an explicit port; "https://"
// takes an optional one (default 443). TLS (optional) is set to 1 for an https
// URL, else 0.
int get_url_info(const char* url, char* host, int* port, char* path, int* tls = nullptr);
// Splits the app's "host:port" text into host (kUrlHostMax) and the port digits
// (PORT of at least 6 bytes: 1 to 5 digits, 1..65535); 1 on success.
int get_lock_url_info(const char* text, char* host, char* port);

// The download part of a job: attempts, URL split, download.
struct OtaFetch {
  int attempts = 3;
  const char* path = nullptr;  // device path to download into
  // Chooses the path at each attempt instead (0 spends the attempt).
  int (*choose_path)(char* out, int cap, void* ctx) = nullptr;
  int (*check)(const char* host_file, void* ctx) = nullptr;  // as in HttpOptions
  void* ctx = nullptr;
  // The file already at the path may be removed before the body is written
  // when the download fits only in the room it frees (the inactive library slot).
  int may_free_dest = 0;
  char saved[kSavePathMax] = {0};  // out: the path the file was saved to
  // out: 1 when a provisioned key checked the file (HEADER then holds its signed
  // header; the floor rises once the file is installed).
  int signed_checked = 0;
  SignedHeader signed_header;
  // out: 1 when the job ended on a signature refusal (its line is logged).
  int signed_refused = 0;
};
// Runs the attempts of a job for the OTA request REC (LEN bytes): -1 when the
// request carries no URL bytes (no response is due), 1 when the file was
// downloaded, 0 when every attempt failed or the request cannot be used (more
// URL bytes announced than received, a URL too long).
int ota_fetch(const uint8_t* rec, int len, OtaFetch* f);
// Publishes the OTA response with RESULT on the request's response topic; 1 when handed over.
int ota_respond(const char* id, const uint8_t* rec, uint8_t result);
