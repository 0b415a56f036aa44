// Routing between the phone app (MCU line) and the bike bus (lock line).
#include <gtest/gtest.h>

#include "link_fixture.h"

using vt::Bytes;

namespace {

class Routing : public vt::LinkTest {};

// The BlePackage around FRAME.
Bytes package(const Bytes& frame) {
  Bytes p = {0x41, 0x54, 0x3E, 0x00, 0x05, static_cast<uint8_t>(frame.size())};
  for (uint8_t b : frame) p.push_back(b);
  p.push_back(0x0D);
  p.push_back(0x0A);
  return p;
}

TEST_F(Routing, BlePackageWrapsTheFrame) {
  Bytes f = vt::frame(0x04, 0x06, 0xF42C, {0x2C, 0x01});
  post_BlePackageProtocol(f.data(), static_cast<int>(f.size()));
  std::string got =
      vt::collect(mcu.master(), 2000, [](const std::string& s) { return s.size() >= 20; });
  Bytes want = package(f);
  ASSERT_EQ(20u, want.size());
  EXPECT_EQ(want, Bytes(got.begin(), got.end()));
}

TEST_F(Routing, AppFramesAreRewrittenForTheBus) {
  struct Case {
    const char* what;
    Bytes in;    // written by the board on the MCU line
    Bytes want;  // expected on the lock line
  } cases[] = {
      {"display control becomes a motor frame", vt::frame(0x03, 0x04, 0xF103, {0x2F, 1, 0, 0}),
       vt::frame(0x01, 0x06, 0xF105, {0x2F, 1, 0, 0})},
      {"0xF104 becomes 0xF106", vt::frame(0x03, 0x04, 0xF104, {}),
       vt::frame(0x01, 0x06, 0xF106, {})},
      {"other bus messages go unchanged", vt::frame(0x03, 0x04, 0xF102, {7}),
       vt::frame(0x03, 0x04, 0xF102, {7})},
      {"service family takes source 0x06", vt::frame(0x08, 0x04, 0xF40D, {}),
       vt::frame(0x08, 0x06, 0xF40D, {})},
  };
  for (const auto& c : cases) {
    to_mcu(c.in);
    Bytes got;
    ASSERT_TRUE(vt::wait_frame(lock.master(), vt::id_of(c.want), &got)) << c.what;
    EXPECT_EQ(c.want, got) << c.what;
  }
}

TEST_F(Routing, BleChipAnswerForTheAppSwapsTheVoltage) {
  to_mcu(vt::frame(0x04, 0x07, 0xF402, {0x0F, 0xA0}));
  std::string got =
      vt::collect(mcu.master(), 3000, [](const std::string& s) { return s.size() >= 20; });
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0xF402, {0xA0, 0x0F})), Bytes(got.begin(), got.end()));
}

TEST_F(Routing, OversizeRelayIsRefusedAndLaterFramesPass) {
  to_mcu(vt::frame(0x03, 0x04, 0xF102, Bytes(23, 1)));  // 33 bytes, over the relay buffer
  to_mcu(vt::frame(0x03, 0x04, 0xF102, {5}));
  auto frames = vt::frames_for(lock.master(), 1500);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(vt::frame(0x03, 0x04, 0xF102, {5}), frames[0]);
}

TEST_F(Routing, BusFramesForTheAppAreWrapped) {
  // From the bus to the app: the service's own frames coming back are dropped,
  // the lock controller's version takes source 0x06, others pass unchanged.
  to_lock(vt::frame(0x04, 0x06, 0xF41B, {1}));
  to_lock(vt::frame(0x04, 0x08, 0xF40D, {1, 2, 3, 4}));
  to_lock(vt::frame(0x04, 0x01, 0x010D, {1, 0, 0, 0}));
  auto frames = vt::frames_for(mcu.master(), 1500);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(vt::frame(0x04, 0x06, 0xF40D, {1, 2, 3, 4}), frames[0]);
  EXPECT_EQ(vt::frame(0x04, 0x01, 0x010D, {1, 0, 0, 0}), frames[1]);
}

TEST_F(Routing, McuCommandsAndKeyLine) {
  reboot_bt_device();
  disconnect_bt_device();
  set_power_key_line(1);
  const uint8_t payload[3] = {0xAB, 0xCD, 0xEF};
  EXPECT_EQ(1, forward_date_lte2bt(payload, 3));
  uint8_t big[201] = {};
  EXPECT_EQ(0, forward_date_lte2bt(big, 201));
  std::string got =
      vt::collect(mcu.master(), 2000, [](const std::string& s) { return s.size() >= 35; });
  Bytes g(got.begin(), got.end());
  ASSERT_EQ(35u, g.size());
  EXPECT_EQ((Bytes{0x5E, 0x00, 0x07, 0x54, 0x02}), Bytes(g.begin(), g.begin() + 5));
  EXPECT_EQ((Bytes{0x5E, 0x00, 0x07, 0xA2, 0x01}), Bytes(g.begin() + 7, g.begin() + 12));
  EXPECT_EQ(vt::frame(0x07, 0x06, 0xF403, {0, 0}), Bytes(g.begin() + 14, g.begin() + 26));
  EXPECT_EQ((Bytes{0x5E, 0x00, 0x09, 0x09, 0xAB, 0xCD, 0xEF}),
            Bytes(g.begin() + 26, g.begin() + 33));
}

TEST_F(Routing, HostQueueKeepsFourMessagesInOrder) {
  // No host callback in this test: fill the queue directly and check refusals.
  EXPECT_EQ(0, init_bt_buf_items());
  const uint8_t m[kBtMsgMax + 1] = {1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(1, bt_push_to_empty_buf(m, 10));
  EXPECT_EQ(0, bt_push_to_empty_buf(m, 10));  // fifth: dropped
  init_bt_buf_items();
  EXPECT_EQ(0, bt_push_to_empty_buf(m, kBtMsgMax + 1));  // too long: refused
  EXPECT_EQ(1, bt_push_to_empty_buf(m, kBtMsgMax));
}

TEST_F(Routing, BleChipPollPausesInFactoryMode) {
  // Factory mode is on from the fixture: nothing for a while.
  EXPECT_TRUE(vt::frames_for(mcu.master(), 2500).empty());
  set_factory_mode(0);
  Bytes got;
  ASSERT_TRUE(vt::wait_frame(mcu.master(), 0xF402, &got, 4000));
  EXPECT_EQ(vt::frame(0x07, 0x06, 0xF402), got);
}

TEST_F(Routing, PollAnswersFillTheBackupBattery) {
  to_mcu(vt::frame(0x06, 0x07, 0xF402, {0x0F, 0xA0}));
  to_mcu(vt::frame(0x06, 0x07, 0xF404, {0x01}));
  for (int i = 0; i < 100 && get_iot_battery_info().main_battery_status != 1; ++i) usleep(20000);
  IotBattery b = get_iot_battery_info();
  EXPECT_EQ(4000, b.iot_battery_pack_voltage);
  EXPECT_EQ(1, b.main_battery_status);
}

}  // namespace
