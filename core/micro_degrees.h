// Degrees as whole millionths, the one conversion every line and the cloud
// use for a position.
#pragma once

#include <cmath>
#include <cstdint>

// DEG times 1,000,000, rounded to the nearest whole millionth. The GNSS engine
// keeps whole millionths and hands them out as degrees (a division), so the
// product is off by the division's error (32.004048 gives 32004047.99999...):
// rounding gives the engine's millionths back, cutting would lose one in about
// 2 % of positions. NaN gives 0; values beyond the 32-bit range are clamped.
inline int32_t micro_degrees(double deg) {
  double s = deg * 1000000.0;
  if (!(s == s)) return 0;
  if (s >= 2147483647.0) return 2147483647;
  if (s <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(std::llround(s));
}
