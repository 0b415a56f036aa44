// Signed firmware: the check of an image against the provisioned Ed25519 key,
// and the version floor kept per target.
//
// Off unless a key is provisioned (a PEM public key at the device path named by
// the setting "UpdateKeyFile", by default /iot/conf/update-key.pem): without one
// every road installs as it always did. With one, every image is checked before
// anything is installed or sent to a device.
//
// What is signed (Ed25519, no pre-hash): the 16-byte header below followed by the
// exact image bytes. The signature block that travels with an image (a detached
// ".sig" file, or a trailer on the bus road) is 88 bytes:
//   0  4  magic "IOTS"
//   4  1  format version (1)
//   5  1  target (1 motor controller, 3 display, 6 module library, 7 BLE package,
//         8 lock controller)
//   6  1  flags: bit 0 = deliberate rollback (may be older than the installed one)
//   7  1  0
//   8  4  image version (unsigned, little-endian)
//   12 4  image length in bytes (little-endian)
//   16 8  key id: the first 8 bytes of SHA-256 over the 32-byte raw public key
//   24 64 the Ed25519 signature over bytes 0..15 followed by the image
// The key id is not signed: it only tells a wrong key from a changed image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kUpdateKeyDefault = "/iot/conf/update-key.pem";
constexpr const char* kVersionFloorFile = "/iot/conf/update-floor.txt";
// Where a cloud job's detached signature is downloaded to (removed once read).
constexpr const char* kSignatureDownload = "/iot/conf/ota-download.sig";
constexpr int kSignedHeaderLen = 16;
constexpr int kSignatureBlockLen = 88;
constexpr uint8_t kSignedFlagRollback = 0x01;

// Targets of the signed header.
constexpr uint8_t kSignedTargetMotor = 1;
constexpr uint8_t kSignedTargetDisplay = 3;
constexpr uint8_t kSignedTargetModule = 6;
constexpr uint8_t kSignedTargetBle = 7;
constexpr uint8_t kSignedTargetLock = 8;

struct SignedHeader {
  uint8_t format = 0;
  uint8_t target = 0;
  uint8_t flags = 0;
  uint32_t version = 0;
  uint32_t length = 0;
};

enum class SignedVerdict {
  ok,
  no_signature,  // no block, or not one of ours
  wrong_key,     // signed by another key
  tampered,      // the signature does not hold for these bytes
  older,         // older than the installed version and not marked as a rollback
  other_target,  // signed for another target
  key_unusable,  // a key file is there but is no Ed25519 public key
};

// The words a refusal names.
const char* signed_verdict_text(SignedVerdict v);

// 1 when a key file is provisioned (whether or not it is usable).
int signed_key_present();

// Checks IMAGE (N bytes) against BLOCK (BLOCK_LEN bytes; null or short: no
// signature) for TARGET: signature, target, then the version floor. HDR (may be
// null) receives the header when the block could be read.
SignedVerdict signed_image_verify(const uint8_t* image, size_t n, const uint8_t* block,
                                  size_t block_len, uint8_t target, SignedHeader* hdr);

// The gate every road calls: without a key 1 (nothing checked, *CHECKED 0). With
// one, the verdict; a refusal logs one line naming ROAD, TARGET and the reason
// and returns 0. *CHECKED (may be null) is 1 when a signature was checked and
// held, with HDR filled; the caller then raises the floor once installed.
int signed_image_gate(const char* road, uint8_t target, const uint8_t* image, size_t n,
                      const uint8_t* block, size_t block_len, SignedHeader* hdr, int* checked);

// The same for a file (host path) and its detached block in memory. A file that
// cannot be read whole (or over MAX_BYTES) is refused as tampered.
int signed_file_gate(const char* road, uint8_t target, const char* host_file, size_t max_bytes,
                     const uint8_t* block, size_t block_len, SignedHeader* hdr, int* checked);

// Reads the detached block of a file (device path), at most kSignatureBlockLen + 1
// bytes into OUT; the number read, -1 when there is no such file.
int signed_read_block(const char* device_path, uint8_t* out, size_t cap);

// The version floor of TARGET (0 when none was recorded).
uint32_t version_floor(uint8_t target);
// Raises the floor of TARGET to VERSION (never lowers it); written whole by
// rename, so a power cut leaves the old or the new file. 1 on success.
int version_floor_raise(uint8_t target, uint32_t version);
// After a successful install of a checked image: the floor rises to its version.
void signed_image_installed(const SignedHeader& hdr);
