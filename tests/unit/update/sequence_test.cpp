// The bootloader sequences on the real lock-controller line (a pty), against a
// small bootloader on the other end that answers with literal frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ota.h"
#include "update/boot_sequence.h"
#include "update/bootloader.h"
#include "update/hex_image.h"
#include "update/mcu_boot.h"
#include "vehicle/link_fixture.h"

using vt::Bytes;

namespace {

// Answers as the display (from 0x03 to 0xAA) or the lock controller (from 0x08 to 0x06).
struct Answers {
  Bytes version2, ready, done, busy;
};
const Answers kDisplayAnswers{
    {0x02, 0xAA, 0x03, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00, 0xC3, 0xBB, 0x03},
    {0x02, 0xAA, 0x03, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xDB, 0x03},
    {0x02, 0xAA, 0x03, 0x07, 0x00, 0x02, 0x00, 0x02, 0x00, 0x62, 0xBD, 0x03},
    {0x02, 0xAA, 0x03, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x31, 0xE8, 0x03}};
const Answers kGd32Answers{{0x02, 0x06, 0x08, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00, 0xB2, 0x67, 0x03},
                           {0x02, 0x06, 0x08, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 0x71, 0x07, 0x03},
                           {0x02, 0x06, 0x08, 0x07, 0x00, 0x02, 0x00, 0x02, 0x00, 0x13, 0x61, 0x03},
                           {}};

// How the bootloader departs from the plain one.
struct Behaviour {
  bool not_ready = false;  // state queries answered BUSY
  int late_block = -1;     // this block frame (from 0) is answered LATE_MS late
  int late_ms = 0;
  uint16_t crc_state = 2;    // the answer to the CRC check
  int erase_fail_from = -1;  // sectors from this index answered BUSY; once one was,
                             // state queries are answered BUSY too
};

class Sequence : public vt::LinkTest {
 protected:
  void SetUp() override {
    vt::LinkTest::SetUp();
    hex_set_read_pause_for_test(0);
  }
  void TearDown() override {
    stop_ = true;
    if (peer_.joinable()) peer_.join();
    hex_set_read_pause_for_test(1000);
    boot_set_time_scale_for_test(100);
  }
  // The bootloader: version 2, state queries answered READY (or BUSY), every
  // erase, block and CRC command answered DONE (as BEHAVIOUR says otherwise);
  // 0x20 and 0x40 are not answered. Every frame it got is kept.
  void start_bootloader(const Answers& a, Behaviour b = {}) {
    peer_ = std::thread([this, a, b] {
      std::string in;
      size_t handled = 0;
      int blocks = 0;
      bool erase_failed = false;
      std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> later;
      while (!stop_) {
        pollfd p{lock.master(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          char buf[4096];
          ssize_t n = ::read(lock.master(), buf, sizeof buf);
          if (n > 0) in.append(buf, static_cast<size_t>(n));
        }
        auto now = std::chrono::steady_clock::now();
        for (auto it = later.begin(); it != later.end();) {
          if (it->first > now) {
            ++it;
            continue;
          }
          to_lock(it->second);
          it = later.erase(it);
        }
        auto frames = vt::frames_in(in);
        for (; handled < frames.size(); ++handled) {
          const Bytes& f = frames[handled];
          {
            std::lock_guard<std::mutex> g(mu_);
            got_.push_back(f);
          }
          Bytes data = vt::data_of(f);
          Bytes answer;
          // answers go back from the device (the frame's target) to its sender
          auto state = [&](uint16_t st) {
            return vt::frame(f[2], f[1], 0x0007,
                             {static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8)});
          };
          if (vt::id_of(f) == 0x0003) {
            answer = a.version2;
          } else if (vt::id_of(f) == 0x0007 && data.empty()) {
            answer = b.not_ready || erase_failed ? a.busy : a.ready;
            if (answer.empty()) answer = state(1);
          } else if (vt::id_of(f) == 0x0007 && data[0] == 0x01 && b.erase_fail_from >= 0 &&
                     data[1] >= b.erase_fail_from) {
            erase_failed = true;
            answer = state(1);
          } else if (vt::id_of(f) == 0x0007 && data[0] == 0x08 && b.late_block >= 0) {
            // writing a block takes the bootloader 100 ms (one of them LATE_MS)
            auto from = later.empty() ? now : std::max(now, later.back().first);
            int ms = blocks++ == b.late_block ? b.late_ms : 100;
            later.emplace_back(from + std::chrono::milliseconds(ms), a.done);
          } else if (vt::id_of(f) == 0x0007 && data[0] == 0x10) {
            answer = state(b.crc_state);
          } else if (vt::id_of(f) == 0x0007 && data[0] != 0x20 && data[0] != 0x40) {
            answer = a.done;
          }
          // one answer after the other, as a bootloader that serves its
          // line in order: nothing overtakes a late answer
          if (!answer.empty()) {
            if (later.empty())
              to_lock(answer);
            else
              later.emplace_back(later.back().first, answer);
          }
        }
      }
    });
  }
  std::vector<Bytes> got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  // Waits (at most 5 s) until the bootloader got N frames of command CMD.
  bool wait_commands(uint8_t cmd, size_t n) {
    for (int i = 0; i < 500 && commands(cmd).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return commands(cmd).size() >= n;
  }
  std::vector<Bytes> commands(uint8_t cmd) {
    std::vector<Bytes> out;
    for (auto& f : got()) {
      Bytes d = vt::data_of(f);
      if (vt::id_of(f) == 0x0007 && !d.empty() && d[0] == cmd) out.push_back(f);
    }
    return out;
  }
  std::thread peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> got_;
};

uint32_t le32(const Bytes& f, size_t at) {
  return static_cast<uint32_t>(f[at]) | (static_cast<uint32_t>(f[at + 1]) << 8) |
         (static_cast<uint32_t>(f[at + 2]) << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

// 4 KiB of the display programmed: two data blocks and the last one, which
// holds the seal. The block frames are 2065 bytes with data length 2055.
TEST_F(Sequence, DisplaySendsOnlyProgrammedBlocks) {
  std::string hex = ":020000040800F2\n";
  char line[64];
  for (int a = 0; a < 4096; a += 16) {
    unsigned sum = 0x10 + ((0x4000 + a) >> 8) + ((0x4000 + a) & 0xFF);
    std::string data;
    for (int i = 0; i < 16; ++i) {
      std::snprintf(line, sizeof line, "%02X", (a + i) & 0xFF);
      data += line;
      sum += (a + i) & 0xFF;
    }
    std::snprintf(line, sizeof line, ":10%04X00%s%02X\n", 0x4000 + a, data.c_str(),
                  (0x100 - (sum & 0xFF)) & 0xFF);
    hex += line;
  }
  sandbox.write("/iot/conf/DC35_CAN.hex", hex + ":00000001FF\n");
  ASSERT_EQ(1, OnOpenDisplayFirmwareButtonClick());
  start_bootloader(kDisplayAnswers);
  ASSERT_EQ(1, UpdateDisplayFirmware());

  auto blocks = commands(0x08);
  ASSERT_EQ(3u, blocks.size());
  const uint32_t want[3] = {0x08004000, 0x08004800, 0x0803F800};
  for (int i = 0; i < 3; ++i) {
    const Bytes& f = blocks[static_cast<size_t>(i)];
    ASSERT_EQ(2065u, f.size());
    EXPECT_EQ((Bytes{0x02, 0x03, 0xAA, 0x07, 0x00, 0x07, 0x08, 0x08}),
              Bytes(f.begin(), f.begin() + 8));
    EXPECT_EQ(want[i], le32(f, 8));
    EXPECT_EQ((Bytes{0x00, 0x08}), Bytes(f.begin() + 12, f.begin() + 14));
  }
  EXPECT_EQ((Bytes{0x00, 0x01}), Bytes(blocks[0].begin() + 14, blocks[0].begin() + 16));
  EXPECT_EQ((Bytes{0x00, 0x01}), Bytes(blocks[1].begin() + 14, blocks[1].begin() + 16));
  EXPECT_EQ(0xFF, blocks[2][14]);
  EXPECT_EQ(120u, commands(0x01).size());
  EXPECT_EQ(1u, commands(0x10).size());
  EXPECT_TRUE(wait_commands(0x40, 1));
  // The last block ends with the seal, least significant byte first.
  uint32_t seal = boot_image_seal(BootTarget::display);
  EXPECT_EQ(seal, le32(blocks[2], 2065 - 3 - 4));
}

TEST_F(Sequence, LockControllerBlocksAre1041Bytes) {
  sandbox.write("/iot/conf/GD32.hex", ":020000040800F2\n:0440000001020304B2\n:00000001FF\n");
  ASSERT_EQ(1, OnOpenGd32FirmwareButtonClick());
  start_bootloader(kGd32Answers);
  ASSERT_EQ(1, UpdateGd32Firmware());
  auto blocks = commands(0x08);
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ((Bytes{0x02, 0x08, 0x06, 0x07, 0x00, 0x07, 0x04, 0x08, 0x00, 0x40, 0x00, 0x08, 0x00,
                   0x04, 0x01, 0x02, 0x03, 0x04, 0xFF}),
            Bytes(blocks[0].begin(), blocks[0].begin() + 19));
  EXPECT_EQ(1041u, blocks[0].size());
  EXPECT_EQ(0x0801FC00u, le32(blocks[1], 8));
  EXPECT_EQ(112u, commands(0x01).size());
}

TEST_F(Sequence, UnconfirmedBootloaderIsSwitchedBack) {
  sandbox.write("/iot/conf/DC35_CAN.hex", ":020000040800F2\n:0440000001020304B2\n:00000001FF\n");
  ASSERT_EQ(1, OnOpenDisplayFirmwareButtonClick());
  Behaviour busy;
  busy.not_ready = true;
  start_bootloader(kDisplayAnswers, busy);
  EXPECT_EQ(0, UpdateDisplayFirmware());
  EXPECT_TRUE(commands(0x01).empty());
  ASSERT_TRUE(wait_commands(0x40, 1));
  auto back = commands(0x40);
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ((Bytes{0x02, 0x03, 0xAA, 0x07, 0x00, 0x02, 0x00, 0x40, 0x00, 0xEF, 0xE7, 0x03}),
            back[0]);
}

// A device an earlier hand-over began to erase (its marker stayed) may hold a
// half-written application: a state check answered, but not with READY,
// leaves it in its bootloader. A run that ends in the new application clears
// the marker, and then the device is switched back again.
TEST_F(Sequence, DeviceErasedByAnEarlierHandOverIsNotSwitchedBack) {
  sandbox.write("/iot/conf/DC35_CAN.hex", ":020000040800F2\n:0440000001020304B2\n:00000001FF\n");
  sandbox.write("/iot/conf/boot_erased_03", "display");
  ASSERT_EQ(1, OnOpenDisplayFirmwareButtonClick());
  Behaviour busy;
  busy.not_ready = true;
  start_bootloader(kDisplayAnswers, busy);
  EXPECT_EQ(0, UpdateDisplayFirmware());
  EXPECT_TRUE(commands(0x01).empty());
  EXPECT_EQ("", lock.read_for(500));
  EXPECT_TRUE(commands(0x40).empty());
  EXPECT_TRUE(sandbox.exists("/iot/conf/boot_erased_03"));
}

TEST_F(Sequence, EraseMarkerLastsUntilARunEndsInTheApplication) {
  boot_set_time_scale_for_test(10);
  sandbox.write("/iot/conf/DC35_CAN.hex", ":020000040800F2\n:0440000001020304B2\n:00000001FF\n");
  ASSERT_EQ(1, OnOpenDisplayFirmwareButtonClick());
  Behaviour b;
  b.crc_state = 8;  // erased and written, but the check fails
  start_bootloader(kDisplayAnswers, b);
  EXPECT_EQ(0, UpdateDisplayFirmware());
  EXPECT_TRUE(sandbox.exists("/iot/conf/boot_erased_03"));
  stop_ = true;
  peer_.join();
  stop_ = false;
  start_bootloader(kDisplayAnswers);
  EXPECT_EQ(1, UpdateDisplayFirmware());
  EXPECT_FALSE(sandbox.exists("/iot/conf/boot_erased_03"));
}

// An image whose blocks are all erased but the seal's: one block frame.
constexpr const char* kOneRecord = ":020000040800F2\n:0440000001020304B2\n:00000001FF\n";

// The seal block answered 5.3 s late (its wait is 5 s), then a CRC check that
// fails: the late answer must not be taken for the retry's or the check's
// verdict, so the run fails and the device is not switched to its application.
TEST_F(Sequence, LateBlockAnswerIsNoVerdictOfALaterStep) {
  sandbox.write("/iot/conf/DC35_CAN.hex", kOneRecord);
  ASSERT_EQ(1, OnOpenDisplayFirmwareButtonClick());
  Behaviour b;
  b.late_block = 1;  // the block frames are the first block and the seal's: the seal's, late
  b.late_ms = 5300;
  b.crc_state = 8;
  start_bootloader(kDisplayAnswers, b);
  EXPECT_EQ(0, UpdateDisplayFirmware());
  EXPECT_EQ(3u, commands(0x10).size());  // three real CRC verdicts, all failed
  EXPECT_TRUE(commands(0x40).empty());
}

// An erase that fails half-way leaves the device without an application: a
// later attempt whose state check is answered, but not with READY, must leave
// it in its bootloader instead of switching to the half-written application.
TEST_F(Sequence, HalfErasedDeviceIsNotSwitchedToItsApplication) {
  boot_set_time_scale_for_test(10);
  sandbox.write("/iot/conf/GD32.hex", ":020000040800F2\n:0440000001020304B2\n:00000001FF\n");
  Behaviour b;
  b.erase_fail_from = 3;
  start_bootloader(kGd32Answers, b);
  EXPECT_EQ(0, handle_ota_gd_task());
  boot_set_time_scale_for_test(100);
  EXPECT_EQ(6u, commands(0x01).size());  // sectors 0 to 2, then 3 tries of sector 3
  EXPECT_TRUE(commands(0x40).empty());
}

// One update of any kind at a time: while a lock-controller hand-over runs,
// the BLE board's update is refused at once, with a log line, and the MCU
// line is left alone (the board holds the key line of a motor update).
TEST_F(Sequence, SecondUpdateIsRefusedWhileOneRuns) {
  boot_set_time_scale_for_test(10);
  sandbox.write("/iot/conf/GD32.hex", kOneRecord);
  std::thread first([] { handle_ota_gd_task(); });  // nobody answers: 15 version queries
  std::string seen;
  for (int i = 0; i < 50 && seen.empty(); ++i) seen = lock.read_for(100);
  ASSERT_FALSE(seen.empty()) << "the hand-over never spoke";
  mcu.read_for(100);  // whatever the MCU link sent so far
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  int r = uart_mcu_update("ttyHSL2", "/iot/conf/ble_dfu.zip");
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = testing::internal::GetCapturedStdout();
  std::string on_mcu = mcu.read_for(300);
  first.join();
  EXPECT_NE(0, r);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ("", on_mcu);
  EXPECT_NE(std::string::npos,
            log.find("BLE board update refused: the lock controller update is running"))
      << log;
}

// Hand-overs that must not touch the device: nothing goes out on the lock
// line, the result is 0 and the OTA mode is off again.
TEST_F(Sequence, RefusedHandOversSendNothing) {
  struct Case {
    const char* what;
    const char* path;
    const char* text;  // null: no file
    int (*handover)();
  } cases[] = {
      {"display file missing", "/iot/conf/DC35_CAN.hex", nullptr, handle_ota_diaplay_task},
      {"display record with a bad checksum", "/iot/conf/DC35_CAN.hex",
       ":020000040800F2\n:0440000001020304B3\n:00000001FF\n", handle_ota_diaplay_task},
      {"lock controller record outside its image", "/iot/conf/GD32.hex",
       ":020000040802F0\n:0400000001020304F2\n:00000001FF\n", handle_ota_gd_task},
      {"display: an HTML page served as the file", "/iot/conf/DC35_CAN.hex",
       "<!DOCTYPE html>\n<html><body><p>Sign in to continue</p></body></html>\n",
       handle_ota_diaplay_task},
      {"lock controller: a byte-order mark before the records", "/iot/conf/GD32.hex",
       "\xEF\xBB\xBF:020000040800F2\n:0440000001020304B2\n:00000001FF\n", handle_ota_gd_task},
      {"display: a blank first line", "/iot/conf/DC35_CAN.hex",
       "\n:020000040800F2\n:0440000001020304B2\n:00000001FF\n", handle_ota_diaplay_task},
      {"lock controller: no data record", "/iot/conf/GD32.hex", ":020000040800F2\n:00000001FF\n",
       handle_ota_gd_task},
      {"motor controller without the key line", "/iot/conf/CW40.hex",
       ":020000040800F2\n:045000001234567898\n:00000001FF\n",
       [] { return handle_ota_motor_task(1); }},
  };
  for (const auto& c : cases) {
    if (c.text) sandbox.write(c.path, c.text);
    EXPECT_EQ(0, c.handover()) << c.what;
    EXPECT_EQ(0, get_ota_mode()) << c.what;
    EXPECT_EQ("", lock.read_for(300)) << c.what;
  }
}

// A board that answers the key line's hold with the line still free: the
// hand-over touches no device, and releases the key line once (the board may
// have taken it all the same).
TEST_F(Sequence, KeyLineNotConfirmedIsReleasedOnce) {
  const Bytes hold = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
  const Bytes release = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
  const Bytes key_free = {0x02, 0x06, 0x07, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0x69, 0x3D, 0x03};
  sandbox.write("/iot/conf/CW40.hex", ":020000040800F2\n:045000001234567898\n:00000001FF\n");
  std::atomic<bool> done{false};
  std::vector<Bytes> to_board;
  std::thread board([&] {
    std::string in;
    size_t handled = 0;
    while (!done) {
      std::string got = mcu.read_for(20);
      in += got;
      auto frames = vt::frames_in(in);
      for (; handled < frames.size(); ++handled) {
        to_board.push_back(frames[handled]);
        if (vt::id_of(frames[handled]) == 0xF403) to_mcu(key_free);
      }
    }
  });
  int r = handle_ota_motor_task(1);
  // the release, when it comes, is answered at once: 1 s is plenty
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  done = true;
  board.join();
  EXPECT_EQ(0, r);
  EXPECT_EQ(0, get_ota_mode());
  ASSERT_FALSE(to_board.empty());
  size_t holds = 0, releases = 0;
  for (const auto& f : to_board) {
    if (f == hold) ++holds;
    if (f == release) ++releases;
  }
  EXPECT_GE(holds, 1u);
  EXPECT_EQ(1u, releases);
  EXPECT_EQ(release, to_board.back());
  EXPECT_EQ("", lock.read_for(300));
}

}  // namespace
