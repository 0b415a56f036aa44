// The power manager on real lines: both vehicle lines on pty pairs (the MCU
// board and the lock controller are played by the test), the power nodes in
// the sandbox, the logs in the sandbox's files.
#pragma once

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/power.h"
#include "power/low_power.h"
#include "vehicle/link_fixture.h"

namespace pt {

using vt::Bytes;

inline const char* const kPowerNodes[] = {
    "/sys/power/wake_lock",
    "/sys/power/wake_unlock",
    "/sys/power/autosleep",
    "/sys/devices/virtual/android_usb/android0/dusb",
    "/sys/devices/virtual/android_usb/android0/enable",
};

class PowerTest : public vt::LinkTest {
 protected:
  void SetUp() override {
    vt::LinkTest::SetUp();
    mLogInit(LOG_TRACE, LOG_OUT_FILE);
    plat::power_reset_for_test();
    for (const char* n : kPowerNodes) sandbox.write(n, "");
    // A power-off decision of an earlier case still asking the board ends
    // first (its retries would land on this case's line).
    eventually([] { return get_lowPower_status() == 0; }, 10000);
    lpm_reset_for_test(IOT_LPM_MAIN_BATTERY, 0, 0);
  }
  // Every hourly log file of the sandbox, concatenated.
  std::string log_text() const {
    std::string out;
    std::string base = sandbox.path("/iot/log");
    DIR* days = ::opendir(base.c_str());
    if (!days) return out;
    std::vector<std::string> files;
    while (dirent* d = ::readdir(days)) {
      if (d->d_name[0] == '.') continue;
      std::string day = base + "/" + d->d_name;
      DIR* hours = ::opendir(day.c_str());
      if (!hours) continue;
      while (dirent* h = ::readdir(hours))
        if (h->d_name[0] != '.') files.push_back(std::string(d->d_name) + "/" + h->d_name);
      ::closedir(hours);
    }
    ::closedir(days);
    for (const auto& f : files) out += sandbox.read("/iot/log/" + f);
    return out;
  }
  template <class Pred>
  static bool eventually(Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

}  // namespace pt
