// Saturating float-to-integer conversions: NaN gives 0, out-of-range values clamp.
#pragma once
#include <cstdint>

namespace qd {
int64_t sat_f64_to_i64(double d);
uint64_t sat_f64_to_u64(double d);
int32_t sat_f64_to_i32(double d);
uint32_t sat_f64_to_u32(double d);
uint32_t sat_u64_to_u32(uint64_t v);
}  // namespace qd
