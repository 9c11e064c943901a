// A cache hint that the compiler keeps. GCC 12 drops some __builtin_prefetch calls whose
// address comes from a load in the same loop (a hint it judges useless), which is just the
// loop that chases ids through an array; an asm statement is never dropped.
#pragma once

namespace qd {

inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace qd
