// A cache hint that the compiler keeps. GCC 12 drops some __builtin_prefetch calls whose
// address comes from a load in the same loop (a hint it judges useless), which is just the
// loop that chases ids through an array; an asm statement is never dropped.
#pragma once
#include <algorithm>
#include <cstddef>

namespace qd {

inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Cache hints for a loop over n items, called at each i: first(j) 2 * k items early and
// second(j), which needs what first(j) loaded, k items early.
template <class First, class Second>
void prefetch_two_ahead(size_t i, size_t n, size_t k, First&& first, Second&& second) {
  if (i == 0) {
    for (size_t j = 0; j < std::min(2 * k, n); ++j) first(j);
    for (size_t j = 0; j < std::min(k, n); ++j) second(j);
  }
  if (i + 2 * k < n) first(i + 2 * k);
  if (i + k < n) second(i + k);
}

}  // namespace qd
