// Wall clock and operating-system randomness.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qd {
// Milliseconds since the Unix epoch from the real-time clock (negative before 1970).
int64_t now_unix_ms();
// Fills `buf` with `len` bytes from getrandom(2). The OS source cannot be missing on a
// supported system; if it fails anyway this is a Fatal.
void random_bytes(void* buf, size_t len);
}  // namespace qd
