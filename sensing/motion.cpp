#include "sensing/motion.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/sysutil.h"
#include "core/thread_kit.h"
#include "platform/paths.h"
#include "sensing/peers.h"
#include "sensing/sysfs_node.h"

namespace {

// Stands for "no device" in place of an input number; the attribute helpers refuse it before they
// touch a file.
constexpr int kNotFound = 255;
constexpr const char* kInputDir = "/sys/devices/virtual/input/input%d/%s";
constexpr const char* kCodecPower = "/sys/bus/i2c/drivers/bmi160/codec_power";
constexpr float kPi = 3.1415927410125732f;
// Seconds between two samples as the filters assume them; has to match the 100 ms sleep in
// sensor_handle_loop.
constexpr float kDt = 0.1f;
constexpr float kMoveDegrees = 3.0f;
constexpr float kTiltDegrees = 45.0f;
constexpr int kDiscardSamples = 10;
constexpr int kUprightWindows = 5;  // evaluated windows upright before "normal"

std::atomic<int> bmi160_accel_fid{kNotFound};
std::atomic<int> bmi160_gyro_fid{kNotFound};
// Raw counts per g. This is the value for range 0, used until the real range has been read.
std::atomic<float> gsensor_acc_value{16384.0f};
// Raw counts per rad/s for range 0: 16.384 counts per degree/s times 360 / 6.283.
std::atomic<float> gsensor_gyro_value{938.7618f};

// Sampling-thread state.
Kalman KalmanY, KalmanX;
AngleWindow pitch_window, roll_window;
int discarded = 0;
int upright_windows = 0;
unsigned unusable_samples = 0;
// The sensor's counts are 16 bits: a rate beyond their range is no measurement.
constexpr float kMaxRateCounts = 32768.0f;
std::atomic<float> pitch_raw{0.0f};
std::atomic<float> roll_raw{0.0f};

std::atomic<uint8_t> BikeMoveStatus{0};
std::atomic<uint8_t> alarm_info{0};
std::atomic<uint8_t> alarm_info_read{0};  // bits the last get_alarm_info_t returned

// Times are boot-time seconds (durations never follow a step of the wall
// clock); kNever: no post yet.
constexpr long kNever = -1;
std::atomic<uint8_t> move_alarm_stats{0};
std::atomic<long> move_post_mtime{kNever};
std::atomic<uint8_t> fall_alarm_stats{0};
std::atomic<long> fall_post_ftime{kNever};
// Event records to the cloud: at most one of each kind (1 tilt, 2 movement
// while locked) per kEventEveryS, as the host alarms are spaced.
constexpr long kEventEveryS = 6;
std::atomic<long> event_post_time[3] = {{kNever}, {kNever}, {kNever}};

long mono_s() { return static_cast<long>(sensingpeer::mono_ms() / 1000); }

// Publishes event CODE unless one of its kind went out less than 6 s ago.
void post_event_spaced(int code) {
  long now = mono_s();
  long last = event_post_time[code].load();
  if (last != kNever && now - last < kEventEveryS) return;
  event_post_time[code] = now;
  sensingpeer::post_event(code);
}

std::atomic<int> m_gsensor_level{0};
std::atomic<int> m_gsensor_p1{0};
std::atomic<int> m_gsensor_p2{0};
std::atomic<int> m_iot_sensor_type{0};
std::atomic<int> mdm_gsensor_enable{0};
std::atomic<tk::thread_type> sensor_handle_thread{0};

// Runs before main, so the filters have their noise terms before a sampling thread can use them.
struct KalmanInit {
  KalmanInit() {
    Kalman_init(&KalmanY);
    Kalman_init(&KalmanX);
  }
} kalman_init_once;

void attr_path(char* out, size_t cap, int dev, const char* attr) {
  std::snprintf(out, cap, kInputDir, dev, attr);
}

// The two value attributes are read ten times a second: each stays open and
// is read again from its start (as sysfs attributes allow), which costs one
// system call instead of an open, a read and a close. A failed or empty read
// closes it; the next read opens it again.
struct ValueNode {
  std::mutex mu;
  int fd = -1;
  // The input number that fd was opened for; asking for another one makes read_value_node open the
  // file again.
  int dev = kNotFound;
};
ValueNode acc_node, gyro_node;

int read_value_node(ValueNode& n, int dev, const char* attr, char* buf, int cap) {
  std::lock_guard<std::mutex> g(n.mu);
  if (n.fd < 0 || n.dev != dev) {
    if (n.fd >= 0) ::close(n.fd);
    char path[96];
    attr_path(path, sizeof path, dev, attr);
    n.fd = ::open(plat::path(path).c_str(), O_RDONLY | O_CLOEXEC);
    n.dev = dev;
    if (n.fd < 0) return 0;
  }
  ssize_t r = ::pread(n.fd, buf, static_cast<size_t>(cap), 0);
  if (r <= 0) {
    ::close(n.fd);
    n.fd = -1;
    return 0;
  }
  return static_cast<int>(r);
}

void close_value_node(ValueNode& n) {
  std::lock_guard<std::mutex> g(n.mu);
  if (n.fd >= 0) ::close(n.fd);
  n.fd = -1;
  n.dev = kNotFound;
}

// Reads "%d %d %d" from ATTR of DEV into three counts; 1 on success.
int read_triple(int dev, const char* attr, int v[3], bool verbose) {
  if (dev == kNotFound) return 0;
  char buf[32];
  // The zeroed buffer and the read size of one byte less leave a null at the end for sscanf.
  std::memset(buf, 0, sizeof buf);
  // Any name other than acc_value ends up at gyro_node, so a third attribute would need a node of
  // its own.
  ValueNode& node = std::strcmp(attr, "acc_value") == 0 ? acc_node : gyro_node;
  int rtn = read_value_node(node, dev, attr, buf, sizeof buf - 1);
  if (rtn < 2) {
    if (verbose) std::printf("## rtn < 2 \r");
    return 0;
  }
  if (std::sscanf(buf, "%d %d %d", &v[0], &v[1], &v[2]) != 3) {
    if (verbose) std::printf("## rtn != 3 \r");
    return 0;
  }
  return 1;
}

int write_attr(int dev, const char* attr, int value) {
  char path[96];
  attr_path(path, sizeof path, dev, attr);
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  // dev is tested before the write, so the path built above for input255 is never used.
  if (dev == kNotFound || sensing_write_node(path, text) != 1) {
    orvel_log(LOG_ERROR, "%d/%s set_file_buf [%d][%s] failed.\n", __LINE__, attr, dev, text);
    return 0;
  }
  return 1;
}

int read_attr(int dev, const char* attr, int* value) {
  char path[96], buf[64];
  attr_path(path, sizeof path, dev, attr);
  std::memset(buf, 0, sizeof buf);
  if (dev == kNotFound || get_file_buf(path, buf, sizeof buf - 1) < 1 ||
      std::sscanf(buf, "%d", value) != 1) {
    orvel_log(LOG_ERROR, "%d/%s get_file_buf [%d] failed.\n", __LINE__, attr, dev);
    return 0;
  }
  return 1;
}

// A parameter write: the range check first, then the attribute.
int set_param(int dev, const char* attr, int v, int lo, int hi) {
  // Three results: -1 out of range with nothing written, 0 when the write failed, 1 when it was
  // written. The range setters change their scale factor on 1 alone.
  if (v < lo || v > hi) {
    orvel_log(LOG_ERROR, "%d/%s failed.\n", __LINE__, attr);
    return -1;
  }
  return write_attr(dev, attr, v);
}

// One acceleration sample in g; VERBOSE prints why a read failed.
int read_acceleration(GsensorInfo* out, bool verbose) {
  int v[3];
  if (!out || !read_triple(bmi160_accel_fid, "acc_value", v, verbose)) return 0;
  float s = gsensor_acc_value;
  out->x = static_cast<float>(v[0]) / s;
  out->y = static_cast<float>(v[1]) / s;
  out->z = static_cast<float>(v[2]) / s;
  out->reserved = 0;
  return 1;
}

bool name_has(const char* name, const char* a, const char* b) {
  return std::strstr(name, a) || std::strstr(name, b);
}

void* sensor_handle_loop(void*) {
  pthread_setname_np(pthread_self(), "sensor_loop");
  ::sleep(10);
  for (;;) {
    // Sampling pauses in factory mode, and also when neither the working mode nor the test mode is
    // 1. Filters and windows keep their contents over the pause.
    while (sensingpeer::factory_mode() == 1 || (get_workingMode() != 1 && get_TestMode() != 1))
      ::sleep(1);
    ::usleep(100 * 1000);
    GsensorInfo acc;
    // A failed read leads back to the 100 ms sleep, so a missing sensor does not turn this into a
    // busy loop.
    if (fw_gsensor_source_info(&acc) != 1) continue;
    // Only good acceleration readings count here, so ten of them are thrown away before the
    // filters see the first.
    if (discarded < kDiscardSamples) {
      ++discarded;
      continue;
    }
    GyroscopeInfo gyro;
    // Without a gyroscope reading the whole sample is dropped, since the filters need angle and
    // rate from the same moment.
    if (get_mdm_gyroscope_info(&gyro) != 1) continue;
    sensor_process_sample(acc, gyro);
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- discovery, switch

int sensor_mdm_discover() {
  int accel = kNotFound, gyro = kNotFound;
  for (int n = 0; n <= 3; ++n) {
    char path[96], name[64];
    attr_path(path, sizeof path, n, "name");
    std::memset(name, 0, sizeof name);
    if (get_file_buf(path, name, sizeof name - 1) < 1) {
      std::printf("## get_file_buf < 1 \r");
      continue;
    }
    // Searching within the text lets the newline after the name pass. If two devices match, the
    // one with the higher number is kept.
    if (name_has(name, "icm42607_accel", "mi220_accel")) {
      accel = n;
      std::printf("##1 != NULL \r");
    } else if (name_has(name, "icm42607_gyro", "mi220_gyro")) {
      gyro = n;
      std::printf("##2 != NULL \r");
    }
  }
  bmi160_accel_fid = accel;
  bmi160_gyro_fid = gyro;
  // The open descriptors may belong to the old input numbers; closing them makes the next read
  // open the files of the new ones.
  close_value_node(acc_node);
  close_value_node(gyro_node);
  orvel_log(LOG_TRACE, "%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__,
            accel, gyro);
  std::printf("--bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", accel, gyro);
  // Both devices are needed for a 1, but a single one that was found stays stored, and its
  // readings work.
  if (accel == kNotFound) {
    std::printf("## bmi160_accel_fid == 0xff \r");
    std::fflush(stdout);
    return 0;
  }
  if (gyro == kNotFound) {
    std::printf("## bmi160_gyro_fid == 0xff \r");
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

int sensor_mdm_init() {
  if (sensor_mdm_discover() != 1) return 0;  // the sampling thread is never started
  mdm_gsensor_enable = 1;
  // The devices are switched on first. The two range calls after it are needed for more than the
  // printout: they set the scale factors, which must be right before the thread takes its first
  // sample.
  fw_sensor_enable();
  int range = 0;
  gsensor_get_measure_range(&range);
  std::printf("-------- nRange:%d -----\n", range);
  gyroscope_get_measure_range(&range);
  m_iot_sensor_type = 1;
  std::fflush(stdout);
  return load_sensor_loop();
}

int load_sensor_loop() { return sensor_handle_thread_create(); }

int sensor_handle_thread_create() {
  tk::thread_type t = tk::Thread_start(sensor_handle_loop, nullptr);
  sensor_handle_thread = t;
  return t != 0 ? 1 : 0;
}

int sensor_handle_thread_destroy() {
  // The exchange makes a second call do nothing. The cancel is just requested: the thread may
  // still run for a moment after the return.
  tk::thread_type t = sensor_handle_thread.exchange(0);
  if (t != 0) pthread_cancel(static_cast<pthread_t>(t));
  return 1;
}

int check_mdm_gsensor_enable() { return 0; }

int fw_sensor_enable() {
  int a = bmi160_accel_fid, g = bmi160_gyro_fid;
  sensing_write_node(kCodecPower, "1");
  // Writing 1, 0, 1 gives a change from off to on whatever the attribute held before, and ends
  // with the device on. Failed writes are logged but do not change the result.
  for (int v : {1, 0, 1}) write_attr(a, "enable", v);
  for (int v : {1, 0, 1}) write_attr(g, "gyro_enable", v);
  return 1;
}

int fw_sensor_disable() {
  // Reverse order of fw_sensor_enable: both devices off first, then the power.
  write_attr(bmi160_accel_fid, "enable", 0);
  write_attr(bmi160_gyro_fid, "gyro_enable", 0);
  sensing_write_node(kCodecPower, "0");
  return 1;
}

// ---------------------------------------------------------------- flags

uint8_t get_ebike_move_status() { return BikeMoveStatus; }
void set_ebike_move_status(uint8_t v) { BikeMoveStatus = v; }

void get_alarm_info_t(uint8_t* out) {
  uint8_t v = alarm_info;
  alarm_info_read = v;
  if (out) *out = v;
}

void clear_alarm_info_t() {
  // Clears just the bits that get_alarm_info_t last handed out, so an alarm raised in between is
  // kept. If 2 was read and the flags have become 3 since, 1 remains. A second clear without a new
  // read removes nothing.
  alarm_info.fetch_and(static_cast<uint8_t>(~alarm_info_read.exchange(0)));
}

// ---------------------------------------------------------------- readings

void update_acc_value(int range) {
  // Each step up in range doubles the span and halves the counts per g: a raw 8192 is 0.5 g in
  // range 0 and 1 g in range 1. Unknown ranges are treated as 0.
  switch (range) {
    case 1:
      gsensor_acc_value = 8192.0f;
      break;
    case 2:
      gsensor_acc_value = 4096.0f;
      break;
    case 3:
      gsensor_acc_value = 2048.0f;
      break;
    default:
      gsensor_acc_value = 16384.0f;
      break;
  }
}

void update_gyro_value(int range) {
  // Counts per degree/s for ranges 1 to 4, turned into counts per rad/s: range 1 gives 32.768 *
  // 360 / 6.283, about 1877.5. Range 0 and unknown values use the fixed number below.
  static constexpr float kPerRange[] = {32.768f, 65.536f, 131.072f, 262.144f};
  if (range >= 1 && range <= 4)
    gsensor_gyro_value = kPerRange[range - 1] * 360.0f / 6.283f;
  else
    gsensor_gyro_value = 938.7618f;
}

float get_gsensor_acc_value() { return gsensor_acc_value; }
float get_gsensor_gyro_value() { return gsensor_gyro_value; }

// The quiet variant, for the sampling loop, which would otherwise print ten times a second while
// the sensor is missing.
int fw_gsensor_source_info(GsensorInfo* out) { return read_acceleration(out, false); }
int fw_gsensor_get_info(GsensorInfo* out) { return read_acceleration(out, true); }

int fw_gyroscope_get_info(GyroscopeInfo* out) {
  int v[3];
  if (!out || !read_triple(bmi160_gyro_fid, "gyro_value", v, false)) return 0;
  float s = gsensor_gyro_value;
  out->x = static_cast<float>(v[0]) / s;
  out->y = static_cast<float>(v[1]) / s;
  out->z = static_cast<float>(v[2]) / s;
  return 1;
}

int fw_gyroscope_source_info(GyroscopeInfo* out) {
  orvel_log(LOG_TRACE, "%d/%s --- entry ---.\n", __LINE__, __func__);
  return fw_gyroscope_get_info(out);
}

int get_mdm_measure_gsensor_info(GsensorInfo* out) {
  if (!out) return 0;
  if (fw_gsensor_get_info(out) != 1) {
    std::printf("## get gsensor failed \r");
    // Cleared on failure, so a caller that ignores the result sees zeros instead of leftover stack
    // contents.
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}

int get_mdm_gyroscope_info(GyroscopeInfo* out) {
  if (!out) return 0;
  if (fw_gyroscope_get_info(out) != 1) {
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}

int opencpu_get_gsensor_info(GsensorInfo* out) { return get_mdm_measure_gsensor_info(out); }
int opencpu_get_gyroscope_info(GyroscopeInfo* out) { return get_mdm_gyroscope_info(out); }
int iot_get_gsensor_info(GsensorInfo* out) { return get_mdm_measure_gsensor_info(out); }
int iot_get_gyroscope_info(GyroscopeInfo* out) { return get_mdm_gyroscope_info(out); }

int test_gsensor() {
  GsensorInfo g;
  int rc = iot_get_gsensor_info(&g);
  std::printf("gsensor: %d %.5f/%.5f/%.5f\n", rc, g.x, g.y, g.z);
  return rc;
}

int test_get_gyroscope_data() {
  GyroscopeInfo g;
  int rc = iot_get_gyroscope_info(&g);
  std::printf("gyroscope: %d %.5f/%.5f/%.5f\n", rc, g.x, g.y, g.z);
  return rc;
}

// ---------------------------------------------------------------- host facade, parameters

int set_mdm_measure_gsensor_para_cmd(int level, int p1, int p2) {
  // The values are just kept for the getter and not written to the sensor; motion_alarms compares
  // with kMoveDegrees and kTiltDegrees whatever is set here.
  m_gsensor_level = level;
  m_gsensor_p1 = p1;
  m_gsensor_p2 = p2;
  return 1;
}

int get_mdm_measure_gsensor_para(int* level, int* p1, int* p2, int* p3) {
  if (level) *level = m_gsensor_level;
  if (p1) *p1 = m_gsensor_p1;
  if (p2) *p2 = m_gsensor_p2;
  if (p3) *p3 = 0;
  return 1;
}

int iot_set_measure_gsensor(int level, int p1, int p2) {
  return set_mdm_measure_gsensor_para_cmd(level, p1, p2);
}
int iot_get_measure_gsensor(int* level, int* p1, int* p2, int* p3) {
  return get_mdm_measure_gsensor_para(level, p1, p2, p3);
}

int iot_set_mcu_locked_mdm(void* p) {
  // The pointer serves as a yes or no and is never read through.
  m_iot_sensor_type = p ? 1 : 0;
  return 1;
}
int iot_set_mcu_locked(void* p) { return iot_set_mcu_locked_mdm(p); }

int fw_set_enable_gyroscope_log_output_threshold(int t) {
  if (t == 0) return 0;
  orvel_log(LOG_TRACE, "%d/%s --- entry ---.\n", __LINE__, __func__);
  return 1;
}

int fw_gsensor_set_threshold(int v) {
  return set_param(bmi160_accel_fid, "anymot_threshold", v, 1, 255);
}
int fw_gsensor_set_duration(int v) {
  return set_param(bmi160_accel_fid, "anymot_duration", v, 0, 3);
}
int fw_gsensor_set_sampled_frequency(int v) {
  return set_param(bmi160_accel_fid, "acc_odr", v, 5, 12);
}
int fw_gsensor_get_sampled_frequency(int* v) {
  return v ? read_attr(bmi160_accel_fid, "acc_odr", v) : 0;
}
int fw_gyroscope_set_sampled_frequency(int v) {
  return set_param(bmi160_gyro_fid, "gyro_odr", v, 5, 12);
}
int fw_gyroscope_get_sampled_frequency(int* v) {
  return v ? read_attr(bmi160_gyro_fid, "gyro_odr", v) : 0;
}

int fw_gsensor_set_measure_range(int v) {
  int rc = set_param(bmi160_accel_fid, "acc_range", v, 0, 3);
  // The scale follows only a successful write; otherwise later readings would be divided by the
  // counts of a range the sensor is not in.
  if (rc == 1) update_acc_value(v);
  return rc;
}

int gsensor_get_measure_range(int* v) {
  orvel_log(LOG_TRACE, "%d/%s ------.\n", __LINE__, __func__);
  int range = 0;
  if (!read_attr(bmi160_accel_fid, "acc_range", &range)) return 0;
  // Reading the range also refreshes the scale factor, even when V is null.
  update_acc_value(range);
  if (v) *v = range;
  return 1;
}

int fw_gyroscope_set_measure_range(int v) {
  orvel_log(LOG_TRACE, "%d/%s --- nRange:%d ---.\n", __LINE__, __func__, v);
  int rc = set_param(bmi160_gyro_fid, "gyro_range", v, 0, 4);
  if (rc == 1) update_gyro_value(v);
  return rc;
}

int gyroscope_get_measure_range(int* v) {
  int range = 0;
  if (!read_attr(bmi160_gyro_fid, "gyro_range", &range)) return 0;
  update_gyro_value(range);
  if (v) *v = range;
  return 1;
}

int qv_gsensor_get_temp_info(float* celsius) {
  char path[96], buf[64];
  attr_path(path, sizeof path, bmi160_accel_fid, "temperature");
  std::memset(buf, 0, sizeof buf);
  unsigned raw = 0;
  if (bmi160_accel_fid == kNotFound || get_file_buf(path, buf, sizeof buf - 1) < 1) {
    orvel_log(LOG_ERROR, "%d/%s get_file_buf [%d] failed.\n", __LINE__, __func__,
              bmi160_accel_fid.load());
    return 0;
  }
  if (std::sscanf(buf, "0x%x", &raw) != 1) return 0;
  // 512 counts per degree around 23: 0x0400 is 1024, so 2 + 23 = 25 degrees, and 0xFC00 is -1024,
  // so 21. The mark 0x8000 is given out as 0.0 with result 1, like a real reading.
  raw &= 0xFFFF;
  float t;
  if (raw == 0x8000)
    t = 0.0f;  // the sensor's "no value"
  else if (raw <= 0x7FFF)
    t = static_cast<float>(raw) / 512.0f + 23.0f;
  else  // a 16-bit two's complement below 23 degrees
    t = static_cast<float>(static_cast<int>(raw) - 0x10000) / 512.0f + 23.0f;
  if (celsius) *celsius = t;
  return 1;
}

// ---------------------------------------------------------------- host alarms

long post_move_alarm_msg() {
  move_alarm_stats = 1;
  long now = mono_s();
  long last = move_post_mtime.load();
  long passed = now - last;
  if (last != kNever && passed < 6) return passed;
  if (sensingpeer::main_battery_mode() == 1) sensingpeer::host_moving_lock();
  move_post_mtime = now;
  sensingpeer::host_event("gsensor", "motion");
  return 1;
}

int post_move_alarm_stop_msg() {
  long now = mono_s();
  long last = move_post_mtime.load();
  if (move_alarm_stats != 1 || (last != kNever && now - last < 60)) return 0;
  sensingpeer::host_event("gsensor", "stop");
  move_post_mtime = kNever;
  move_alarm_stats = 0;
  if (sensingpeer::main_battery_mode() == 1) sensingpeer::host_moving_unlock();
  return 1;
}

int post_fall_alarm_msg() {
  long now = mono_s();
  long last = fall_post_ftime.load();
  if (fall_alarm_stats == 1 && last != kNever && now - last < 180) return 0;
  fall_alarm_stats = 1;
  fall_post_ftime = now;
  sensingpeer::host_event("gsensor", "fall");
  return 1;
}

int post_fall_alarm_normal_msg() {
  // Goes out once per reported fall; the caller may therefore repeat the call for every upright
  // window.
  if (fall_alarm_stats != 1) return 0;
  fall_alarm_stats = 0;
  sensingpeer::host_event("gsensor", "normal");
  return 1;
}

// ---------------------------------------------------------------- filters and alarms

void Kalman_init(Kalman* k) {
  // Angle, bias and covariances start at 0, so the filter approaches the real angle over several
  // samples.
  std::memset(k, 0, sizeof *k);
  k->Q_angle = 0.05f;
  k->Q_bias = 0.0003f;
  k->R_measure = 0.01f;
}

float Kalman_getAngle(Kalman* k, float new_angle, float new_rate, float dt) {
  // Prediction: the last angle is carried forward by the rate less its estimated bias. The
  // measured angle then corrects it by the gain K0. From a fresh filter with a measured 10, rate 0
  // and dt 0.1, P00 becomes 0.005, S 0.015 and K0 one third, so the result is about 3.33.
  k->angle += dt * (new_rate - k->bias);
  // The order matters: P00 needs the old P01, P10 and P11, and the next two lines need the old
  // P11.
  k->P00 += dt * (dt * k->P11 - k->P01 - k->P10 + k->Q_angle);
  k->P01 -= dt * k->P11;
  k->P10 -= dt * k->P11;
  k->P11 += k->Q_bias * dt;
  // R_measure keeps S above zero for the two divisions.
  float S = k->P00 + k->R_measure;
  float K0 = k->P00 / S;
  float K1 = k->P10 / S;
  float y = new_angle - k->angle;
  k->angle += K0 * y;
  k->bias += K1 * y;
  // Copies from before the correction, because P10 and P11 below need the values that the next two
  // lines overwrite.
  float P00 = k->P00, P01 = k->P01;
  k->P00 -= K0 * P00;
  k->P01 -= K0 * P01;
  k->P10 -= K1 * P00;
  k->P11 -= K1 * P01;
  return k->angle;
}

float get_angle_offset(AngleWindow* w, float value) {
  // Five calls fill the window and return 0; the sixth returns the difference between the fifth
  // and the first value and empties it. After 10, 11, 12, 13, 14 the sixth call returns 4, and its
  // own value is not stored.
  if (w->count <= 4) {
    w->slot[w->count++] = value;
    return 0.0f;
  }
  w->count = 0;
  return std::fabs(w->slot[4] - w->slot[0]);
}

int motion_alarms(float pitch_offset, float roll_offset) {
  int raised = 0;
  if (pitch_offset > kMoveDegrees) {
    raised |= 2;
    BikeMoveStatus = 1;
    if (sensingpeer::motor_locked() == 1) {
      alarm_info.fetch_or(2);
      post_event_spaced(2);
    }
    std::printf("  angle_offset > 3,  = %.2f %.2f \r\n", pitch_offset, roll_offset);
    post_move_alarm_msg();
  }
  if (pitch_offset > kTiltDegrees) {
    raised |= 1;
    alarm_info.fetch_or(1);
    std::printf("  angle_offset > 60,   = %.2f %.2f \r\n", pitch_offset, roll_offset);
    post_event_spaced(1);
    post_fall_alarm_msg();
  }
  return raised;
}

namespace {

bool kalman_finite(const Kalman& k) {
  for (float v : {k.angle, k.bias, k.P00, k.P01, k.P10, k.P11})
    if (!std::isfinite(v)) return false;
  return true;
}

// A sample the filters can take: both angles defined (an acceleration of 0 on
// x and z, or on y and z, has none) and rates the gyroscope can measure.
bool sample_usable(float pr, float rr, const GyroscopeInfo& gyro) {
  if (!std::isfinite(pr) || !std::isfinite(rr)) return false;
  float scale = gsensor_gyro_value;
  for (float r : {gyro.x, gyro.y})
    if (!std::isfinite(r) || std::fabs(r) * scale > kMaxRateCounts) return false;
  return true;
}

}  // namespace

int sensor_process_sample(const GsensorInfo& acc, const GyroscopeInfo& gyro) {
  float pr = std::atan(acc.x / acc.z) * 180.0f / kPi;
  float rr = -std::atan(acc.y / acc.z) * 180.0f / kPi;
  if (!sample_usable(pr, rr, gyro)) {
    ++unusable_samples;
    if (unusable_samples == 1 || unusable_samples % 600 == 0)
      mlog(LOG_ERROR, "%d/%s motion sample %.3f %.3f %.3f / %.1f %.1f unusable (%u so far)\n",
           __LINE__, __func__, acc.x, acc.y, acc.z, gyro.x, gyro.y, unusable_samples);
    return 0;
  }
  pitch_raw = pr;
  roll_raw = rr;
  float pitch = Kalman_getAngle(&KalmanY, pr, gyro.x, kDt);
  float roll = Kalman_getAngle(&KalmanX, rr, gyro.y, kDt);
  if (!kalman_finite(KalmanY) || !kalman_finite(KalmanX)) {
    // Never carried on: a filter that overflowed starts again from rest.
    mlog(LOG_ERROR, "%d/%s motion filter overflowed: started again\n", __LINE__, __func__);
    Kalman_init(&KalmanY);
    Kalman_init(&KalmanX);
    std::memset(&pitch_window, 0, sizeof pitch_window);
    std::memset(&roll_window, 0, sizeof roll_window);
    return 0;
  }
  bool evaluated = pitch_window.count > 4;
  float pitch_offset = get_angle_offset(&pitch_window, pitch);
  float roll_offset = get_angle_offset(&roll_window, roll);
  int raised = motion_alarms(pitch_offset, roll_offset);
  if (evaluated) {
    if (!(raised & 2)) post_move_alarm_stop_msg();
    // The fall is over once the bike stood upright for a few windows.
    upright_windows = (!(raised & 1) && std::fabs(pitch) < kTiltDegrees) ? upright_windows + 1 : 0;
    if (upright_windows >= kUprightWindows) post_fall_alarm_normal_msg();
  }
  if (raised) std::fflush(stdout);
  return raised;
}

void motion_reset_for_test() {
  Kalman_init(&KalmanY);
  Kalman_init(&KalmanX);
  std::memset(&pitch_window, 0, sizeof pitch_window);
  std::memset(&roll_window, 0, sizeof roll_window);
  discarded = 0;
  upright_windows = 0;
  BikeMoveStatus = 0;
  alarm_info = 0;
  alarm_info_read = 0;
  move_alarm_stats = 0;
  move_post_mtime = kNever;
  fall_alarm_stats = 0;
  fall_post_ftime = kNever;
  for (auto& t : event_post_time) t = kNever;
  unusable_samples = 0;
  bmi160_accel_fid = kNotFound;
  bmi160_gyro_fid = kNotFound;
  close_value_node(acc_node);
  close_value_node(gyro_node);
  gsensor_acc_value = 16384.0f;
  gsensor_gyro_value = 938.7618f;
}

// Start-up step: apply the configured sensitivity and print it back.
int init_delay() {
  int level = get_sensor_level();
  // A level above 9 is not applied; the parameters then keep their earlier values, and those are
  // what is printed below.
  if (level <= 9) iot_set_measure_gsensor(level, 10, 60);
  int l = 0, a = 0, b = 0, c = 0;
  iot_get_measure_gsensor(&l, &a, &b, &c);
  std::printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", l, a, b, c);
  return 1;
}
