// Bus handler effects on the vehicle state, the ageing check and the error queue.
#include <gtest/gtest.h>

#include <functional>

#include "link_fixture.h"
#include "platform/actions.h"
#include "vehicle/vehicle_state.h"

using vt::Bytes;

namespace {

// Calls the handler directly, with no line in between, so a test can check the effect right after
// the call.
void dispatch(const Bytes& f) { bus_dispatch(f.data(), static_cast<int>(f.size())); }
uint8_t bits() {
  uint8_t b = 0;
  get_Bits_Field8_t(&b);
  return b;
}

// Each case starts from the store of a fresh start and no settings file.
class State : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    init_iotconfig();
    set_TestMode(0);
    vstate_reset_for_test();
  }
};

// Values not yet known read as all ones, which is -1 for the signed current; the battery sources
// and the flag bits start at 0. Later tests rely on these markers to tell that a field was left
// alone or reset.
TEST_F(State, ResetValues) {
  McInfo m = motor_info_get_protocol();
  EXPECT_EQ(0xFFFFFFFFu, +m.odo);
  EXPECT_EQ(0xFFFF, +m.BikeSpeed);
  EXPECT_EQ(0xFF, +m.Branch[29]);
  BatteryInfo b = battery_info_get_protocol();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(255, +b.BatteryTemperature[i]);
    EXPECT_EQ(65535, +b.BatteryCapacity[i]);
    EXPECT_EQ(-1, +b.BatteryCurrent[i]);
    EXPECT_EQ(0, +b.BatterySocSource[i]);
  }
  EXPECT_EQ(0, bits());
}

// Rows build on each other in order: a row that must change nothing is checked against the value
// an earlier row stored. Numbers arrive low byte first, so {0x40, 0x42, 0x0F, 0x00} is 1000000,
// and divided by 10000 it gives the range 100.
TEST_F(State, HandlersWriteTheirFields) {
  struct Case {
    const char* what;
    Bytes frame;
    std::function<bool()> check;
  } cases[] = {
      {"odo", vt::frame(0x06, 0x01, 0x010D, {1, 2, 3, 4}),
       [] { return motor_info_get_protocol().odo == 0x04030201u; }},
      {"odo range /10000", vt::frame(0x06, 0x01, 0x0120, {0x40, 0x42, 0x0F, 0x00}),
       [] { return motor_info_get_protocol().odorange == 100; }},
      {"support level", vt::frame(0x06, 0x01, 0x0117, {5}),
       [] { return motor_info_get_protocol().CurrentSupportLevel == 5; }},
      {"motor power", vt::frame(0x06, 0x01, 0x0711, {0x34, 0x12}),
       [] { return motor_info_get_protocol().MotorPowerOut == 0x1234; }},
      {"human power", vt::frame(0x06, 0x01, 0x0710, {0x10, 0x00}),
       [] { return motor_info_get_protocol().HumanPower == 0x10; }},
      {"speed and cadence", vt::frame(0x06, 0x03, 0xF106, {0, 0, 0xC0, 0x01, 0, 0x3C}),
       [] {
         // Data bytes 2 and 3 make 0x01C0, or 448, and the speed 7 is 448 / 64; the cadence is
         // byte 5. Had the next row's frame been taken, its 0x03C0 would have made the speed 15.
         return motor_info_get_protocol().BikeSpeed == 7 &&
                motor_info_get_protocol().Candence == 0x3C;
       }},
      {"display status for others changes nothing",
       vt::frame(0x01, 0x03, 0xF106, {0, 0, 0xC0, 3, 0, 9}),
       [] { return motor_info_get_protocol().BikeSpeed == 7; }},
      {"motor error", vt::frame(0x06, 0x01, 0x1002, {0x34, 0x12}),
       [] {
         // The count is in bytes, two for each queued code, so one code reads as 2.
         return motor_info_get_protocol().ErrorStatus == 0x1234 && errorCode_count_read() == 2;
       }},
      {"error from an unknown source", vt::frame(0x06, 0x09, 0x1002, {0x77, 0x00}),
       [] {
         return motor_info_get_protocol().ErrorStatus == 0x1234 && errorCode_count_read() == 2;
       }},
      {"battery 2 error", vt::frame(0x06, 0x15, 0x1002, {0x21}),
       [] {
         return battery_info_get_protocol().BatteryErrorCode[1] == 0x21 &&
                errorCode_count_read() == 4;
       }},
      {"error code 0 is stored, not queued", vt::frame(0x06, 0x15, 0x1002, {0x00}),
       [] {
         return battery_info_get_protocol().BatteryErrorCode[1] == 0 && errorCode_count_read() == 4;
       }},
      {"battery 3 SoC", vt::frame(0x06, 0x25, 0xF507, {80}),
       [] {
         // Sources 0x05, 0x15 and 0x25 stand for batteries 1, 2 and 3, held at index 0, 1 and 2.
         BatteryInfo b = battery_info_get_protocol();
         return b.Battery3SoC == 80 && b.Battery3Enable == 1 && b.BatterySocSource[2] == 0x25;
       }},
      {"battery 1 temperature", vt::frame(0x06, 0x05, 0xF504, {0x1E, 0x00}),
       [] { return battery_info_get_protocol().BatteryTemperature[0] == 0x1E; }},
      {"battery message from an unknown source", vt::frame(0x06, 0x09, 0xF505, {1, 1}),
       [] {
         BatteryInfo b = battery_info_get_protocol();
         return b.BatteryPackageVoltage[0] == 0xFFFF && b.BatteryPackageVoltage[1] == 0xFFFF;
       }},
      {"battery 2 current", vt::frame(0x06, 0x15, 0xF506, {0xF6, 0xFF}),
       [] { return battery_info_get_protocol().BatteryCurrent[1] == -10; }},
      {"battery 3 capacity", vt::frame(0x06, 0x25, 0xF508, {0x10, 0x27}),
       [] { return battery_info_get_protocol().BatteryCapacity[2] == 10000; }},
      {"charging bits", vt::frame(0x06, 0x15, 0xF523, {0x03}),
       [] {
         return (bits() & kBitsCharging) == 0xC0 &&
                battery_info_get_protocol().BatteryCharging[1] == 3;
       }},
      {"bike on", vt::frame(0xFF, 0x03, 0xF107, {1}), [] { return get_BikeOnStatus() == 1; }},
      {"motor locked", vt::frame(0x06, 0x01, 0x011A, {0x01}),
       [] { return get_MotorLockStatus() == 1; }},
      {"light on", vt::frame(0x06, 0x03, 0x0119, {0x01}),
       [] { return (bits() & kBitLightOn) != 0; }},
      {"a query changes nothing", vt::frame(0x06, 0x01, 0x010D),
       [] { return motor_info_get_protocol().odo == 0x04030201u; }},
      {"bike off", vt::frame(0xFF, 0x03, 0xF107, {0}), [] { return get_BikeOnStatus() == 0; }},
      {"motor serial number", vt::frame(0x06, 0x01, 0x0004, Bytes(30, 'S')),
       [] {
         // 30 bytes are sent; they fill the serial number up to index 23 at least and must not
         // spill into the software version, which the next row sets.
         McInfo m = motor_info_get_protocol();
         return m.SerialNumber[23] == 'S' && m.SoftwareVersion[0] == 0xFF;
       }},
      {"motor software version", vt::frame(0x06, 0x01, 0x0002, {1, 2, 3, 4}),
       [] { return motor_info_get_protocol().SoftwareVersion[3] == 4; }},
  };
  for (const auto& c : cases) {
    dispatch(c.frame);
    EXPECT_TRUE(c.check()) << c.what;
  }
}

TEST_F(State, AgeingTimeline) {
  // Outside working and test mode nothing ages, so test mode comes first. Each check_sys_status
  // call stands for one second.
  set_TestMode(1);
  dispatch(vt::frame(0xFF, 0x03, 0xF107, {1}));
  dispatch(vt::frame(0x06, 0x01, 0x010D, {1, 0, 0, 0}));
  for (int s = 1; s <= 4; ++s) check_sys_status();
  EXPECT_EQ(1, get_BikeOnStatus());
  EXPECT_EQ(1u, +motor_info_get_protocol().odo);
  check_sys_status();  // fifth silent second
  EXPECT_EQ(0, get_BikeOnStatus());
  EXPECT_EQ(0xFFFFFFFFu, +motor_info_get_protocol().odo);
  dispatch(vt::frame(0xFF, 0x03, 0xF107, {1}));
  EXPECT_EQ(1, get_BikeOnStatus());
  EXPECT_EQ(0u, vstate::sys_status_count());

  // Batteries 1 and 2 answer, battery 3 goes silent for 20 seconds.
  dispatch(vt::frame(0x06, 0x25, 0xF507, {50}));
  // Batteries 1 and 2 answer before each check, so their silence does not build up and only
  // battery 3 reaches the limit.
  for (int s = 0; s < 20; ++s) {
    dispatch(vt::frame(0x06, 0x05, 0xF507, {70}));
    dispatch(vt::frame(0x06, 0x15, 0xF507, {60}));
    check_sys_status();
  }
  BatteryInfo b = battery_info_get_protocol();
  EXPECT_EQ(0xFF, +b.Battery3Enable);
  EXPECT_EQ(2, +b.BatteryNumber);
  // Battery 1 silent for 20 seconds: the whole record resets, even while 2 answers.
  for (int s = 0; s < 20; ++s) {
    dispatch(vt::frame(0x06, 0x15, 0xF507, {60}));
    check_sys_status();
  }
  // Read again, since b is a copy from before. Battery 1 decides for the whole record, so the
  // number is 0 although battery 2 answered before the last check.
  b = battery_info_get_protocol();
  EXPECT_EQ(0, +b.BatteryNumber);
  EXPECT_EQ(0xFF, +b.BatterySoC);
  EXPECT_EQ(0x05, +b.BatterySocSource[0]);  // the sources survive the reset
}

TEST_F(State, NothingAgesOutsideWorkingAndTestMode) {
  set_TestMode(0);  // no settings file: the working mode reads its default, not 1
  dispatch(vt::frame(0xFF, 0x03, 0xF107, {1}));
  // 30 seconds is past both limits of the timeline test, 5 for the bike and 20 for a battery.
  for (int s = 0; s < 30; ++s) check_sys_status();
  EXPECT_EQ(1, get_BikeOnStatus());
}

TEST_F(State, ErrorQueueHoldsFifteenCodes) {
  uint16_t code = 0xAAAA;
  errorCode_read(&code);
  EXPECT_EQ(0, code);  // empty queue
  for (int i = 1; i <= 16; ++i) errorCode_push(static_cast<uint16_t>(0x100 + i));
  // 15 codes of two bytes make 30; a sixteenth kept would make it 32.
  EXPECT_EQ(30, errorCode_count_read());
  errorCode_read(&code);
  EXPECT_EQ(0x101, code);
  for (int i = 2; i <= 15; ++i) errorCode_read(&code);
  EXPECT_EQ(0x10F, code);  // the 16th was dropped whole
  errorCode_read(&code);
  EXPECT_EQ(0, code);
}

TEST_F(State, BackupBatteryFromTheExportedOperation) {
  // The chip's voltage comes high byte first, unlike the bus values above: 0x0FA0 is 4000. The
  // third byte is the charging state.
  Bytes f = vt::frame(0x06, 0x07, 0xF402, {0x0F, 0xA0, 0x01});
  EXPECT_EQ(1, handle_battery(f.data(), static_cast<int>(f.size())));
  EXPECT_EQ(4000, +get_iot_battery_info().iot_battery_pack_voltage);
  EXPECT_EQ(1, +get_iot_battery_info().iot_battery_pack_charging);
}

TEST_F(State, ActivationRestartsTheModule) {
  // The reboot ends the process, so the dispatch runs in a child; the threadsafe style starts it
  // by running the test binary anew. The empty pattern below accepts any error output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes f = vt::frame(0x06, 0x03, 0xF401, {0x01, 0x00});
  EXPECT_EXIT(dispatch(f), ::testing::ExitedWithCode(plat::kExitReboot), "");
}

}  // namespace
