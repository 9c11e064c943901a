// A compact adjacency build that runs out of memory part way, on any of its threads.
// The global operator new of this test binary fails the k-th large allocation while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/compact_adjacency.h"
#include "core/database.h"

namespace {

constexpr size_t kLarge = 64 * 1024;
std::atomic<int64_t> large_left{-1};  // large allocations still allowed; -1: never fail

}  // namespace

// Every unaligned form is replaced, so each allocation and its release meet in malloc and
// free (the sanitizers check new/delete pairs); this is why the test has a binary of its own.
namespace {
void* counted_alloc(size_t size) {
  if (size >= kLarge && large_left.load() >= 0 && large_left.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(size ? size : 1);
}
void* counted_new(size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qd {
namespace {

TEST(CompactAdjacencyAlloc, AFailedBuildLeavesTheListsAnswering) {
  Database db;
  const int n = 20000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put("people/p" + std::to_string(i), R"({"_collection":"people"})"));
  for (int i = 0; i < 5 * n; ++i) {
    db.link("people/p" + std::to_string(i % n), "people/p" + std::to_string((i * 7919) % n), "knows");
  }
  int failures = 0;
  for (int64_t allowed = 0;; ++allowed) {
    large_left = allowed;
    auto c = db.compact_adjacency(/*build=*/true);
    large_left = -1;
    if (c) break;
    ++failures;
    ASSERT_LT(allowed, 100) << "the build never succeeds";
    EXPECT_EQ(db.compact_adjacency(/*build=*/false), nullptr);
    // The lists still answer.
    EXPECT_EQ(db.out_neighbors(node_id_of("people/p1")).entries().size(), 5u);
  }
  EXPECT_GT(failures, 3);  // the build fails at several points, not only its first allocation
  auto c = db.compact_adjacency(/*build=*/false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->entry_count(false), uint64_t(5 * n));
  EXPECT_EQ(c->node_count(), uint32_t(n));
}

}  // namespace
}  // namespace qd
