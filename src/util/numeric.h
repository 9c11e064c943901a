// Saturating float-to-integer conversions: NaN gives 0, out-of-range values clamp.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qd {
int64_t sat_f64_to_i64(double d);
uint64_t sat_f64_to_u64(double d);
int32_t sat_f64_to_i32(double d);
uint32_t sat_f64_to_u32(double d);
uint32_t sat_u64_to_u32(uint64_t v);

// Whether a vector component, a stored one, a logged one or a query's, fits a 32-bit float:
// finite once narrowed, and not a non-zero number that narrows to 0 (1e-300 would be kept as
// 0). The words for one that does not, `written` as the number is shown.
bool fits_f32_component(double x);
std::string f32_component_refusal(std::string_view written, double x);

// The words for a number no stored number (a 64-bit float or integer) holds exactly, `written`
// as the number is shown: a bound Decimal('1e-400'), or a literal 1e-400, which would read as 0.
std::string inexact_number_words(std::string_view written);
}  // namespace qd
