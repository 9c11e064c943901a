#include "util/numeric.h"

#include <cmath>
#include <string>

namespace qd {

// Bounds are compared as doubles that are exact powers of two, so no rounding of the
// bound itself can let an out-of-range value through to an undefined conversion.

int64_t sat_f64_to_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

uint64_t sat_f64_to_u64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(d);
}

int32_t sat_f64_to_i32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return int32_t(d);
}

uint32_t sat_f64_to_u32(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 4294967295.0) return UINT32_MAX;
  return uint32_t(d);
}

uint32_t sat_u64_to_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

bool fits_f32_component(double x) { return std::isfinite(float(x)) && (x == 0.0 || float(x) != 0.0f); }

std::string f32_component_refusal(std::string_view written, double x) {
  return "vector component " + std::string(written) + " does not fit a 32-bit float" +
         (std::isfinite(float(x)) ? " (it would be stored as 0)" : "");
}

std::string inexact_number_words(std::string_view written) {
  return std::string(written) + " is held exactly by no float or 64-bit integer";
}

}  // namespace qd
