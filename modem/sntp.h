// Network time (a minimal SNTP client over a configured server list), the
// online test of the report loops and the boot-code flags.
#pragma once

#include <cstdint>

#include "build_date.h"
#include "core/export.h"

constexpr int kNtpServerCount = 10;
constexpr int kNtpPort = 123;
constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970

// Times a reply may give (UTC seconds since 1970): not before the day this
// library was built (a clock can only be that wrong, never the calendar), and
// not more than 30 years after it (beyond any firmware's service life; an
// era-wrapped reply reads as 2104). A reply outside is refused.
constexpr int64_t kNtpEarliest = IOT_BUILD_DAY_EPOCH;
constexpr int64_t kNtpLatest = IOT_BUILD_DAY_EPOCH + int64_t{30} * 36525 * 86400 / 100;
// After the first success the clock is set again this often; a failed round
// after it is retried this soon.
constexpr int kNtpResyncSeconds = 3600;
constexpr int kNtpRetrySyncedSeconds = 60;

// Starts the time thread; 1 when it was started (or runs already). It runs for
// the life of the process: rounds down the server list every 2 s until one
// sets the clock, then one round every re-sync interval.
int load_sntp();
// Stops the time thread and waits until it ended (tests; a later load_sntp
// starts it again).
void sntp_stop();
// Re-sync interval in milliseconds (tests use short ones; <= 0: the default).
void sntp_set_resync_interval(int ms);
// One exchange with HOST (name or dotted IPv4): 1 when the clock was set, else 0.
// Only a reply from that server's address and port that answers our request
// from a synchronised server is used.
int sntp_start(const char* host, int tz_hours);
// The same against PORT with a per-wait time-out of WAIT_MS (tests use short ones).
int sntp_exchange(const char* host, int port, int tz_hours, int wait_ms);
// Server I (0..9) of the configured list ("NtpServer1".."NtpServer10"), into OUT.
void sntp_server(int i, char* out, int cap);
// A server setting "host" or "host:port" (port 1-65535, digits only; default 123):
// 1 with HOST and PORT filled, 0 when it is malformed.
int parse_ntp_server(const char* text, char* host, int cap, int* port);
// Server I of the list, parsed: 1 when it names a usable server; 0 when the
// setting is empty or malformed (a malformed one is logged once and skipped).
int sntp_server_address(int i, char* host, int cap, int* port);

int get_iot_online_status();
// Appends "WanIP_OK;"/"WanIP_Failed;" then "MQTT_OK"/"MQTT_Failed" to TEXT, which
// must have room for 24 more characters.
IOT_API int check_iot_online(char* text);
void set_sysboot_code(int code);
uint8_t get_sysboot_code();
// Tests only: no boot-code bit set and no refused server setting logged yet,
// as at the start of a process.
void sntp_reset_for_test();
void report_sysboot_code_to_server();
IOT_API void rtn_2_zero(char* text);
IOT_API void check_delay();
