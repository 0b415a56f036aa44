// NMEA text handling of the GNSS engine: checksum, field extraction with its
// comma rule, coordinate conversion, GSV normalisation and the satellite list
// of one GSV cycle. No module state: the engine (sensing/gps.cpp) owns that.
#pragma once

#include <cstdint>

#include "sensing/gps.h"

constexpr int kNmeaSlotLen = 201;   // one sentence of up to 200 characters plus NUL
constexpr int kNmeaFieldLen = 16;   // one field of up to 15 characters plus NUL
constexpr int kGsvCycleSlots = 12;  // sentences of one GSV cycle

// The sentences of one GSV cycle: count, then the sentences in arrival order.
struct GsvCycle {
  uint32_t count;
  char sentences[kGsvCycleSlots][kNmeaSlotLen];
};

// 1 when the sentence has '$' and '*' and the XOR of the bytes between them
// equals the two hex digits after '*'; 0 (and a log line) otherwise.
int check_data_invalid(const char* sentence);

// Copies fields N..N+3 (the text after the N-th comma, and so on) into the
// four 16-byte buffers; a null buffer skips its field. 0 when the sentence is
// empty, has fewer than N commas or field N starts with an end character
// ('*', CR, LF, NUL); else 1 when a requested buffer received a character.
// A separator is consumed with the character after it, so within the span an
// empty field takes the next comma as its first character and shifts the rest.
int get_offset_value_list(const char* sentence, int n, char* f0, char* f1, char* f2, char* f3);

// "ddmm.mmmm" (D = 2) or "dddmm.mmmm" (D = 3) in millionths of a degree.
uint32_t name_text_2_float(const char* text, int d);
// Field N of SENTENCE exactly as written (an empty field stays empty; the
// text is cut to 15 characters): 1 when the sentence has that field, else 0.
int nmea_field(const char* sentence, int n, char* out);
// True when TEXT is a coordinate magnitude a receiver can send: D (2 for
// latitude, 3 for longitude) digits of degrees, at most 90 or 180, and
// minutes below 60 (digits, one optional decimal point), no sign.
bool nmea_coordinate_ok(const char* text, int d);

// Inserts C at POS of TEXT (capacity CAP), shifting the rest right; appends
// when POS is past the end. 0 when it does not fit.
int char_insert(char* text, int cap, int pos, char c);

// The GSV sentence with "0" in every empty field (between two commas, or
// between a comma and the checksum); works on at most 127 characters. OUT
// has room for OUT_CAP bytes.
void rk410_change_gpgsv_data(const char* sentence, char* out, int out_cap);

// The satellites of the cycle whose SNR is above 20, in cycle order (at most
// 32). 1 when the list could be built, 0 when a field was missing.
int build_satellite_list(const GsvCycle& cycle, SatelliteList* out);

// Exchange sort of N bytes, largest first.
void pt_quicksort(uint8_t* v, int n);

// Sum of the four highest SNR values of the list.
uint16_t satellite_snr_sum(const SatelliteList& list);
