// The device-operations table's registration and forwarding, and the host callbacks.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/dev_opencpu.h"

namespace {

// Two cases drive the device-operations table and the host callbacks through counting fakes, so
// the returned numbers show whether a call reached the registered function or stopped short. Both
// registrations outlive a case, so each case ends by clearing what it set.
int deinit_calls = 0;
int fake_deinit() { return ++deinit_calls; }
// Adding 100 keeps a forwarded call apart from the 0 of an unregistered table: length 3 must come
// back as 103.
int fake_post(const char*, const char*, int len) { return len + 100; }

TEST(DeviceOps, OneTableAtATimeAndForwarding) {
  deinit_calls = 0;
  EXPECT_EQ(dev_mqtt_post("t", "x", 3), 0) << "no table: 0";
  DeviceOps first{};
  first.deinit = fake_deinit;
  first.mqtt_post = fake_post;
  DeviceOps second{};
  EXPECT_EQ(dev_opencpu_register(&first), 1);
  EXPECT_EQ(dev_opencpu_register(&second), 0);
  EXPECT_EQ(dev_mqtt_post("t", "x", 3), 103) << "the first table stays registered";
  EXPECT_EQ(dev_send_to_GD32(nullptr, 0), 0) << "empty slot: 0";
  EXPECT_EQ(dev_opencpu_unregister(), 1);
  EXPECT_EQ(deinit_calls, 1);
  EXPECT_EQ(dev_mqtt_post("t", "x", 3), 0);
  EXPECT_EQ(dev_opencpu_register(&second), 1);
  dev_opencpu_unregister();
}

int host_events = 0;
int on_event(const char*, const char*) { return ++host_events; }
int on_bt(const uint8_t*, int len) { return len * 2; }

TEST(HostCallbacks, NeedTextsAndRegistration) {
  host_events = 0;
  EXPECT_EQ(cb_event_msg("gsensor", "motion"), 0) << "nothing registered";
  EXPECT_EQ(cb_bt_msg(reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  IotCallbacks cb{on_bt, on_event};
  EXPECT_EQ(init_cb(&cb), 1);
  // A null source or null text is refused before the host function runs. The counter is therefore
  // still 0 here, and the complete call below returns 1.
  EXPECT_EQ(cb_event_msg("gsensor", nullptr), 0);
  EXPECT_EQ(cb_event_msg(nullptr, "fall"), 0);
  EXPECT_EQ(host_events, 0);
  EXPECT_EQ(cb_event_msg("gsensor", "fall"), 1);
  EXPECT_EQ(cb_bt_msg(nullptr, 2), 0);
  EXPECT_EQ(cb_bt_msg(reinterpret_cast<const uint8_t*>("ab"), 2), 4);
  IotCallbacks none{nullptr, nullptr};
  init_cb(&none);  // the host callbacks are this case's: none for the next one
}

}  // namespace
