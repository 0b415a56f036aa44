// The DFU host's protocol steps against a scripted peer on a real pty: write
// packets sized from the MTU, the CRC check after every object, response
// validation, port names and packages refused before anything is sent.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstring>
#include <string>

#include "dfu_peer.h"
#include "update/dfu_host.h"

using dfutest::Bytes;
using dfutest::cat;
using dfutest::le32;
using dfutest::slip;

namespace {

// The test's own CRC-32 (reflected 0xEDB88320, bit by bit).
uint32_t zcrc(const std::string& s) {
  // Starting from all ones and inverting at the end gives the common CRC-32: "123456789" yields
  // 0xCBF43926, the value the cases below use.
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Gives each test an open port on a fresh pty. The host code uses the terminal side; the test, or
// a Peer it starts, uses the master side.
class DfuPort : public testsupport::SandboxTest {
 protected:
  void SetUp() override {
    // The link has to exist before the port is opened by that name.
    pty.link_as(sandbox, "/dev/ttyDFU");
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(0, uart_slip_open(&port));
  }
  void TearDown() override { uart_slip_close(&port); }
  const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
  // A Peer keeps a reference to this pair, so it must end before the fixture does; the tests make
  // it a local variable.
  testsupport::PtyPair pty;
  uart_drv_t port{"ttyDFU", 0};
};

// A successful answer to the CRC request 0x03: offset, then CRC, both least significant byte
// first, 11 bytes before SLIP encoding.
Bytes crc_answer(uint32_t offset, uint32_t crc) {
  return slip(cat(cat({0x60, 0x03, 0x01}, le32(offset)), le32(crc)));
}

// SLIP can double each byte and adds an end byte, and the opcode takes one byte of the packet. The
// rows follow (MTU - 1) / 2 - 1, held between 0 and 127: at 131 there are 64 data bytes, and 65
// packet bytes doubled plus the end byte make exactly 131.
TEST(DfuMtu, WritePacketDataFromTheMtu) {
  struct Case {
    uint16_t mtu;
    int data;
  } cases[] = {{131, 64}, {5, 1},     {6, 1},     {7, 2},      {4, 0},
               {0, 0},    {257, 127}, {258, 127}, {1000, 127}, {65535, 127}};
  for (const Case& c : cases) EXPECT_EQ(c.data, dfu_write_data_max(c.mtu)) << "MTU " << c.mtu;
}

// The 300 bytes must arrive complete and in order however they are split. MTU 131 gives four
// packets of 64 data bytes and one of 44, MTU 1000 gives 127, 127 and 46, and MTU 5 gives one byte
// per packet.
TEST_F(DfuPort, WritePacketsOnTheWireFollowTheMtu) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);  // holds 0xC0, 0xDB
  struct Case {
    uint16_t mtu;
    std::vector<size_t> packets;  // opcode + data bytes
  } cases[] = {
      {131, {65, 65, 65, 65, 45}},
      {1000, {128, 128, 47}},  // clamped: a packet never exceeds the 128-byte encode limit
      {5, std::vector<size_t>(300, 2)},
  };
  for (const Case& c : cases) {
    dfu_set_mtu_for_test(c.mtu);
    // One peer per case: its destructor joins the thread, so no two peers read the same pty. Only
    // the CRC request is answered; write packets get no reply.
    dfutest::Peer peer(
        pty, [&](const Bytes& p) { return p[0] == 0x03 ? crc_answer(300, zcrc(data)) : Bytes{}; });
    uint32_t crc = 0;
    EXPECT_EQ(0, dfu_serial_stream_data_crc(&port, u8(data), 300, 0, &crc)) << c.mtu;
    std::vector<Bytes> got = peer.wait_packets(c.packets.size() + 1);
    // The wait also returns on a timeout with fewer packets, so the count is checked before they
    // are indexed.
    ASSERT_EQ(c.packets.size() + 1, got.size()) << c.mtu;
    std::string joined;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(0x08, got[i][0]);
      EXPECT_EQ(c.packets[i], got[i].size()) << "MTU " << c.mtu << " packet " << i;
      // The opcode is dropped and the decoded data joined, which also shows that the escaped bytes
      // came through unchanged.
      joined.append(got[i].begin() + 1, got[i].end());
    }
    EXPECT_EQ(data, joined) << c.mtu;
    EXPECT_EQ(Bytes{0x03}, got.back());
  }
  // An MTU of 4 leaves no room for data, so the call must fail before it writes anything.
  dfu_set_mtu_for_test(4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, dfu_serial_stream_data_crc(&port, u8(data), 300, 0, nullptr));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("MTU is too small to send data!"));
  // No peer is running here, so whatever was sent would still be waiting to be read.
  EXPECT_TRUE(pty.read_for(200).empty());
}

// The expected offset is the object's start plus its length, 4 + 5 = 9 in the continued row, whose
// running CRC is that of "1234". Result 2 means the peer reported another offset or CRC; result 1
// means its answer was too short or refused the request.
TEST_F(DfuPort, CrcAndOffsetChecks) {
  dfu_set_mtu_for_test(131);
  struct Case {
    const char* what;
    std::string data;
    uint32_t offset, running;
    Bytes answer;
    int result;
    uint32_t crc_after;
    const char* error;
  } cases[] = {
      {"match", "123456789", 0, 0, crc_answer(9, 0xCBF43926), 0, 0xCBF43926, nullptr},
      {"continued from an earlier object", "56789", 4, 0x9BE3E0A3, crc_answer(9, 0xCBF43926), 0,
       0xCBF43926, nullptr},
      {"other CRC", "123456789", 0, 0, crc_answer(9, 0x12345678), 2, 0xCBF43926,
       "Invalid CRC (0xCBF43926 -> 0x12345678)!"},
      {"other offset", "123456789", 0, 0, crc_answer(8, 0xCBF43926), 2, 0xCBF43926,
       "Invalid offset (9 -> 8)!"},
      {"short answer", "123456789", 0, 0, slip({0x60, 0x03, 0x01, 9, 0, 0, 0, 0x26, 0x39, 0xF4}), 1,
       0xCBF43926, "Invalid CRC response!"},
      {"refused", "123456789", 0, 0, slip({0x60, 0x03, 0x0A}), 1, 0xCBF43926,
       "Bad result code (0xA)!"},
  };
  for (const Case& c : cases) {
    dfutest::Peer peer(pty, [&](const Bytes& p) { return p[0] == 0x03 ? c.answer : Bytes{}; });
    // Goes in as the CRC of all earlier data and comes back extended by this object, also when the
    // check fails.
    uint32_t crc = c.running;
    testing::internal::CaptureStderr();
    int rc = dfu_serial_stream_data_crc(&port, u8(c.data), static_cast<uint32_t>(c.data.size()),
                                        c.offset, &crc);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, rc) << c.what;
    EXPECT_EQ(c.crc_after, crc) << c.what;
    if (c.error) {
      EXPECT_NE(std::string::npos, err.find(c.error)) << c.what << ": " << err;
    }
  }
}

// An answer holds 0x60, the opcode it replies to and the result, where 1 is success and may be
// followed by data. An error in a longer answer is read as two bytes, high byte first: 0B 07 is
// reported as 0xB07.
TEST(DfuResponse, Validation) {
  struct Case {
    const char* what;
    uint8_t opcode;
    Bytes rsp;
    const char* error;  // null: valid
  } cases[] = {
      {"success", 0x06, {0x60, 0x06, 0x01, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
      {"three-byte result code", 0x06, {0x60, 0x06, 0x05}, "Bad result code (0x5)!"},
      {"longer answer: 16-bit code", 0x01, {0x60, 0x01, 0x0B, 0x07}, "Bad result code (0xB07)!"},
      {"not a response", 0x06, {0x61, 0x06, 0x01}, "Invalid response!"},
      {"response to another request", 0x07, {0x60, 0x06, 0x01}, "Invalid response!"},
      {"too short for a result", 0x06, {0x60, 0x06}, "Invalid response!"},
      {"empty", 0x09, {}, "Invalid response!"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int rc = dfu_check_response(c.opcode, c.rsp.data(), static_cast<int>(c.rsp.size()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.error ? 1 : 0, rc) << c.what;
    if (c.error) {
      EXPECT_NE(std::string::npos, err.find(c.error)) << c.what << ": " << err;
    }
  }
}

TEST_F(DfuPort, ResponseLongerThanItsBufferIsRefused) {
  Bytes big(200, 0x60);
  // The end byte makes this a complete packet, so its length is the only reason to refuse it.
  big.push_back(0xC0);
  pty.write(big.data(), big.size());
  // The receiver is told the buffer is eight bytes shorter than it is. Those spare bytes keep 0xEE
  // unless it writes past the limit.
  uint8_t rsp[kDfuBufSize + 8];
  std::memset(rsp, 0xEE, sizeof rsp);
  int len = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, uart_slip_receive(&port, rsp, kDfuBufSize, &len));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Invalid response!"));
  for (int i = kDfuBufSize; i < kDfuBufSize + 8; ++i) EXPECT_EQ(0xEE, rsp[i]);
}

TEST_F(DfuPort, PortNames) {
  // This name exists but is no terminal, so opening it has to fail at a later point than for a
  // missing name.
  sandbox.write("/dev/notatty", "plain file");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"ttyHSL2abcdefgh", "Invalid TTY port!"},  // 15 characters
      {"../iot/conf/x", "Invalid TTY port!"},   {"", "Invalid TTY port!"},
      {"ttyNONE", "Cannot open TTY port!"},     {"notatty", "Cannot open TTY port!"},
  };
  // Malformed names and ports that cannot be opened give different messages. The name with "../"
  // is shorter than the 15-character one, so it is not its length that makes it invalid.
  for (const Case& c : cases) {
    uart_drv_t p{c.name, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, uart_slip_open(&p)) << c.name;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(c.error)) << c.name;
  }
  // The fixture's port is still open on the same terminal; a second open must work as well.
  uart_drv_t ok{"ttyDFU", 0};  // 6 characters, a terminal
  EXPECT_EQ(0, uart_slip_open(&ok));
  EXPECT_EQ(0, uart_slip_close(&ok));
}

// The firmware as data objects of at most the selected size: a stream that
// fails ends the transfer, and a refused final execute fails it.
TEST_F(DfuPort, FirmwareObjects) {
  dfu_set_mtu_for_test(131);
  const std::string fw = "123456789";
  struct Case {
    const char* what;
    bool bad_first_crc;
    uint8_t final_execute_result;
    int result;
    int creates;
  } cases[] = {
      {"accepted", false, 0x01, 0, 2},
      {"first object's CRC differs", true, 0x01, 2, 1},
      {"final execute refused", false, 0x05, 1, 2},
  };
  // Nine bytes in objects of at most five make two objects, "12345" and "6789". If the first fails
  // its CRC check, the second is never created.
  for (const Case& c : cases) {
    // The script changes these on the peer's thread while the test reads them, hence atomic.
    // Declared before the peer, they outlive its thread.
    std::atomic<int> crcs{0}, creates{0};
    dfutest::Peer peer(pty, [&](const Bytes& p) -> Bytes {
      switch (p[0]) {
        case 0x06:  // select data: objects of 5 bytes
          // The fields are the largest object size, the offset and the CRC; the zeros say that no
          // data has been received yet.
          return slip(cat(cat(cat({0x60, 0x06, 0x01}, le32(5)), le32(0)), le32(0)));
        case 0x01:
          ++creates;
          return slip({0x60, 0x01, 0x01});
        case 0x03:
          ++crcs;
          // The CRC runs on across objects: the first answer covers 5 bytes, the second all 9.
          if (crcs == 1) return crc_answer(5, c.bad_first_crc ? 0x1 : 0xCBF53A1C);  // "12345"
          return crc_answer(9, 0xCBF43926);                                         // "123456789"
        case 0x04:
          // The execute that follows the second CRC request is the final one; the first object's
          // execute is always accepted.
          return slip({0x60, 0x04, crcs == 2 ? c.final_execute_result : uint8_t{0x01}});
        default:
          return {};
      }
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, dfu_serial_send_firmware(&port, u8(fw), 9)) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.creates, creates) << c.what;
  }
}

class DfuPackage : public DfuPort {
 protected:
  // A package written with libzip directly (not through the service's layer).
  void package(const std::string& manifest, bool with_bin) {
    int err = 0;
    // Truncating replaces the package of the case before.
    zip_t* z = zip_open(sandbox.path("/iot/conf/p.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(nullptr, z);
    add(z, "manifest.json", manifest);
    add(z, "app.dat", "init");
    if (with_bin) add(z, "app.bin", "firmware");
    // libzip reads the sources and writes the file only on close, so the buffers have to live
    // until here.
    ASSERT_EQ(0, zip_close(z));
  }
  void add(zip_t* z, const char* name, const std::string& text) {
    // The last argument of zip_source_buffer hands the buffer to libzip, which releases it with
    // free, so it has to come from malloc.
    char* copy = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(copy, text.data(), text.size());
    zip_source_t* s = zip_source_buffer(z, copy, text.size(), 1);
    ASSERT_GE(zip_file_add(z, name, s, 0), 0);
  }
  int send(const char* path, std::string* err) {
    dfu_param_t p{&port, path};
    testing::internal::CaptureStderr();
    int rc = dfu_send_package(&p);
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }
};

// Each row has one fault: a missing entry, a manifest without images, or a path where no package
// was written.
TEST_F(DfuPackage, RefusedBeforeAnythingIsSent) {
  const std::string app =
      "{\"manifest\": {\"application\": {\"bin_file\": \"app.bin\", \"dat_file\": \"app.dat\"}}}";
  struct Case {
    const char* what;
    std::string manifest;
    bool with_bin;
    const char* path;
    const char* error;
  } cases[] = {
      {"entry named in the manifest missing", app, false, "/iot/conf/p.zip",
       "Cannot open package BIN file!"},
      {"manifest refused", "{\"manifest\": {}}", true, "/iot/conf/p.zip",
       "Cannot get json number of DFU images!"},
      {"no package", app, true, "/iot/conf/none.zip", "Cannot open ZIP package file!"},
  };
  for (const Case& c : cases) {
    package(c.manifest, c.with_bin);
    std::string err;
    EXPECT_EQ(1, send(c.path, &err)) << c.what;
    EXPECT_NE(std::string::npos, err.find(c.error)) << c.what << ": " << err;
    // With no peer on the pty, any byte the host sent would show up in this read.
    EXPECT_TRUE(pty.read_for(200).empty()) << c.what << ": something was sent";
  }
}

}  // namespace
