// Frame building, validation and the incremental framer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "link_fixture.h"
#include "vehicle/bus_frame.h"
#include "vehicle/mcu_link.h"

using vt::Bytes;

namespace {

struct Collected {
  std::vector<Bytes> frames;
  static void sink(void* ctx, const uint8_t* f, int len) {
    static_cast<Collected*>(ctx)->frames.emplace_back(f, f + len);
  }
};

TEST(BusFrame, BuildMatchesKnownBytes) {
  // The CSQ broadcast with CSQ 23 and the key-line frames given as constants.
  uint8_t out[16];
  const uint8_t csq = 23;
  int n = bus_frame_build(out, sizeof out, 0xFF, 0x06, 0xF40B, &csq, 1);
  ASSERT_EQ(11, n);
  Bytes want = vt::frame(0xFF, 0x06, 0xF40B, {23});
  EXPECT_EQ(want, Bytes(out, out + n));
  EXPECT_EQ((Bytes{0x02, 0xFF, 0x06, 0x0B, 0xF4, 0x01, 0x00, 0x17}), Bytes(out, out + 8));

  EXPECT_EQ((Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03}),
            vt::frame(0x07, 0x06, 0xF403, {0x00, 0x00}));
  EXPECT_EQ((Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03}),
            vt::frame(0x07, 0x06, 0xF403, {0x01, 0x00}));
  // A frame that does not fit the output is not written at all.
  EXPECT_EQ(0, bus_frame_build(out, 10, 0x01, 0x06, 0x010D, &csq, 1));
}

TEST(BusFrame, Validation) {
  Bytes good = vt::frame(0x06, 0x01, 0x010D, {1, 2, 3, 4});
  EXPECT_EQ(1, check_pelta_msg_valid(good.data(), static_cast<int>(good.size())));
  struct Case {
    const char* what;
    int index;
    uint8_t value;
  } cases[] = {
      {"start byte", 0, 0x55}, {"end byte", 13, 0x04}, {"crc", 11, 0x00}, {"data", 8, 0xEE}};
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.index] = bad[c.index] == c.value ? static_cast<uint8_t>(c.value + 1) : c.value;
    EXPECT_EQ(0, check_pelta_msg_valid(bad.data(), static_cast<int>(bad.size()))) << c.what;
  }
  EXPECT_EQ(0, check_pelta_msg_valid(nullptr, 10));
}

TEST(BusFrame, TestCrcHasTheCheckValue) {
  // The tests' own CRC-16/IBM-3740 over "123456789".
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(0x29B1, testsupport::crc16_ibm3740(digits, sizeof digits));
}

TEST(CaretFrame, CommandsHaveTheirLayout) {
  uint8_t out[32];
  // CRC-16/ARC of bytes 0..4, high byte first.
  struct Case {
    uint8_t cmd, payload;
    Bytes want;
  } cases[] = {{0x54, 0x01, {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7}},
               {0x20, 0x01, {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0}},
               {0x54, 0x02, {0x5E, 0x00, 0x07, 0x54, 0x02, 0x0D, 0xA7}}};
  for (const auto& c : cases) {
    int n = caret_frame_build(out, sizeof out, c.cmd, &c.payload, 1);
    ASSERT_EQ(7, n);
    EXPECT_EQ(c.want, Bytes(out, out + n)) << int(c.cmd);
  }
  uint8_t big[300] = {};
  EXPECT_EQ(0, caret_frame_build(out, sizeof out, 0x09, big, 201));
}

class Framer : public ::testing::Test {
 protected:
  Collected got;
  FrameAssembler fa{"test", Collected::sink, &got};
  void feed(const Bytes& b) { fa.feed(b.data(), static_cast<int>(b.size())); }
};

TEST_F(Framer, SkipsNoiseAndBadCrcThenDelivers) {
  Bytes a = vt::frame(0x06, 0x01, 0x010D, {1, 2, 3, 4});
  Bytes b = vt::frame(0xFF, 0x03, 0xF107, {1});
  Bytes bad = b;
  bad[8] ^= 0xFF;
  Bytes stream = {0x55, 0xAA};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), b.begin(), b.end());
  feed(stream);
  ASSERT_EQ(2u, got.frames.size());
  EXPECT_EQ(a, got.frames[0]);
  EXPECT_EQ(b, got.frames[1]);
  EXPECT_EQ(1u, fa.invalid());
}

TEST_F(Framer, FrameSplitAcrossReadsAndSilence) {
  Bytes a = vt::frame(0x06, 0x05, 0xF507, {80});
  feed(Bytes(a.begin(), a.begin() + 5));
  feed(Bytes(a.begin() + 5, a.end()));
  ASSERT_EQ(1u, got.frames.size());
  // A partial frame is dropped by silence; the next start byte begins afresh.
  feed(Bytes(a.begin(), a.begin() + 8));
  fa.flush();
  EXPECT_EQ(0, fa.pending());
  feed(a);
  EXPECT_EQ(2u, got.frames.size());
}

TEST_F(Framer, OversizeIsRefusedAndTheHuntResumes) {
  // A header that declares 55 data bytes (one more than fits), then a valid frame.
  Bytes over = {0x02, 0x06, 0x01, 0x0D, 0x01, 55, 0x00};
  Bytes a = vt::frame(0x06, 0x01, 0x010D, {9, 9, 9, 9});
  Bytes stream = over;
  stream.insert(stream.end(), a.begin(), a.end());
  feed(stream);
  EXPECT_EQ(1u, fa.oversize());
  ASSERT_EQ(1u, got.frames.size());
  EXPECT_EQ(a, got.frames[0]);
  // 54 data bytes are the most a line receives.
  Bytes max = vt::frame(0x06, 0x01, 0x0004, Bytes(54, 0x31));
  feed(max);
  ASSERT_EQ(2u, got.frames.size());
  EXPECT_EQ(64u, got.frames[1].size());
}

TEST_F(Framer, ValidFrameRightAfterGarbageIsFound) {
  // A stray start byte with a small length right before a real frame would
  // swallow it if the hunt resumed only after the bogus frame.
  Bytes a = vt::frame(0xFF, 0x03, 0xF107, {1});
  Bytes stream = {0x02, 0x11, 0x22, 0x33, 0x44, 0x08, 0x00, 0x99};
  stream.insert(stream.end(), a.begin(), a.end());
  feed(stream);
  fa.flush();
  ASSERT_EQ(1u, got.frames.size());
  EXPECT_EQ(a, got.frames[0]);
}

TEST_F(Framer, RandomBytesNeverOverrunAndLeaveTheFramerUsable) {
  std::mt19937 rng(1234);
  Bytes junk(1 << 20);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  for (size_t off = 0; off < junk.size(); off += 256) fa.feed(junk.data() + off, 256);
  EXPECT_LE(fa.pending(), 64);
  size_t before = got.frames.size();
  Bytes a = vt::frame(0xFF, 0x03, 0xF107, {1});
  feed(a);
  fa.flush();
  ASSERT_GT(got.frames.size(), before);
  EXPECT_EQ(a, got.frames.back());
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

class NoisyLine : public testsupport::SandboxTest {
 protected:
  void SetUp() override { mLogInit(LOG_TRACE, LOG_OUT_FILE); }
  void TearDown() override { mLogInit(LOG_ERROR, LOG_OUT_CONSOLE); }
  Collected got;
  FrameAssembler fa{"test_lock_com_recv", Collected::sink, &got};
};

TEST_F(NoisyLine, InvalidFramesLogOneLineASecondWithACount) {
  // 1 MiB of random bytes and 2,000 frames with a broken CRC, as a bad cable gives.
  std::mt19937 rng(99);
  Bytes junk(1 << 20);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  Bytes bad = vt::frame(0x06, 0x01, 0x010D, {1, 2, 3, 4});
  bad[8] ^= 0x5A;
  for (int i = 0; i < 2000; ++i) junk.insert(junk.end(), bad.begin(), bad.end());
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < junk.size(); off += 256)
    fa.feed(junk.data() + off, static_cast<int>(std::min<size_t>(256, junk.size() - off)));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unsigned dropped = fa.invalid() + fa.oversize();
  ASSERT_GT(dropped, 4000u);
  std::string log = sandbox.log_today();
  // One line a second (the first frame keeps its own lines), however many frames.
  size_t lines = count(log, "/test_lock_com_recv ");
  EXPECT_LE(lines, 2 + static_cast<size_t>(took) + 1) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 2000u) << log.substr(0, 2000);

  // Once the second is over, the next good frame reports what was dropped meanwhile.
  fa.flush();  // silence on the line: the unfinished tail is dropped too
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Bytes good = vt::frame(0x06, 0x01, 0x010D, {9, 9, 9, 9});
  fa.feed(good.data(), static_cast<int>(good.size()));
  ASSERT_EQ(1u, got.frames.size());
  log = sandbox.log_today();
  size_t at = log.rfind("check_error: ");
  ASSERT_NE(std::string::npos, at) << log;
  unsigned reported = 0;
  for (size_t pos = at; (pos = log.find("check_error: ", pos)) != std::string::npos; ++pos)
    reported += static_cast<unsigned>(std::stoul(log.substr(pos + 13)));
  EXPECT_EQ(fa.invalid() + fa.oversize(), reported + 1) << "every dropped frame is counted once";
}

TEST_F(NoisyLine, FrameDumpsUseTheLogHexDump) {
  Bytes f = vt::frame(0x06, 0x01, 0x010D, {1, 2, 3, 4, 5, 6, 7});
  frame_dump("--->>> GD32_recv <<<---", f.data(), static_cast<int>(f.size()));
  std::string log = sandbox.log_today();
  size_t at = log.find("- --->>> GD32_recv <<<---[17]\n");
  ASSERT_NE(std::string::npos, at) << log;
  char crc[16];
  std::snprintf(crc, sizeof crc, "%02x %02x", f[14], f[15]);
  EXPECT_EQ(log.substr(at + 2),
            "--->>> GD32_recv <<<---[17]\n-------------------------------\r\n"
            "02 06 01 0d 01 07 00 01   02 03 04 05 06 07 " +
                std::string(crc) + "   \r\n03 \r\n-------------------------------\r\n");
}

}  // namespace
