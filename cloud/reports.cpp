#include "cloud/reports.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cloud/mqtt_session.h"
#include "cloud/peers.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "core/log.h"
#include "core/thread_kit.h"

namespace {

std::atomic<unsigned> tidyDataTopic_report_cnt{0};
std::atomic<unsigned> battery_report_cnt{0};

// Each builder has its own record and text buffers on its stack, so reports
// built on different threads never share an area.
struct Outgoing {
  uint8_t record[kRecordMax];
  char text[kHexTextMax + 1];
  char topic[kTopicMax];
};

// Counts one allowed online pass on CNT; 1 when the interval has passed (CNT reset).
int schedule_pass(std::atomic<unsigned>& cnt, int interval, const char* count_line) {
  // A pass in another mode or without a session is not counted, but the count is kept, so it goes
  // on from the same number once passes are allowed again.
  if (!working_or_test_mode()) return 0;
  if (cloudpeer::online_status() != 1) return 0;
  unsigned n = ++cnt;
  dmsg(count_line, n);
  // A report is due once the count exceeds the interval: with 60 the 61st counted pass sends, with
  // 0 every counted pass does. A negative interval becomes a huge unsigned number and holds the
  // report back.
  if (static_cast<unsigned>(interval) >= n) return 0;
  cnt = 0;
  return 1;
}

}  // namespace

void report_position(PositionValues* pos) {
  std::memset(pos, 0, sizeof *pos);
  // Set before the fix is tried, because the fix path returns early and must leave the cell values
  // marked unknown.
  pos->mcc = pos->mnc = pos->cell_id = pos->lac_id = -1;
  if (cloudpeer::gps_fix(pos) == 1) {
    pos->fix = true;
    return;
  }
  dmsg("gps_info failed \r");
  pos->fix = false;
  cloudpeer::cellinfo(pos);
  dmsg("Base station: mcc       --  %d   --- \r\n", pos->mcc);
  dmsg("Base station: mnc       --  %d   --- \r\n", pos->mnc);
  dmsg("Base station: cell_id   --  %d   --- \r\n", pos->cell_id);
  dmsg("Base station: lac_id    --  %d   --- \r\n", pos->lac_id);
}

void gather_tidy_values(TidyValues* v) {
  std::memset(v, 0, sizeof *v);
  report_position(&v->pos);
  v->csq = cloudpeer::csq();
  McValues mc;
  cloudpeer::mc_values(&mc);
  v->odo = mc.odo;
  v->odorange = mc.odorange;
  v->backup_voltage = cloudpeer::backup_voltage();
  v->bits = cloudpeer::status_bits();
  dmsg("iot_battery_pack_voltage   --  %d   --- \r\n", v->backup_voltage);
  dmsg("BitsField8   --  %d   --- \r\n", v->bits);
  dmsg("ErrorStatus           --  %d   --- \r\n", static_cast<int>(mc.ErrorStatus));
  dmsg("odo                   --  %d   --- \r\n", static_cast<int>(mc.odo));
  dmsg("odorange              --  %d   --- \r\n", mc.odorange);
  dmsg("Field8                   --  %d   --- \r\n", v->bits);
  // Each call takes the oldest code off the queue, so error1 is older than error2; with one code
  // queued, error2 is 0. Calling this function therefore uses up codes even if nothing is sent.
  v->error1 = cloudpeer::error_code_take();
  v->error2 = cloudpeer::error_code_take();
  v->interval = static_cast<uint16_t>(get_tidyData_report_interval());
}

namespace {
// The next tidy record as hex text with its topic; the text's length.
int tidy_outgoing(Outgoing* o) {
  TidyValues v;
  gather_tidy_values(&v);
  char imei[32];
  cloudpeer::topic_imei(imei, sizeof imei);
  std::snprintf(o->topic, sizeof o->topic, kTopicTidy, imei);
  dmsg(" %d /%s : pub topic:%s\n", __LINE__, "post_iot_tidy_data_message", o->topic);
  int len = build_tidy_record(v, o->record);
  int n = record_to_hex(o->record, len, o->text, sizeof o->text);
  dmsg(" \r\n tidyData_post: %s \r\n", o->text);
  return n;
}
}  // namespace

int post_iot_tidy_data_message(int) {
  Outgoing o;
  int n = tidy_outgoing(&o);
  return dev_mqtt_post(o.topic, o.text, n);
}

int post_iot_tidy_data_acked(int timeout_ms) {
  Outgoing o;
  int n = tidy_outgoing(&o);
  return mqtt_post_acked(o.topic, o.text, n, timeout_ms);
}

int post_iot_battery_data_message(int) {
  BatteryValues b;
  cloudpeer::battery_values(&b);
  int count = b.BatteryNumber;
  if (count == 0) return 0;
  if (count > 3) {
    // More than three slots do not exist; an unknown count sends nothing.
    dmsg("battery number %d unknown \r\n", count);
    return 0;
  }
  int rc = 0;
  for (int slot = 0; slot < count; ++slot) {
    Outgoing o;
    // Values are read again for each slot, so a later slot does not report what was read before
    // the previous post. The loop bound stays at the count checked above, which keeps slot within
    // 0..2.
    cloudpeer::battery_values(&b);
    dmsg("Battery1Address   --  %d   --- \r\n", b.soc_source[0]);
    dmsg("BatteryCapacity   --  %d   --- \r\n", b.capacity[0]);
    dmsg("BatterySoC   --  %d   --- \r\n", b.soc[0]);
    dmsg("BatteryPackageVoltage   --  %d   --- \r\n", b.voltage[0]);
    dmsg("BatteryCurrent   --  %d   --- \r\n", b.current[0]);
    dmsg("BatteryTemperature   --  %d   --- \r\n", b.temperature[0]);
    uint16_t interval = static_cast<uint16_t>(get_battery_report_interval());
    char imei[32];
    cloudpeer::topic_imei(imei, sizeof imei);
    std::snprintf(o.topic, sizeof o.topic, kTopicBattery, imei);
    dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, o.topic);
    int len = build_battery_record(b, slot, interval, o.record);
    int n = record_to_hex(o.record, len, o.text, sizeof o.text);
    dmsg(" \r\n mqtt_post: %s \r\n", o.text);
    // The caller gets the result of the last slot's post.
    rc = dev_mqtt_post(o.topic, o.text, n);
  }
  return rc;
}

int post_iot_event_trigger_message(int event) {
  Outgoing o;
  // The threshold is looked up for event 3 alone, the one event whose record carries it.
  uint16_t threshold = event == 3 ? static_cast<uint16_t>(get_lowpower_threshold()) : 0;
  char imei[32];
  cloudpeer::topic_imei(imei, sizeof imei);
  std::snprintf(o.topic, sizeof o.topic, kTopicEvent, imei);
  dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, o.topic);
  int len = build_event_record(event, threshold, o.record);
  int n = record_to_hex(o.record, len, o.text, sizeof o.text);
  dmsg(" \r\n event_post: %s \r\n", o.text);
  return dev_mqtt_post(o.topic, o.text, n);
}

int post_iot_common_data_message() {
  Outgoing o;
  CommonValues v;
  std::memset(&v, 0, sizeof v);
  report_position(&v.pos);
  v.csq = cloudpeer::csq();
  cloudpeer::mc_values(&v.mc);
  cloudpeer::battery_values(&v.bat);
  v.backup_voltage = cloudpeer::backup_voltage();
  dmsg("iot_battery_pack_voltage   --  %d   --- \r\n", v.backup_voltage);
  dmsg("BatteryCapacity       --  %d   --- \r\n", v.bat.capacity[0]);
  dmsg("BatteryCurrent        --  %d   --- \r\n", v.bat.current[0]);
  dmsg("BatteryPackageVoltage --  %d   --- \r\n", v.bat.voltage[0]);
  dmsg("BatteryTemperature    --  %d   --- \r\n", v.bat.temperature[0]);
  dmsg("BatteryNumber            --  %d   --- \r\n", v.bat.BatteryNumber);
  dmsg("mc_info.BikeSpeed   --  %d   --- \r\n", v.mc.BikeSpeed);
  dmsg("mc_info.Candence   --  %d   --- \r\n", v.mc.Candence);
  dmsg("CurrentSupportLevel   --  %d   --- \r\n", v.mc.CurrentSupportLevel);
  dmsg("ErrorStatus           --  %d   --- \r\n", static_cast<int>(v.mc.ErrorStatus));
  dmsg("HumanPower            --  %d   --- \r\n", v.mc.HumanPower);
  dmsg("MotorPowerOut         --  %d   --- \r\n", v.mc.MotorPowerOut);
  dmsg("odo                   --  %d   --- \r\n", static_cast<int>(v.mc.odo));
  dmsg("odorange              --  %d   --- \r\n", v.mc.odorange);
  v.bits = cloudpeer::status_bits();
  v.alarm_bits = cloudpeer::alarm_bits();
  dmsg("gyro_alarm                   --  %d   --- \r\n", v.alarm_bits);
  dmsg("Field8                   --  %d   --- \r\n", v.bits);
  v.interval = static_cast<uint16_t>(get_mqtt_report_interval());
  // Must stay after the read into v.alarm_bits; clearing first would lose the alarms this report
  // is to carry.
  cloudpeer::clear_alarm_bits();
  char imei[32];
  // A common report is not posted under an IMEI shorter than 10 characters.
  if (!cloudpeer::topic_imei(imei, sizeof imei)) return 0;
  std::snprintf(o.topic, sizeof o.topic, kTopicCommon, imei);
  dmsg(" %d /%s : pub topic:%s\n", __LINE__, __func__, o.topic);
  int len = build_common_record(v, o.record);
  int n = record_to_hex(o.record, len, o.text, sizeof o.text);
  dmsg(" \r\n mqtt_post: %s \r\n", o.text);
  return dev_mqtt_post(o.topic, o.text, n);
}

void tidy_data_report_loop() {
  // Read anew on each pass, so a changed setting takes effect without a restart. If the count
  // stands at 100 and the interval drops from 300 to 60, the next counted pass sends at once.
  int interval = get_tidyData_report_interval();
  if (!schedule_pass(tidyDataTopic_report_cnt, interval, "\r\n tidy_report_cnt = %d \r\n")) return;
  post_iot_tidy_data_message(1);
  cloudpeer::net_led_on();
  dmsg("\r\n tidyData_report_interval = %d \r\n", interval);
}

void battery_data_report_loop() {
  int interval = get_battery_report_interval();
  if (!schedule_pass(battery_report_cnt, interval, "\r\n battery_report_cnt = %d \r\n")) return;
  post_iot_battery_data_message(1);
  dmsg("\r\n battery_report_interval = %d \r\n", interval);
}

void* tidy_data_report_task(void*) {
  // Delays the first tidy pass by 15 seconds; the battery task starts counting without such a
  // wait.
  sleep(15);
  for (;;) {
    // Factory mode skips the whole pass, so the count stands still until that mode ends.
    if (!cloudpeer::factory_mode()) tidy_data_report_loop();
    sleep(1);
  }
  return nullptr;
}

void* battery_data_report_task(void*) {
  for (;;) {
    if (!cloudpeer::factory_mode()) battery_data_report_loop();
    sleep(1);
  }
  return nullptr;
}

// Each thread is started on its own, so one failure is logged and the others still run; the result
// is 1 in any case. Call it once: a second call would add threads that count on the same counters
// and shorten the intervals.
int init_rk410x() {
  if (tk::Thread_start(tidy_data_report_task, nullptr) == 0)
    mlog(LOG_ERROR, "%s: tidy report thread not started\n", __func__);
  if (tk::Thread_start(battery_data_report_task, nullptr) == 0)
    mlog(LOG_ERROR, "%s: battery report thread not started\n", __func__);
  if (tk::Thread_start(rp410_recovery_handle_task, nullptr) == 0)
    mlog(LOG_ERROR, "%s: recovery thread not started\n", __func__);
  return 1;
}

// Counted passes since the last due report, not the number of reports sent; it drops to 0 when one
// falls due.
unsigned tidy_report_count() { return tidyDataTopic_report_cnt.load(); }
unsigned battery_report_count() { return battery_report_cnt.load(); }
