// Intel HEX files of the bootloader targets read into their fixed flash images.
//
// Every target has a static image filled with 0xFF before its file is read and
// sealed with a CRC-32 in its last four bytes when its end-of-file record is
// met. An image counts as sealed only when the last reading ended that way
// with at least one data record placed; an image whose reading stopped
// anywhere else (an error, a blank or foreign line, the file's end without the
// record), or whose file was missing or too large, is not sealed and must not
// be flashed.
#pragma once

#include <cstdint>

// Hexadecimal digits: DIGITS (at most 8) characters of TEXT into *OUT; 0 digits
// give 0. 1 on success, 0 on a non-hex character or too many digits.
int AsciiHexToNum(const char* text, int digits, uint32_t* out);

// One record of LINE (LEN characters including its terminator). *TYPE is
// written as soon as the record type is read (callers preset it). DATA takes
// the data bytes; *COUNT gives its capacity in, the byte count out. *ADDRESS is
// the record's 16-bit load offset. 1 for a record whose checksum holds, else 0.
int hex8bit_parse(const char* line, int len, uint8_t* type, uint16_t* address, uint8_t* data,
                  int* count);
// The same, the data bytes packed pairwise into words (first byte of a pair
// high); *COUNT is the capacity in words in, the byte count out.
int hex_parse(const char* line, int len, uint8_t* type, uint16_t* address, uint16_t* data,
              int* count);

// Line cutting of a HEX file: the characters from *POS up to and including the
// first CR or LF, or up to the end of the file. The LF after a CR is skipped.
enum HexCut {
  kHexLine = 0,         // *START, *LEN: the line with its terminator
  kHexCrWithoutLf = 1,  // a CR followed by something else
  kHexCrAtEnd = 2,      // a CR as the file's last byte
  kHexLineTooLong = 3,  // more than 199 characters before the terminator
};
int hex_cut_line(const char* file, int size, int* pos, int* start, int* len);

// The targets and their files.
enum class BootTarget { display, c20, cw40, gd32 };

// Readers: 1 when the image is sealed, 0 when the reading stopped (the image
// is then not to be flashed).
int OnOpenDisplayFirmwareButtonClick();     // "/iot/conf/DC35_CAN.hex"
int OnOpenControllerFirmwareButtonClick();  // "/iot/conf/C20.hex"
int OnOpenCW40FirmwareButtonClick();        // "/iot/conf/CW40.hex"
int OnOpenGd32FirmwareButtonClick();        // "/iot/conf/GD32.hex"

// The device path of TARGET's image file (the download's destination).
const char* boot_image_file(BootTarget target);
// 1 when TARGET's image was sealed by its last reading.
int boot_image_sealed(BootTarget target);
// Size of TARGET's image in the bytes its bootloader receives.
int boot_image_size(BootTarget target);
// N bytes of TARGET's image from byte OFFSET, in the order the bootloader
// receives them (the word images: each word low byte first). Returns the
// number copied (0 outside the image).
int boot_image_read(BootTarget target, int offset, uint8_t* out, int n);
// The seal of TARGET's image (its last four bytes as the bootloader reads them).
uint32_t boot_image_seal(BootTarget target);

// How many times TARGET's file was read (each reading starts a hand-over).
unsigned boot_image_generation(BootTarget target);

// Tests: the pause after a file was read (1 s by default).
void hex_set_read_pause_for_test(int ms);
