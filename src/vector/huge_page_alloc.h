// An allocator for the large arrays that searches hop through at random (vectors, link rows):
// blocks of 4 MiB or more are 2 MiB aligned and marked for transparent huge pages, so a hop
// rarely misses the TLB. Smaller blocks come from the usual heap.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qd {

template <class T>
struct HugePageAlloc {
  using value_type = T;
  static constexpr size_t kHuge = size_t(2) << 20;

  HugePageAlloc() = default;
  template <class U>
  HugePageAlloc(const HugePageAlloc<U>&) {}

  static bool huge(size_t n) { return n * sizeof(T) >= 2 * kHuge; }
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    const size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, bytes);
    if (!p) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the block still works
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (!huge(n)) return ::operator delete(p, std::align_val_t(alignof(T)));
    std::free(p);
  }
  template <class U>
  bool operator==(const HugePageAlloc<U>&) const {
    return true;
  }
};

}  // namespace qd
