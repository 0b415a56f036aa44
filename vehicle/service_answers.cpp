#include "vehicle/service_answers.h"

#include <cmath>
#include <cstring>

#include "core/config.h"
#include "core/micro_degrees.h"
#include "core/log.h"
#include "vehicle/bus_frame.h"
#include "vehicle/lock_link.h"
#include "vehicle/mcu_link.h"
#include "vehicle/peers.h"

namespace {
constexpr int kAnswerTextMax = kRxDataMax;  // 54: what any line's receiver takes
}  // namespace

uint32_t coord_u32(double v) {
  int32_t e6 = micro_degrees(v);
  return e6 > 0 ? static_cast<uint32_t>(e6) : 0;  // negative (and NaN) become 0
}

int32_t coord_i32(double v) { return micro_degrees(v); }

// Ten-thousandths, cut toward zero: 0.5 gives 5000. NaN becomes 0 and large readings stop at the
// 32-bit limits.
int32_t scaled_i32(float v) {
  double s = static_cast<double>(v) * 10000.0;
  if (!(s == s)) return 0;
  if (s > 2147483647.0) return 2147483647;
  if (s < -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(s);
}

// Negative values travel as two's complement, low byte first: -0.5 becomes -5000, sent as 78 EC FF
// FF.
void xyz_data(uint8_t out[12], float x, float y, float z) {
  put_le32(out, static_cast<uint32_t>(scaled_i32(x)));
  put_le32(out + 4, static_cast<uint32_t>(scaled_i32(y)));
  put_le32(out + 8, static_cast<uint32_t>(scaled_i32(z)));
}

const TextSetting kOrderNumberSetting{"order number", 21, get_order_number, set_order_number};
const TextSetting kBackupBmsModelSetting{"backup BMS model", 12, get_backup_bms_model,
                                         set_backup_bms_model};

int answer_identity(const uint8_t* f, Identity which, int min_len, const char* missing,
                    answer_fn answer) {
  char text[40] = {0};
  if (which == Identity::kImei)
    vehiclepeer::imei(text);
  else if (which == Identity::kIccid)
    vehiclepeer::iccid(text);
  else
    vehiclepeer::module_sn(text, sizeof text);
  text[sizeof text - 1] = 0;
  // An unknown identity leaves the text empty, so any MIN_LEN above 0 stops the answer here.
  // MISSING may be null, which only silences the log line.
  if (static_cast<int>(std::strlen(text)) < min_len) {
    if (missing) mlog(LOG_DEBUG, "%s", missing);
    return -1;
  }
  return answer_text(f, text, answer);
}

int answer_accelerometer(const uint8_t* f, const char* prefix, answer_fn answer) {
  GsensorInfo g;
  std::memset(&g, 0, sizeof g);
  int r = vehiclepeer::gsensor(&g);
  // A failed reading is still answered, with three zeros; clearing again removes whatever the
  // failed call may have written.
  if (r != 1) std::memset(&g, 0, sizeof g);
  mlog(LOG_DEBUG, "%s%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", prefix, __LINE__, r, g.x, g.y, g.z,
       static_cast<double>(g.reserved));
  uint8_t d[12];
  xyz_data(d, g.x, g.y, g.z);
  return answer(f, d, 12);
}

int answer_gyroscope(const uint8_t* f, const char* prefix, answer_fn answer) {
  GyroscopeInfo g;
  std::memset(&g, 0, sizeof g);
  int r = vehiclepeer::gyroscope(&g);
  if (r != 1) std::memset(&g, 0, sizeof g);
  mlog(LOG_DEBUG, "%s%d.gyroscope:%d:%.5f/%.5f/%.5f\n", prefix, __LINE__, r, g.x, g.y, g.z);
  uint8_t d[12];
  xyz_data(d, g.x, g.y, g.z);
  return answer(f, d, 12);
}

int answer_status(const uint8_t* f, uint8_t status, answer_fn answer) {
  const uint8_t d[2] = {status, 0x00};
  return answer(f, d, 2);
}

int answer_text(const uint8_t* f, const char* text, answer_fn answer) {
  // Longer texts are cut to 54 bytes, and the terminator is not sent.
  int n = static_cast<int>(strnlen(text, kAnswerTextMax));
  return answer(f, reinterpret_cast<const uint8_t*>(text), n);
}

// Data bytes D2 04 mean 1234. Unless ALWAYS is set, a value equal to the stored one skips the
// setter and is answered as a success.
int answer_u16_setting(const uint8_t* f, int len, int (*get)(), int (*set)(int), bool always,
                       answer_fn answer) {
  auto answer_value = [&](int v) {
    const uint8_t d[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return answer(f, d, 2);
  };
  if (frame_data_len(f) == 0) return answer_value(get());
  if (frame_data_avail(f, len) < 2) {
    mlog(LOG_ERROR, "%d/%s message %04x with %d data bytes ignored (needs 2)\n", __LINE__,
         "answer_u16_setting", frame_msg_id(f), frame_data_avail(f, len));
    return -1;
  }
  int v = get_le16(frame_data(f));
  if ((always || v != get()) && set(v) != 1) {
    mlog(LOG_ERROR, "%d/%s message %04x: %d not stored\n", __LINE__, "answer_u16_setting",
         frame_msg_id(f), v);
    // The requester gets the value still in force, while -1 tells the caller that the write
    // failed.
    answer_value(get());
    return -1;
  }
  return answer(f, frame_data(f), 2);
}

// The setting's cap counts the terminator and must not exceed 64, the size of the local buffers.
// The order number's cap of 21 therefore allows 20 characters.
int answer_text_setting(const uint8_t* f, int len, const TextSetting& s, answer_fn answer) {
  auto answer_stored = [&] {
    char text[64] = {0};
    s.get(text, s.cap);
    text[s.cap - 1] = 0;
    return answer_text(f, text, answer);
  };
  if (frame_data_len(f) == 0) return answer_stored();
  int n = frame_data_avail(f, len);
  const uint8_t* d = frame_data(f);
  // Refuses a frame with fewer bytes than it declares, a text too long for the setting, and an
  // embedded zero, which would end the stored text early.
  if (n != frame_data_len(f) || n > s.cap - 1 || std::memchr(d, 0, static_cast<size_t>(n))) {
    mlog(LOG_ERROR, "%d/%s %s of %d bytes refused (at most %d characters)\n", __LINE__,
         "answer_text_setting", s.what, frame_data_len(f), s.cap - 1);
    answer_stored();
    return -1;
  }
  char text[64];
  std::memset(text, 0, sizeof text);
  std::memcpy(text, d, static_cast<size_t>(n));
  if (s.set(text) != 1) {
    mlog(LOG_ERROR, "%d/%s %s not stored\n", __LINE__, "answer_text_setting", s.what);
    answer_stored();
    return -1;
  }
  return answer(f, d, n);
}

// The query keeps its original source and id, so the lock sees the asker's address and not the
// service's. A frame with data is not a query and gives -1; 0 does not confirm the write, whose
// result is not checked.
int forward_query_to_lock(const uint8_t* f, int len) {
  (void)len;
  if (frame_data_len(f) != 0) return -1;
  uint8_t q[kFrameOverhead];
  bus_frame_build(q, sizeof q, kAddrLock, frame_source(f), frame_msg_id(f), nullptr, 0);
  write_data_to_GD(q, sizeof q);
  return 0;
}

// Same rule as for the lock: only a frame without data is passed on, and 0 says nothing about
// delivery.
int forward_query_to_ble(const uint8_t* f, int len) {
  if (frame_data_len(f) != 0) return -1;
  forward_to_ble_chip(f, len, false);
  return 0;
}
