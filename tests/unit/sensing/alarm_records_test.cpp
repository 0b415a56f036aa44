// Motion alarms through the cloud link's real builders: event records 1 and 2
// on the event topic and the alarm bits in the next common record.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/reports.h"
#include "sensing/motion.h"
#include "sensing/peers.h"

namespace {

using cloudtest::Outbox;

// Kept at file scope because the hook is a lambda without captures; it is read at call time, so
// each case sets it before raising alarms.
int g_locked = 1;

class AlarmRecords : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    Outbox::get().clear();
    motion_reset_for_test();
    // The entries are matched to PeerHooks by position, so a member added or moved there shifts
    // them. Being static, the table outlives SetUp, which passes on its address.
    static const sensingpeer::PeerHooks hooks = {
        nullptr,          [] { return g_locked; },
        nullptr,          nullptr,
        [] { return 0; }, [](const char*, const char*) { return 1; },
        nullptr,          nullptr,
        nullptr,          nullptr};
    sensingpeer::set_hooks(&hooks);
  }
  void TearDown() override {
    sensingpeer::set_hooks(nullptr);
    CloudTest::TearDown();
  }
  std::string evt_topic() const {
    return std::string("pt/ebike/devices/") + cloudtest::kImei + "/evt/data/";
  }
};

TEST_F(AlarmRecords, EventsAndTheCommonRecordBits) {
  g_locked = 1;
  motion_alarms(50.0f, 0.0f);  // movement while locked and a tilt in one window
  auto all = Outbox::get().wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, evt_topic());
  // The two events differ only in byte 6 of the record, hex characters 12 and 13: 02 comes first,
  // then 01.
  EXPECT_EQ(all[0].text, "0100FFFFFFFF0200000000");
  EXPECT_EQ(all[1].text, "0100FFFFFFFF0100000000");
  Outbox::get().clear();
  post_iot_common_data_message();
  all = Outbox::get().wait(1);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].text.size(), 216u);
  // Two hex characters make a byte, so the 216 characters are 108 bytes and byte 59 starts at
  // character 118. Its value 03 is 1 | 2, both alarms at once.
  EXPECT_EQ(all[0].text.substr(59 * 2, 2), "03");
  Outbox::get().clear();
  post_iot_common_data_message();
  all = Outbox::get().wait(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text.substr(59 * 2, 2), "00") << "read and cleared by the previous record";
}

TEST_F(AlarmRecords, MovementUnlockedSendsNothing) {
  g_locked = 0;
  motion_alarms(10.0f, 0.0f);
  EXPECT_TRUE(Outbox::get().all().empty());
  // The lock state only holds back the event; the movement itself is still noted.
  EXPECT_EQ(get_ebike_move_status(), 1);
}

}  // namespace
