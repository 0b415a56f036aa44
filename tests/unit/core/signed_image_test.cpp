// The signed-image check and the version floor. Keys and signatures are made by
// the openssl command line (an independent signer); the header bytes are laid
// out here field by field.
#include "core/signed_image.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "support/sandbox.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a shell command and returns its standard output byte for byte, so binary output such as a
// hash survives, zero bytes included. A non-zero exit marks the test failed but does not stop it.
// For a pipeline that exit code is the last stage's.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

void put_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes get_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Appends the low byte first whatever the host's byte order: 0x01020304 goes in as 04 03 02 01.
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 16 header bytes: "IOTS", format 1, target, flags, 0, version, length.
Bytes header(uint8_t target, uint32_t version, uint32_t length, uint8_t flags = 0) {
  // Offsets that the tests below rely on: target at 5, flags at 6, version at 8 to 11, length at
  // 12 to 15.
  Bytes h = {'I', 'O', 'T', 'S', 1, target, flags, 0};
  le32(h, version);
  le32(h, length);
  return h;
}

// Keys made once for the whole binary (openssl genpkey), in a directory of their own.
struct Keys {
  std::string dir;
  std::string a, a_pub, b;
  Keys() {
    char tmpl[] = "/tmp/iot-signkeys-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    dir = ::mkdtemp(tmpl);
    a = dir + "/a.pem";
    a_pub = dir + "/a-pub.pem";
    // Only the private half of b is kept: no test installs its public key, so whatever it signs
    // comes from a signer the checker does not know.
    b = dir + "/b.pem";
    sh("openssl genpkey -algorithm ed25519 -out " + a);
    sh("openssl pkey -in " + a + " -pubout -out " + a_pub);
    sh("openssl genpkey -algorithm ed25519 -out " + b);
  }
  ~Keys() { sh("rm -rf " + dir); }
};

const Keys& keys() {
  // Built on the first call, so a filtered run whose tests sign nothing starts no openssl. The
  // directory goes when the process exits.
  static Keys k;
  return k;
}

// The 88-byte block for IMAGE under HEAD, signed by PRIV with openssl.
Bytes sign(const std::string& priv, const Bytes& head, const Bytes& image) {
  const std::string dir = keys().dir;
  // Each call reuses the same two names within a process, so calls must not overlap. Both files
  // are removed before returning.
  std::string msg = dir + "/msg." + std::to_string(::getpid());
  std::string sig = msg + ".sig";
  // The signature covers header and image together, which is why a later edit to either one has to
  // fail the check.
  Bytes m = head;
  m.insert(m.end(), image.begin(), image.end());
  put_file(msg, m);
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  sh("openssl pkeyutl -sign -inkey " + priv + " -rawin -in " + msg + " -out " + sig);
  // The last 32 bytes of the DER public key are the raw Ed25519 key; the key id is the first 8
  // bytes of their SHA-256.
  std::string id =
      sh("openssl pkey -in " + priv +
         " -pubout -outform DER | tail -c 32 | openssl dgst -sha256 -binary | head -c 8");
  // 16 header bytes, 8 of key id and 64 of signature make the 88. The id is added after signing,
  // so the signature does not cover it.
  Bytes block = head;
  block.insert(block.end(), id.begin(), id.end());
  Bytes s = get_file(sig);
  block.insert(block.end(), s.begin(), s.end());
  std::remove(msg.c_str());
  std::remove(sig.c_str());
  return block;
}

Bytes image_of(size_t n, uint8_t seed) {
  Bytes b(n);
  // Repeatable content, cut to 8 bits: seed 1 gives 1, 32, 63 and so on.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

class SignedImageTest : public testsupport::SandboxTest {
 protected:
  // Logs at the finest level and to the file, because some tests read the day's log back through
  // the sandbox. TearDown puts errors on the console again for the tests that follow.
  void SetUp() override { mLogInit(LOG_TRACE, LOG_OUT_FILE); }
  void TearDown() override { mLogInit(LOG_ERROR, LOG_OUT_CONSOLE); }
  // Installs the public half of key a at the default path. Tests that need no key, an unusable one
  // or one at another path do not call it.
  void provision() {
    std::ifstream f(keys().a_pub);
    std::stringstream ss;
    ss << f.rdbuf();
    sandbox.write(kUpdateKeyDefault, ss.str());
  }
};

TEST_F(SignedImageTest, VerdictsOfTheCases) {
  provision();
  // Sets the floor of target 6 to version 5. In the table version 5 itself still passes, 4 is
  // older, and 4 with the rollback flag passes.
  sandbox.write(kVersionFloorFile, "6=5\n");
  const Bytes img = image_of(5000, 1);
  const uint32_t n = static_cast<uint32_t>(img.size());
  Bytes changed = img;
  changed[1234] ^= 0x01;
  Bytes head_edited = sign(keys().a, header(6, 5, n), img);
  // Byte 8 is the low byte of the version, so 5 becomes 9. That is above the floor, which leaves
  // the broken signature as the only ground for refusal.
  head_edited[8] = 9;  // the version raised after signing
  struct Case {
    const char* what;
    Bytes image;
    Bytes block;
    SignedVerdict want;
  } cases[] = {
      {"signed and good", img, sign(keys().a, header(6, 5, n), img), SignedVerdict::ok},
      {"newer", img, sign(keys().a, header(6, 9, n), img), SignedVerdict::ok},
      {"unsigned", img, {}, SignedVerdict::no_signature},
      {"block of another format", img, Bytes(88, 0x5A), SignedVerdict::no_signature},
      {"short block", img, Bytes(40, 0), SignedVerdict::no_signature},
      {"signed by another key", img, sign(keys().b, header(6, 5, n), img),
       SignedVerdict::wrong_key},
      {"one byte changed after signing", changed, sign(keys().a, header(6, 5, n), img),
       SignedVerdict::tampered},
      {"header changed after signing", img, head_edited, SignedVerdict::tampered},
      {"signed length differs", img, sign(keys().a, header(6, 5, n + 1), img),
       SignedVerdict::tampered},
      {"image cut short", Bytes(img.begin(), img.end() - 1), sign(keys().a, header(6, 5, n), img),
       SignedVerdict::tampered},
      {"signed for another target", img, sign(keys().a, header(8, 5, n), img),
       SignedVerdict::other_target},
      {"older version", img, sign(keys().a, header(6, 4, n), img), SignedVerdict::older},
      {"older version marked as a rollback", img,
       sign(keys().a, header(6, 4, n, kSignedFlagRollback), img), SignedVerdict::ok},
      {"empty image, signed", {}, sign(keys().a, header(6, 5, 0), {}), SignedVerdict::ok},
  };
  for (const Case& c : cases) {
    SignedHeader h;
    // The 6 is the target the caller expects; the block signed for target 8 fails against it
    // although its signature is good. An unsigned image is passed as a null block of length 0.
    SignedVerdict v =
        signed_image_verify(c.image.data(), c.image.size(),
                            c.block.empty() ? nullptr : c.block.data(), c.block.size(), 6, &h);
    EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.want))
        << c.what << ": " << signed_verdict_text(v);
  }
}

TEST_F(SignedImageTest, HeaderFieldsAreReadAsLaidOut) {
  provision();
  const Bytes img = image_of(300, 2);
  // Four different version bytes show up a wrong byte order, and 300 needs two bytes, so a length
  // read from one byte would fail too.
  Bytes block = sign(keys().a, header(3, 0x01020304u, 300, kSignedFlagRollback), img);
  SignedHeader h;
  ASSERT_EQ(signed_image_verify(img.data(), img.size(), block.data(), block.size(), 3, &h),
            SignedVerdict::ok);
  EXPECT_EQ(h.target, 3);
  EXPECT_EQ(h.version, 0x01020304u);
  EXPECT_EQ(h.length, 300u);
  EXPECT_EQ(h.flags, kSignedFlagRollback);
}

TEST_F(SignedImageTest, NoKeyChecksNothing) {
  const Bytes img = image_of(100, 3);
  // Starts at a value the gate does not report here, so the 0 below proves that the gate wrote it.
  int checked = 7;
  EXPECT_EQ(signed_key_present(), 0);
  // With no key installed the gate lets even an unsigned image through (1) and reports through
  // checked that nothing was verified.
  EXPECT_EQ(signed_image_gate("test", 6, img.data(), img.size(), nullptr, 0, nullptr, &checked), 1);
  EXPECT_EQ(checked, 0);
  EXPECT_EQ(sandbox.log_today().find("update refused"), std::string::npos);
}

TEST_F(SignedImageTest, AKeyFileThatIsNoKeyRefusesEverything) {
  sandbox.write(kUpdateKeyDefault,
                "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  const Bytes img = image_of(100, 4);
  // The block is properly signed, so the refusal can only come from the key file. A damaged key
  // file must not count as having no key, which would let everything pass.
  Bytes block = sign(keys().a, header(6, 1, 100), img);
  EXPECT_EQ(signed_image_gate("test", 6, img.data(), img.size(), block.data(), block.size(),
                              nullptr, nullptr),
            0);
  EXPECT_NE(sandbox.log_today().find("no Ed25519 public key"), std::string::npos);
}

// A check leaves this thread's OpenSSL error queue as it found it (empty): the
// same thread goes on to TLS downloads, whose SSL_get_error reads that queue.
TEST_F(SignedImageTest, EveryCheckLeavesTheOpenSslErrorQueueEmpty) {
  const Bytes img = image_of(300, 9);
  const Bytes good = sign(keys().a, header(6, 1, 300), img);
  Bytes changed = img;
  changed[150] ^= 0x01;
  struct Case {
    const char* what;
    const char* key_text;  // null: the good key
    const Bytes* image;
    SignedVerdict want;
  } cases[] = {
      {"a PEM that holds no key",
       "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", &img,
       SignedVerdict::key_unusable},
      {"no PEM at all", "just text\n", &img, SignedVerdict::key_unusable},
      {"one byte changed after signing", nullptr, &changed, SignedVerdict::tampered},
      {"signed and good", nullptr, &img, SignedVerdict::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the file at the same path, and the expected verdict moves from
    // key_unusable to tampered and ok, so a key remembered from an earlier case would fail here.
    if (c.key_text)
      sandbox.write(kUpdateKeyDefault, c.key_text);
    else
      provision();
    // Drops errors left by earlier OpenSSL calls on this thread, so that anything found afterwards
    // comes from this check.
    ERR_clear_error();
    EXPECT_EQ(signed_image_verify(c.image->data(), c.image->size(), good.data(), good.size(), 6,
                                  nullptr),
              c.want);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  }
}

TEST_F(SignedImageTest, AKeyNamedBySettingIsUsed) {
  std::ifstream f(keys().a_pub);
  std::stringstream ss;
  ss << f.rdbuf();
  // Nothing is installed at the default path, so a good verdict shows that the key came from the
  // file the setting names.
  sandbox.write("/iot/conf/fleet.pem", ss.str());
  sandbox.write("/iot/conf/iot.ini", "[IotCfg]\nUpdateKeyFile=/iot/conf/fleet.pem\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  EXPECT_EQ(signed_key_present(), 1);
  const Bytes img = image_of(64, 5);
  Bytes block = sign(keys().a, header(7, 1, 64), img);
  EXPECT_EQ(signed_image_verify(img.data(), img.size(), block.data(), block.size(), 7, nullptr),
            SignedVerdict::ok);
  // The loaded settings belong to the whole process; without this the key path would carry over
  // into later tests.
  iniFileFree();
}

TEST_F(SignedImageTest, ARefusalLogsOneLineNamingTheReason) {
  provision();
  const Bytes img = image_of(2000, 6);
  // Target and length are right and only the signer is wrong, so the logged reason has to be the
  // key.
  Bytes block = sign(keys().b, header(8, 1, 2000), img);
  int checked = 1;
  EXPECT_EQ(signed_image_gate("cloud job", 8, img.data(), img.size(), block.data(), block.size(),
                              nullptr, &checked),
            0);
  EXPECT_EQ(checked, 0);
  std::string log = sandbox.log_today();
  size_t at = log.find("update refused (cloud job, target 8): wrong key");
  ASSERT_NE(at, std::string::npos) << log;
  // Searches on from just past the first hit: a second refusal line for the same update would be
  // found here.
  EXPECT_EQ(log.find("update refused", at + 1), std::string::npos) << log;
}

TEST_F(SignedImageTest, FileGateReadsTheWholeFile) {
  provision();
  // More than 64 KiB, so a reader that stops after one buffer of that size would hash too little
  // and fail the signature.
  const Bytes img = image_of(70000, 7);
  sandbox.write("/iot/conf/x.bin", std::string(img.begin(), img.end()));
  Bytes block = sign(keys().a, header(1, 2, 70000), img);
  SignedHeader h;
  int checked = 0;
  std::string file = sandbox.path("/iot/conf/x.bin");
  EXPECT_EQ(
      signed_file_gate("t", 1, file.c_str(), 1u << 20, block.data(), block.size(), &h, &checked),
      1);
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(h.version, 2u);
  // over the bound, or missing: refused
  EXPECT_EQ(signed_file_gate("t", 1, file.c_str(), 1000, block.data(), block.size(), &h, &checked),
            0);
  EXPECT_EQ(signed_file_gate("t", 1, sandbox.path("/iot/conf/none").c_str(), 1u << 20, block.data(),
                             block.size(), &h, &checked),
            0);
}

// Seeded: one signed image, then per seed a few random bytes of block or image
// changed (or the image cut or grown): no change may still verify.
// IOT_SIGN_SEEDS=N runs N seeds (default 300); IOT_SIGN_SEED=S repeats one.
TEST_F(SignedImageTest, SeededChangesNeverVerify) {
  provision();
  const Bytes img = image_of(4096, 9);
  const Bytes block = sign(keys().a, header(6, 3, 4096), img);
  ASSERT_EQ(signed_image_verify(img.data(), img.size(), block.data(), block.size(), 6, nullptr),
            SignedVerdict::ok);
  const char* one = std::getenv("IOT_SIGN_SEED");
  const char* count = std::getenv("IOT_SIGN_SEEDS");
  // A single seed S runs S alone; otherwise seeds 1 to N run. With the default of 300 that is
  // 1..300.
  unsigned first = one ? static_cast<unsigned>(std::atoi(one)) : 1;
  unsigned n = one ? 1 : count ? static_cast<unsigned>(std::atoi(count)) : 300;
  std::printf("seeds %u..%u\n", first, first + n - 1);
  for (unsigned seed = first; seed < first + n; ++seed) {
    // The multiplier is odd, so a non-zero seed gives a non-zero start. The shifts and XORs below
    // would stay at zero for ever if they began there.
    unsigned r = seed * 2654435761u;
    auto next = [&r] {
      r ^= r << 13;
      r ^= r >> 17;
      r ^= r << 5;
      return r;
    };
    Bytes i2 = img, b2 = block;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // Out of ten, 0 to 3 flip an image byte, 4 changes the image length by one, and 5 to 9 flip
      // a byte of the block.
      unsigned where = next() % 10;
      // From 1 to 255 and never 0, since an XOR with 0 would change nothing.
      uint8_t flip = static_cast<uint8_t>(1 + next() % 255);
      if (where < 4) {
        i2[next() % i2.size()] ^= flip;
      } else if (where < 5) {
        if (next() % 2)
          i2.pop_back();
        else
          i2.push_back(static_cast<uint8_t>(next()));
      } else {
        // any byte of the block but the key id (bytes 16..23 only name the key)
        size_t at = next() % b2.size();
        // Moves a hit on the key id into the signature: 24 plus 0 to 63 gives bytes 24 to 87, the
        // last of the block.
        if (at >= 16 && at < 24) at = 24 + next() % 64;
        b2[at] ^= flip;
      }
    }
    // Possible when two edits flip the same byte by the same value, or when a byte is added and
    // then removed. Such an image is the signed one and rightly verifies.
    if (i2 == img && b2 == block) continue;  // the edits undid each other
    SignedVerdict v = signed_image_verify(i2.data(), i2.size(), b2.data(), b2.size(), 6, nullptr);
    EXPECT_NE(v, SignedVerdict::ok)
        << "seed " << seed << " verified after a change; repeat with "
        << "IOT_SIGN_SEED=" << seed << " build/tests/unit_core --gtest_filter='*SeededChanges*'";
  }
}

TEST_F(SignedImageTest, FloorRisesNeverFallsAndIsKeptPerTarget) {
  EXPECT_EQ(version_floor(6), 0u);
  EXPECT_EQ(version_floor_raise(6, 5), 1);
  EXPECT_EQ(version_floor_raise(8, 2), 1);
  // Returns 1 although 3 is below the floor of 5: leaving the floor as it is counts as success.
  EXPECT_EQ(version_floor_raise(6, 3), 1);  // a rollback install does not lower it
  EXPECT_EQ(version_floor(6), 5u);
  EXPECT_EQ(version_floor(8), 2u);
  EXPECT_EQ(version_floor(3), 0u);
  // One line per target, with the later raise of 8 kept beside 6.
  EXPECT_EQ(sandbox.read(kVersionFloorFile), "6=5\n8=2\n");
  // written by rename: no temporary left beside it
  for (const std::string& name : sandbox.list("/iot/conf"))
    EXPECT_EQ(name.find(".update-floor"), std::string::npos) << name;
}

TEST_F(SignedImageTest, FloorFileWithDamagedLinesKeepsTheGoodOnes) {
  // A target is one byte in the header, so 300 cannot be one. 4294967295 is the largest 32-bit
  // version and must be kept, not taken for an overflow.
  sandbox.write(kVersionFloorFile, "6=7\ngarbage\n8=x\n300=1\n3=4294967295\n1=-\n");
  EXPECT_EQ(version_floor(6), 7u);
  EXPECT_EQ(version_floor(8), 0u);
  EXPECT_EQ(version_floor(3), 4294967295u);
  EXPECT_EQ(version_floor(1), 0u);
  // A raise rewrites the file from the lines that could be read: the damaged ones go, 3 and 6 keep
  // their floors, and the targets come out in ascending order.
  EXPECT_EQ(version_floor_raise(1, 1), 1);
  EXPECT_EQ(sandbox.read(kVersionFloorFile), "1=1\n3=4294967295\n6=7\n");
}

}  // namespace
