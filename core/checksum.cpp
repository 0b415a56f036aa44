/*
 * Computes CRC-16, CRC-32 and MD5 over memory buffers. crc16_ccitt and the CRCCCITT functions use
 * lookup tables built on first use, while crc16_ibm and crc32_compute work bit by bit and need
 * none. The CRC functions carry nothing over between calls; MD5 keeps its progress in the caller's
 * context, which must pass through psMd5Init, any number of psMd5Update calls and then psMd5Final.
 */
#include "core/checksum.h"

#include <cstring>

namespace {

// 256-entry tables built once from their polynomials, most significant bit first.
struct Crc16Table {
  uint16_t v[256];
  Crc16Table() {
    for (int i = 0; i < 256; ++i) {
      // Entry i is the remainder after pushing byte i through eight shifts: for i = 1, seven
      // shifts reach 0x8000 and the eighth gives 0x1021, so v[1] is 0x1021.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      v[i] = c;
    }
  }
};

struct Crc32Table {
  uint32_t v[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      v[i] = c;
    }
  }
};

// Built on the first call; C++ makes concurrent first callers wait for the one construction.
const Crc16Table& ccitt_table() {
  static const Crc16Table t;
  return t;
}

const Crc32Table& crc32_table() {
  static const Crc32Table t;
  return t;
}

// The byte leaving at the top, mixed with the input, selects the entry; the other 24 bits move up
// by eight.
inline uint32_t crc32_byte(uint32_t crc, uint8_t byte) {
  return crc32_table().v[(byte ^ (crc >> 24)) & 0xFF] ^ (crc << 8);
}

uint8_t reflect8(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

uint16_t reflect16(uint16_t v) {
  uint16_t r = 0;
  for (int i = 0; i < 16; ++i)
    if (v & (1u << i)) r = static_cast<uint16_t>(r | (0x8000u >> i));
  return r;
}

}  // namespace

// This CRC takes the bits of each byte least significant first, so every byte is mirrored going in
// and the register is mirrored coming out, which lets the loop shift left with 0x8005. Null data
// or a length of 0 gives 0.
int crc16_ibm(const uint8_t* data, int len) {
  uint16_t crc = 0x0000;
  if (data) {
    for (int i = 0; i < len; ++i) {
      crc = static_cast<uint16_t>(crc ^ (reflect8(data[i]) << 8));
      for (int b = 0; b < 8; ++b)
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005)
                             : static_cast<uint16_t>(crc << 1);
    }
  }
  return reflect16(crc);
}

uint16_t crc16_ccitt(const uint8_t* data, int len) {
  uint16_t crc = 0xFFFF;
  if (!data) return crc;
  const Crc16Table& t = ccitt_table();
  for (int i = 0; i < len; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ t.v[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// INIT is the raw register, so to continue over a second piece pass the earlier result with XOROUT
// removed by another XOR.
uint32_t CRCCCITT8bit(const uint8_t* data, int len, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (data)
    for (int i = 0; i < len; ++i) crc = crc32_byte(crc, data[i]);
  return crc ^ xorout;
}

uint32_t CRCCCITT(const uint16_t* words, int nwords, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (words)
    for (int i = 0; i < nwords; ++i) {
      crc = crc32_byte(crc, static_cast<uint8_t>(words[i] >> 8));
      crc = crc32_byte(crc, static_cast<uint8_t>(words[i] & 0xFF));
    }
  return crc ^ xorout;
}

// Takes the low byte of each word first: 0x1234 is fed as 0x34, 0x12, whereas CRCCCITT feeds 0x12,
// 0x34.
uint32_t CRCCCITT2(const uint16_t* words, int nwords, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (words)
    for (int i = 0; i < nwords; ++i) {
      crc = crc32_byte(crc, static_cast<uint8_t>(words[i] & 0xFF));
      crc = crc32_byte(crc, static_cast<uint8_t>(words[i] >> 8));
    }
  return crc ^ xorout;
}

uint32_t crc32_compute(const uint8_t* data, uint32_t len, const uint32_t* prev) {
  // PREV is a finished result, so its final complement is undone to recover the register; empty
  // input then returns PREV unchanged, or 0 without one.
  uint32_t crc = prev ? ~*prev : 0xFFFFFFFFu;
  if (data) {
    for (uint32_t i = 0; i < len; ++i) {
      crc ^= data[i];
      for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
    }
  }
  return ~crc;
}

// ---- MD5 (RFC 1321) ----

namespace {

// C must lie in 1 to 31, since a shift by 32 is undefined; the round shifts run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One round step; the four round functions as in RFC 1321.
#define MD5_STEP(f, a, b, c, d, m, k, s) \
  a += f(b, c, d) + (m) + (k);           \
  a = b + rotl(a, s)
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The two terms never have a bit in common, as one is masked by z and the other by ~z, so the sum
// equals the OR of RFC 1321.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void md5_block(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(m, block, sizeof m);  // the words are little-endian, as this machine
#else
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
#endif
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // The 64 steps, four per line of the round's shifts; step i takes constant kMd5K[i].
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    MD5_STEP(MD5_F, a, b, c, d, m[i], kMd5K[i], 7);
    MD5_STEP(MD5_F, d, a, b, c, m[i + 1], kMd5K[i + 1], 12);
    MD5_STEP(MD5_F, c, d, a, b, m[i + 2], kMd5K[i + 2], 17);
    MD5_STEP(MD5_F, b, c, d, a, m[i + 3], kMd5K[i + 3], 22);
  }
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
    // Step i of this round reads word (5i + 1) mod 16; the offsets 6, 11 and 16 are the same
    // formula for the next three steps, so steps 16 to 19 read words 1, 6, 11 and 0.
    MD5_STEP(MD5_G, a, b, c, d, m[(5 * i + 1) % 16], kMd5K[i], 5);
    MD5_STEP(MD5_G, d, a, b, c, m[(5 * i + 6) % 16], kMd5K[i + 1], 9);
    MD5_STEP(MD5_G, c, d, a, b, m[(5 * i + 11) % 16], kMd5K[i + 2], 14);
    MD5_STEP(MD5_G, b, c, d, a, m[(5 * i + 16) % 16], kMd5K[i + 3], 20);
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(MD5_H, a, b, c, d, m[(3 * i + 5) % 16], kMd5K[i], 4);
    MD5_STEP(MD5_H, d, a, b, c, m[(3 * i + 8) % 16], kMd5K[i + 1], 11);
    MD5_STEP(MD5_H, c, d, a, b, m[(3 * i + 11) % 16], kMd5K[i + 2], 16);
    MD5_STEP(MD5_H, b, c, d, a, m[(3 * i + 14) % 16], kMd5K[i + 3], 23);
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(MD5_I, a, b, c, d, m[(7 * i) % 16], kMd5K[i], 6);
    MD5_STEP(MD5_I, d, a, b, c, m[(7 * i + 7) % 16], kMd5K[i + 1], 10);
    MD5_STEP(MD5_I, c, d, a, b, m[(7 * i + 14) % 16], kMd5K[i + 2], 15);
    MD5_STEP(MD5_I, b, c, d, a, m[(7 * i + 21) % 16], kMd5K[i + 3], 21);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void psMd5Init(Md5Context* ctx) {
  if (!ctx) return;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
}

void psMd5Update(Md5Context* ctx, const uint8_t* data, uint32_t len) {
  if (!ctx || !data || len == 0) return;
  // 64-bit bit count kept in two 32-bit halves.
  uint64_t bits = (static_cast<uint64_t>(ctx->len_hi) << 32) | ctx->len_lo;
  // Widened before the shift, so lengths of 512 MiB and more keep their top bits.
  bits += static_cast<uint64_t>(len) << 3;
  ctx->len_lo = static_cast<uint32_t>(bits);
  ctx->len_hi = static_cast<uint32_t>(bits >> 32);

  uint32_t buffered = ctx->buffered % 64;
  if (buffered) {
    uint32_t take = 64 - buffered;
    if (take > len) take = len;
    std::memcpy(ctx->buffer + buffered, data, take);
    buffered += take;
    data += take;
    len -= take;
    if (buffered < 64) {
      ctx->buffered = buffered;
      return;
    }
    md5_block(ctx->state, ctx->buffer);
    buffered = 0;
  }
  // Whole blocks are hashed straight from DATA; at most 63 bytes remain for the buffer.
  while (len >= 64) {
    md5_block(ctx->state, data);
    data += 64;
    len -= 64;
  }
  if (len) std::memcpy(ctx->buffer, data, len);
  ctx->buffered = len;
}

int psMd5Final(Md5Context* ctx, uint8_t* digest16) {
  if (!digest16 || !ctx) return -1;
  // Captured before the padding, which goes through psMd5Update and raises the counters.
  uint8_t length_le[8];
  for (int i = 0; i < 4; ++i) {
    length_le[i] = static_cast<uint8_t>(ctx->len_lo >> (8 * i));
    length_le[4 + i] = static_cast<uint8_t>(ctx->len_hi >> (8 * i));
  }
  static const uint8_t kPad[64] = {0x80};
  uint32_t buffered = ctx->buffered % 64;
  // Padding fills the block up to byte 56, leaving 8 for the length: 3 buffered bytes take 53,
  // while 60 leave no room and take 60, spilling into a second block. The result is 1 to 64, which
  // kPad covers.
  uint32_t pad_len = buffered < 56 ? 56 - buffered : 120 - buffered;
  // Padding must not count towards the message length: save and restore it.
  uint32_t lo = ctx->len_lo, hi = ctx->len_hi;
  psMd5Update(ctx, kPad, pad_len);
  psMd5Update(ctx, length_le, 8);
  ctx->len_lo = lo;
  ctx->len_hi = hi;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b)
      digest16[4 * i + b] = static_cast<uint8_t>(ctx->state[i] >> (8 * b));
  // The context is zeroed, chaining state included, so it needs psMd5Init before it is used again.
  std::memset(ctx, 0, sizeof *ctx);
  return 16;
}
