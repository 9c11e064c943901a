// A growable array of floats for a field's vectors. A large one lives in its own mapping,
// 2 MiB aligned and marked for transparent huge pages (a scan then rarely misses the TLB), and
// grows by remapping its pages, in place or to a new aligned address, never by copying them:
// a load of many vectors faults each page in once, where a copying growth would fault and
// fill every larger block again. A small one lives on the heap.
#pragma once
#include <cstddef>
#include <span>

namespace qd {

class FloatArena {
 public:
  FloatArena() = default;
  FloatArena(const FloatArena& other);
  FloatArena& operator=(const FloatArena& other);
  FloatArena(FloatArena&& other) noexcept;
  FloatArena& operator=(FloatArena&& other) noexcept;
  ~FloatArena() { release(); }

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Room for at least n floats; the contents stay. Throws std::bad_alloc.
  void reserve(size_t n);
  void append(std::span<const float> v);
  // Shortens to n floats (n <= size()).
  void truncate(size_t n) { size_ = n; }
  // Gives back the room beyond size(), or everything when empty.
  void shrink_to_fit();

 private:
  static constexpr size_t kHuge = size_t(2) << 20;
  // Blocks of this many bytes or more are mapped.
  static constexpr size_t kMapFrom = 2 * kHuge;

  void release();
  bool mapped() const { return capacity_ * sizeof(float) >= kMapFrom; }
  // Moves the contents into a block of `bytes` bytes (a multiple of kHuge when mapped).
  void regrow(size_t bytes);

  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qd
