// Checksums of the serial protocols and firmware images, and MD5.
#pragma once

#include <cstddef>
#include <cstdint>

int crc16_ibm(const uint8_t* data, int len);         // CRC-16/ARC
uint16_t crc16_ccitt(const uint8_t* data, int len);  // CRC-16/IBM-3740
uint32_t CRCCCITT8bit(const uint8_t* data, int len, uint32_t init, uint32_t xorout);  // CRC-32/MPEG-2 family
uint32_t CRCCCITT(const uint16_t* words, int nwords, uint32_t init, uint32_t xorout);
uint32_t CRCCCITT2(const uint16_t* words, int nwords, uint32_t init, uint32_t xorout);
// CRC-32/ISO-HDLC; PREV continues an earlier result (null: start afresh).
uint32_t crc32_compute(const uint8_t* data, uint32_t len, const uint32_t* prev);

struct Md5Context {
  uint32_t len_lo, len_hi;  // message length in bits
  uint32_t state[4];
  uint32_t buffered;
  uint8_t buffer[64];
};
void psMd5Init(Md5Context* ctx);
void psMd5Update(Md5Context* ctx, const uint8_t* data, uint32_t len);
int psMd5Final(Md5Context* ctx, uint8_t* digest16);  // 16, or -1 for a null output
