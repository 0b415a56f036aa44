// What the service answers with on every line that asks it (the bike bus, the
// phone app, the dealer line): number layouts of the state replies and the
// setting messages the lines share. Each line passes its own answer function.
#pragma once

#include <cstdint>

// Sends an answer to REQUEST (target = its source) carrying DATA; the line
// decides the source address and the wrapping.
using answer_fn = int (*)(const uint8_t* request, const uint8_t* data, int n);

inline void put_le32(uint8_t* d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* d) { return static_cast<uint16_t>(d[0] | (d[1] << 8)); }

// A coordinate in whole millionths (micro_degrees: rounded) as an unsigned
// number (negative and NaN give 0).
uint32_t coord_u32(double v);
// A coordinate in whole millionths (micro_degrees: rounded) as a signed number.
int32_t coord_i32(double v);
// A sensor value times 10000 as a signed number (clamped, NaN gives 0).
int32_t scaled_i32(float v);
// X, Y, Z times 10000 as three signed 32-bit little-endian numbers (12 bytes).
void xyz_data(uint8_t out[12], float x, float y, float z);

// A 16-bit setting: a query is answered with the current value; a value (data
// bytes 0-1) is stored (only when it differs, unless ALWAYS) and echoed. A
// value the store does not take is answered with the stored value, as a
// query, so the sender sees that it was not taken. -1 for a value frame
// shorter than its two bytes (ignored with a log line).
int answer_u16_setting(const uint8_t* f, int len, int (*get)(), int (*set)(int), bool always,
                       answer_fn answer);

// A text setting whose buffer holds CAP - 1 characters.
struct TextSetting {
  const char* what;  // for the log lines
  int cap;
  int (*get)(char* out, int cap);
  int (*set)(const char* text);
};
// A query is answered with the stored text. A value is stored and echoed; a
// value longer than the field, cut short by its frame, holding a zero byte or
// refused by the store changes nothing and is answered with the stored text.
int answer_text_setting(const uint8_t* f, int len, const TextSetting& s, answer_fn answer);
// The order number (20 characters) and the backup BMS model (11).
extern const TextSetting kOrderNumberSetting;
extern const TextSetting kBackupBmsModelSetting;

// The module's identity texts, read from the modem.
enum class Identity { kImei, kIccid, kSerialNumber };
// Answers the identity text; one shorter than MIN_LEN is not known yet: it is
// not answered (-1) and MISSING is logged.
int answer_identity(const uint8_t* f, Identity which, int min_len, const char* missing,
                    answer_fn answer);

// The accelerometer's / gyroscope's x, y, z as xyz_data (zeros when they cannot
// be read), logged with PREFIX in front of the line.
int answer_accelerometer(const uint8_t* f, const char* prefix, answer_fn answer);
int answer_gyroscope(const uint8_t* f, const char* prefix, answer_fn answer);

// Answers TEXT (at most 54 characters are sent).
int answer_text(const uint8_t* f, const char* text, answer_fn answer);

// A query passed on to the lock controller (target 0x08) or the BLE chip
// (0x07) from the requester's address, without data; a value is ignored (-1).
int forward_query_to_lock(const uint8_t* f, int len);
int forward_query_to_ble(const uint8_t* f, int len);

// The two-byte status answer (STATUS, 0x00).
int answer_status(const uint8_t* f, uint8_t status, answer_fn answer);
