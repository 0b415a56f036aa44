// The serial frames' CRC for building expected frames in the tests, written
// out bit by bit here so that a fault in the service's own (table-driven) CRC
// or in its use cannot make a test agree with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

// CRC-16/IBM-3740: polynomial 0x1021, initial 0xFFFF, not reflected, no final XOR.
inline uint16_t crc16_ibm3740(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace testsupport
