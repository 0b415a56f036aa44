#include "power/low_power.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/thread_kit.h"
#include "platform/power.h"
#include "power/keepalive.h"
#include "power/peers.h"

extern "C" {
__attribute__((visibility("default"))) uint8_t mBakBatInfo[6] = {0, 0, 0, 0, 0, 0};
}

namespace {

constexpr uint8_t kAddrLockQuery = 0x03;  // the status query goes to the display's address
constexpr uint8_t kAddrService = 0x06;
constexpr uint8_t kAddrBle = 0x07;
constexpr uint16_t kMsgKeyLine = 0xF403;
constexpr uint16_t kMsgReadyToSleep = 0xF42C;
constexpr uint16_t kMsgSysStatus = 0xF107;
constexpr int kAnswerMax = 256;

constexpr int kMainBatteryAbsentLimit = 60;  // the 61st second without it decides
constexpr int kReadyToSleepTries = 3;
constexpr int kKeyLineTries = 5;
constexpr int kPowerRounds = 5;
constexpr uint8_t kPowerOnRequested = 2, kPowerOffRequested = 0, kPowerNone = 3;

constexpr const char* kWakeLockName = "LPM_LOCK_KEY";
constexpr const char* kWakeHoldName = "LPM_WAKE_KEY";  // a wake handler's own, while it runs
constexpr int kWakeLockBlock = 24;  // wake-lock writes: the text followed by zero bytes
constexpr const char* kWakeLockNode = "/sys/power/wake_lock";
constexpr const char* kWakeUnlockNode = "/sys/power/wake_unlock";
constexpr const char* kAutosleepNode = "/sys/power/autosleep";
constexpr const char* kUsbDusb = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr const char* kUsbEnable = "/sys/devices/virtual/android_usb/android0/enable";
constexpr const char* kAudioPaMode = "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode";
constexpr const char* kGpsLed = "/sys/bus/platform/drivers/ledctrl/gps_led";
constexpr const char* kGpioExport = "/sys/class/gpio/export";
constexpr int kCanGpio = 7;

constexpr long kWaitNetGpsLimitS = 360;  // of running time (the monotonic clock)
constexpr int kCycleRoundS = 5;
constexpr int kMinAlarmPeriodS = 4;
// BackupBatteryInterval beyond a day is capped to a day: a sleeping module
// always has a timed wake it reaches.
constexpr long long kMaxAlarmMinutes = 1440;
constexpr int kRecordAckTimeoutMs = 15000;  // a wake's record: the broker's acknowledgement

std::atomic<int> m_lpm{IOT_LPM_MAIN_BATTERY};
std::atomic<int> sys_sleeping{0};
std::atomic<int> rtc_disabled{0};
std::atomic<int> lowPower_flag{0};
std::atomic<int> main_battery_counter{0};
std::atomic<long long> wait_start{0};  // powerpeer::uptime_s() at the start of the wait
std::atomic<bool> lpm_started{false};
std::atomic<bool> sleep_deferred_logged{false};
timer_t alarm_timer;
std::atomic<bool> alarm_armed{false};
std::atomic<int> wakes_in_progress{0};  // wake handlers between their hold and its release
// The cycle thread of init_lpm runs while its generation is current (tests
// end it with lpm_reset_for_test).
std::atomic<unsigned> cycle_generation{0};
std::atomic<int> cycle_threads{0};

// Entering and leaving sleep (with the watchdog switch that goes with each)
// never interleave: the cycle thread, the wake handler and the alarm meet here.
std::mutex& sleep_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may run at exit
  return *m;
}

// A firmware transfer during which the module must neither power off nor
// sleep: the OTA mode (cloud jobs and controller updates) or the MCU line
// taken by the MCU's boot-mode update. Null when none runs.
const char* transfer_in_progress() {
  // When both transfers run, the OTA update is the one named in the log.
  if (powerpeer::ota_running()) return "a firmware update";
  if (powerpeer::mcu_boot_mode()) return "the MCU boot-mode update";
  return nullptr;
}

// ---- low-battery power-off ----------------------------------------------------

void* low_power_task(void*) {
  // Read again here because the main battery may have returned between the start of the thread and
  // its first instruction.
  if (lowPower_flag.load() != 1) {
    dmsg("LOWPOWER_DISABLE \r");
    return nullptr;
  }
  if (const char* t = transfer_in_progress()) {
    mlog(LOG_ERROR, "%d/%s power-off deferred: %s is in progress\n", __LINE__, __func__, t);
    lowPower_flag = 0;
    return nullptr;
  }
  int threshold = get_lowpower_threshold();
  if (notify_ble_ready_to_sleep(threshold) == 1) {
    // The main battery may have come back while the board was asked.
    if (lowPower_flag.load() != 1) {
      dmsg("LOWPOWER_DISABLE \r");
      return nullptr;
    }
    powerpeer::post_event(3);
    // The event leaves before the module goes down (at once, it would be lost).
    powerpeer::wait_published(3000);
    // Holding off settings writes keeps the power from going while one is in progress. The
    // transfer check is repeated because an update may have begun while the board was asked or the
    // event was being published.
    settings_write_hold();
    if (const char* t = transfer_in_progress()) {
      settings_write_release();
      mlog(LOG_ERROR, "%d/%s power-off deferred: %s is in progress\n", __LINE__, __func__, t);
    } else {
      mlog(LOG_DEBUG, "%d/%s main battery gone: power off\n", __LINE__, __func__);
      powerpeer::poweroff_now();
      settings_write_release();  // only reached when the power-off did not happen
      mlog(LOG_ERROR, "%d/%s the module did not power off\n", __LINE__, __func__);
    }
  }
  // Also reached when the board stayed silent or the power-off failed, so that another 61 seconds
  // without the main battery can start a new attempt.
  lowPower_flag = 0;
  return nullptr;
}

// ---- wake lock, autosleep and USB nodes -----------------------------------------

// Texts of one node's failures: missing, open error, write error (with the text).
struct NodeTexts {
  const char* missing;
  const char* open_error;
  const char* write_error;
};
constexpr NodeTexts kCreateTexts = {"Sysfs node '/sys/power/wake_lock' does not exist!",
                                    "open sysfs node '/sys/power/wake_lock' error!",
                                    "Failed to write '%s' to sysfs node '/sys/power/wake_lock'!"};
constexpr NodeTexts kLockTexts = {"Sysfs node %s does not exist!\n", "open sysfs node %s error!\n",
                                  "Failed to write '%s' to sysfs node '%s'!"};
constexpr NodeTexts kUnlockTexts = {"Sysfs node %s does not exist!", "open sysfs node %s error!",
                                    "Failed to write '%s' to sysfs node '/sys/power/wake_unlock'!"};
constexpr NodeTexts kAutosleepTexts = {
    "Sysfs node '/sys/power/autosleep' does not exist!",
    "open sysfs node '/sys/power/autosleep' error!",
    "Failed to write '%s' to sysfs node '/sys/power/autosleep'!"};

// Writes LEN bytes of DATA (whose text is TEXT) to NODE; logs a failure with
// the node's texts. 1 on success.
int node_write(const char* node, const void* data, size_t len, const char* text,
               const NodeTexts& t) {
  // The caller passes an explicit length, so the data may hold zero bytes; the separate text
  // serves only the log.
  int rc = plat::sysfs_write(node, data, len);
  if (rc == plat::kSysfsOk) return 1;
  char line[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  // The texts take different numbers of arguments: kCreateTexts has no place for the node,
  // kLockTexts does. Surplus printf arguments are ignored, so one call form fits every set,
  // provided a text's placeholders keep this order.
  if (rc == plat::kSysfsMissing)
    std::snprintf(line, sizeof line, t.missing, node);
  else if (rc == plat::kSysfsOpenFailed)
    std::snprintf(line, sizeof line, t.open_error, node);
  else
    std::snprintf(line, sizeof line, t.write_error, text, node);
#pragma GCC diagnostic pop
  size_t n = std::strlen(line);
  // Some texts already end in a newline and others do not; this gives each log entry exactly one.
  mlog(LOG_ERROR, "%s%s", line, (n > 0 && line[n - 1] == '\n') ? "" : "\n");
  return 0;
}

// A wake-lock write: TEXT in a zero-filled 24-byte block.
int wakelock_write(const char* node, const char* text, const NodeTexts& t) {
  char block[kWakeLockBlock];
  std::memset(block, 0, sizeof block);
  size_t n = std::strlen(text);
  // At least one zero byte must follow the text, so 23 characters is the limit. "LPM_LOCK_KEY
  // 1000" has 17 and is followed by 7 zero bytes.
  if (n >= sizeof block) {
    mlog(LOG_ERROR, "wake lock text '%s' longer than %d characters refused\n", text,
         kWakeLockBlock - 1);
    return 0;
  }
  std::memcpy(block, text, n);
  return node_write(node, block, sizeof block, text, t);
}

// The lock name of a (NAME, LEN) pair: LEN is its length plus one.
bool lock_name(const char* name, int len, char* out, size_t cap) {
  // A length of 1 means an empty name and is refused. "LPM_LOCK_KEY" comes with 13: at most 12
  // characters are copied, and the terminator fits because the length may not exceed the buffer's
  // size.
  if (!name || len <= 1 || static_cast<size_t>(len) > cap) return false;
  // A zero byte before the stated length ends the name early; if it is the first byte, the name is
  // empty and the result is false.
  size_t n = strnlen(name, static_cast<size_t>(len - 1));
  std::memcpy(out, name, n);
  out[n] = '\0';
  return n > 0;
}

int pin_write(const char* node, const char* value) {
  int rc = plat::sysfs_write(node, value);
  if (rc == plat::kSysfsOk) return 1;
  mlog(LOG_ERROR, "%d/%s writing '%s' to %s failed (%s)\n", __LINE__, __func__, value, node,
       rc == plat::kSysfsMissing ? "no such node" : "write error");
  return 0;
}

// ---- sleep ---------------------------------------------------------------------
//
// One owner orders sleep, wake and the watchdog switch: every transition of
// the cycle (its state, sys_sleeping, the radio, GPS and link, the watchdog)
// is decided and done under sleep_mutex(), so a wake cannot interleave with
// a decision to sleep. The two invariants it keeps: the MCU watchdog is on
// whenever the module is awake, and off once it was sent to sleep.

int goto_sleep_locked() {
  powerpeer::flight_mode(1);
  Qv_wakelock_unlock(kWakeLockName, static_cast<int>(std::strlen(kWakeLockName)) + 1);
  // Marked before autosleep is switched on: the kernel may freeze this task
  // right after that write, and the wake-up must find the module asleep.
  sys_sleeping = 1;
  settings_write_hold();  // no sleep while a settings write is in progress
  int autosleep = Qv_autosleep_enable();
  settings_write_release();
  if (autosleep != 1) {
    // The kernel was not told to sleep: the module stays awake, so it is not
    // counted as asleep and keeps its radio and wake lock.
    Qv_wakelock_lock(kWakeLockName, static_cast<int>(std::strlen(kWakeLockName)) + 1);
    sys_sleeping = 0;
    powerpeer::flight_mode(0);
    mlog(LOG_ERROR, "%d/%s autosleep could not be switched on: staying awake\n", __LINE__,
         "goto_sleep");
    return 0;
  }
  if (get_enable_check_nv() == 1) disable_usb();
  dmsg("\n\n\n\n\n%d/%s >>>>>>>>>>>>>>>>>>>goto sleep success\n\n\n\n\n\n\n\n", __LINE__,
       "goto_sleep");
  return 1;
}

int disable_sleep_locked() {
  if (sys_sleeping.load() != 1) return 0;
  // The wake lock first: with autosleep still on, the kernel may suspend
  // again at any moment until it is held.
  Qv_wakelock_lock(kWakeLockName, static_cast<int>(std::strlen(kWakeLockName)) + 1);
  powerpeer::flight_mode(0);
  sys_sleeping = 0;
  Qv_autosleep_disable();
  return 1;
}

// A wake handler's own hold on the system, written before anything else it
// does (it may wait for sleep_mutex meanwhile). A lock of its own: the cycle's
// release of LPM_LOCK_KEY on its way to sleep must not end it.
void hold_awake() {
  ++wakes_in_progress;
  Qv_wakelock_lock(kWakeHoldName, static_cast<int>(std::strlen(kWakeHoldName)) + 1);
}
void release_hold() {
  Qv_wakelock_unlock(kWakeHoldName, static_cast<int>(std::strlen(kWakeHoldName)) + 1);
  --wakes_in_progress;
}

// Awake: the watchdog is on (switched on only when it is off).
void watchdog_on_locked() {
  if (get_ping_status() != 1) iot_ctl_mcu_watchdog(1);
}

// Back to work after a wake: leave sleep, watchdog on, GPS and link on.
// Caller holds sleep_mutex.
void wake_locked() {
  disable_sleep_locked();
  watchdog_on_locked();
  powerpeer::gps_power(1);
  powerpeer::link(1);
}

// Sleep from the cycle: watchdog off and sleep. Caller holds sleep_mutex.
// When the kernel refuses to sleep, the module is awake: its watchdog goes
// back on, and the next round (state SLEEPING, not asleep) tries again.
void sleep_locked() {
  m_lpm = IOT_LPM_SLEEPING;
  iot_ctl_mcu_watchdog(0);
  if (goto_sleep_locked() != 1) {
    watchdog_on_locked();
    mlog(LOG_ERROR, "%d/%s sleep refused: watchdog back on, trying again next round\n", __LINE__,
         "rp410_backup_battery_handle");
  }
}

// The cycle runs only on the backup battery, in a normal boot, with a usable
// wake alarm; otherwise it is in state MAIN_BATTERY.
bool cycle_off() {
  return iot_check_main_battery_mode() == 1 || check_factory_booting() != 1 ||
         rtc_disabled.load() != 0;
}

// The cycle thread waits for its next round here; a wake makes it run at once.
std::mutex& round_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& round_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
bool round_due = false;  // under round_mutex

void round_now() {
  std::lock_guard<std::mutex> lk(round_mutex());
  round_due = true;
  round_cv().notify_all();
}

// Sleep is entered only when no firmware transfer runs; logged once per deferral.
bool may_sleep() {
  const char* t = transfer_in_progress();
  if (!t) {
    // Re-arms the log, so the next transfer that defers sleep is reported again.
    sleep_deferred_logged = false;
    return true;
  }
  // exchange() returns the old value, so only the first refused round writes the message, not one
  // every 5 seconds.
  if (!sleep_deferred_logged.exchange(true))
    mlog(LOG_ERROR, "%d/%s sleep deferred: %s is in progress\n", __LINE__,
         "rp410_backup_battery_handle", t);
  return false;
}

void wait_for_net_gps() {
  long waited = static_cast<long>(powerpeer::uptime_s() - wait_start.load());
  dmsg("Waiting goto sleep %lu/%d  ******\n", static_cast<unsigned long>(waited),
       static_cast<int>(kWaitNetGpsLimitS));
  int subscribed = powerpeer::cloud_subscribed();
  int fix = subscribed ? powerpeer::gps_fix() : 0;
  bool timeout = waited > kWaitNetGpsLimitS;
  if (!timeout && !(subscribed && fix)) {
    if (subscribed)
      mlog(LOG_DEBUG, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__,
           "rp410_backup_battery_handle");
    else
      mlog(LOG_DEBUG, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting mqtt connect \n", __LINE__,
           "rp410_backup_battery_handle");
    return;
  }
  if (!may_sleep()) return;
  // The wake's record goes out before the link does: one tidy record, and
  // sleep only once the broker acknowledged it. At the end of the wait the
  // record goes out with what there is (the serving cell without a fix).
  bool delivered = false;
  if (subscribed) {
    delivered = powerpeer::publish_record(kRecordAckTimeoutMs) == 1;
    if (!delivered)
      mlog(LOG_ERROR, "%d/%s the wake's record was not acknowledged within %d ms\n", __LINE__,
           "rp410_backup_battery_handle", kRecordAckTimeoutMs);
  }
  if (!delivered && !timeout) return;  // tried again next round, until the wait ends
  powerpeer::pause_ms(1000);
  std::lock_guard<std::mutex> lk(sleep_mutex());
  // The main battery may be back meanwhile: no sleep, the cycle ends.
  if (cycle_off()) {
    m_lpm = IOT_LPM_MAIN_BATTERY;
    watchdog_on_locked();
    return;
  }
  // A wake or a forced wake meanwhile restarted the cycle; an update may have begun.
  if (m_lpm.load() != IOT_LPM_WAITING_NET_GPS || !may_sleep()) return;
  powerpeer::link(0);
  powerpeer::gps_power(0);
  if (timeout)
    mlog(LOG_DEBUG, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__,
         "rp410_backup_battery_handle");
  if (delivered)
    mlog(LOG_DEBUG, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__,
         "rp410_backup_battery_handle");
  sleep_locked();
}

void* rp410_backup_battery_handle(void* arg) {
  const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  ++cycle_threads;
  while (cycle_generation.load() == generation) {
    plat::suspend_point();  // like every task of a suspended module, it runs only while awake
    if (cycle_generation.load() != generation) break;
    rp410_backup_battery_round();
    std::unique_lock<std::mutex> lk(round_mutex());
    round_cv().wait_for(lk, std::chrono::seconds(kCycleRoundS),
                        [&] { return round_due || cycle_generation.load() != generation; });
    round_due = false;
  }
  --cycle_threads;
  return nullptr;
}

}  // namespace

// ---- low-battery power-off ------------------------------------------------------

void check_lowPower() {
  plat::suspend_point();  // the supervision loop does not run while the module sleeps
  // A threshold of 0 turns the low-battery power-off off and forgets the seconds counted so far.
  if (get_lowpower_threshold() == 0) {
    main_battery_counter = 0;
    return;
  }
  // One second with the main battery present restarts the count, so the absence must be unbroken.
  // Clearing the flag also stops a task that is still waiting for the board's answer.
  if (powerpeer::main_battery_status() != 0) {
    main_battery_counter = 0;
    lowPower_flag = 0;
    return;
  }
  // fetch_add() returns the old count, so the 60th second gives 59 + 1 = 60 and returns, while the
  // 61st gives 61 and goes on.
  if (main_battery_counter.fetch_add(1) + 1 <= kMainBatteryAbsentLimit) return;
  main_battery_counter = 0;
  if (lowPower_flag.load() == 1) return;
  // Set before the thread starts, because the task gives up at once unless it reads 1.
  lowPower_flag = 1;
  if (tk::Thread_start(low_power_task, nullptr) == 0) {
    mlog(LOG_ERROR, "%d/%s the power-off thread could not be started\n", __LINE__, __func__);
    lowPower_flag = 0;
  }
}

int get_lowPower_status() { return lowPower_flag.load(); }
void set_lowPower_status(int v) { lowPower_flag = v; }

// Any non-empty answer counts as consent; its content is not examined. The caller goes on with the
// power-off only on 1.
int notify_ble_ready_to_sleep(int threshold) {
  // Low byte first, unlike the keep-alive frames: a threshold of 300 (0x012C) is sent as 2C 01.
  const uint8_t data[2] = {static_cast<uint8_t>(threshold), static_cast<uint8_t>(threshold >> 8)};
  uint8_t req[12];
  int len =
      powerpeer::frame_build(req, sizeof req, kAddrBle, kAddrService, kMsgReadyToSleep, data, 2);
  for (int i = 0; i < kReadyToSleepTries; ++i) {
    uint8_t answer[kAnswerMax];
    std::memset(answer, 0, sizeof answer);
    if (powerpeer::mcu_request(kMsgReadyToSleep, req, len, answer) > 0) return 1;
    dmsg("not response \r");
  }
  return 0;
}

// ---- sleep cycle ------------------------------------------------------------------

int iot_check_main_battery_mode() {
  uint8_t b[6];
  // The host may write the record while it is read, so each byte is loaded atomically. The six
  // bytes together are still no single snapshot.
  for (int i = 0; i < 6; ++i) b[i] = __atomic_load_n(&mBakBatInfo[i], __ATOMIC_RELAXED);
  // A record starting 01 00 00 01 gives 0, running from the backup battery; an all-zero record is
  // not valid and gives 1.
  bool valid = (b[0] | b[1]) != 0;
  return (valid && b[3] == 1) ? 0 : 1;
}

static int lpm_alarm_period_s(long long minutes) {
  if (minutes > kMaxAlarmMinutes) {
    mlog(LOG_ERROR, "%d/%s BackupBatteryInterval %lld minutes is more than a day: %lld used\n",
         __LINE__, "init_lpm", minutes, kMaxAlarmMinutes);
    minutes = kMaxAlarmMinutes;
  }
  long long period = minutes * 60;
  if (period > INT_MAX) period = INT_MAX;
  if (period < 0) period = 0;
  return static_cast<int>(period);
}

int init_lpm() {
  if (lpm_started.exchange(true)) {
    mlog(LOG_ERROR, "%d/%s the sleep cycle runs already\n", __LINE__, __func__);
    return 1;
  }
  sys_sleeping = 0;
  // BackupBatteryInterval counts minutes.
  int period = lpm_alarm_period_s(get_backupbattery_interval());
  dmsg("%s *** mBackupBattery_interval:%d \n", __func__, period);
  if (powerpeer::wake_events(qv_wakeup_hander) != 0)
    mlog(LOG_ERROR, "%d/%s wake events cannot be received\n", __LINE__, __func__);
  if (period > kMinAlarmPeriodS) {
    if (powerpeer::wake_alarm(&alarm_timer, posix_timer_hander, period) == 0) {
      alarm_armed = true;
      rtc_disabled = 0;
    } else {
      // Without a timed wake a sleeping module would be unreachable until a pin
      // event: the cycle does not sleep at all.
      rtc_disabled = 1;
      mlog(LOG_ERROR,
           "%d/%s the wake alarm could not be armed: the module does not sleep on its backup "
           "battery\n",
           __LINE__, __func__);
    }
  } else {
    rtc_disabled = 1;
  }
  const unsigned generation = cycle_generation.load();
  if (tk::Thread_start(rp410_backup_battery_handle,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(generation))) == 0)
    mlog(LOG_ERROR, "%d/%s the sleep-cycle thread could not be started\n", __LINE__, __func__);
  if (!Qv_wakelock_create(kWakeLockName, static_cast<int>(std::strlen(kWakeLockName)) + 1))
    mlog(LOG_ERROR, "init_lpm Create wake lock error!\n");
  return 1;
}

int get_lpm_status() { return m_lpm.load(); }
int get_sys_sleeping() { return sys_sleeping.load(); }

void rp410_backup_battery_round() {
  if (cycle_off()) {
    std::lock_guard<std::mutex> lk(sleep_mutex());
    m_lpm = IOT_LPM_MAIN_BATTERY;
    if (sys_sleeping.load() == 1) {
      // Back on the main battery while asleep: the module goes back to work
      // (otherwise it would stay in flight mode for good).
      wake_locked();
      mlog(LOG_DEBUG, "%d/%s main battery back: leaving sleep\n", __LINE__,
           "rp410_backup_battery_handle");
    }
    watchdog_on_locked();  // a forced wake may have left it off
    return;
  }
  std::unique_lock<std::mutex> lk(sleep_mutex());
  int s = m_lpm.load();
  if (s == IOT_LPM_MAIN_BATTERY) {
    m_lpm = IOT_LPM_BEGIN;
    s = IOT_LPM_BEGIN;
  }
  switch (s) {
    case IOT_LPM_BEGIN:
      watchdog_on_locked();
      powerpeer::gps_power(1);
      powerpeer::link(1);
      m_lpm = IOT_LPM_WAITING_NET_GPS;
      wait_start = powerpeer::uptime_s();
      mlog(LOG_DEBUG, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, "rp410_backup_battery_handle");
      break;
    case IOT_LPM_WAITING_NET_GPS:
      lk.unlock();  // the wait publishes and takes the mutex for the sleep itself
      wait_for_net_gps();
      break;
    case IOT_LPM_SLEEPING:
      // Awake while sent to sleep: sleep again, unless a wake is on its way in.
      if (wakes_in_progress.load() == 0 && may_sleep()) sleep_locked();
      break;
    default:
      break;
  }
}

int mcu_force_disable_sleeping() {
  hold_awake();
  mlog(LOG_DEBUG, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, __func__);
  {
    std::lock_guard<std::mutex> lk(sleep_mutex());
    m_lpm = IOT_LPM_BEGIN;
    wake_locked();
  }
  release_hold();
  round_now();
  return 1;
}

// Takes the sleep steps at once, without the cycle's checks for a transfer or its state; the
// watchdog is left as it is.
int goto_sleep() {
  std::lock_guard<std::mutex> lk(sleep_mutex());
  return goto_sleep_locked();
}

int disable_sleep() {
  std::lock_guard<std::mutex> lk(sleep_mutex());
  return disable_sleep_locked();
}

void qv_wakeup_hander(int id) {
  const bool wakes = id >= 4 && id <= 6;
  if (wakes) hold_awake();
  char text[64];
  mlog(LOG_DEBUG, "%s", powerpeer::wake_event_text(id, text, sizeof text));
  dmsg("\n\n%d/%s Wakeup entry <<<<<<<<< %d \n\n", __LINE__, __func__, id);
  if (!wakes) return;
  {
    std::lock_guard<std::mutex> lk(sleep_mutex());
    dmsg("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< %d \n\n\n\n\n\n\n\n", __LINE__, __func__, id);
    // Back on the main battery (the board raises this line when it returns):
    // the cycle ends, whatever its state.
    if (cycle_off())
      m_lpm = IOT_LPM_MAIN_BATTERY;
    else if (m_lpm.load() == IOT_LPM_SLEEPING)
      m_lpm = IOT_LPM_BEGIN;
    wake_locked();
  }
  release_hold();
  round_now();
}

void posix_timer_hander(union sigval) {
  hold_awake();
  mlog(LOG_DEBUG, "%d/%s entry.\n", __LINE__, __func__);
  {
    std::lock_guard<std::mutex> lk(sleep_mutex());
    if (m_lpm.load() == IOT_LPM_MAIN_BATTERY) {
      mlog(LOG_DEBUG, "%d/%s main battery online, don't report.\n", __LINE__, __func__);
    } else {
      if (m_lpm.load() == IOT_LPM_SLEEPING) m_lpm = IOT_LPM_BEGIN;
      dmsg("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__, __func__);
      wake_locked();
    }
  }
  release_hold();
  round_now();
}
// ---- nodes ---------------------------------------------------------------------------

int Qv_wakelock_create(const char* name, int len) {
  char n[kWakeLockBlock];
  if (!lock_name(name, len, n, sizeof n)) return 0;
  char text[kWakeLockBlock + 8];
  // The kernel reads the number after the name as a timeout, so this lock expires by itself. The
  // suffix takes 5 of the 23 characters wakelock_write() accepts, which leaves 18 for the name.
  std::snprintf(text, sizeof text, "%s 1000", n);
  return wakelock_write(kWakeLockNode, text, kCreateTexts);
}

int Qv_wakelock_lock(const char* name, int len) {
  char n[kWakeLockBlock];
  if (!lock_name(name, len, n, sizeof n)) return 0;
  // Without a number after the name the lock has no timeout and lasts until Qv_wakelock_unlock()
  // is called with the same name.
  return wakelock_write(kWakeLockNode, n, kLockTexts);
}

int Qv_wakelock_unlock(const char* name, int len) {
  char n[kWakeLockBlock];
  if (!lock_name(name, len, n, sizeof n)) return 0;
  return wakelock_write(kWakeUnlockNode, n, kUnlockTexts);
}

int Qv_autosleep_enable() { return node_write(kAutosleepNode, "mem", 3, "mem", kAutosleepTexts); }
int Qv_autosleep_disable() { return node_write(kAutosleepNode, "off", 3, "off", kAutosleepTexts); }

int disable_usb() {
  dmsg("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
  int ok = pin_write(kUsbDusb, "0");
  // The second node is written even if the first write failed; the result is 1 only when both
  // succeeded.
  ok &= pin_write(kUsbEnable, "0");
  return ok;
}

// Writes the two nodes in the reverse order of disable_usb().
int enable_usb() {
  dmsg("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
  int ok = pin_write(kUsbEnable, "1");
  ok &= pin_write(kUsbDusb, "1");
  return ok;
}

// ---- key line and bike power ------------------------------------------------------

int notify_ble_reset_key_line(int state) {
  const uint8_t s = static_cast<uint8_t>(state);
  const uint8_t data[2] = {s, 0x00};
  uint8_t req[12];
  int len = powerpeer::frame_build(req, sizeof req, kAddrBle, kAddrService, kMsgKeyLine, data, 2);
  for (int i = 0; i < kKeyLineTries; ++i) {
    uint8_t answer[kAnswerMax];
    std::memset(answer, 0, sizeof answer);
    int n = powerpeer::mcu_request(kMsgKeyLine, req, len, answer);
    if (n == 0) {
      dmsg("not response \r");
      continue;
    }
    // Bytes 3 and 4 carry the message number low byte first (0xF403 as 03 F4), and byte 7 must
    // repeat the state asked for. Any other answer uses up one of the five tries.
    if (n >= 8 && answer[3] == 0x03 && answer[4] == 0xF4 && answer[7] == s) return 1;
  }
  return 0;
}

int get_ctrl_ecu_info(uint8_t on, uint16_t* flag) {
  // The key line belongs to a running update (a motor controller is flashed
  // with the board holding it): nothing goes out, the command is refused.
  if (const char* what = powerpeer::update_holder()) {
    mlog(LOG_ERROR, "%d/%s bike power %s refused: the %s update is running\n", __LINE__, __func__,
         on ? "on" : "off", what);
    if (flag) *flag = 0;
    return 0;
  }
  const uint8_t target = on ? kPowerOnRequested : kPowerOffRequested;
  uint8_t query[10];
  int qlen = powerpeer::frame_build(query, sizeof query, kAddrLockQuery, kAddrService,
                                    kMsgSysStatus, nullptr, 0);
  powerpeer::set_system_power(target);
  int switched = 0;
  for (int round = 0; round < kPowerRounds && !switched; ++round) {
    if (notify_ble_reset_key_line(1) != 1) continue;
    uint8_t answer[kAnswerMax];
    std::memset(answer, 0, sizeof answer);
    int n = powerpeer::lock_request(kMsgSysStatus, query, qlen, 2, answer);
    if (n >= 8 && answer[3] == 0x07 && answer[4] == 0xF1 && answer[7] == target) switched = 1;
  }
  powerpeer::set_system_power(kPowerNone);
  int released = notify_ble_reset_key_line(0);
  // Confirmed only when the bike reached the state asked and the key is free again.
  int ok = (switched && released) ? 1 : 0;
  if (!switched)
    mlog(LOG_ERROR, "%d/%s the bike did not switch %s\n", __LINE__, __func__, on ? "on" : "off");
  if (!released) mlog(LOG_ERROR, "%d/%s the key line was not released\n", __LINE__, __func__);
  if (flag) *flag = static_cast<uint16_t>(ok);
  return ok;
}

// ---- board pins ------------------------------------------------------------------------

int init_lte_gpio() {
  // Both pins are written even if the first fails, and the result is 1 only when both writes
  // succeed.
  int ok = pin_write(kAudioPaMode, "4");
  ok &= pin_write(kGpsLed, "1");
  return ok;
}

int init_can_gpio() {
  char text[16], node[64];
  std::snprintf(text, sizeof text, "%d", kCanGpio);
  // The export comes first because the kernel creates the gpio7 directory only for an exported
  // pin. If this write is refused, direction and value are still written, but the result is 0.
  int ok = pin_write(kGpioExport, text);
  std::snprintf(node, sizeof node, "/sys/class/gpio/gpio%d/direction", kCanGpio);
  ok &= pin_write(node, "out");
  std::snprintf(node, sizeof node, "/sys/class/gpio/gpio%d/value", kCanGpio);
  ok &= pin_write(node, "1");
  return ok;
}

void lpm_reset_for_test(int lpm, int sleeping, int rtc) {
  // A cycle thread of an earlier init_lpm ends first, and its alarm with it.
  ++cycle_generation;
  round_now();
  for (int i = 0; i < 1000 && cycle_threads.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (alarm_armed.exchange(false)) powerpeer::wake_alarm_stop(alarm_timer);
  {
    std::lock_guard<std::mutex> lk(round_mutex());
    round_due = false;
  }
  lpm_started = false;
  m_lpm = lpm;
  sys_sleeping = sleeping;
  rtc_disabled = rtc;
  lowPower_flag = 0;
  main_battery_counter = 0;
  wait_start = 0;
  sleep_deferred_logged = false;
}
