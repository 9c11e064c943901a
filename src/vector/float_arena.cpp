/*
 * Manages FloatArena's storage. Blocks under kMapFrom bytes come from malloc and double by
 * copying; larger ones are 2 MiB-aligned anonymous mappings grown by mremap. Whether a block is
 * mapped is read from capacity_ alone, so capacity_ * sizeof(float) stays below kMapFrom for heap
 * blocks and at or above it for mapped ones. release relies on this to choose between free and
 * munmap.
 */
#include "vector/float_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qd {

namespace {

constexpr size_t kHuge = size_t(2) << 20;

size_t round_up(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

// `bytes` of address space at a kHuge-aligned address, mapped with `prot`.
char* map_aligned(size_t bytes, int prot) {
  // A PROT_NONE mapping only reserves addresses, so no swap is reserved for it.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prot == PROT_NONE ? MAP_NORESERVE : 0);
  void* p = mmap(nullptr, bytes + kHuge, prot, flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(p);
  // Maps kHuge extra bytes and unmaps both ends around the first aligned address. For example,
  // with base 0.5 MiB past a boundary, 1.5 MiB go from the front and 0.5 MiB from the back.
  char* at = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(base), kHuge));
  if (at != base) munmap(base, size_t(at - base));
  if (size_t tail = size_t(base + bytes + kHuge - (at + bytes))) munmap(at + bytes, tail);
  return at;
}

}  // namespace

FloatArena::FloatArena(const FloatArena& other) {
  reserve(other.size_);
  append({other.data_, other.size_});
}

FloatArena& FloatArena::operator=(const FloatArena& other) {
  if (this != &other) {
    // Copying first leaves *this untouched if the copy throws.
    FloatArena copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FloatArena::FloatArena(FloatArena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FloatArena& FloatArena::operator=(FloatArena&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FloatArena::release() {
  if (data_) {
    if (mapped()) munmap(data_, capacity_ * sizeof(float));
    else std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void FloatArena::regrow(size_t bytes) {
  const size_t old_bytes = capacity_ * sizeof(float);
  if (bytes < kMapFrom) {
    void* p = std::malloc(std::max<size_t>(bytes, sizeof(float)));
    if (!p) throw std::bad_alloc();
    if (size_) std::memcpy(p, data_, size_ * sizeof(float));
    const size_t size = size_;
    // release frees by the old capacity_ and clears size_, so size_ is saved first and capacity_
    // is set afterwards.
    release();
    size_ = size;
    data_ = static_cast<float*>(p);
    capacity_ = bytes / sizeof(float);
    return;
  }
  char* to;
  if (!mapped()) {
    to = map_aligned(bytes, PROT_READ | PROT_WRITE);
    madvise(to, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the block still works
    if (size_) std::memcpy(to, data_, size_ * sizeof(float));
    const size_t size = size_;
    release();
    size_ = size;
  } else {
    // Without MREMAP_MAYMOVE, this call only grows the block in place, which keeps its aligned
    // address.
    void* grown = mremap(data_, old_bytes, bytes, 0);
    if (grown != MAP_FAILED) {
      to = static_cast<char*>(grown);
    } else {
      // No room after the block: its pages move, page tables and all, to an aligned place
      // reserved for them, so its huge pages stay whole.
      char* place = map_aligned(bytes, PROT_NONE);
      grown = mremap(data_, old_bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, place);
      // The old block is still intact here; only the reservation is given back.
      if (grown == MAP_FAILED) {
        munmap(place, bytes);
        throw std::bad_alloc();
      }
      to = static_cast<char*>(grown);
    }
    madvise(to, bytes, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<float*>(to);
  capacity_ = bytes / sizeof(float);
}

void FloatArena::reserve(size_t n) {
  if (n <= capacity_) return;
  // The cap keeps the byte count and the nine-eighths growth from overflowing.
  if (n > SIZE_MAX / sizeof(float) / 2) throw std::bad_alloc();
  size_t bytes = n * sizeof(float);
  // For example, growing a 4 MiB mapped block asks for at least 4.5 MiB, which rounds up to 6 MiB;
  // a heap block doubles instead.
  if (bytes >= kMapFrom) {
    // Remapping copies no floats, so the block grows by an eighth: little room left unused.
    bytes = round_up(std::max(bytes, capacity_ * sizeof(float) / 8 * 9), kHuge);
  } else {
    bytes = std::max(bytes, capacity_ * sizeof(float) * 2);
  }
  regrow(bytes);
}

void FloatArena::append(std::span<const float> v) {
  // An empty append returns before touching the storage, which may still be null.
  if (v.empty()) return;
  if (size_ + v.size() > capacity_) reserve(size_ + v.size());
  std::memcpy(data_ + size_, v.data(), v.size() * sizeof(float));
  size_ += v.size();
}

void FloatArena::shrink_to_fit() {
  if (size_ == 0) {
    release();
    return;
  }
  size_t bytes = size_ * sizeof(float);
  // For example, 5 MiB of floats rounds to 6 MiB; with an 8 MiB capacity, the 2 MiB tail is
  // unmapped at a page boundary, since data_ is aligned.
  if (bytes >= kMapFrom) bytes = round_up(bytes, kHuge);
  if (bytes >= capacity_ * sizeof(float)) return;
  if (mapped() && bytes >= kMapFrom) {
    // The tail is unmapped; the block stays where it is.
    munmap(reinterpret_cast<char*>(data_) + bytes, capacity_ * sizeof(float) - bytes);
    capacity_ = bytes / sizeof(float);
    return;
  }
  // A mapped block shrinking below kMapFrom is copied to the heap here.
  regrow(bytes);
}

}  // namespace qd
