// Version stamps for caches derived from mutable tables: every change takes a number never
// handed out before in the process, so a cache built at one stamp cannot be mistaken for
// current after a table is cleared, replaced by a fresh one or changed again.
#pragma once
#include <atomic>
#include <cstdint>

namespace qd {

inline uint64_t fresh_version_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qd
