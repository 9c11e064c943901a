// The reader-writer lock of the parallel HNSW build's nodes: one word that also remembers a
// writer that failed, after which every acquisition throws.
#pragma once
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qd {

// Held for a list copy or one back-link at a time, so a waiter spins briefly, then yields
// (a holder may be descheduled on a busy machine). Unlike a std::shared_mutex it is one
// word, which shares its cache line with the list it guards. `locked` false runs f alone
// (the build on one thread).
class PoisonLock {
 public:
  template <class F>
  void read(bool locked, F&& f) {
    hold<false>(locked, f);
  }
  template <class F>
  void write(bool locked, F&& f) {
    hold<true>(locked, f);
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31, kPoisoned = 1u << 30, kReaders = kPoisoned - 1;

  // Gives an acquisition back on leaving its scope, whether the step returned or threw.
  struct Held {
    PoisonLock* lock;
    bool writer;
    ~Held() {
      if (writer) {
        lock->word_.fetch_and(~kWriter, std::memory_order_release);
      } else {
        lock->word_.fetch_sub(1, std::memory_order_release);
      }
    }
  };

  template <bool kWrite, class F>
  void hold(bool locked, F& f) {
    if (!locked) return f();
    if (kWrite) {
      lock();
    } else {
      lock_shared();
    }
    Held held{this, kWrite};
    check();
    try {
      f();
    } catch (...) {
      if (kWrite) word_.fetch_or(kPoisoned, std::memory_order_relaxed);  // a reader changed nothing
      throw;
    }
  }

  [[noreturn]] static void refuse() { throw std::runtime_error("a lock of the HNSW build is poisoned by a failed insert"); }
  void check() const {
    if (word_.load(std::memory_order_relaxed) & kPoisoned) refuse();
  }
  static void pause(unsigned& spins) {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      spins = 0;
      std::this_thread::yield();
    }
  }
  void lock_shared() {
    unsigned spins = 0;
    uint32_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (!(w & kWriter) && (w & kReaders) != kReaders &&
          word_.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      pause(spins);
      w = word_.load(std::memory_order_relaxed);
    }
  }
  void lock() {
    unsigned spins = 0;
    uint32_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (!(w & (kWriter | kReaders)) &&
          word_.compare_exchange_weak(w, w | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      pause(spins);
      w = word_.load(std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> word_{0};
};

}  // namespace qd
