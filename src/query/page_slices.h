// Filling a page of rows from a list in list order, a slice at a time, so that a LIMIT stops
// the reading once the page is full.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qd {

// Tests [0, total) in slices for a page of `bound` rows, no further than `budget` items:
// small first, since the page is often near the front, four times larger each time so that a
// sparse answer costs few rounds. `fill(from, to)` tests one slice and returns how many rows
// the page holds so far. Returns how far the slices reached.
template <class Fill>
size_t fill_page_in_slices(size_t total, uint64_t bound, size_t budget, Fill&& fill) {
  size_t at = 0;
  size_t slice = size_t(std::clamp<uint64_t>(bound * 4, 64, 4096));
  size_t held = 0;
  const size_t end = std::min(total, budget);
  while (at < end && held < bound) {
    const size_t to = std::min(end, at + slice);
    held = fill(at, to);
    at = to;
    slice = std::min<size_t>(slice * 4, 65536);
  }
  return at;
}

}  // namespace qd
