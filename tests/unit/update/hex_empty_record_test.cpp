// HEX files that carry no application bytes are no image.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"
#include "update/hex_image.h"

namespace {

class HexProbe : public testsupport::SandboxTest {
 protected:
  void SetUp() override { hex_set_read_pause_for_test(0); }
  void TearDown() override { hex_set_read_pause_for_test(1000); }
};

// A data record of byte count 0 carries no byte: an image made only of it is
// no application. ":0080000080" is such a record at word address 0x3E8000.
TEST_F(HexProbe, C20ZeroLengthDataRecordIsNoImage) {
  sandbox.write("/iot/conf/C20.hex", ":02000004003EBC\n:0080000080\n:00000001FF\n");
  EXPECT_EQ(0, OnOpenControllerFirmwareButtonClick());
  EXPECT_EQ(0, boot_image_sealed(BootTarget::c20));
}

}  // namespace
