// Uplink report builders and their schedule gates.
#include "cloud/reports.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace {

using cloudtest::Outbox;
using cloudtest::peers;

// These tests set device state through the shared peers(), call a report function, and read what
// was sent from the Outbox. Posts come first, then wait(n) fetches the messages, and the size is
// asserted before any is indexed. Message text is hex, so byte n of a record starts at character
// 2n.
class Reports : public cloudtest::CloudTest {};

std::string tidy_topic() {
  return std::string("pt/ebike/devices/") + cloudtest::kImei + "/tidy/data/";
}

// Each record has room for two codes. Three queued codes therefore fill the first record and half
// of the second, whose free place reads 0000, and the queue ends up empty.
TEST_F(Reports, TidyRecordsTakeErrorCodesOldestFirst) {
  peers().error_codes = {0x0101, 0x0202, 0x0303};
  EXPECT_EQ(post_iot_tidy_data_message(1), 1);
  EXPECT_EQ(post_iot_tidy_data_message(1), 1);
  auto all = Outbox::get().wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, tidy_topic());
  ASSERT_EQ(all[0].text.size(), 68u);
  // From the cell: header 01 01, mcc 460, mnc 0, lac 0x56, cell 0x1234, csq 21.
  EXPECT_EQ(all[0].text.substr(0, 38),
            "0101FFFFFFFFCC0100000000000056003412"
            "15");
  EXPECT_EQ(all[0].text.substr(56, 8), "01010202");
  EXPECT_EQ(all[1].text.substr(56, 8), "03030000");
  EXPECT_EQ(all[0].text.substr(64, 4), "1E00");  // TidyDataInterval 30
  EXPECT_TRUE(peers().error_codes.empty());
}

TEST_F(Reports, TidyRecordWithFix) {
  peers().fix = true;
  post_iot_tidy_data_message(1);
  auto all = Outbox::get().wait(1);
  ASSERT_EQ(all.size(), 1u);
  // Latitude starts at byte 6: 40420F00 is 0x000F4240, or 1000000 millionths.
  EXPECT_EQ(all[0].text.substr(0, 20), "0100FFFFFFFF40420F00");  // 1.000000 degrees
  peers().fix = false;
}

TEST_F(Reports, BatteryRecordsOnePerAnsweringBattery) {
  peers().battery_number = 0;
  // Without batteries the call returns 0, and the count of two messages below confirms that it
  // sent nothing.
  EXPECT_EQ(post_iot_battery_data_message(1), 0);
  peers().battery_number = 2;
  post_iot_battery_data_message(1);
  auto all = Outbox::get().wait(2);
  ASSERT_EQ(all.size(), 2u);
  std::string t = std::string("pt/ebike/devices/") + cloudtest::kImei + "/battery/data/";
  EXPECT_EQ(all[0].topic, t);
  EXPECT_EQ(all[1].topic, t);
  // Byte 6 tells the batteries apart: 05 for the first, 15 for the second.
  EXPECT_EQ(all[0].text.substr(12, 2), "05");
  EXPECT_EQ(all[1].text.substr(12, 2), "15");
  EXPECT_EQ(all[0].text.substr(34, 4), "100E");  // BatteryReportInterval 3600
}

TEST_F(Reports, EventRecordOfLowPowerShutDown) {
  set_lowpower_threshold(20);
  post_iot_event_trigger_message(3);
  auto all = Outbox::get().wait(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].topic, std::string("pt/ebike/devices/") + cloudtest::kImei + "/evt/data/");
  // The threshold 20 is 0x14, sent as 1400 after the event number 03 and 0200.
  EXPECT_EQ(all[0].text, "0100FFFFFFFF0302001400");
}

TEST_F(Reports, CommonRecordNeedsTheImei) {
  peers().imei = "123";
  // An IMEI this short stops the report; the single message found later belongs to the second
  // call.
  EXPECT_EQ(post_iot_common_data_message(), 0);
  peers().imei = cloudtest::kImei;
  post_iot_common_data_message();
  auto all = Outbox::get().wait(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text.size(), 216u);
  EXPECT_EQ(all[0].text.substr(20, 24), std::string(24, 'F'));  // no fix
}

// Offline or outside working mode the pass counters do not move.
TEST_F(Reports, CountersHoldWhileOffline) {
  // Three passes are run so that a counter moving on each pass would stand at 3, not 0.
  for (int i = 0; i < 3; ++i) {
    tidy_data_report_loop();
    battery_data_report_loop();
  }
  EXPECT_EQ(tidy_report_count(), 0u);
  EXPECT_EQ(battery_report_count(), 0u);
  EXPECT_TRUE(Outbox::get().all().empty());
}

}  // namespace
