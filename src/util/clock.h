// Wall clock and operating-system randomness.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qd {
// A reading of the real-time clock: whole seconds since the Unix epoch (negative before
// 1970) and nanoseconds (0 .. 999,999,999).
struct WallTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
};
// The one place that reads the wall clock, with its full precision.
WallTime wall_clock();
// Milliseconds since the Unix epoch from the real-time clock (negative before 1970).
int64_t now_unix_ms();
// Fills `buf` with `len` bytes from getrandom(2). The OS source cannot be missing on a
// supported system; if it fails anyway this is a Fatal.
void random_bytes(void* buf, size_t len);
}  // namespace qd
