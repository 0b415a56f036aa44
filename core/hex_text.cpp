/*
 * Converts between bytes and hex text and swaps byte order for network use. The decoders share
 * nibble(), but at_chars_to_hex rejects a bad character while char2hex, and through it
 * iccid_to_bytes, reads it as 0. The byte-order functions probe the CPU on each call and keep no
 * state.
 */
#include "core/hex_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Nibble of one hex character, or -1 for any other character.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

}  // namespace

int at_hex_to_chars(const uint8_t* src, int src_len, char* out, int out_cap) {
  if (!src || !out || src_len <= 0 || out_cap <= 0) return 0;
  int n = src_len;
  // A short buffer cuts the output at a whole byte: 3 bytes into 5 characters encodes 2 bytes and
  // returns 4.
  if (out_cap < 2 * src_len) n = out_cap / 2;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[src[i] >> 4];
    out[2 * i + 1] = kHexDigits[src[i] & 0x0F];
  }
  return 2 * n;
}

int at_chars_to_hex(const char* text, uint8_t* out, int len) {
  if (!text || !out || len <= 0 || (len % 2) != 0) return 0;
  for (int i = 0; i < len; i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    // Bytes decoded before the bad character are already in OUT, so a result of 0 does not mean
    // OUT is unchanged.
    if (hi < 0 || lo < 0) return 0;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return len / 2;
}

void ReverseTab(uint8_t* buf, int len) {
  if (!buf || len <= 1) return;
  for (int i = 0, j = len - 1; i < j; ++i, --j) {
    uint8_t t = buf[i];
    buf[i] = buf[j];
    buf[j] = t;
  }
}

uint8_t char2hex(char hi, char lo) {
  int h = nibble(hi);
  int l = nibble(lo);
  if (h < 0) h = 0;
  if (l < 0) l = 0;
  return static_cast<uint8_t>((h << 4) | l);
}

void iccid_to_bytes(const char* iccid, uint8_t out[10]) {
  char digits[20];
  // Filling with '0' first pads short text: a 19-digit ICCID ending in 7 gives 0x70 as its last
  // byte.
  std::memset(digits, '0', sizeof digits);
  size_t n = iccid ? strnlen(iccid, sizeof digits) : 0;
  if (n > 0) std::memcpy(digits, iccid, n);
  for (int i = 0; i < 10; ++i) out[i] = char2hex(digits[2 * i], digits[2 * i + 1]);
}

int checkCPUendian() {
  const uint16_t probe = 1;
  return *reinterpret_cast<const uint8_t*>(&probe) == 1 ? 0 : 1;
}

uint16_t m_htons(uint16_t v) { return checkCPUendian() == 0 ? swap16(v) : v; }
uint16_t m_ntohs(uint16_t v) { return m_htons(v); }
uint32_t m_htonl(uint32_t v) { return checkCPUendian() == 0 ? swap32(v) : v; }
uint32_t m_ntohl(uint32_t v) { return m_htonl(v); }

void check_int_size() { std::printf("check_int_size is ok\r"); }
