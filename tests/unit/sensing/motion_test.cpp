// Motion sensors: discovery and readings on a sandbox sysfs, parameter ranges,
// temperature, the Kalman step and the angle window, the alarm thresholds and
// the host alarm time limits.
#include "sensing/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sensing_support.h"
#include "support/sandbox.h"

using sensingtest::world;

namespace {

// device() writes one file per entry into both devices' directories, so set_attr() in a test
// overwrites a file that is already there.
const char* const kAttrs[] = {"enable",           "gyro_enable",     "acc_value",  "gyro_value",
                              "acc_range",        "gyro_range",      "acc_odr",    "gyro_odr",
                              "anymot_threshold", "anymot_duration", "temperature"};

class Motion : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // install_world() puts back a fresh World (clock at 1000, motor unlocked, main battery on),
    // and the reset drops alarm state that would otherwise carry over from the test before.
    sensingtest::install_world();
    motion_reset_for_test();
  }
  void TearDown() override { sensingpeer::set_hooks(nullptr); }
  // An input device N with the given name and every attribute present.
  void device(int n, const std::string& name) {
    std::string dir = "/sys/devices/virtual/input/input" + std::to_string(n) + "/";
    sandbox.write(dir + "name", name + "\n");
    for (const char* a : kAttrs) sandbox.write(dir + a, "0\n");
  }
  std::string attr(int n, const char* a) {
    return sandbox.read("/sys/devices/virtual/input/input" + std::to_string(n) + "/" + a);
  }
  void set_attr(int n, const char* a, const std::string& v) {
    sandbox.write("/sys/devices/virtual/input/input" + std::to_string(n) + "/" + a, v);
  }
};

// The second row has the gyroscope before the accelerometer and behind an unrelated device, so
// neither the order nor the input number may matter.
TEST_F(Motion, DiscoveryNeedsBothDevices) {
  struct {
    const char* names[4];
    int rc;
  } cases[] = {
      {{"icm42607_accel", "icm42607_gyro", nullptr, nullptr}, 1},
      {{"touchscreen", "mi220_gyro", "mi220_accel", nullptr}, 1},
      {{"icm42607_gyro", nullptr, nullptr, nullptr}, 0},  // no accelerometer
      {{"icm42607_accel", "keys", nullptr, nullptr}, 0},  // no gyroscope
  };
  for (const auto& c : cases) {
    // A fresh tree for each row: the third writes only input0, and input2 left over from the
    // second would supply the accelerometer it must lack.
    testsupport::Sandbox sb;
    for (int n = 0; n < 4; ++n)
      if (c.names[n])
        sb.write("/sys/devices/virtual/input/input" + std::to_string(n) + "/name", c.names[n]);
    EXPECT_EQ(sensor_mdm_discover(), c.rc) << c.names[0];
  }
  testsupport::Sandbox none;
  EXPECT_EQ(sensor_mdm_init(), 0) << "no devices: no sampling thread";
  // Starts at ones so that a zero afterwards can only have been written by the failing call.
  GsensorInfo g{1, 1, 1, 1};
  EXPECT_EQ(iot_get_gsensor_info(&g), 0);
  EXPECT_EQ(g.x, 0.0f) << "a failed read zeroes the record";
}

TEST_F(Motion, ReadingsFollowTheRanges) {
  device(1, "icm42607_accel");
  device(2, "icm42607_gyro");
  ASSERT_EQ(sensor_mdm_discover(), 1);
  set_attr(1, "acc_range", "2\n");
  // Range 2 means 4096 counts per unit, so these become 4096 / 4096 = 1, -2048 / 4096 = -0.5 and
  // 8192 / 4096 = 2.
  set_attr(1, "acc_value", "4096 -2048 8192\n");
  int range = -1;
  ASSERT_EQ(gsensor_get_measure_range(&range), 1);
  EXPECT_EQ(range, 2);
  GsensorInfo a{};
  ASSERT_EQ(iot_get_gsensor_info(&a), 1);
  EXPECT_FLOAT_EQ(a.x, 1.0f);
  EXPECT_FLOAT_EQ(a.y, -0.5f);
  EXPECT_FLOAT_EQ(a.z, 2.0f);
  // Counts per radian: the factor 360 / 6.283 turns counts per degree into them. Each range step
  // doubles the divisor, from about 938.8 at range 0 through 1877.5 at range 1 to about 15020 at
  // range 4.
  struct {
    int range;
    float scale;
  } gyro[] = {{0, 938.7618f},
              {1, 32.768f * 360 / 6.283f},
              {2, 65.536f * 360 / 6.283f},
              {3, 131.072f * 360 / 6.283f},
              {4, 262.144f * 360 / 6.283f}};
  for (const auto& g : gyro) {
    set_attr(2, "gyro_range", std::to_string(g.range));
    ASSERT_EQ(gyroscope_get_measure_range(&range), 1);
    EXPECT_FLOAT_EQ(get_gsensor_gyro_value(), g.scale) << g.range;
  }
  // The accelerometer goes the other way: each range step halves the divisor, 16384, 8192, 4096
  // (checked above) and 2048.
  for (int r : {0, 1, 3}) {
    set_attr(1, "acc_range", std::to_string(r));
    ASSERT_EQ(gsensor_get_measure_range(&range), 1);
    EXPECT_EQ(get_gsensor_acc_value(), r == 1 ? 8192.0f : r == 3 ? 2048.0f : 16384.0f);
  }
  set_attr(2, "gyro_value", "938 0 -1877\n");
  // The loop above left range 4. With its divisor the raw 938 would read as about 0.06 instead of
  // about 0.999.
  set_attr(2, "gyro_range", "0");
  ASSERT_EQ(gyroscope_get_measure_range(&range), 1);
  GyroscopeInfo r{};
  ASSERT_EQ(iot_get_gyroscope_info(&r), 1);
  EXPECT_NEAR(r.x, 938 / 938.7618f, 1e-6);
  EXPECT_NEAR(r.z, -1877 / 938.7618f, 1e-6);
  // A reading needs three numbers: nothing, a single number, and text that stops parsing at the
  // second one must each fail.
  for (const char* bad : {"", "1", "12 x 3"}) {
    set_attr(1, "acc_value", bad);
    EXPECT_EQ(iot_get_gsensor_info(&a), 0) << '"' << bad << '"';
  }
}

TEST_F(Motion, EnableWritesOneZeroOne) {
  device(0, "icm42607_accel");
  device(1, "icm42607_gyro");
  ASSERT_EQ(sensor_mdm_discover(), 1);
  // This file lies outside the input devices, so device() does not create it. Enabling and
  // disabling have to switch it together with the sensors.
  sandbox.write("/sys/bus/i2c/drivers/bmi160/codec_power", "0");
  EXPECT_EQ(fw_sensor_enable(), 1);
  EXPECT_EQ(attr(0, "enable"), "1");
  EXPECT_EQ(attr(1, "gyro_enable"), "1");
  EXPECT_EQ(sandbox.read("/sys/bus/i2c/drivers/bmi160/codec_power"), "1");
  EXPECT_EQ(fw_sensor_disable(), 1);
  EXPECT_EQ(attr(0, "enable"), "0");
  EXPECT_EQ(sandbox.read("/sys/bus/i2c/drivers/bmi160/codec_power"), "0");
}

// Both limits are inclusive. The return value tells the outcomes apart: 1 for a written value, -1
// for one out of range.
TEST_F(Motion, ParameterRanges) {
  device(0, "icm42607_accel");
  device(1, "icm42607_gyro");
  ASSERT_EQ(sensor_mdm_discover(), 1);
  struct {
    int (*op)(int);
    int dev;
    const char* attr;
    int lo, hi;
  } ops[] = {
      {fw_gsensor_set_threshold, 0, "anymot_threshold", 1, 255},
      {fw_gsensor_set_duration, 0, "anymot_duration", 0, 3},
      {fw_gsensor_set_sampled_frequency, 0, "acc_odr", 5, 12},
      {fw_gsensor_set_measure_range, 0, "acc_range", 0, 3},
      {fw_gyroscope_set_measure_range, 1, "gyro_range", 0, 4},
      {fw_gyroscope_set_sampled_frequency, 1, "gyro_odr", 5, 12},
  };
  for (const auto& o : ops) {
    // No setter can produce this text, so finding it again after both refused calls proves that
    // neither of them wrote.
    set_attr(o.dev, o.attr, "untouched");
    EXPECT_EQ(o.op(o.lo - 1), -1) << o.attr;
    EXPECT_EQ(o.op(o.hi + 1), -1) << o.attr;
    EXPECT_EQ(attr(o.dev, o.attr), "untouched") << o.attr << ": refused values are not written";
    EXPECT_EQ(o.op(o.lo), 1) << o.attr;
    EXPECT_EQ(attr(o.dev, o.attr), std::to_string(o.lo));
    EXPECT_EQ(o.op(o.hi), 1) << o.attr;
    EXPECT_EQ(attr(o.dev, o.attr), std::to_string(o.hi));
  }
  // The table tries range 3 after range 0, and the later rows concern the gyroscope only. The
  // divisor is already 2048 here although the test never asked for the range to be read back.
  EXPECT_EQ(get_gsensor_acc_value(), 2048.0f) << "range 3 set last";
  int v = 0;
  set_attr(0, "acc_odr", "8\n");
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&v), 1);
  EXPECT_EQ(v, 8);
  set_attr(1, "gyro_odr", "");
  EXPECT_EQ(fw_gyroscope_get_sampled_frequency(&v), 0) << "unreadable";
}

TEST_F(Motion, Temperature) {
  device(0, "icm42607_accel");
  device(1, "icm42607_gyro");
  ASSERT_EQ(sensor_mdm_discover(), 1);
  // The text is a signed 16-bit number in hex, worth 1/512 degree per count around 23: 0x200 is
  // 512, giving 24, and 0xfe00 is -512, giving 22. 0x8000 is a special case that yields 0, not the
  // -41 of the formula.
  struct {
    const char* text;
    int rc;
    float celsius;
  } cases[] = {{"0x0\n", 1, 23.0f},
               {"0x200\n", 1, 24.0f},
               {"0x8000\n", 1, 0.0f},
               {"0xfe00\n", 1, 22.0f},
               {"0x7fff", 1, 0x7FFF / 512.0f + 23.0f},
               {"hot", 0, -1.0f}};
  for (const auto& c : cases) {
    set_attr(0, "temperature", c.text);
    // Preset to the value the unparsable row expects, which shows that a failed read leaves the
    // output alone.
    float t = -1.0f;
    EXPECT_EQ(qv_gsensor_get_temp_info(&t), c.rc) << c.text;
    EXPECT_FLOAT_EQ(t, c.celsius) << c.text;
  }
}

TEST(MotionFilter, KalmanStepsFromRest) {
  // Worked by hand from the filter equations: two steps towards 30 degrees, no rate.
  Kalman k;
  Kalman_init(&k);
  // The first step covers a third of the way to 30. The next covers about 0.4545 of the remaining
  // 20, which gives 10 + 9.091.
  EXPECT_NEAR(Kalman_getAngle(&k, 30.0f, 0.0f, 0.1f), 10.0f, 1e-4);
  EXPECT_NEAR(k.P00, 0.0033333f, 1e-6);
  EXPECT_NEAR(k.P11, 0.00003f, 1e-8);
  EXPECT_NEAR(Kalman_getAngle(&k, 30.0f, 0.0f, 0.1f), 19.0910f, 1e-3);
  // A rate moves the prediction: from rest, rate 10 for 0.1 s predicts 1 degree.
  Kalman r;
  Kalman_init(&r);
  // The predicted 1 degree is then pulled a third of the way back to the measured 0, leaving about
  // 0.667.
  EXPECT_NEAR(Kalman_getAngle(&r, 0.0f, 10.0f, 0.1f), 1.0f - 1.0f / 3.0f, 1e-4);
}

// The sixth sample closes the window without entering the offset: 9 - 1 = 8 despite the 100, and 5
// - 2 = 3 despite the -40. The second result also shows that nothing carries over from the first
// window.
TEST(MotionFilter, WindowGivesOneOffsetEverySixthSample) {
  AngleWindow w{};
  const float in[] = {1, 2, 3, 4, 9, 100, 5, 5, 5, 5, 2, -40};
  const float out[] = {0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 3};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    EXPECT_FLOAT_EQ(get_angle_offset(&w, in[i]), out[i]) << "sample " << i + 1;
}

// Both limits are strict: exactly 3 or 45 does not count. In the result, 2 stands for movement and
// 1 for tilt. A movement enters the alarm record and sends its cloud event only while the motor is
// locked, whereas a tilt does both in either state.
TEST_F(Motion, AlarmThresholds) {
  struct {
    float offset;
    int locked;
    int raised;
    uint8_t bits;
    const char* events;
  } cases[] = {
      {3.0f, 1, 0, 0, ""},
      {3.01f, 0, 2, 0, "L;gsensor/motion;"},
      {3.01f, 1, 2, 2, "E2;L;gsensor/motion;"},
      {45.0f, 0, 2, 0, "L;gsensor/motion;"},
      {45.01f, 0, 3, 1, "L;gsensor/motion;E1;gsensor/fall;"},
      {45.01f, 1, 3, 3, "E2;L;gsensor/motion;E1;gsensor/fall;"},
  };
  for (const auto& c : cases) {
    // The clock stands still at 1000 throughout the table, so without this reset the 6 s limit on
    // host motion messages would swallow the messages of the later rows.
    motion_reset_for_test();
    world().events.clear();
    world().motor_locked = c.locked;
    EXPECT_EQ(motion_alarms(c.offset, 0.0f), c.raised) << c.offset;
    uint8_t bits = 0xFF;
    get_alarm_info_t(&bits);
    EXPECT_EQ(bits, c.bits) << c.offset << " locked " << c.locked;
    EXPECT_EQ(get_ebike_move_status(), c.raised ? 1 : 0);
    EXPECT_EQ(world().events, c.events) << c.offset;
  }
}

// Clearing removes only the bits that the last read handed out. The 50 degree offset raises
// movement and tilt, making the record 3; the clear takes away the 2 already read, and 1 remains.
TEST_F(Motion, AlarmBitsRaisedBetweenReadAndClearStay) {
  world().motor_locked = 1;
  motion_alarms(10.0f, 0.0f);
  uint8_t bits = 0;
  get_alarm_info_t(&bits);
  EXPECT_EQ(bits, 2);
  motion_alarms(50.0f, 0.0f);  // tilt while the record is being built
  clear_alarm_info_t();
  get_alarm_info_t(&bits);
  EXPECT_EQ(bits, 1) << "the tilt bit waits for the next record";
  clear_alarm_info_t();
  get_alarm_info_t(&bits);
  EXPECT_EQ(bits, 0);
}

TEST_F(Motion, HostAlarmTimeLimits) {
  struct Step {
    time_t at;
    int op;              // 0 move, 1 move stop, 2 fall, 3 fall normal
    const char* events;  // what this step adds
  };
  const Step steps[] = {
      {1000, 0, "L;gsensor/motion;"},
      {1005, 0, ""},  // within 6 s: once
      {1006, 0, "L;gsensor/motion;"},
      {1036, 1, ""},  // 30 s after the post: nothing
      {1066, 1, "gsensor/stop;U;"},
      {1070, 1, ""},  // once only
      {2000, 2, "gsensor/fall;"},
      {2179, 2, ""},  // within 180 s
      {2180, 2, "gsensor/fall;"},
      {2181, 3, "gsensor/normal;"},
      {2182, 3, ""},
      {2183, 2, "gsensor/fall;"},  // after normal: at once
  };
  for (const Step& s : steps) {
    sensingtest::at(s.at);
    world().events.clear();
    switch (s.op) {
      case 0:
        post_move_alarm_msg();
        break;
      case 1:
        post_move_alarm_stop_msg();
        break;
      case 2:
        post_fall_alarm_msg();
        break;
      case 3:
        post_fall_alarm_normal_msg();
        break;
    }
    EXPECT_EQ(world().events, s.events) << "at " << s.at << " op " << s.op;
  }
  // On the backup battery the host's moving lock is left alone.
  motion_reset_for_test();
  world().main_battery = 0;
  world().events.clear();
  sensingtest::at(5000);
  post_move_alarm_msg();
  sensingtest::at(5060);
  post_move_alarm_stop_msg();
  EXPECT_EQ(world().events, "gsensor/motion;gsensor/stop;");
}

// The sampling chain on synthetic samples: level and still raises nothing; a
// quick fall of the pitch (about 90 degrees) within a window raises the tilt.
TEST_F(Motion, FallThroughTheFilterRaisesTheTilt) {
  GsensorInfo level{0.0f, 0.0f, 1.0f, 0};
  GyroscopeInfo still{0.0f, 0.0f, 0.0f};
  int raised = 0;
  // The result is collected over all samples, since an alarm may come from whichever one completes
  // a window.
  for (int i = 0; i < 60; ++i) raised |= sensor_process_sample(level, still);
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(world().events, "");
  GsensorInfo down{1.0f, 0.0f, 0.01f, 0};  // nose down: atan(1 / 0.01) ~ 89.4 degrees
  // 60 samples are ten whole windows: the next sample opens a window.
  raised = 0;
  // Twelve samples make two windows, and a tilt in either will do. The level first sample gives
  // the first window a starting point from which the pitch can move away.
  for (int i = 0; i < 12; ++i) raised |= sensor_process_sample(i == 0 ? level : down, still);
  // Only the tilt bit is tested, because an offset above 45 is also above 3 and raises movement
  // too.
  EXPECT_EQ(raised & 1, 1) << world().events;
  EXPECT_NE(world().events.find("E1;"), std::string::npos);
}

}  // namespace

namespace {

// Samples the filters cannot take (no angle, no number, a rate beyond the
// sensor's 16-bit counts) leave them as they were: a fall after them still
// raises the tilt, with the same events as without them.
TEST_F(Motion, UnusableSamplesDoNotPoisonTheFilters) {
  const float nan = std::nanf("");
  struct {
    const char* what;
    GsensorInfo acc;
    GyroscopeInfo gyro;
  } bad[] = {
      {"0 0 0", {0.0f, 0.0f, 0.0f, 0}, {0.0f, 0.0f, 0.0f}},
      {"x and z 0", {0.0f, 0.5f, 0.0f, 0}, {0.0f, 0.0f, 0.0f}},
      {"y and z 0", {0.5f, 0.0f, 0.0f, 0}, {0.0f, 0.0f, 0.0f}},
      {"NaN", {nan, 0.0f, 1.0f, 0}, {0.0f, 0.0f, 0.0f}},
      {"NaN rate", {0.0f, 0.0f, 1.0f, 0}, {nan, 0.0f, 0.0f}},
      {"extreme rate", {0.0f, 0.0f, 1.0f, 0}, {2147483647.0f / 938.7618f, 0.0f, 0.0f}},
  };
  GsensorInfo level{0.0f, 0.0f, 1.0f, 0};
  GsensorInfo down{1.0f, 0.0f, 0.01f, 0};
  GyroscopeInfo still{0.0f, 0.0f, 0.0f};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    motion_reset_for_test();
    world().events.clear();
    int raised = 0;
    for (int i = 0; i < 30; ++i) raised |= sensor_process_sample(level, still);
    for (int i = 0; i < 5; ++i) raised |= sensor_process_sample(b.acc, b.gyro);  // 0.5 s of them
    for (int i = 0; i < 30; ++i) raised |= sensor_process_sample(level, still);
    EXPECT_EQ(raised, 0) << world().events;
    for (int i = 0; i < 12; ++i) raised |= sensor_process_sample(i == 0 ? level : down, still);
    EXPECT_EQ(raised & 1, 1) << world().events;
    EXPECT_NE(world().events.find("E1;"), std::string::npos) << world().events;
    EXPECT_NE(world().events.find("gsensor/fall;"), std::string::npos) << world().events;
  }
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A locked bike carried (and shaken past the tilt threshold) for 60 s: one
// evaluated window every 600 ms, at most one event record of each kind per
// 6 s; the host's motion posts keep their own 6 s spacing.
TEST_F(Motion, EventRecordsAtMostOnePerSixSecondsPerKind) {
  world().motor_locked = 1;
  struct {
    float offset;
    const char* event;
  } kinds[] = {{10.0f, "E2;"}, {50.0f, "E1;"}};
  for (const auto& k : kinds) {
    motion_reset_for_test();
    world().events.clear();
    for (int w = 0; w < 100; ++w) {  // 60 s
      motion_alarms(k.offset, 0.0f);
      sensingtest::advance_ms(600);
    }
    EXPECT_EQ(count_of(world().events, k.event), 10u) << k.event << " in " << world().events;
    EXPECT_EQ(count_of(world().events, "gsensor/motion;"), 10u);
  }
}

// The same carried bike through the sensor samples (10 a second, tilting
// back and forth up to 58 degrees): at most one movement record per 6 s.
TEST_F(Motion, CarriedLockedBikeSamplesGiveAtMostOneRecordPerSixSeconds) {
  world().motor_locked = 1;
  sensingtest::at(10);
  world().mono_ms = 10900;  // just before a second boundary
  GyroscopeInfo still{};
  for (int i = 0; i < 600; ++i) {  // 60 s
    float deg = static_cast<float>((i * 2) % 60);
    GsensorInfo a{};
    a.x = std::tan(deg * 3.14159265f / 180.0f);
    a.z = 1.0f;
    sensor_process_sample(a, still);
    sensingtest::advance_ms(100);
  }
  size_t records = count_of(world().events, "E2;");
  EXPECT_GE(records, 1u) << world().events;
  EXPECT_LE(records, 10u) << world().events;
}

// Durations follow the boot-time clock: a wall clock set back a day after a
// "motion" neither withholds "stop" and the moving-lock release, nor does a
// jump forward cut the fall alarm's 180 s short.
TEST_F(Motion, HostAlarmLimitsIgnoreWallClockSteps) {
  sensingtest::at(100000);
  post_move_alarm_msg();
  world().now -= 86400;  // the clock set back a day
  sensingtest::advance_ms(30000);
  world().now -= 86400;
  world().events.clear();
  EXPECT_EQ(post_move_alarm_stop_msg(), 0) << "30 s after the motion";
  sensingtest::advance_ms(30000);
  world().now -= 86400;
  EXPECT_EQ(post_move_alarm_stop_msg(), 1) << "60 s after the motion";
  EXPECT_EQ(world().events, "gsensor/stop;U;");
  sensingtest::at(200000);
  post_fall_alarm_msg();
  world().now += 10L * 365 * 86400;  // a decade forward
  world().events.clear();
  EXPECT_EQ(post_fall_alarm_msg(), 0) << "still within 180 s";
  EXPECT_EQ(world().events, "");
}

}  // namespace
