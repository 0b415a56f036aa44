// Routing between the phone app (MCU line) and the bike bus (lock line).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/dev_opencpu.h"
#include "link_fixture.h"

using vt::Bytes;

namespace {

class Routing : public vt::LinkTest {};

// The BlePackage around FRAME.
Bytes package(const Bytes& frame) {
  // The sixth byte is the frame's length, so this helper fits frames of up to 255 bytes. Head and
  // the closing CR LF add 8 bytes: a 12-byte frame makes a 20-byte package.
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
    // Waits for the id of the expected frame, not the one sent, since the rewrite may change it:
    // 0xF103 comes out as 0xF105.
    ASSERT_TRUE(vt::wait_frame(lock.master(), vt::id_of(c.want), &got)) << c.what;
    EXPECT_EQ(c.want, got) << c.what;
  }
}

TEST_F(Routing, BleChipAnswerForTheAppSwapsTheVoltage) {
  // The chip sends the voltage high byte first, 0x0FA0 for 4000; the app gets it low byte first,
  // and the source changes from 0x07 to 0x06.
  to_mcu(vt::frame(0x04, 0x07, 0xF402, {0x0F, 0xA0}));
  std::string got =
      vt::collect(mcu.master(), 3000, [](const std::string& s) { return s.size() >= 20; });
  EXPECT_EQ(package(vt::frame(0x04, 0x06, 0xF402, {0xA0, 0x0F})), Bytes(got.begin(), got.end()));
}

TEST_F(Routing, OversizeRelayIsRefusedAndLaterFramesPass) {
  to_mcu(vt::frame(0x03, 0x04, 0xF102, Bytes(23, 1)));  // 33 bytes, over the relay buffer
  // Follows at once to show that the refusal leaves nothing behind that spoils the next frame.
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
  // Three frames went in, so a count of two shows the drop; in the first one left only the source
  // changed, from 0x08 to 0x06.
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
  // The four accepted calls add up to 35 bytes: 7 and 7 for the two commands, a 12-byte frame for
  // the key line and 9 for the forward (4 head bytes, 3 of payload, 2 trailing). The slices below
  // follow those offsets, in call order; the refused 201 bytes add nothing.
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

// Host callback that holds the queue thread on the first message until released.
std::mutex host_mutex;
std::condition_variable host_cond;
std::vector<Bytes> host_got;
bool host_release = false;
// Waiting gives up host_mutex, so the test can look at host_got while the queue thread is held.
// Once host_release is true it stays true, and later messages pass straight through.
int on_host_msg(const uint8_t* b, int len) {
  std::unique_lock<std::mutex> g(host_mutex);
  host_got.emplace_back(b, b + len);
  host_cond.notify_all();
  host_cond.wait(g, [] { return host_release; });
  return 1;
}

TEST_F(Routing, HostQueueDeliversInOrderAndDropsTheFifth) {
  {
    std::lock_guard<std::mutex> g(host_mutex);  // what an earlier run of this case left
    host_got.clear();
    host_release = false;
  }
  IotCallbacks cb = {on_host_msg, nullptr};
  init_cb(&cb);
  ASSERT_EQ(1, mcu_bt_init());
  const uint8_t first[1] = {0};
  bt_msg_arrived_handle(first, 1);
  {
    std::unique_lock<std::mutex> g(host_mutex);
    ASSERT_TRUE(
        host_cond.wait_for(g, std::chrono::seconds(5), [] { return host_got.size() == 1; }));
  }
  // The queue thread is held in the callback: four messages fill the queue.
  for (uint8_t i = 1; i <= 5; ++i) {
    uint8_t m[3] = {i, i, i};
    EXPECT_EQ(i <= 4 ? 1 : 0, bt_push_to_empty_buf(m, 3)) << int(i);
  }
  const uint8_t too_long[kBtMsgMax + 1] = {9};
  EXPECT_EQ(0, bt_push_to_empty_buf(too_long, kBtMsgMax + 1));
  {
    std::unique_lock<std::mutex> g(host_mutex);
    host_release = true;
    host_cond.notify_all();
    ASSERT_TRUE(
        host_cond.wait_for(g, std::chrono::seconds(15), [] { return host_got.size() == 5; }));
    for (uint8_t i = 1; i <= 4; ++i) EXPECT_EQ((Bytes{i, i, i}), host_got[i]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::lock_guard<std::mutex> g(host_mutex);
  EXPECT_EQ(5u, host_got.size());  // the fifth never arrives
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
  // Waits up to 100 times 20 ms for the status, which comes with the second frame, so the voltage
  // of the first is in place too.
  for (int i = 0; i < 100 && get_iot_battery_info().main_battery_status != 1; ++i) usleep(20000);
  IotBattery b = get_iot_battery_info();
  EXPECT_EQ(4000, b.iot_battery_pack_voltage);
  EXPECT_EQ(1, b.main_battery_status);
}

}  // namespace

namespace {

TEST_F(Routing, BatteryCommandsGoToTheBusAsIs) {
  EXPECT_EQ(0, enable_mainpower_out());
  EXPECT_EQ(1, set_bms_standby_time(0x0258));
  std::string got =
      vt::collect(lock.master(), 2000, [](const std::string& s) { return s.size() >= 26; });
  Bytes g(got.begin(), got.end());
  ASSERT_EQ(26u, g.size());
  // The first command carries source 0x03 and the second 0x06. Spelling out these 11 bytes checks
  // the layout without the frame helper: start, two addresses, id and length low byte first, then
  // data.
  EXPECT_EQ((Bytes{0x02, 0x05, 0x03, 0x07, 0xF1, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00}),
            Bytes(g.begin(), g.begin() + 11));
  EXPECT_EQ(vt::frame(0x05, 0x03, 0xF107, {2, 0, 0, 0}), Bytes(g.begin(), g.begin() + 14));
  EXPECT_EQ(vt::frame(0x05, 0x06, 0xF533, {0x58, 0x02}), Bytes(g.begin() + 14, g.end()));
}

}  // namespace
