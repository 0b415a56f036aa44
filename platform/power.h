// Power-management actions of the module: writes to the kernel's power, USB
// and pin nodes, the system's suspend, and timers that wake a suspended system.
//
// Backend "device": the real nodes and the boot-time alarm clock.
// Backend "sim": the nodes are files of the sandbox; every write is recorded
// ("sysfs_write" with path and text) and fed to a small model of the kernel:
//   - /sys/power/wake_lock and wake_unlock keep the set of wake locks ("NAME"
//     holds a lock, "NAME NS" holds it for NS nanoseconds);
//   - /sys/power/autosleep holds the autosleep mode ("mem" or "off");
//   - the system is suspended while autosleep is "mem" and no wake lock is
//     held: entering and leaving is recorded ("suspend", "resume"), and a
//     thread that passes suspend_point() waits there until the system resumes
//     (what a frozen task would do on the module);
//   - writing N to /sys/class/gpio/export creates gpioN/direction and value.
// Wake timers in the sim run on CLOCK_BOOTTIME: the sim never arms a wake
// alarm of the machine it runs on.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstddef>

namespace plat {

// Results of sysfs_write.
constexpr int kSysfsOk = 0;
constexpr int kSysfsMissing = -1;      // the node does not exist
constexpr int kSysfsOpenFailed = -2;   // it cannot be opened for writing
constexpr int kSysfsWriteFailed = -3;  // fewer bytes than asked went in

// 1 when the node (a device path, mapped) exists.
bool sysfs_exists(const char* node);

// Writes LEN bytes to the node in one write. Returns one of the results above.
int sysfs_write(const char* node, const void* data, size_t len);
int sysfs_write(const char* node, const char* text);

// sim: returns once the simulated system is awake (at once when it is);
// device: returns at once (the kernel freezes tasks by itself).
void suspend_point();

// 1 while the simulated system is suspended (always 0 on the device).
int suspended();

// Creates a timer that wakes the system when it expires, notified as SEV
// says. device: CLOCK_BOOTTIME_ALARM; 0, or -1 with errno when the alarm
// cannot be armed (no wake-alarm permission). sim: CLOCK_BOOTTIME (counts
// suspend, wakes nothing), recorded as "wake_timer"; 0 or -1 with errno.
int wake_timer_create(sigevent* sev, timer_t* id);

// Forgets the simulated kernel's state (tests start from a fresh boot).
void power_reset_for_test();

}  // namespace plat
