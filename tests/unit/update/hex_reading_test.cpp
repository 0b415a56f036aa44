// HEX records, line cutting, and the images the readers build per device.
// Seals are CRC-32/MPEG-2 values computed outside the service (bench codec).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "update/hex_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The caller gives the number of digits, so the text needs no terminator. Zero digits succeed and
// give 0. Eight digits fill the 32-bit result, so nine are refused even when all are valid, and
// one character that is no hex digit refuses the whole text.
TEST(HexDigits, AsciiHexToNum) {
  struct Case {
    const char* text;
    int digits;
    int ok;
    uint32_t value;
  } cases[] = {
      {"", 0, 1, 0},
      {"7", 1, 1, 7},
      {"aF", 2, 1, 0xAF},
      {"Ff00", 4, 1, 0xFF00},
      {"12345678", 8, 1, 0x12345678},
      {"FFFFFFFF", 8, 1, 0xFFFFFFFFu},
      {"123456789", 9, 0, 0},
      {"g0", 2, 0, 0},
      {"1 ", 2, 0, 0},
      {":0", 2, 0, 0},
  };
  for (const auto& c : cases) {
    // The preset matters for the row of zero digits: success there must write 0, not leave the
    // variable as it was.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(c.ok, AsciiHexToNum(c.text, c.digits, &v)) << c.text;
    // After a refusal the value is left open, and no row relies on it.
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
}

// A record is byte count, address, type, data and checksum, and all its bytes add up to 0 modulo
// 256. In the first row 03+00+30+00+02+33+7A is 0xE2, and the checksum 0x1E brings it to 0x100.
// The row ending in 1F is off by one and refused.
TEST(HexRecords, BytesParser) {
  struct Case {
    const char* line;
    int cap;
    int ok;
    int type;  // after the call (preset 1)
    uint16_t address;
    Bytes data;
  } cases[] = {
      {":0300300002337A1E\n", 200, 1, 0, 0x0030, {0x02, 0x33, 0x7A}},
      {":0300300002337a1e\r", 200, 1, 0, 0x0030, {0x02, 0x33, 0x7A}},
      {":0300300002337A1F\n", 200, 0, 0, 0, {}},  // checksum
      {":0300300002337A1E", 200, 0, 0, 0, {}},    // no terminator after the checksum
      {":03003000023G7A1E\n", 200, 0, 0, 0, {}},  // not a digit
      {"0300300002337A1E\n", 200, 0, 1, 0, {}},   // no colon
      {":0300300002337A1E\n", 2, 0, 0, 0, {}},    // capacity
      {":0300300002337A1E\n", 3, 1, 0, 0x0030, {0x02, 0x33, 0x7A}},
      {":00000001FF\n", 200, 1, 1, 0, {}},
      {":00000001FF", 200, 0, 1, 0, {}},
      {":020000040800F2\n", 200, 1, 4, 0, {0x08, 0x00}},
      {":0400000508004000AF\n", 200, 1, 5, 0, {0x08, 0x00, 0x40, 0x00}},
      // short lines: the type is delivered only once it was read
      {"", 200, 0, 1, 0, {}},
      {":", 200, 0, 1, 0, {}},
      {":03\n", 200, 0, 1, 0, {}},
      {":030030\n", 200, 0, 1, 0, {}},
      {":03003000\n", 200, 0, 0, 0, {}},  // type read, its data missing
      {":0300300002\n", 200, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The preset type 1 shows how far a refused line was read: ":030030" leaves it at 1, while
    // ":03003000" gets as far as the type and delivers 0. In the end-of-file rows the type is 1
    // either way, so there only the result tells.
    uint8_t type = 1, data[200] = {};
    uint16_t address = 0;
    // The count goes in as the capacity of the data buffer and comes back as the number of data
    // bytes. Three bytes fit a capacity of 3 and are refused at 2.
    int count = c.cap;
    // The length takes in the line's CR or LF, which the parser wants to see after the checksum.
    int len = static_cast<int>(std::strlen(c.line));
    EXPECT_EQ(c.ok, hex8bit_parse(c.line, len, &type, &address, data, &count)) << c.line;
    EXPECT_EQ(c.type, type) << c.line;
    // For a refused line only the type is defined here; the address and data columns of those rows
    // are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(c.address, address) << c.line;
    EXPECT_EQ(c.data, Bytes(data, data + count)) << c.line;
  }
}

// The capacity goes in as words but the count comes back as bytes: four bytes fit a capacity of 2
// and are refused at 1. With an odd count the last byte becomes the high half of a word whose low
// half is 0, so 11 22 33 gives 0x1122 and 0x3300.
TEST(HexRecords, WordParserPacksPairsHighByteFirst) {
  struct Case {
    const char* line;
    int cap_words;
    int ok;
    int count;
    std::vector<uint16_t> words;
  } cases[] = {
      {":040010001122334442\n", 200, 1, 4, {0x1122, 0x3344}},
      {":040010001122334442\n", 2, 1, 4, {0x1122, 0x3344}},
      {":040010001122334442\n", 1, 0, 0, {}},
      {":03001000112233"
       "87\n",
       200,
       1,
       3,
       {0x1122, 0x3300}},
      {":040010001122334443\n", 200, 0, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t type = 1;
    uint16_t address = 0, words[200] = {};
    int count = c.cap_words;
    int len = static_cast<int>(std::strlen(c.line));
    EXPECT_EQ(c.ok, hex_parse(c.line, len, &type, &address, words, &count)) << c.line;
    if (!c.ok) continue;
    // Every row uses address 0x0010, so it has no column in the table.
    EXPECT_EQ(0x0010, address);
    EXPECT_EQ(c.count, count) << c.line;
    // The number of words comes from the expected list because the count is in bytes: a count of 3
    // stands for two words.
    EXPECT_EQ(c.words, std::vector<uint16_t>(words, words + c.words.size())) << c.line;
  }
}

// Each cut moves the position past one line. The line keeps one terminator character, the LF, or
// the CR of a CR LF pair. At the end of the file the cut still gives kHexLine with an empty line,
// as often as it is asked, so the result code alone does not tell a reading loop to stop.
TEST(HexLines, Cutting) {
  // 199 characters before the terminator are the most a line may have. 200 are refused, also when
  // the file ends without a terminator.
  std::string long199(199, 'A'), long200(200, 'A');
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> lines;  // the lines cut before END
    int end;                         // what the cut after them gives
  } cases[] = {
      {"LF only", "ab\ncd\n", {"ab\n", "cd\n", "", ""}, kHexLine},
      {"CR LF", "ab\r\ncd\r\n", {"ab\r", "cd\r", ""}, kHexLine},
      {"last line without end", "ab\ncd", {"ab\n", "cd", ""}, kHexLine},
      {"blank line", "ab\n\ncd\n", {"ab\n", "\n", "cd\n"}, kHexLine},
      {"CR without LF", "ab\rcd\n", {}, kHexCrWithoutLf},
      {"CR at the end", "ab\n:00000001FF\r", {"ab\n"}, kHexCrAtEnd},
      {"199 characters", long199 + "\n", {long199 + "\n", ""}, kHexLine},
      {"200 characters", "ab\n" + long200 + "\n", {"ab\n"}, kHexLineTooLong},
      {"200 characters at the end", long200, {}, kHexLineTooLong},
  };
  for (const auto& c : cases) {
    // The position is carried from one cut to the next, so a row's lines have to be cut in the
    // order listed.
    int pos = 0, size = static_cast<int>(c.file.size());
    for (const auto& want : c.lines) {
      int start = -1, len = -1;
      // The test stops here on a failure because a start still at -1 would turn into a huge
      // unsigned offset, on which substr throws.
      ASSERT_EQ(kHexLine, hex_cut_line(c.file.data(), size, &pos, &start, &len)) << c.what;
      EXPECT_EQ(want, c.file.substr(static_cast<size_t>(start), static_cast<size_t>(len)))
          << c.what;
    }
    int start = -1, len = -1;
    // This cut starts where the listed lines end. In the rows with an error code it meets the
    // faulty line; in the others it is one more empty line at the end of the file.
    EXPECT_EQ(c.end, hex_cut_line(c.file.data(), size, &pos, &start, &len)) << c.what;
  }
}

// ---- whole files

struct Device {
  // Selects the image that the boot_image_ functions look at after a reading.
  BootTarget target;
  // Has to be the path the device's reader opens, since the reader takes no argument and would
  // otherwise not see the text a test wrote.
  const char* path;
  // Gives 1 when the file became a sealed image and 0 when it did not.
  int (*read)();
};
const Device kDisplay{BootTarget::display, "/iot/conf/DC35_CAN.hex",
                      OnOpenDisplayFirmwareButtonClick};
const Device kC20{BootTarget::c20, "/iot/conf/C20.hex", OnOpenControllerFirmwareButtonClick};
const Device kCW40{BootTarget::cw40, "/iot/conf/CW40.hex", OnOpenCW40FirmwareButtonClick};
// This is the device the case names below call the lock controller.
const Device kGd32{BootTarget::gd32, "/iot/conf/GD32.hex", OnOpenGd32FirmwareButtonClick};

// Each reading goes through a real file in the sandbox: the test writes the text at the device's
// path, calls the reader, then looks at the image and its seal.
class HexFiles : public testsupport::SandboxTest {
 protected:
  // The pause would only slow down the many readings made here.
  void SetUp() override { hex_set_read_pause_for_test(0); }
  // The setting outlives the fixture, so it is put back for tests that run later in the same
  // process.
  void TearDown() override { hex_set_read_pause_for_test(1000); }
  // Reads TEXT as DEV's file; returns the reader's result and its console lines in *OUT.
  int read(const Device& dev, const std::string& text, std::string* out = nullptr) {
    // Replaces the file of an earlier reading, which lets one test read many texts for the same
    // device.
    sandbox.write(dev.path, text);
    // Only the reader's own output is captured. The capture has to be fetched before the next one
    // starts, because googletest allows one at a time.
    testing::internal::CaptureStdout();
    int r = dev.read();
    std::string console = testing::internal::GetCapturedStdout();
    if (out) *out = console;
    return r;
  }
  // Returns N bytes from OFFSET in the order the device receives them. A short read fails the
  // test, and the bytes it did not fill stay 0.
  Bytes image(BootTarget t, int offset, int n) {
    Bytes b(static_cast<size_t>(n));
    EXPECT_EQ(n, boot_image_read(t, offset, b.data(), n));
    return b;
  }
};

// Extended address record: it sets the upper 16 bits to 0x0800, so a following record at 4000 lies
// at 0x08004000.
constexpr const char* kEla0800 = ":020000040800F2\n";
// End-of-file record. A file without one is not sealed, even if all its data was good.
constexpr const char* kEof = ":00000001FF\n";

// An image offset is the record's address less the start of the device's application: 0x08004000
// for the display and the lock controller, 0x08005000 for the CW40, word address 0x3E8000 for the
// C20. So a CW40 record at 0x08005011 starts at offset 0x11, and the read from 0x10 sees 0xFF
// before it. Bytes no record wrote are 0xFF. The four display rows build the same image and
// therefore share one seal.
TEST_F(HexFiles, PlacementAndSealPerDevice) {
  struct Case {
    const char* what;
    Device dev;
    std::string text;
    std::vector<std::pair<int, Bytes>> at;  // offset in received order, bytes
    uint32_t seal;
  } cases[] = {
      {"display; a record below the application is skipped",
       kDisplay,
       std::string(kEla0800) + ":04000000AABBCCDDEE\n:0440000001020304B2\n" + kEof,
       {{0, {1, 2, 3, 4, 0xFF}}},
       0x9bcda042},
      {"display, CR LF",
       kDisplay,
       ":020000040800F2\r\n:0440000001020304B2\r\n:00000001FF\r\n",
       {{0, {1, 2, 3, 4}}},
       0x9bcda042},
      {"display, the end record as the last line without its terminator",
       kDisplay,
       std::string(kEla0800) + ":0440000001020304B2\n:00000001FF",
       {{0, {1, 2, 3, 4}}},
       0x9bcda042},
      {"display, start address record ignored",
       kDisplay,
       std::string(kEla0800) + ":0400000508004000AF\n:0440000001020304B2\n" + kEof,
       {{0, {1, 2, 3, 4}}},
       0x9bcda042},
      {"C20: word addresses, each word sent low byte first",
       kC20,
       ":02000004003EBC\n:048000001234567868\n:00000001FF\n",
       {{0, {0x34, 0x12, 0x78, 0x56, 0xFF}}},
       0x9b13855f},
      {"CW40: the file's byte order; a record at an odd address lands there",
       kCW40,
       std::string(kEla0800) + ":045000001234567898\n:02501100ABCD25\n" + kEof,
       {{0, {0x12, 0x34, 0x56, 0x78}}, {0x10, {0xFF, 0xAB, 0xCD, 0xFF}}},
       0xb1e28d14},
      {"CW40: a lone record at 0x08005001 fills offsets 1 and 2",
       kCW40,
       std::string(kEla0800) + ":02500100AABB48\n" + kEof,
       {{0, {0xFF, 0xAA, 0xBB, 0xFF}}},
       0xa10c4c60},
      {"lock controller",
       kGd32,
       std::string(kEla0800) + ":0440000001020304B2\n" + kEof,
       {{0, {1, 2, 3, 4, 0xFF}}},
       0xf3c496be},
  };
  for (const auto& c : cases) {
    // Without a sealed image the checks below would only repeat the failure, so the test stops
    // here.
    ASSERT_EQ(1, read(c.dev, c.text)) << c.what;
    EXPECT_EQ(1, boot_image_sealed(c.dev.target)) << c.what;
    for (const auto& [off, bytes] : c.at)
      EXPECT_EQ(bytes, image(c.dev.target, off, static_cast<int>(bytes.size()))) << c.what;
    EXPECT_EQ(c.seal, boot_image_seal(c.dev.target)) << c.what;
    // The image size includes the seal, so application data ends four bytes earlier.
    int size = boot_image_size(c.dev.target);
    Bytes tail = image(c.dev.target, size - 4, 4);
    // For the display's seal 0x9bcda042 the last bytes are 42 A0 CD 9B.
    EXPECT_EQ((Bytes{static_cast<uint8_t>(c.seal), static_cast<uint8_t>(c.seal >> 8),
                     static_cast<uint8_t>(c.seal >> 16), static_cast<uint8_t>(c.seal >> 24)}),
              tail)
        << c.what << ": the seal in the last 4 bytes, least significant first";
  }
}

// The sizes fix where each range ends. The display's 245760 bytes from 0x08004000 reach
// 0x08040000, the CW40's 225280 from 0x08005000 reach 0x0803C000, and the lock controller's 114688
// from 0x08004000 reach 0x08020000, the first address refused below.
TEST_F(HexFiles, ImageSizes) {
  EXPECT_EQ(245760, boot_image_size(BootTarget::display));
  // The C20 has 57344 words of two bytes. From word 0x3E8000 they end before 0x3F6000, and the
  // seal takes the last two, 0x3F5FFE and 0x3F5FFF.
  EXPECT_EQ(2 * 57344, boot_image_size(BootTarget::c20));
  EXPECT_EQ(225280, boot_image_size(BootTarget::cw40));
  EXPECT_EQ(114688, boot_image_size(BootTarget::gd32));
}

// Whatever stops a reading, the reader gives 0 and the image is not sealed. The table also fixes
// which stops print a line and which are silent.
TEST_F(HexFiles, StoppedReadingsLeaveTheImageUnsealed) {
  // The colon and 199 zeros make 200 characters, one more than a line may have.
  std::string long_line = ":" + std::string(199, '0') + "\n";
  std::string html = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body>\n";
  while (html.size() < 12 * 1024) html += "<p>Please accept the terms of use to continue.</p>\n";
  // The page's lines are all shorter than 200 characters, so it is refused for its first line
  // being no record and not for a line's length.
  html += "</body></html>\n";
  // A file that reads well for the display and for the lock controller. Rows that put something
  // before it therefore fail because of that prefix alone.
  const std::string good = std::string(kEla0800) + ":0440000001020304B2\n" + kEof;
  struct Case {
    const char* what;
    Device dev;
    std::string text;
    const char* console;  // expected line, or null for none
  } cases[] = {
      {"bad checksum", kDisplay, std::string(kEla0800) + ":0440000001020304B3\n" + kEof,
       "HEX file parsing error \r"},
      {"200-character line", kDisplay, std::string(kEla0800) + long_line + kEof,
       "Hex file line exceeds 200 chars \r"},
      {"CR without LF", kDisplay, ":020000040800F2\r:00000001FF\r\n",
       "input_file_data[input_file_pos] != 0x0A \r"},
      {"CR at the end of the file", kDisplay,
       std::string(kEla0800) + ":0440000001020304B2\n:00000001FF\r",
       "input_file_pos >= file_size \r"},
      {"extended address with one byte", kDisplay, ":0100000408F3\n:00000001FF\n",
       "Unexpected data for extended address in HEX file \r"},
      {"C20 record below its range", kC20, ":02000004003EBC\n:047FFE00123456786B\n:00000001FF\n",
       "Unexpected address range in HEX file \r"},
      {"C20 record over the seal's words", kC20,
       ":02000004003FBB\n:045FFE00123456788B\n:00000001FF\n",
       "Unexpected address range in HEX file \r"},
      {"CW40 record below its range", kCW40, std::string(kEla0800) + ":044FFC00123456789D\n" + kEof,
       nullptr},
      {"CW40 record running past its end", kCW40,
       ":020000040803EF\n:04BFFE00123456782B\n:00000001FF\n", nullptr},
      {"lock controller record at 0x08020000", kGd32,
       ":020000040802F0\n:0400000001020304F2\n:00000001FF\n", nullptr},
      {"lock controller bad checksum, silently", kGd32,
       std::string(kEla0800) + ":0440000001020304B3\n" + kEof, nullptr},
      // Files with no data record, or whose reading ends anywhere but at an
      // end-of-file record, are no image.
      {"display: a 12 KB HTML page", kDisplay, html, "HEX file parsing error \r"},
      {"lock controller: a 12 KB HTML page", kGd32, html, nullptr},
      {"C20: a 12 KB HTML page", kC20, html, "HEX file parsing error \r"},
      {"CW40: a 12 KB HTML page", kCW40, html, "HEX file parsing error \r"},
      {"display: a byte-order mark before the first record", kDisplay, "\xEF\xBB\xBF" + good,
       "HEX file parsing error \r"},
      {"lock controller: a byte-order mark", kGd32, "\xEF\xBB\xBF" + good, nullptr},
      {"display: a blank first line", kDisplay, "\n" + good, "HEX file parsing error \r"},
      {"lock controller: a blank first line", kGd32, "\r\n" + good, nullptr},
      {"display: a blank line in the middle", kDisplay,
       std::string(kEla0800) + ":0440000001020304B2\n\n:0440100001020304A2\n" + kEof,
       "HEX file parsing error \r"},
      {"display: no end record", kDisplay, std::string(kEla0800) + ":0440000001020304B2\n",
       nullptr},
      {"lock controller: no end record", kGd32, std::string(kEla0800) + ":0440000001020304B2\n",
       nullptr},
      {"display: no data record", kDisplay, std::string(kEla0800) + kEof, nullptr},
      {"display: only a record below the application", kDisplay,
       std::string(kEla0800) + ":04000000AABBCCDDEE\n" + kEof, nullptr},
      {"C20: no data record", kC20, ":02000004003EBC\n:00000001FF\n", nullptr},
      {"CW40: no data record", kCW40, std::string(kEla0800) + kEof, nullptr},
      {"lock controller: no data record", kGd32, std::string(kEla0800) + kEof, nullptr},
      {"lock controller: an empty file", kGd32, "", nullptr},
      // A data record of byte count 0 carries no byte: made only of such
      // records, a file is no image (":0080000080": word address 0x3E8000).
      {"C20: only a zero-length data record", kC20, ":02000004003EBC\n:0080000080\n:00000001FF\n",
       nullptr},
      {"display: only a zero-length data record", kDisplay,
       std::string(kEla0800) + ":00400000C0\n" + kEof, nullptr},
      {"CW40: only a zero-length data record", kCW40, std::string(kEla0800) + ":00500000B0\n" + kEof,
       nullptr},
      {"lock controller: only a zero-length data record", kGd32,
       std::string(kEla0800) + ":00400000C0\n" + kEof, nullptr},
  };
  for (const auto& c : cases) {
    // Each case first gets a good image, so a stop cannot leave an old seal standing.
    static const std::string primer[4] = {
        good, ":02000004003EBC\n:048000001234567868\n:00000001FF\n",
        std::string(kEla0800) + ":045000001234567898\n" + kEof, good};
    // The primers are indexed by the numeric value of the target, so they have to stand in the
    // order of BootTarget's values. The first and last can be the same text because both
    // applications start at 0x08004000.
    ASSERT_EQ(1, read(c.dev, primer[static_cast<int>(c.dev.target)])) << c.what;
    std::string console;
    EXPECT_EQ(0, read(c.dev, c.text, &console)) << c.what;
    // The primer had sealed this image, so the stopped reading itself must have taken the seal
    // away.
    EXPECT_EQ(0, boot_image_sealed(c.dev.target)) << c.what;
    // The expected text may stand anywhere in the output; other console lines do not matter.
    if (c.console) {
      EXPECT_NE(std::string::npos, console.find(c.console)) << c.what << ":\n" << console;
    } else {
      // These fragments cover the messages expected in the table, so a silent stop may still print
      // other lines but none of these.
      for (const char* text : {"error", "exceeds", "0x0A", "file_size \r", "Unexpected"})
        EXPECT_EQ(std::string::npos, console.find(text)) << c.what << ":\n" << console;
    }
  }
}

// A file that cannot be opened, or is too long, must also remove the seal of the image read before
// it.
TEST_F(HexFiles, MissingOrOversizedFilesAreNotRead) {
  // Seals the display image first; otherwise the check for an unsealed image would hold without
  // the reader doing anything.
  ASSERT_EQ(1, read(kDisplay, std::string(kEla0800) + ":0440000001020304B2\n" + kEof));
  sandbox.write("/iot/conf/DC35_CAN.hex", "");
  // The C library needs the real path of the file inside the sandbox, not the path the service
  // uses.
  std::remove(sandbox.path("/iot/conf/DC35_CAN.hex").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, OnOpenDisplayFirmwareButtonClick());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("fp == NULL \r"));
  EXPECT_EQ(0, boot_image_sealed(BootTarget::display));

  // A lock-controller file over its limit (4 characters per image byte and
  // 4096) could be cut on a line boundary.
  std::string text = kEla0800;
  while (text.size() <= 114688 * 4 + 4096) text += ":0440000001020304B2\n";
  // The limit is 114688 * 4 + 4096 = 462848 characters. The text passes it with whole, valid
  // records that repeat one address and ends in a proper end record, so only its length can refuse
  // it.
  EXPECT_EQ(0, read(kGd32, text + kEof));
  EXPECT_EQ(0, boot_image_sealed(BootTarget::gd32));
}

}  // namespace
