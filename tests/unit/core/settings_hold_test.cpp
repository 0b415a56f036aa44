// The hold on settings writes that a power-off or a sleep takes.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "support/sandbox.h"

namespace {

class SettingsHold : public testsupport::SandboxTest {};

TEST_F(SettingsHold, WritesWaitWhileHeldAndGoOnAfterwards) {
  sandbox.write(kIniPath, "[IotCfg]\nTidyDataInterval=30\n");
  ASSERT_EQ(iniFileLoad(kIniPath), 1);
  settings_write_hold();
  std::atomic<int> rc{-1};
  std::thread writer([&] { rc = set_tidyData_report_interval(7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rc.load(), -1);                       // not begun while held
  EXPECT_EQ(get_tidyData_report_interval(), 30);  // readers do not wait
  EXPECT_EQ(sandbox.read(kIniPath), "[IotCfg]\nTidyDataInterval=30\n");
  settings_write_release();
  writer.join();
  EXPECT_EQ(rc.load(), 1);
  EXPECT_EQ(get_tidyData_report_interval(), 7);
  EXPECT_EQ(set_tidyData_report_interval(8), 1);  // released: nothing waits
}

}  // namespace
