// The archive layer: packing under base names with deflate, partial archives
// on failure, entry access and extraction with checksum verification.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/zip_archive.h"
#include "support/sandbox.h"

namespace {

// Packs files from a sandbox directory into archives with iotzip, then reads them back to check
// names, contents, return codes and what is left on disk. A reader opens an archive, selects an
// entry by index or keeps the initial one, reads it to memory or to a file, and closes the
// archive. The derived fixture adds an existing target file, so extraction can be judged by what
// happens to the old content. The extraction limit and free-space hook are set without an archive
// handle, so its teardown has to restore them.
class ZipTest : public testsupport::SandboxTest {
 protected:
  std::string text(char c, size_t n) {
    std::string s;
    // The letters repeat every seven characters, so 'a' gives "abcdefgabc..." and 20,000 of them
    // shrink far below the quarter size demanded later.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(c + static_cast<char>(i % 7));
    return s;
  }
};

TEST_F(ZipTest, CreateStoresBaseNamesDeflatedAndReadsBack) {
  const std::string a = text('a', 20000), b = "short", c = "";
  sandbox.write("/iot/log/20240101/00.log", a);
  sandbox.write("/iot/conf/b.bin", b);
  sandbox.write("/iot/c.txt", c);
  const char* files[] = {"/iot/log/20240101/00.log", "/iot/conf/b.bin", "/iot/c.txt"};
  ASSERT_EQ(0, iotzip::zip_create("/iot/out.zip", files, 3));

  // Check method and size with libzip directly.
  int err = 0;
  zip_t* z = ::zip_open(sandbox.path("/iot/out.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(nullptr, z);
  zip_stat_t st;
  ASSERT_EQ(0, zip_stat(z, "00.log", 0, &st));
  EXPECT_EQ(ZIP_CM_DEFLATE, st.comp_method);
  EXPECT_LT(st.comp_size, st.size / 4);
  ::zip_discard(z);

  iotzip::Archive* ar = iotzip::zip_open("/iot/out.zip", 0, 'r');
  ASSERT_NE(nullptr, ar);
  ASSERT_EQ(3, iotzip::zip_entries_total(ar));
  // Entries keep the order of the input list, and the directories are dropped, so index 0 is
  // "00.log". The empty c.txt must still come back as an empty file.
  const char* names[] = {"00.log", "b.bin", "c.txt"};
  const std::string* contents[] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, iotzip::zip_entry_openbyindex(ar, i));
    EXPECT_STREQ(names[i], iotzip::zip_entry_name(ar));
    std::string out = "/iot/x" + std::to_string(i);
    ASSERT_EQ(0, iotzip::zip_entry_fread(ar, out.c_str()));
    EXPECT_EQ(*contents[i], sandbox.read(out));
  }
  std::string buf(100, '\0');
  ASSERT_EQ(0, iotzip::zip_entry_openbyindex(ar, 1));
  // The return value is the entry's length: 5 for "short". The same 100-byte buffer is then
  // refused for the 20,000-byte entry.
  EXPECT_EQ(5, iotzip::zip_entry_read(ar, &buf[0], 100));
  ASSERT_EQ(0, iotzip::zip_entry_openbyindex(ar, 0));
  EXPECT_EQ(-1, iotzip::zip_entry_read(ar, &buf[0], 100));  // too small: no silent truncation
  EXPECT_EQ(-1, iotzip::zip_entry_openbyindex(ar, 3));
  EXPECT_EQ(-1, iotzip::zip_entry_openbyindex(ar, -1));
  iotzip::zip_close(ar);
}

TEST_F(ZipTest, FirstEntryIsCurrentAfterOpening) {
  sandbox.write("/iot/one.txt", "first");
  sandbox.write("/iot/two.txt", "second");
  const char* files[] = {"/iot/one.txt", "/iot/two.txt"};
  ASSERT_EQ(0, iotzip::zip_create("/iot/p.zip", files, 2));
  iotzip::Archive* ar = iotzip::zip_open("/iot/p.zip", 6, 'r');
  ASSERT_NE(nullptr, ar);
  // No entry is selected first, so this read relies on opening having made entry 0 current.
  ASSERT_EQ(0, iotzip::zip_entry_fread(ar, "/iot/got"));
  EXPECT_EQ("first", sandbox.read("/iot/got"));
  iotzip::zip_close(ar);
}

TEST_F(ZipTest, FailedAddKeepsWhatWasAddedBefore) {
  sandbox.write("/iot/one.txt", "first");
  sandbox.write("/iot/three.txt", "third");
  const char* files[] = {"/iot/one.txt", "/iot/missing.txt", "/iot/three.txt"};
  // Packing stops at the missing second file: the call reports failure, yet one.txt stays readable
  // and three.txt is not added.
  EXPECT_EQ(-1, iotzip::zip_create("/iot/p.zip", files, 3));
  iotzip::Archive* ar = iotzip::zip_open("/iot/p.zip", 0, 'r');
  ASSERT_NE(nullptr, ar);
  EXPECT_EQ(1, iotzip::zip_entries_total(ar));
  EXPECT_STREQ("one.txt", iotzip::zip_entry_name(ar));
  iotzip::zip_close(ar);

  const char* ok[] = {"/iot/one.txt"};
  EXPECT_EQ(-1, iotzip::zip_create("/iot/no/such/dir/p.zip", ok, 1));
  EXPECT_EQ(-1, iotzip::zip_create("/iot/q.zip", ok, 0));
  EXPECT_EQ(nullptr, iotzip::zip_open("/iot/none.zip", 0, 'r'));
  EXPECT_EQ(nullptr, iotzip::zip_open("/iot/one.txt", 0, 'x'));
}

TEST_F(ZipTest, CorruptedEntryFailsAndLeavesNoOutput) {
  std::string data;
  unsigned x = 12345;
  for (int i = 0; i < 50000; ++i) {
    // Unsigned arithmetic wraps, so every run gives the same letters. The first step yields x =
    // 3554416254; shifted right by 16 that is 54236, which is 0 modulo 26, giving 'a'.
    x = x * 1103515245u + 12345u;
    data += static_cast<char>('a' + (x >> 16) % 26);
  }
  sandbox.write("/iot/data.txt", data);
  const char* files[] = {"/iot/data.txt"};
  ASSERT_EQ(0, iotzip::zip_create("/iot/c.zip", files, 1));
  std::string bytes = sandbox.read("/iot/c.zip");
  ASSERT_GT(bytes.size(), 2000u);
  // Flipping bits in place keeps the file length and the directory at the end intact, so opening
  // still succeeds and only reading the entry fails.
  for (size_t i = 1000; i < 1040; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);  // compressed data
  sandbox.write("/iot/c.zip", bytes);
  iotzip::Archive* ar = iotzip::zip_open("/iot/c.zip", 0, 'r');
  ASSERT_NE(nullptr, ar);
  EXPECT_EQ(-1, iotzip::zip_entry_fread(ar, "/iot/out.txt"));
  EXPECT_FALSE(sandbox.exists("/iot/out.txt"));
  iotzip::zip_close(ar);
}

// An entry read into memory is checked against its CRC-32: one flipped bit in
// a stored (uncompressed) entry, which no inflate error can catch, is refused.
TEST_F(ZipTest, EntryReadIntoMemoryWithOneFlippedBitIsRefused) {
  const std::string data = text('A', 3000);
  // The archive is written by libzip itself, not by the layer under test.
  int err = 0;
  zip_t* z = ::zip_open(sandbox.path("/iot/p.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(nullptr, z);
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  zip_int64_t idx = zip_file_add(z, "app.bin", src, 0);
  ASSERT_GE(idx, 0);
  ASSERT_EQ(0, zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0));
  ASSERT_EQ(0, ::zip_close(z));
  const std::string good = sandbox.read("/iot/p.zip");

  std::vector<char> buf(data.size() + 10);
  auto read = [&]() {
    iotzip::Archive* ar = iotzip::zip_open("/iot/p.zip", 0, 'r');
    EXPECT_NE(nullptr, ar);
    if (!ar) return -2L;
    EXPECT_EQ(0, iotzip::zip_entry_open(ar, "app.bin"));
    long n = iotzip::zip_entry_read(ar, buf.data(), static_cast<long>(buf.size()));
    iotzip::zip_close(ar);
    return n;
  };
  ASSERT_EQ(static_cast<long>(data.size()), read());
  EXPECT_EQ(data, std::string(buf.data(), data.size()));

  std::string bad = good;
  size_t at = bad.find(data.substr(0, 64));  // the entry's bytes follow its local header
  ASSERT_NE(std::string::npos, at);
  for (size_t off : {size_t{0}, size_t{1500}, data.size() - 1}) {
    SCOPED_TRACE(off);
    bad = good;
    bad[at + off] = static_cast<char>(bad[at + off] ^ 0x04);
    sandbox.write("/iot/p.zip", bad);
    EXPECT_EQ(-1, read());
  }
}

}  // namespace

namespace {

class ZipExtract : public ZipTest {
 protected:
  void SetUp() override {
    sandbox.write("/iot/data.txt", data());
    const char* files[] = {"/iot/data.txt"};
    ASSERT_EQ(0, iotzip::zip_create("/iot/c.zip", files, 1));
    sandbox.write("/iot/conf/fw.bin", "the firmware that works");
  }
  void TearDown() override {
    iotzip::zip_set_free_space_for_test(nullptr);
    // 8 MiB, or 8388608 bytes. Without this reset a small limit set by one case would carry over
    // into the next.
    iotzip::zip_set_extract_limit(8LL << 20);
  }
  // 50,000 letters that do not compress away.
  static std::string data() {
    std::string d;
    unsigned x = 12345;
    for (int i = 0; i < 50000; ++i) {
      x = x * 1103515245u + 12345u;
      d += static_cast<char>('a' + (x >> 16) % 26);
    }
    return d;
  }
  // Extracts the first entry of /iot/c.zip over /iot/conf/fw.bin.
  int extract() {
    iotzip::Archive* ar = iotzip::zip_open("/iot/c.zip", 0, 'r');
    EXPECT_NE(nullptr, ar);
    // ASSERT macros cannot be used in a function returning int. The value -2 keeps a failed open
    // from passing as the -1 of a refused extraction.
    if (!ar) return -2;
    int rc = iotzip::zip_entry_fread(ar, "/iot/conf/fw.bin");
    iotzip::zip_close(ar);
    return rc;
  }
  std::vector<std::string> conf_dir() const { return sandbox.list("/iot/conf"); }
};

// Kept at namespace scope so that the free-space lambdas can read it without a capture.
long long g_free = 0;

TEST_F(ZipExtract, FailedOrRefusedExtractionLeavesTheOldFile) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"corrupted entry",
       [this] {
         std::string bytes = sandbox.read("/iot/c.zip");
         ASSERT_GT(bytes.size(), 2000u);
         for (size_t i = 1000; i < 1040; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         sandbox.write("/iot/c.zip", bytes);
       }},
      {"entry over the configured limit", [] { iotzip::zip_set_extract_limit(49999); }},
      {"entry over the free space",
       [] {
         // One byte less than the 50,000-byte entry needs.
         g_free = 49999;
         iotzip::zip_set_free_space_for_test([](const char*) { return g_free; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh archive and old file, since the first one damages the archive. The
    // matching TearDown lifts the limit before the free-space case, which would otherwise be
    // refused for the wrong reason.
    SetUp();
    c.arrange();
    EXPECT_EQ(-1, extract());
    EXPECT_EQ("the firmware that works", sandbox.read("/iot/conf/fw.bin"));
    EXPECT_EQ(std::vector<std::string>{"fw.bin"}, conf_dir()) << "no temporary file left";
    TearDown();
  }
}

TEST_F(ZipExtract, SuccessfulExtractionReplacesTheFileWhole) {
  // Limit and free space both equal the entry size exactly: 50000 is accepted where 49999 was
  // refused.
  iotzip::zip_set_extract_limit(50000);
  g_free = 50000;
  iotzip::zip_set_free_space_for_test([](const char*) { return g_free; });
  ASSERT_EQ(0, extract());
  EXPECT_EQ(data(), sandbox.read("/iot/conf/fw.bin"));
  EXPECT_EQ(std::vector<std::string>{"fw.bin"}, conf_dir());
}

}  // namespace
