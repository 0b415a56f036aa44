// Hex-text codec of the cloud records and byte-order helpers.
#pragma once

#include <cstdint>

// Encodes bytes as upper-case hex (no terminator); returns characters written.
int at_hex_to_chars(const uint8_t* src, int src_len, char* out, int out_cap);
// Decodes LEN hex characters; returns bytes decoded, 0 on odd length or a bad character.
int at_chars_to_hex(const char* text, uint8_t* out, int len);
// Reverses LEN bytes in place.
void ReverseTab(uint8_t* buf, int len);
// One byte from two hex characters; bad characters count as nibble 0.
uint8_t char2hex(char hi, char lo);
// ICCID text to 10 bytes: digit pairs read as hex nibbles (char2hex), the
// digits after the 20th ignored, missing digits (a 19-digit ICCID) as '0'.
void iccid_to_bytes(const char* iccid, uint8_t out[10]);

int checkCPUendian();  // 0 little-endian, 1 big-endian
uint16_t m_htons(uint16_t v);
uint16_t m_ntohs(uint16_t v);
uint32_t m_htonl(uint32_t v);
uint32_t m_ntohl(uint32_t v);
void check_int_size();
