// Module self-update: slot choice per road, the library check, the bus road with
// its refusals (replies compared with literal frames), the system backup.
#include "update/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/mqtt_session.h"
#include "cloud/ota.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/dev_opencpu.h"
#include "platform/actions.h"
#include "support/sandbox.h"
#include "update/elf_check.h"
#include "update/update_claim.h"

namespace {

using testsupport::SandboxTest;

// Without a readable selector the roads differ: cloud takes slot A and bus takes slot B. An empty
// selector on the cloud road and an unknown path on the bus road both lead to slot A.
TEST(SlotChoice, PerRoadSelectorAndRunningLibrary) {
  struct {
    Road road;
    const char* selector;  // null: cannot be read
    // 1 rules out slot A and 2 rules out slot B, whatever the selector says; 0 leaves the choice
    // to the selector. The cloud road without a selector gives slot A for 0 but slot B for 1.
    int running;
    const char* slot;
  } cases[] = {
      {Road::cloud, "/iot/lib/libIotSvrEx.so", 0, kLibSlotA},
      {Road::cloud, "/iot/lib/libIotSvr.so", 0, kLibSlotB},
      {Road::cloud, nullptr, 0, kLibSlotA},
      {Road::cloud, "", 0, kLibSlotA},
      {Road::bus, "/iot/lib/libIotSvrEx.so", 0, kLibSlotA},
      {Road::bus, "/iot/lib/libIotSvr.so", 0, kLibSlotB},
      {Road::bus, nullptr, 0, kLibSlotB},
      {Road::bus, "/other/lib.so", 0, kLibSlotA},
      // the running library is never the one written
      {Road::cloud, nullptr, 1, kLibSlotB},
      {Road::bus, nullptr, 2, kLibSlotA},
      {Road::cloud, "/iot/lib/libIotSvr.so", 1, kLibSlotB},
      {Road::bus, "/iot/lib/libIotSvrEx.so", 2, kLibSlotA},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(choose_library_slot(c.road, c.selector, c.running), c.slot)
        << (c.road == Road::cloud ? "cloud " : "bus ") << (c.selector ? c.selector : "(none)")
        << " running " << c.running;
  }
}

// The build tree's service library (tests run from <build>/tests).
std::string built_library() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept back for the one set below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  std::string dir(exe);
  // Cuts the program name off <build>/tests/<program>; the second cut removes "tests" and leaves
  // the build directory.
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/libIotSvr.so";
}

// A small library of the build that exports call_iotmain.
std::string fake_library() {
  std::string lib = built_library();
  return lib.substr(0, lib.rfind('/')) + "/tests/libfake_service.so";
}

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error,
// which is why callers check the size before they use the content.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ElfCheck : public SandboxTest {};

TEST_F(ElfCheck, OnlyALibraryForThisMachineWithTheEntry) {
  std::string lib = slurp(built_library());
  ASSERT_GT(lib.size(), 10000u) << built_library();
  std::string other_machine = lib;
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x40);  // e_machine
  // The copy the device build installs: stripped of its symbol table and debug info.
  std::string built = built_library();
  std::string stripped = slurp(built.substr(0, built.rfind('/')) + "/stripped/libIotSvr.so");
  ASSERT_GT(stripped.size(), 10000u);
  EXPECT_LT(stripped.size(), lib.size());
  EXPECT_EQ(stripped.find(".symtab"), std::string::npos);
  EXPECT_EQ(stripped.find(".debug_info"), std::string::npos);
  EXPECT_NE(stripped.find(".gnu_debuglink"), std::string::npos);
  std::string executable = slurp("/proc/self/exe");
  std::string no_entry = lib;
  size_t at = no_entry.find("call_iotmain");
  ASSERT_NE(at, std::string::npos);
  no_entry[at] = 'C';  // the dynamic symbol keeps its place, under another name
  struct {
    const char* what;
    std::string bytes;
    int ok;
    const char* why;
  } cases[] = {
      {"the service library", lib, 1, ""},
      {"the service library, stripped", stripped, 1, ""},
      {"cut in half", lib.substr(0, lib.size() / 2), 0, "outside the file"},
      {"another machine", other_machine, 0, "another machine"},
      {"an executable without the entry", executable, 0, "call_iotmain"},
      {"no call_iotmain", no_entry, 0, "does not export call_iotmain"},
      {"text", std::string(20000, 'a'), 0, "not an ELF file"},
      {"empty", "", 0, "too short"},
  };
  for (const auto& c : cases) {
    sandbox.write("/run/candidate.so", c.bytes);
    char why[160];
    EXPECT_EQ(elf_library_check(sandbox.path("/run/candidate.so").c_str(), why, sizeof why), c.ok)
        << c.what;
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
  }
}

// ---- bus road -----------------------------------------------------------------------

std::vector<std::string> g_replies;
// Stands in for the device's send function. DeviceOps takes a plain function, which cannot carry a
// fixture pointer, so the frames go into a global list. Returning len reports the whole frame as
// sent.
int record_gd32(const uint8_t* bytes, int len) {
  g_replies.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  return len;
}

// Prints bytes as lower-case pairs with single spaces between them, the form of the literal
// replies below.
std::string hexs(const std::string& b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// Replies of the module to the app (0x04), status 0, 1, 2 and 8.
constexpr const char* kReplyStarted = "02 04 06 07 00 02 00 00 00 5f ba 03";
// The layout is 02, 04 06 for the direction, 07 00, the data length 02 00, the status in two
// little-endian bytes, two CRC bytes and 03. Since the status changes, the CRC differs from reply
// to reply.
constexpr const char* kReplyRestart = "02 04 06 07 00 02 00 01 00 6e 89 03";
// Status 2 answers each 2048 bytes received and also a successful installation at the end.
constexpr const char* kReplyProgress = "02 04 06 07 00 02 00 02 00 3d dc 03";
constexpr const char* kReplyRefused = "02 04 06 07 00 02 00 08 00 f6 33 03";

class BusRoad : public SandboxTest {
 protected:
  void SetUp() override {
    static DeviceOps ops{};
    ops.send_to_GD32 = record_gd32;
    dev_opencpu_unregister();
    dev_opencpu_register(&ops);
    g_replies.clear();
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\nBleAuth=0\n");
    init_iotconfig();
    mkdir(sandbox.path("/iot/lib").c_str(), 0755);
    sandbox.write(kLibSlotA, "running library");
    sandbox.write(kLibSlotB, "old library");
    ota_set_clock_for_test(nullptr);
    ota_mode_reset();
    self_update_reset_for_test(-1);
    // Every case starts after an ended transfer: a start refused at once.
    send({0x20});
    send({0x10});
    g_replies.clear();
  }
  void TearDown() override {
    ota_set_clock_for_test(nullptr);
    ota_mode_reset();
    self_update_reset_for_test(-1);
    update_release();  // a case may end with its transfer open
    dev_opencpu_unregister();
  }

 public:
  // A frame from the app to the service (the CRC is the line's business).
  void send(const std::vector<uint8_t>& data) {
    // The direction bytes are swapped compared with the replies, and the length counts the data
    // alone, low byte first. Two zero bytes hold the place of the CRC.
    std::vector<uint8_t> f = {0x02,
                              0x06,
                              0x04,
                              0x07,
                              0x00,
                              static_cast<uint8_t>(data.size()),
                              static_cast<uint8_t>(data.size() >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {0x00, 0x00, 0x03});
    handle_opencpu_upgrade_task(1, f.data(), static_cast<int>(f.size()));
  }
  // Data of a chunk: 0x08, the announced image length in four bytes, the chunk's byte count in
  // two, both little-endian, then the bytes. The announced length includes the four CRC bytes at
  // the image's end. CLAIMED replaces the real count, for frames that lie about it.
  void chunk(uint32_t announced, const std::string& bytes, int claimed = -1) {
    std::vector<uint8_t> d = {0x08};
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(announced >> (8 * i)));
    uint16_t n = static_cast<uint16_t>(claimed < 0 ? bytes.size() : claimed);
    d.push_back(static_cast<uint8_t>(n));
    d.push_back(static_cast<uint8_t>(n >> 8));
    d.insert(d.end(), bytes.begin(), bytes.end());
    send(d);
  }
  // Sends IMAGE in chunks of 32 bytes.
  void send_image(const std::string& image, uint32_t announced) {
    // The last chunk carries what is left: an image of 4100 bytes makes 128 full chunks and one of
    // 4 bytes.
    for (size_t i = 0; i < image.size(); i += 32) chunk(announced, image.substr(i, 32));
  }
  std::string last_reply() { return g_replies.empty() ? "" : hexs(g_replies.back()); }
  // Both slots must keep the text from SetUp, and no selector file may have appeared.
  void expect_nothing_installed() {
    EXPECT_EQ(sandbox.read(kLibSlotB), "old library");
    EXPECT_EQ(sandbox.read(kLibSlotA), "running library");
    EXPECT_FALSE(sandbox.exists("/iot/conf/libiot.ini"));
  }
};

// 4096 bytes (i * 13 + 1) mod 256 and their CRC-32/MPEG-2, 0xAB31E353, little-endian.
std::string crc_image() {
  std::string b(4096, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 13 + 1) & 0xFF);
  // The explicit length makes it exactly four CRC bytes, for 4100 in all.
  return b + std::string("\x53\xe3\x31\xab", 4);
}

TEST_F(BusRoad, RepliesEvery2048BytesAndVerifiesTheCrc) {
  send({0x20});
  EXPECT_EQ(last_reply(), kReplyStarted);
  EXPECT_EQ(get_ota_mode(), 1);
  std::string image = crc_image();
  // Announces 4100 but sends the first 4096 bytes, so chunks 64 and 128 land exactly on the
  // 2048-byte marks.
  send_image(image.substr(0, 4096), 4100);
  ASSERT_EQ(g_replies.size(), 3u);  // start, then after 2048 and 4096 bytes
  EXPECT_EQ(hexs(g_replies[1]), kReplyProgress);
  // The last four bytes reach no further mark, so the number of replies stays at three.
  chunk(4100, image.substr(4096));
  EXPECT_EQ(g_replies.size(), 3u);
  EXPECT_EQ(get_firmware_info()->received, 4100u);
  send({0x10});
  // the CRC matches, but the image is no library: refused, nothing installed
  EXPECT_EQ(last_reply(), kReplyRefused);
  expect_nothing_installed();
  // A refusal also clears the receive count, so the next transfer starts from zero.
  EXPECT_EQ(get_firmware_info()->received, 0u);
}

// CRC-32/MPEG-2 written out bit by bit, independent of the service's table code.
uint32_t crc32_mpeg2(const std::string& data) {
  // Bits enter at the top and the result is not inverted, unlike the reflected CRC-32 of the
  // serial transfer.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::string with_crc(const std::string& data) {
  uint32_t c = crc32_mpeg2(data);
  std::string out = data;
  // Appends the CRC low byte first, the order in which the image carries it: 0xAB31E353 becomes 53
  // e3 31 ab.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((c >> (8 * i)) & 0xFF);
  return out;
}

TEST_F(BusRoad, InstallsACheckedLibraryAndSwitchesTheSelector) {
  ASSERT_EQ(crc32_mpeg2("123456789"), 0x0376E6E7u);  // the check value of the algorithm
  std::string lib = slurp(fake_library());
  ASSERT_GT(lib.size(), 10000u) << fake_library();
  std::string image = with_crc(lib);
  send({0x20});
  send_image(image, static_cast<uint32_t>(image.size()));
  send({0x10});
  EXPECT_EQ(last_reply(), kReplyProgress);
  // no selector: the bus road writes slot B and selects it
  EXPECT_EQ(sandbox.read(kLibSlotB), lib);
  // The selector holds exactly the path of the slot, without a line end.
  EXPECT_EQ(sandbox.read("/iot/conf/libiot.ini"), kLibSlotB);
  EXPECT_EQ(sandbox.read(kLibSlotA), "running library");
}

TEST_F(BusRoad, Refusals) {
  std::string image = crc_image();
  struct {
    const char* what;
    // A plain function pointer, to which lambdas without captures convert. They reach the helpers
    // through a BusRoad pointer, which a derived test class may not do with protected members, so
    // the helpers are public.
    void (*run)(BusRoad* t, const std::string& image);
  } cases[] = {
      {"announced length below 4",
       [](BusRoad* t, const std::string& img) {
         // Three bytes could not even hold the CRC.
         t->send_image(img, 3);
         t->send({0x10});
       }},
      {"announced length above the received count",
       [](BusRoad* t, const std::string& img) {
         // The transfer is ended 100 bytes short of the announced length.
         t->send_image(img.substr(0, 4000), 4100);
         t->send({0x10});
       }},
      {"chunk claiming more bytes than it carries",
       [](BusRoad* t, const std::string& img) {
         // Carries 10 bytes but claims 40; the refusal must come at once, and a complete image
         // sent afterwards must not turn the result round.
         t->chunk(4100, img.substr(0, 10), 40);
         EXPECT_EQ(t->last_reply(), kReplyRefused);
         t->send_image(img, 4100);
         t->send({0x10});
       }},
      {"corrupted byte",
       [](BusRoad* t, const std::string& img) {
         std::string bad = img;
         // One flipped bit within the data makes the CRC at the end disagree.
         bad[100] = static_cast<char>(bad[100] ^ 1);
         t->send_image(bad, 4100);
         t->send({0x10});
       }},
      {"chunks past 1 MiB",
       [](BusRoad* t, const std::string&) {
         std::string piece(47, 'z');
         // Fills the buffer as far as whole pieces go. With 1 MiB, 22310 pieces of 47 make 1048570
         // bytes, so 6 remain free and the next piece would pass the limit by 41.
         for (uint32_t sent = 0; sent + 47 <= static_cast<uint32_t>(kFirmwareMax); sent += 47)
           t->chunk(kFirmwareMax, piece);
         // Drops the progress replies, so the next one seen belongs to the chunk that no longer
         // fits.
         g_replies.clear();
         t->chunk(kFirmwareMax, piece);
         EXPECT_EQ(t->last_reply(), kReplyRefused);
         t->send({0x10});
       }},
  };
  for (const auto& c : cases) {
    g_replies.clear();
    // Each case opens a new transfer, so bytes left from the one before do not count.
    send({0x20});
    c.run(this, image);
    EXPECT_EQ(last_reply(), kReplyRefused) << c.what;
    expect_nothing_installed();
  }
}

TEST_F(BusRoad, TheOtaModeEndsWithTheTransfer) {
  std::string good = with_crc(slurp(fake_library()));
  std::string not_a_library = crc_image();
  std::string corrupted = not_a_library;
  corrupted[7] = static_cast<char>(corrupted[7] ^ 0x40);
  struct {
    const char* what;
    const std::string* image;
    bool malformed;     // a chunk claiming more than it carries, then nothing else
    const char* reply;  // the last reply
  } cases[] = {
      {"installed", &good, false, kReplyProgress},
      {"CRC mismatch", &corrupted, false, kReplyRefused},
      {"right CRC, not a library", &not_a_library, false, kReplyRefused},
      {"malformed chunk", &not_a_library, true, kReplyRefused},
  };
  for (const auto& c : cases) {
    sandbox.write(kLibSlotB, "old library");
    std::remove(sandbox.path("/iot/conf/libiot.ini").c_str());
    g_replies.clear();
    send({0x20});
    ASSERT_EQ(get_ota_mode(), 1) << c.what;
    if (c.malformed) {
      chunk(4100, c.image->substr(0, 10), 40);
    } else {
      send_image(*c.image, static_cast<uint32_t>(c.image->size()));
      EXPECT_EQ(get_ota_mode(), 1) << c.what;
      send({0x10});
    }
    EXPECT_EQ(last_reply(), c.reply) << c.what;
    EXPECT_EQ(get_ota_mode(), 0) << c.what;
  }
}

long long g_clock_ms = 0;
long long fake_clock() { return g_clock_ms; }

TEST_F(BusRoad, ASilentSenderLosesTheOtaModeAfter30Seconds) {
  ota_set_clock_for_test(fake_clock);
  g_clock_ms = 5000000;
  std::string image = crc_image();
  send({0x20});  // a bare start, as any bus node can send
  g_clock_ms += 29000;
  EXPECT_EQ(get_ota_mode(), 1);
  chunk(4100, image.substr(0, 32));  // renews the claim
  g_clock_ms += 29000;
  EXPECT_EQ(get_ota_mode(), 1);
  g_clock_ms += 1100;
  EXPECT_EQ(get_ota_mode(), 0);  // 30 s without a transfer frame
  // the abandoned transfer is over: a late chunk is refused, nothing installs
  chunk(4100, image.substr(32, 32));
  EXPECT_EQ(last_reply(), kReplyRefused);
  EXPECT_EQ(get_ota_mode(), 0);
  send({0x10});
  EXPECT_EQ(last_reply(), kReplyRefused);
  expect_nothing_installed();
  // a new start begins a new transfer
  send({0x20});
  EXPECT_EQ(last_reply(), kReplyStarted);
  EXPECT_EQ(get_ota_mode(), 1);
}

// One update of any kind at a time: the bus transfer holds the claim from its
// start to its end (or its sender's silence); while another update holds it, a
// start and a restart are refused.
TEST_F(BusRoad, OneUpdateAtATime) {
  ota_set_clock_for_test(fake_clock);
  g_clock_ms = 9000000;
  std::string image = crc_image();
  send({0x20});
  EXPECT_EQ(last_reply(), kReplyStarted);
  EXPECT_EQ(update_claim("display"), 0);  // a hand-over during the transfer
  send_image(image, static_cast<uint32_t>(image.size()));
  send({0x10});  // refused (no library): the transfer ended
  EXPECT_EQ(update_claim("display"), 1);
  // another update runs: no transfer starts, no restart comes
  send({0x20});
  EXPECT_EQ(last_reply(), kReplyRefused);
  EXPECT_EQ(get_ota_mode(), 0);
  g_replies.clear();
  send({0x40});
  EXPECT_EQ(last_reply(), kReplyRefused);
  EXPECT_EQ(get_systerm_backup(), 0);
  EXPECT_STREQ(update_claimed_by(), "display");
  update_release();
  // a sender that went silent gives the claim up with its OTA mode
  send({0x20});
  EXPECT_EQ(last_reply(), kReplyStarted);
  EXPECT_EQ(update_claim("display"), 0);
  g_clock_ms += 31000;
  EXPECT_EQ(update_claim("display"), 1);
  // and its late frames never release the claim another update took since
  chunk(4100, image.substr(0, 32));
  EXPECT_EQ(last_reply(), kReplyRefused);
  EXPECT_STREQ(update_claimed_by(), "display");
  update_release();
}

TEST_F(BusRoad, CloudRequestsLeaveTheTransfersOtaMode) {
  send({0x20});
  ASSERT_EQ(get_ota_mode(), 1);
  // OTA requests that end without any download: the BLE chip, an unknown target
  for (uint8_t target : {7, 9}) {
    std::string url = "http://127.0.0.1:1/x";
    std::vector<uint8_t> rec = {0x01, 0x03, 0x00, 0x0F,   0x0A,
                                0x0B, 0x0C, 0x0D, target, static_cast<uint8_t>(url.size()),
                                0x00};
    rec.insert(rec.end(), url.rbegin(), url.rend());
    iot_ota_task_handle("t1", rec.data(), static_cast<int>(rec.size()));
    EXPECT_EQ(get_ota_mode(), 1) << int(target);
  }
  send_image(crc_image(), 4100);
  send({0x10});
  EXPECT_EQ(get_ota_mode(), 0);
}

long long g_free_bytes = 0;
long long fixed_free_bytes(const char*) { return g_free_bytes; }

// The room for the library is counted with what the old inactive library frees:
// two slots of the library's size and less than one library free still take an
// update (the old file goes first); with almost nothing free, nothing is touched.
TEST_F(BusRoad, InstallRoomCountsTheOldInactiveLibrary) {
  std::string lib = slurp(fake_library());
  std::string image = with_crc(lib);
  const long long size = static_cast<long long>(lib.size());
  struct {
    const char* what;
    long long free;
    const char* reply;
  } cases[] = {
      {"fits only once the old library is gone", size * 7 / 10, kReplyProgress},
      {"almost nothing free", 40 * 1024, kReplyRefused},
      {"a new library beside no old one, margin kept", size + kRoomFreeMargin, kReplyProgress},
  };
  atomic_file_set_free_space_for_test(fixed_free_bytes);
  for (const auto& c : cases) {
    std::string old(static_cast<size_t>(size), 'o');
    if (c.free == size + kRoomFreeMargin)
      std::remove(sandbox.path(kLibSlotB).c_str());
    else
      sandbox.write(kLibSlotB, old);
    std::remove(sandbox.path("/iot/conf/libiot.ini").c_str());
    g_free_bytes = c.free;
    send({0x20});
    send_image(image, static_cast<uint32_t>(image.size()));
    send({0x10});
    EXPECT_EQ(last_reply(), c.reply) << c.what;
    if (std::string(c.reply) == kReplyProgress) {
      EXPECT_EQ(sandbox.read(kLibSlotB), lib) << c.what;
    } else {
      EXPECT_EQ(sandbox.read(kLibSlotB), old) << c.what;
      EXPECT_FALSE(sandbox.exists("/iot/conf/libiot.ini")) << c.what;
    }
    EXPECT_EQ(sandbox.read(kLibSlotA), "running library") << c.what;
  }
  atomic_file_set_free_space_for_test(nullptr);
}

// A second update before the restart rewrites the slot the first one selected:
// when it fails (here its old file removed for room, then the image refused),
// the selector names the running library, never a removed or broken file.
TEST_F(BusRoad, AFailedSecondInstallLeavesTheRunningLibrarySelected) {
  std::string lib = slurp(fake_library());
  sandbox.write(kLibSlotB, lib);
  sandbox.write("/iot/conf/libiot.ini", kLibSlotB);  // the first update waits for its restart
  self_update_reset_for_test(1);                     // slot A runs
  atomic_file_set_free_space_for_test(fixed_free_bytes);
  g_free_bytes = kRoomFloor + 1000;  // fits only once the waiting library is gone
  std::string image = with_crc(std::string(lib.size(), 'x'));  // right CRC, no library
  send({0x20});
  send_image(image, static_cast<uint32_t>(image.size()));
  send({0x10});
  atomic_file_set_free_space_for_test(nullptr);
  EXPECT_EQ(last_reply(), kReplyRefused);
  EXPECT_EQ(sandbox.read("/iot/conf/libiot.ini"), kLibSlotA);
  EXPECT_EQ(sandbox.read(kLibSlotA), "running library");
}

TEST_F(BusRoad, SlotThatCannotBeCreatedIsRefused) {
  // A library that passes both the CRC and the ELF check, so the blocked slot is what causes the
  // refusal.
  std::string image = with_crc(slurp(fake_library()));
  // slot B is a directory: the library cannot be put there
  ::unlink(sandbox.path(kLibSlotB).c_str());
  mkdir(sandbox.path(kLibSlotB).c_str(), 0755);
  send({0x20});
  send_image(image, static_cast<uint32_t>(image.size()));
  send({0x10});
  EXPECT_EQ(last_reply(), kReplyRefused);
  // The selector must not be switched to a slot that was not written.
  EXPECT_FALSE(sandbox.exists("/iot/conf/libiot.ini"));
}

TEST_F(BusRoad, RestartSetsTheBackupFlagOnlyAfterAnInstall) {
  // The restart comes 5 s later on a thread of its own and ends the process
  // with the reboot status: the case runs in a new process of this binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // 0x40 alone: a restart, and no backup of a system that did not change
        send({0x40});
        EXPECT_EQ(last_reply(), kReplyRestart);
        EXPECT_EQ(get_systerm_backup(), 0);
        EXPECT_EQ(sandbox.read("/iot/conf/iot.ini").find("BleAuth=1"), std::string::npos);
        // after an install that switched the selector, 0x40 asks for the backup
        std::string image = with_crc(slurp(fake_library()));
        send({0x20});
        send_image(image, static_cast<uint32_t>(image.size()));
        send({0x10});
        EXPECT_EQ(last_reply(), kReplyProgress);
        send({0x40});
        EXPECT_EQ(last_reply(), kReplyRestart);
        EXPECT_EQ(get_systerm_backup(), 1);
        EXPECT_NE(sandbox.read("/iot/conf/iot.ini").find("BleAuth=1"), std::string::npos);
        std::fflush(stdout);
        if (HasFailure()) ::_exit(1);
        ::sleep(120);
        ::_exit(2);  // no restart came
      },
      ::testing::ExitedWithCode(plat::kExitReboot), "");
}

// The host's state names slot B as the last proven library and slot A runs: A is
// on trial until its first subscribed session, and slot B (the one the host goes
// back to) is never overwritten meanwhile.
TEST_F(BusRoad, NoLibraryIsInstalledOverTheProvenOneWhileOnTrial) {
  std::string lib = slurp(fake_library());
  std::string image = with_crc(lib);
  struct {
    const char* what;
    const char* good;  // the host's proven library, null: no state file
    bool proven;       // this process marked its first subscribed session
    const char* reply;
  } cases[] = {
      {"on trial", kLibSlotB, false, kReplyRefused},
      {"session marked, the host's state not yet", kLibSlotB, true, kReplyRefused},
      {"the running library is the proven one", kLibSlotA, false, kReplyProgress},
      {"no trial state", nullptr, false, kReplyProgress},
  };
  for (const auto& c : cases) {
    sandbox.write(kLibSlotB, "old library");
    std::remove(sandbox.path("/iot/conf/libiot.ini").c_str());
    std::remove(sandbox.path(kHostTrialState).c_str());
    if (c.good)
      sandbox.write(kHostTrialState, std::string("good=") + c.good + "\ntrial=\nfailures=0\n");
    self_update_reset_for_test(1);  // slot A runs
    if (c.proven) report_session_proven();
    EXPECT_EQ(self_update_library_proven(), c.good && !c.proven && std::string(c.good) != kLibSlotA
                                                ? 0
                                                : 1)
        << c.what;
    send({0x20});
    send_image(image, static_cast<uint32_t>(image.size()));
    send({0x10});
    EXPECT_EQ(last_reply(), c.reply) << c.what;
    if (std::string(c.reply) == kReplyRefused) {
      EXPECT_EQ(sandbox.read(kLibSlotB), "old library") << c.what;
      EXPECT_FALSE(sandbox.exists("/iot/conf/libiot.ini")) << c.what;
    } else {
      EXPECT_EQ(sandbox.read(kLibSlotB), lib) << c.what;
      EXPECT_EQ(sandbox.read("/iot/conf/libiot.ini"), kLibSlotB) << c.what;
    }
    EXPECT_EQ(sandbox.read(kLibSlotA), "running library") << c.what;
    self_update_reset_for_test(1);
  }
}

// The backup an update asked for waits until the new library proved itself: a
// library given up meanwhile must not wipe the logs or rewrite the backup.
TEST_F(BusRoad, TheSystemBackupWaitsForTheFirstSubscribedSession) {
  sandbox.write("/sdcard/iot/bin/iotSvr", "bin");
  sandbox.write(kHostTrialState, std::string("good=") + kLibSlotA + "\ntrial=\nfailures=0\n");
  self_update_reset_for_test(2);  // slot B, just installed, runs on trial
  set_systerm_backup(1);
  EXPECT_EQ(run_pending_backup(), 0);
  EXPECT_EQ(get_systerm_backup(), 1);
  EXPECT_EQ(sandbox.read("/run/platform-events.jsonl").find("rm -rf /iot/log/*"),
            std::string::npos);
  report_session_proven();
  EXPECT_EQ(run_pending_backup(), 1);
  EXPECT_EQ(get_systerm_backup(), 0);
  EXPECT_NE(sandbox.read("/run/platform-events.jsonl").find("rm -rf /iot/log/*"),
            std::string::npos);
}

TEST_F(BusRoad, RollbackNoteClearsTheBackupFlag) {
  set_systerm_backup(1);
  sandbox.write(kRollbackNote,
                "the host went back from /iot/lib/libIotSvrEx.so to /iot/lib/libIotSvr.so: "
                "3 ends before its first subscribed session\n");
  report_host_rollback();
  EXPECT_EQ(get_systerm_backup(), 0);
  EXPECT_NE(sandbox.read("/iot/conf/iot.ini").find("BleAuth=0"), std::string::npos);
  EXPECT_FALSE(sandbox.exists(kRollbackNote));
  // without a note the flag is left as it is
  set_systerm_backup(1);
  report_host_rollback();
  EXPECT_EQ(get_systerm_backup(), 1);
}

// ---- system backup -------------------------------------------------------------

std::vector<std::string> shell_commands(const testsupport::Sandbox& sb) {
  // Collects the shell commands the code under test issued, in order, from the sandbox's event log
  // with one JSON object per line.
  std::vector<std::string> out;
  std::istringstream in(sb.read("/run/platform-events.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("\"cmd\":\"");
    // Events of other kinds are skipped. The command text starts 7 characters after the match, the
    // length of "cmd":" with its quotes, and runs to the last quote on the line, so cmd has to be
    // the last string there.
    if (line.find("\"shell\"") != std::string::npos && at != std::string::npos)
      out.push_back(line.substr(at + 7, line.rfind('"') - at - 7));
  }
  return out;
}

TEST(Backup, Sequences) {
  const std::vector<std::string> full = {
      "rm -rf /iot/log/*",
      "umount /sdcard/",
      "mount -t ubifs /dev/ubi0_0 /sdcard",
      "rm -rf /run/fs.ubifs",
      "mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs -m 2048 -e 126976 -c 2146 -F",
      "rm -rf /run/fs.ubifs",
      "ubiformat /dev/mtd16 -f /run/runsysfs.ubi",
      "rm -rf /run/runsysfs.ubi",
      "umount /sdcard/",
  };
  struct {
    const char* what;
    // SYSTEM puts a file under /sdcard that shows the partition is mounted; IMAGE provides the
    // finished /run/runsysfs.ubi.
    bool system, image;
    // 2 when the partition was formatted with the image, 0 when the sequence ended without that.
    int result;
    // Compared as a whole list, so order counts. Without an image the ubiformat step and the
    // image's removal drop out, but the final umount stays; without the system files nothing
    // follows the mount.
    std::vector<std::string> cmds;
  } cases[] = {
      {"system and image", true, true, 2, full},
      {"no image: the partition is not formatted",
       true,
       false,
       0,
       {full[0], full[1], full[2], full[3], full[4], full[5], full[8]}},
      {"system partition not mounted", false, true, 0, {full[0], full[1], full[2]}},
  };
  for (const auto& c : cases) {
    // A new sandbox per case starts with an empty event log and without files from the case
    // before.
    testsupport::Sandbox sb;
    if (c.system) sb.write("/sdcard/iot/bin/iotSvr", "bin");
    if (c.image) sb.write("/run/runsysfs.ubi", "image");
    EXPECT_EQ(ota_opencpu_recovery_handle(), c.result) << c.what;
    EXPECT_EQ(shell_commands(sb), c.cmds) << c.what;
  }
}

}  // namespace
