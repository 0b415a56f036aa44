// Thread kit, ring buffer, hex codec, byte order, checksums and MD5.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/hex_text.h"
#include "core/micro_degrees.h"
#include "core/ring_fifo.h"
#include "core/thread_kit.h"

namespace {

// Only reinterprets the pointer, so the text must outlive the result. The length travels
// separately and leaves out the terminator.
const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Copies the characters in memory order, so word values depend on the host: "12" becomes 0x3231 on
// a little-endian machine. An odd last character is dropped, because the length is halved with
// rounding down.
std::vector<uint16_t> words_of(const char* s) {
  std::vector<uint16_t> w(std::strlen(s) / 2);
  std::memcpy(w.data(), s, w.size() * 2);
  return w;
}

// ---------------------------------------------------------------- checksums

struct CrcCase {
  const char* name;
  // A closure per row lets functions with different signatures share one table, with 16-bit
  // results widened to 32 bits.
  std::function<uint32_t()> compute;
  uint32_t expected;
};

TEST(PrimCrc, CheckValuesOfEveryVariant) {
  const char* digits = "123456789";
  // Eight characters instead of nine, because the word functions consume whole 16-bit words; this
  // gives the count of 4 used below.
  const std::vector<uint16_t> w8 = words_of("12345678");
  // The closures capture by reference, so digits and w8 must live until the loop has run. The rows
  // without data expose the start value and final XOR: 0x12345678 ^ 0xFFFFFFFF gives 0xEDCBA987. A
  // negative word count has to act like zero and return the start value.
  const CrcCase cases[] = {
      {"crc16_ibm", [&] { return static_cast<uint32_t>(crc16_ibm(bytes(digits), 9)); }, 0xBB3D},
      {"crc16_ibm empty", [&] { return static_cast<uint32_t>(crc16_ibm(bytes(""), 0)); }, 0x0000},
      {"crc16_ccitt", [&] { return static_cast<uint32_t>(crc16_ccitt(bytes(digits), 9)); }, 0x29B1},
      {"crc16_ccitt empty", [&] { return static_cast<uint32_t>(crc16_ccitt(bytes(""), 0)); },
       0xFFFF},
      {"CRCCCITT8bit mpeg-2", [&] { return CRCCCITT8bit(bytes(digits), 9, 0xFFFFFFFF, 0); },
       0x0376E6E7},
      // Same register with the final XOR applied: CRC-32/BZIP2.
      {"CRCCCITT8bit xorout",
       [&] { return CRCCCITT8bit(bytes(digits), 9, 0xFFFFFFFF, 0xFFFFFFFF); }, 0xFC891918},
      {"CRCCCITT words", [&] { return CRCCCITT(w8.data(), 4, 0xFFFFFFFF, 0); }, 0x2915D198},
      {"CRCCCITT2 words", [&] { return CRCCCITT2(w8.data(), 4, 0xFFFFFFFF, 0); }, 0x49E3C2FB},
      {"CRCCCITT no words", [&] { return CRCCCITT(w8.data(), 0, 0x12345678, 0xFFFFFFFF); },
       0xEDCBA987},
      {"CRCCCITT negative count", [&] { return CRCCCITT(w8.data(), -3, 0x12345678, 0); },
       0x12345678},
      {"CRCCCITT2 no words", [&] { return CRCCCITT2(w8.data(), 0, 0xFFFFFFFF, 0); }, 0xFFFFFFFF},
      {"crc32_compute", [&] { return crc32_compute(bytes(digits), 9, nullptr); }, 0xCBF43926},
      {"crc32_compute empty", [&] { return crc32_compute(bytes(""), 0, nullptr); }, 0x00000000},
  };
  for (const CrcCase& c : cases) EXPECT_EQ(c.compute(), c.expected) << c.name;
}

TEST(PrimCrc, WordVariantsDifferOnlyInByteOrderWithinAWord) {
  // On this little-endian host CRCCCITT takes the bytes of each pair swapped,
  // CRCCCITT2 takes them in memory order.
  const std::vector<uint16_t> w = words_of("12345678");
  // The first word is 0x3231; taken high byte first it feeds '2' and then '1', hence the pairwise
  // swapped text on the byte-wise side.
  EXPECT_EQ(CRCCCITT(w.data(), 4, 0xFFFFFFFF, 0),
            CRCCCITT8bit(bytes("21436587"), 8, 0xFFFFFFFF, 0));
  EXPECT_EQ(CRCCCITT2(w.data(), 4, 0xFFFFFFFF, 0),
            CRCCCITT8bit(bytes("12345678"), 8, 0xFFFFFFFF, 0));
}

TEST(PrimCrc, Crc32ContinuationEqualsOneCall) {
  const char* digits = "123456789";
  // The finished CRC of "1234" is handed back by pointer to resume, while nullptr starts a new
  // calculation. The caller needs no separate step to undo or redo a final XOR between pieces.
  uint32_t first = crc32_compute(bytes(digits), 4, nullptr);
  EXPECT_EQ(crc32_compute(bytes(digits + 4), 5, &first), 0xCBF43926u);

  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  uint32_t whole = crc32_compute(data.data(), static_cast<uint32_t>(data.size()), nullptr);
  uint32_t crc = 0;
  size_t pos = 0;
  // The pieces add up to 5000. The zero-length one checks that an empty continuation leaves the
  // CRC unchanged.
  for (size_t piece : {1u, 63u, 1000u, 0u, 2936u, 1000u}) {
    // Only the first piece may pass nullptr; a later nullptr would discard what came before. The
    // first piece is not empty, so pos is 0 just once.
    crc = pos == 0 ? crc32_compute(data.data(), static_cast<uint32_t>(piece), nullptr)
                   : crc32_compute(data.data() + pos, static_cast<uint32_t>(piece), &crc);
    pos += piece;
  }
  // Guards the piece list: if an edit made it cover more or less than the buffer, the CRC
  // comparison would mean nothing.
  ASSERT_EQ(pos, data.size());
  EXPECT_EQ(crc, whole);
}

// ---------------------------------------------------------------- MD5

std::string md5_hex(const uint8_t* data, size_t len, const std::vector<size_t>& pieces = {}) {
  Md5Context ctx;
  psMd5Init(&ctx);
  size_t pos = 0;
  // The pieces must not add up to more than len, otherwise len - pos below wraps around to a huge
  // unsigned value.
  for (size_t p : pieces) {
    psMd5Update(&ctx, data + pos, static_cast<uint32_t>(p));
    pos += p;
  }
  // Feeds whatever the pieces left over, which is the whole message when the list is empty.
  psMd5Update(&ctx, data + pos, static_cast<uint32_t>(len - pos));
  uint8_t d[16];
  // EXPECT and not ASSERT, because the fatal gtest macros can only be used in functions returning
  // void.
  EXPECT_EQ(psMd5Final(&ctx, d), 16);
  // Room for 32 digits and a terminator. Each snprintf writes two digits and a zero that the next
  // one overwrites; the last zero lands in hex[32].
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(PrimMd5, Rfc1321TestSuite) {
  // The two longest messages have 62 and 80 bytes. With 62, the padding byte and the 8-byte length
  // no longer fit into the 64-byte block, so a second block is needed; 80 already fills one block
  // with data.
  const struct {
    const char* msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(md5_hex(bytes(c.msg), std::strlen(c.msg)), c.digest) << c.msg;
}

TEST(PrimMd5, PiecewiseUpdatesMatchOneCallAcrossBlockEdges) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 3));
  std::string whole = md5_hex(data.data(), data.size());
  // Lengths on both sides of the padding limits. Padding takes at least 9 bytes, so 55 still fits
  // one block (55 + 9 = 64) and 56 needs a second; 119 and 120 do the same for two blocks.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string one = md5_hex(data.data(), len);
    // For long inputs the pieces 1 + 0 + 62 leave 63 bytes pending, so the remainder has to cross
    // a block edge. For short ones the third piece is 0, since 63 would exceed a length such as
    // 55.
    EXPECT_EQ(md5_hex(data.data(), len, {1, 0, len > 70 ? 62u : 0u}), one) << len;
  }
  // 63 + 1 completes a block exactly, 64 is a full block starting on an edge, 65 leaves one byte
  // over and 7 joins it. That is 200 bytes, and md5_hex adds the other 800.
  EXPECT_EQ(md5_hex(data.data(), data.size(), {63, 1, 64, 65, 7}), whole);
}

TEST(PrimMd5, FinalClearsContextAndRefusesNullOutput) {
  Md5Context ctx;
  psMd5Init(&ctx);
  psMd5Update(&ctx, bytes("abc"), 3);
  // A refused call must not use up the context: the same context still has to finish with 16 right
  // after.
  EXPECT_EQ(psMd5Final(&ctx, nullptr), -1);
  uint8_t d[16];
  EXPECT_EQ(psMd5Final(&ctx, d), 16);
  Md5Context zero;
  // memset rather than an initialiser, so that padding bytes are zero too; the memcmp below covers
  // the whole object.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// ---------------------------------------------------------------- ring buffer

TEST(PrimRing, SizeFourHoldsThreeBytes) {
  // A store of n bytes accepts n - 1: the third push fills it and the fourth returns -2.
  uint8_t store[4];
  RingFifo f;
  ASSERT_EQ(ring_fifo_init(&f, store, sizeof store), 0);
  EXPECT_EQ(ring_fifo_isEmpty(&f), 1);
  for (uint8_t b : {1, 2, 3}) EXPECT_EQ(ring_fifo_push(&f, b), 0);
  EXPECT_EQ(ring_fifo_isFull(&f), 1);
  EXPECT_EQ(get_ring_fifo_size(&f), 3u);
  EXPECT_EQ(ring_fifo_push(&f, 4), -2);
  uint8_t out = 0;
  EXPECT_EQ(ring_fifo_pop(&f, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(ring_fifo_push(&f, 5), 0);  // wraps around
  EXPECT_EQ(get_ring_fifo_size(&f), 3u);
  // The refused 4 must leave no trace, so 5 follows directly after 3.
  for (uint8_t expect : {2, 3, 5}) {
    ASSERT_EQ(ring_fifo_pop(&f, &out), 0);
    EXPECT_EQ(out, expect);
  }
  EXPECT_EQ(ring_fifo_pop(&f, &out), -1);
  EXPECT_EQ(ring_fifo_isEmpty(&f), 1);
}

TEST(PrimRing, NullArgumentsAreRefused) {
  uint8_t store[8];
  RingFifo f;
  uint8_t out;
  EXPECT_EQ(ring_fifo_init(nullptr, store, 8), -1);
  EXPECT_EQ(ring_fifo_init(&f, nullptr, 8), -1);
  EXPECT_EQ(ring_fifo_push(nullptr, 1), -1);
  EXPECT_EQ(ring_fifo_pop(nullptr, &out), -1);
  // One byte is queued first so that the -1 below can only come from the null output pointer; an
  // empty buffer returns -1 as well.
  ASSERT_EQ(ring_fifo_init(&f, store, 8), 0);
  ASSERT_EQ(ring_fifo_push(&f, 1), 0);
  EXPECT_EQ(ring_fifo_pop(&f, nullptr), -1);
  // The refused pop must not have consumed the byte.
  EXPECT_EQ(get_ring_fifo_size(&f), 1u);
}

TEST(PrimRing, DegenerateSizesNeverWriteOutOfBounds) {
  // The pattern shows stray writes. The buffer is declared with size 1 and then 0, so store[1]
  // always lies outside it.
  uint8_t store[2] = {0xAA, 0xAA};
  RingFifo f;
  uint8_t out;
  // Init accepts sizes that leave no usable slot. Such a buffer is full and empty at once: push
  // gives -2 and pop gives -1.
  ASSERT_EQ(ring_fifo_init(&f, store, 1), 0);
  EXPECT_EQ(ring_fifo_push(&f, 7), -2);
  EXPECT_EQ(ring_fifo_pop(&f, &out), -1);
  ASSERT_EQ(ring_fifo_init(&f, store, 0), 0);
  EXPECT_EQ(ring_fifo_push(&f, 7), -2);
  EXPECT_EQ(ring_fifo_pop(&f, &out), -1);
  EXPECT_EQ(store[0], 0xAA);
  EXPECT_EQ(store[1], 0xAA);
}

TEST(PrimRing, KeepsOrderOverManyWrapArounds) {
  uint8_t store[256];
  RingFifo f;
  ASSERT_EQ(ring_fifo_init(&f, store, sizeof store), 0);
  // Both counters wrap from 255 to 0 together, so they stay comparable however many bytes pass
  // through.
  uint8_t next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Stays within 1 to 255, the capacity of a 256-byte store. Round 7, for example, gives 1 + 259
    // % 255 = 5. The changing lengths move the wrap point from round to round.
    int burst = 1 + (round * 37) % 255;
    for (int i = 0; i < burst; ++i) ASSERT_EQ(ring_fifo_push(&f, next_in++), 0);
    EXPECT_EQ(get_ring_fifo_size(&f), static_cast<uint32_t>(burst));
    uint8_t b;
    while (ring_fifo_pop(&f, &b) == 0) ASSERT_EQ(b, next_out++);
  }
  // The loop above drained the buffer, so exactly 255 more bytes fit.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(ring_fifo_push(&f, 0), 0);
  EXPECT_EQ(ring_fifo_push(&f, 0), -2);
  EXPECT_EQ(get_ring_fifo_size(&f), 255u);
}

// ---------------------------------------------------------------- hex text

TEST(PrimHex, EncodeTable) {
  const uint8_t src[] = {0x00, 0x9F, 0xA0, 0xFF};
  // cap counts output characters, and only whole pairs are written: cap 5 has room for two pairs
  // and returns 4, cap 1 has room for none.
  const struct {
    int src_len, cap;
    const char* text;
    int ret;
  } cases[] = {
      {4, 8, "009FA0FF", 8}, {4, 100, "009FA0FF", 8}, {4, 5, "009F", 4},
      {4, 1, "", 0},         {0, 8, "", 0},           {1, 2, "00", 2},
  };
  for (const auto& c : cases) {
    // Longer than the longest result, so out[ret] below is always inside the array and shows
    // whether anything was written past the text.
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(at_hex_to_chars(src, c.src_len, out, c.cap), c.ret) << c.text;
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.ret)), c.text);
    EXPECT_EQ(out[c.ret], '#') << "no terminator is written";
  }
}

TEST(PrimHex, DecodeTable) {
  // ret is 0 for any malformed text, even if some bytes were already stored. An odd number of
  // digits counts as malformed too.
  const struct {
    const char* text;
    int ret;
    std::vector<uint8_t> out;  // expected leading output bytes
  } cases[] = {
      {"0a1B", 2, {0x0A, 0x1B}},
      {"009FA0FF", 4, {0x00, 0x9F, 0xA0, 0xFF}},
      {"0a1", 0, {}},
      {"0g", 0, {}},
      {"", 0, {}},
      {"0Ag1", 0, {0x0A}},  // bytes decoded before the bad character stay
      {"FF 0", 0, {0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(at_chars_to_hex(c.text, out, static_cast<int>(std::strlen(c.text))), c.ret) << c.text;
    // Checks just the listed bytes; a row with an empty list makes no claim about the output
    // buffer.
    for (size_t i = 0; i < c.out.size(); ++i)
      EXPECT_EQ(out[i], c.out[i]) << c.text << " byte " << i;
  }
}

TEST(PrimHex, CharPairsReverseAndByteOrder) {
  EXPECT_EQ(char2hex('a', 'F'), 0xAF);
  EXPECT_EQ(char2hex('0', '9'), 0x09);
  EXPECT_EQ(char2hex('g', '1'), 0x01);  // bad characters give nibble 0
  EXPECT_EQ(char2hex('1', 'z'), 0x10);

  // Covers length zero, where r[0] is the string's terminator, and odd lengths, where the middle
  // character stays in place.
  for (const std::string s : {"", "a", "ab", "abc", "abcdefgh"}) {
    std::string r = s;
    ReverseTab(reinterpret_cast<uint8_t*>(&r[0]), static_cast<int>(r.size()));
    EXPECT_EQ(r, std::string(s.rbegin(), s.rend()));
  }

  // 0 is the answer on a little-endian host. The swapped constants below depend on that and would
  // not hold on a big-endian one.
  EXPECT_EQ(checkCPUendian(), 0);
  EXPECT_EQ(m_htons(0x1234), 0x3412);
  EXPECT_EQ(m_ntohs(0x3412), 0x1234);
  EXPECT_EQ(m_htonl(0x12345678u), 0x78563412u);
  EXPECT_EQ(m_ntohl(m_htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

// ---------------------------------------------------------------- thread kit

double seconds_since(std::chrono::steady_clock::time_point t0) {
  // The steady clock keeps the timeouts correct when the system time is changed during a test.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The plain fields are written before ran is set and read after it is seen; this order through the
// atomic is what makes reading them from the test thread valid.
struct StartProbe {
  std::atomic<bool> ran{false};
  size_t stack = 0;
  int detach = -1;
};
StartProbe g_probe;

// Asks the running thread for its real attributes instead of trusting what was requested at
// creation. The attribute object is destroyed only if it was filled.
void* probe_thread(void*) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_probe.stack);
    pthread_attr_getdetachstate(&attr, &g_probe.detach);
    pthread_attr_destroy(&attr);
  }
  // Has to come last, because the test reads the other fields as soon as it sees this.
  g_probe.ran = true;
  return nullptr;
}

TEST(PrimThreadKit, StartsDetachedThreadWithTwoMebibyteStack) {
  // 0 is the failure value, here for a null start function.
  EXPECT_EQ(tk::Thread_start(nullptr, nullptr), 0u);
  tk::thread_type id = tk::Thread_start(probe_thread, nullptr);
  ASSERT_NE(id, 0u);
  auto t0 = std::chrono::steady_clock::now();
  // A detached thread cannot be joined, so the test polls the flag and gives up after ten seconds.
  while (!g_probe.ran && seconds_since(t0) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(g_probe.ran);
  EXPECT_GE(g_probe.stack, static_cast<size_t>(tk::kThreadStack));
  EXPECT_EQ(g_probe.detach, PTHREAD_CREATE_DETACHED);
}

struct Counter {
  tk::Mutex* m = nullptr;
  long value = 0;  // deliberately plain: only the kit mutex protects it
  std::atomic<int> done{0};
};
Counter g_counter;

void* count_thread(void*) {
  for (int i = 0; i < 20000; ++i) {
    // Taken and released in each pass, so the threads really compete for the mutex.
    tk::Lock lock(g_counter.m);
    g_counter.value = g_counter.value + 1;
  }
  // Counted after the last unlock, so once done reaches 4 no thread touches the mutex or value any
  // more.
  g_counter.done++;
  return nullptr;
}

TEST(PrimThreadKit, MutexSerialisesThreads) {
  g_counter.value = 0;
  g_counter.done = 0;
  int rc = -5;
  g_counter.m = tk::Thread_create_mutex(&rc);
  ASSERT_NE(g_counter.m, nullptr);
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < 4; ++i) ASSERT_NE(tk::Thread_start(count_thread, nullptr), 0u);
  auto t0 = std::chrono::steady_clock::now();
  while (g_counter.done < 4 && seconds_since(t0) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_counter.done, 4);
  EXPECT_EQ(g_counter.value, 80000);
  EXPECT_EQ(tk::Thread_lock_mutex(g_counter.m), 0);
  EXPECT_EQ(tk::Thread_unlock_mutex(g_counter.m), 0);
  EXPECT_EQ(tk::Thread_destroy_mutex(g_counter.m), 0);
}

TEST(PrimThreadKit, MillisecondWaitNormalisesDeadline) {
  int rc = -5;
  tk::Cond* c = tk::Thread_create_cond(&rc);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rc, 0);
  // 999 ms nearly always pushes the nanosecond field past one second; an
  // unnormalised deadline would fail at once with EINVAL.
  for (int ms : {999, 1500, 1}) {
    auto t0 = std::chrono::steady_clock::now();
    // Nobody signals this condition, so the wait must run out. For 1500 ms the accepted range is
    // 1.45 s up to 3.5 s, with the upper slack meant for a loaded machine; for 1 ms the lower
    // bound is negative and always met.
    EXPECT_EQ(tk::Thread_wait_ms_cond(c, ms), ETIMEDOUT) << ms;
    double s = seconds_since(t0);
    EXPECT_GE(s, ms / 1000.0 - 0.05) << ms;
    EXPECT_LT(s, ms / 1000.0 + 2.0) << ms;
  }
  EXPECT_EQ(tk::Thread_destroy_cond(c), 0);
}

TEST(PrimThreadKit, SignalWithoutWaiterIsLost) {
  tk::Cond* c = tk::Thread_create_cond(nullptr);
  ASSERT_NE(c, nullptr);
  // The signal succeeds although nobody waits, but it is not stored, so the one-second wait that
  // follows still times out.
  EXPECT_EQ(tk::Thread_signal_cond(c), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tk::Thread_wait_cond(c, 1), ETIMEDOUT);
  EXPECT_GE(seconds_since(t0), 0.9);
  EXPECT_EQ(tk::Thread_destroy_cond(c), 0);
}

struct Waker {
  tk::Cond* c = nullptr;
  std::atomic<bool> stop{false};
  // Replaces a join for the detached thread: the condition may be destroyed only after this is
  // set.
  std::atomic<bool> exited{false};
};
Waker g_waker;

void* waker_thread(void*) {
  // Signals are not counted: keep signalling until the waiter has seen one.
  while (!g_waker.stop) {
    tk::Thread_signal_cond(g_waker.c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_waker.exited = true;
  return nullptr;
}

TEST(PrimThreadKit, WaitReturnsZeroWhenSignalled) {
  g_waker.stop = false;
  g_waker.exited = false;
  g_waker.c = tk::Thread_create_cond(nullptr);
  ASSERT_NE(g_waker.c, nullptr);
  ASSERT_NE(tk::Thread_start(waker_thread, nullptr), 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tk::Thread_wait_cond(g_waker.c, 10), 0);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(tk::Thread_wait_ms_cond(g_waker.c, 5000), 0);
  g_waker.stop = true;
  while (!g_waker.exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tk::Thread_destroy_cond(g_waker.c), 0);
}

}  // namespace

// Positions in whole millionths: the nearest one (half away from zero) on
// both sides of 0, whole degrees and the ends of the range exact, NaN 0, and
// beyond the 32-bit range the nearest end.
TEST(PrimMicroDegrees, RoundsToTheNearestMillionthAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double deg;
    int32_t want;
  } cases[] = {
      {32.004048, 32004048},      {-32.004048, -32004048},     {32004047.0 / 1e6, 32004047},
      {-3.7, -3700000},           {0.0, 0},                    {-0.0, 0},
      {4e-7, 0},                  {-4e-7, 0},                  {6e-7, 1},
      {-6e-7, -1},                {180.0, 180000000},          {-180.0, -180000000},
      {179.9999996, 180000000},   {-179.9999996, -180000000},  {2147.483647, 2147483647},
      {2147.4836475, 2147483647}, {-2147.483648, INT32_MIN},   {1e300, INT32_MAX},
      {-1e300, INT32_MIN},        {inf, INT32_MAX},            {-inf, INT32_MIN},
      {nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, micro_degrees(c.deg)) << c.deg;
}
