// System actions that alter the machine: the only way the service reboots,
// powers off, sets the clock or runs a host-altering shell command.
//
// Backend "sim" (native builds): each action is appended as one JSON line to
// $IOT_ROOT/run/platform-events.jsonl; nothing outside the sandbox is touched.
// A reboot ends the process with kExitReboot, a power-off with kExitPowerOff,
// which the reference host loader answers by starting again or stopping.
// Backend "device": the real thing.
#pragma once

#include <ctime>
#include <string>

namespace plat {

constexpr int kExitReboot = 86;    // the host starts the service again
constexpr int kExitPowerOff = 87;  // the host stops

bool is_sim();

// Appends one event {"ts":..., "action":ACTION, <extra>} where extra is a list
// of already JSON-encoded members ("\"cmd\":\"...\""), possibly empty.
void record_event(const char* action, const std::string& extra = std::string());

// JSON string literal of a text (quotes included).
std::string json_str(const std::string& s);

// Kernel restart. sim: record, flush, exit(kExitReboot). device: reboot(2);
// returns only when the kernel call failed (its result).
int kernel_reboot();

// Test seam of the sim backend: with FAIL set, kernel_reboot records
// {"action":"reboot","result":"failed"} and returns -1, as a refused reboot(2)
// does on the device, so the AT fall-back of the reboot paths can be seen.
// The device backend ignores it.
void sim_fail_kernel_reboot(bool fail);

// Writes VALUE to a SysRq control file ("/proc/sys/kernel/sysrq" or
// "/proc/sysrq-trigger"). Returns 1 on success. sim: records; trigger "b" reboots.
int sysrq_write(const char* device_path, const char* value);

// Power commands for the modem ("at+Poweroff\r\n", "at+RESET\r\n").
// device: sends through SEND (the AT channel) and returns its result.
// sim: records, flushes, and ends the process (power-off / reboot status).
using AtSender = int (*)(const char* cmd, char* resp, int resp_size);
int modem_power_at(const char* cmd, AtSender send);

// Sets the wall clock. sim: records only. Returns 0 on success, -1 on failure.
int set_clock(time_t epoch_seconds);

// A shell command that alters the host (routes, resolver, oom_adj, file system
// repair). sim: records and returns 0 (success). device: system(3) wait status.
int host_shell(const char* cmd);

// Flushes the file systems before a reboot or after a flag-file write.
// device: sync(2). sim: records {"action":"flush"} and flushes this process's
// stdio streams only (the host's file systems are not ours to sync; sandbox
// files are fsynced by their writers).
void flush_filesystems();

}  // namespace plat
