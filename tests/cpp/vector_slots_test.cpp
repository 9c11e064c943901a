/*
 * Tests VectorStore, which keeps each node's non-empty vector in a numbered slot with its
 * precomputed root and lists empty vectors separately, and FloatArena, the growable float buffer
 * behind it. A random run of writes, empty writes, writes from the store's own rows, and erases is
 * checked against a std::map oracle. Other tests fix the rules for which length the store accepts,
 * memory release, trimming and list construction. The arena is taken from the heap to 2
 * MiB-aligned mapped memory and back, copied and moved, and forced to relocate when a mapping
 * blocks in-place growth.
 */
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "vector/float_arena.h"
#include "vector/kernels.h"
#include "vector/vector_store.h"

namespace qd {
namespace {

// The copy keeps a row's values after later writes move the store's storage.
std::vector<float> as_vector(std::span<const float> v) { return {v.begin(), v.end()}; }

// Every slot holds its node's vector with its root, the index points back at it, empty
// vectors are listed once, and iteration yields exactly the oracle's pairs.
void expect_matches(const VectorStore& store, const std::map<NodeId, std::vector<float>>& oracle) {
  ASSERT_EQ(store.size(), oracle.size());
  std::set<NodeId> empties;
  for (const auto& [id, v] : oracle) {
    ASSERT_TRUE(store.contains(id)) << id;
    EXPECT_EQ(as_vector(store.at(id)), v) << id;
    if (v.empty()) {
      // An empty vector is stored without a slot.
      EXPECT_FALSE(store.slot_of(id).has_value()) << id;
      empties.insert(id);
    }
  }
  // Each id is counted exactly once, either as a slot or as an empty id.
  ASSERT_EQ(store.slots() + store.empty_ids().size(), oracle.size());
  for (uint32_t s = 0; s < store.slots(); ++s) {
    NodeId id = store.ids()[s];
    ASSERT_EQ(store.slot_of(id), s);
    EXPECT_EQ(as_vector(store.row(s)), oracle.at(id));
    // The comparison is exact, so the store's root must come from sqrt of dot_f32 over the row.
    EXPECT_EQ(store.roots()[s], std::sqrt(dot_f32(store.row(s), store.row(s))));
  }
  EXPECT_EQ(std::set<NodeId>(store.empty_ids().begin(), store.empty_ids().end()), empties);
  std::map<NodeId, std::vector<float>> seen;
  // emplace returns false for a repeated id, so iteration must not yield any pair twice.
  for (const auto& [id, v] : store) EXPECT_TRUE(seen.emplace(id, as_vector(v)).second) << id;
  EXPECT_EQ(seen, oracle);
}

TEST(VectorSlots, RandomWritesAndRemovalsKeepEverySlotRight) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const size_t dim = 5;
  VectorStore store;
  std::map<NodeId, std::vector<float>> oracle;
  for (int step = 0; step < 4000; ++step) {
    // Ids come from 0..59, so writes often replace existing ids and erases often hit present ones.
    NodeId id = rng() % 60;
    // Roughly half of the steps are writes, a tenth empty writes, a tenth row copies and the rest
    // erases. A row copy also becomes an erase when there are no slots.
    unsigned op = rng() % 10;
    if (op < 5) {
      std::vector<float> v(dim);
      for (float& x : v) x = u(rng);
      ASSERT_TRUE(store.set(id, v));
      oracle[id] = v;
    } else if (op < 6) {
      ASSERT_TRUE(store.set(id, {}));
      oracle[id] = {};
    } else if (op < 7 && !oracle.empty() && store.slots() > 0) {
      // Another node's row handed back to the store: it must be copied before anything moves.
      uint32_t s = rng() % store.slots();
      std::vector<float> src = as_vector(store.row(s));
      ASSERT_TRUE(store.set(id, store.row(s)));
      oracle[id] = src;
    } else {
      // erase must report true exactly when the id was present.
      EXPECT_EQ(store.erase(id), oracle.erase(id) == 1);
    }
    if (step % 97 == 0) expect_matches(store, oracle);
  }
  expect_matches(store, oracle);
}

TEST(VectorSlots, FirstNonEmptyVectorFixesTheDimension) {
  VectorStore store;
  EXPECT_TRUE(store.set(1, {}));
  EXPECT_EQ(store.dim(), 0u);
  EXPECT_TRUE(store.set(2, std::vector<float>{1, 2, 3}));
  EXPECT_EQ(store.dim(), 3u);
  // A vector of another length is rejected and nothing is inserted for it.
  EXPECT_FALSE(store.set(3, std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(store.contains(3));
  // The only vector's own length fixes nothing for the vector replacing it.
  EXPECT_TRUE(store.set(2, std::vector<float>{1, 2}));
  EXPECT_EQ(store.dim(), 2u);
  EXPECT_TRUE(store.set(6, std::vector<float>{5, 6}));
  EXPECT_FALSE(store.set(2, std::vector<float>{1, 2, 3}));  // 6 keeps the length
  store.erase(6);
  EXPECT_TRUE(store.set(2, std::vector<float>{1, 2, 3}));
  EXPECT_EQ(as_vector(store.at(2)), (std::vector<float>{1, 2, 3}));
  // The last non-empty vector takes the dimension with it, empty vectors still stored or not.
  store.erase(2);
  EXPECT_FALSE(store.empty());
  EXPECT_EQ(store.dim(), 0u);
  EXPECT_TRUE(store.set(4, std::vector<float>{1}));
  EXPECT_EQ(store.dim(), 1u);
  EXPECT_FALSE(store.set(5, std::vector<float>{4, 5, 6}));
  store.erase(4);
  store.erase(1);
  EXPECT_TRUE(store.empty());
  EXPECT_TRUE(store.set(5, std::vector<float>{4, 5, 6}));
  EXPECT_EQ(store.dim(), 3u);
}

// 1000 rows of 256 floats need at least 1,024,000 bytes.
TEST(VectorSlots, EmptiedStoreHoldsNoMemoryAndTrimKeepsRoomInUse) {
  VectorStore store;
  const std::vector<float> v(256, 0.5f);
  for (NodeId id = 0; id < 1000; ++id) store.set(id, v);
  const uint64_t full = store.memory_bytes();
  EXPECT_GE(full, 1000u * 256 * 4);
  store.trim();  // nearly full: nothing to give back
  EXPECT_EQ(store.memory_bytes(), full);
  for (NodeId id = 0; id < 900; ++id) store.erase(id);
  store.trim();
  // After 900 erases and a trim, only 100 rows stay live, so memory must fall below a quarter of
  // the full size.
  EXPECT_LT(store.memory_bytes(), full / 4);
  std::map<NodeId, std::vector<float>> oracle;
  for (NodeId id = 900; id < 1000; ++id) oracle[id] = v;
  expect_matches(store, oracle);
  for (NodeId id = 900; id < 1000; ++id) store.erase(id);
  // Erasing the last vector releases everything without a trim.
  EXPECT_EQ(store.memory_bytes(), 0u);
}

TEST(VectorSlots, ListAndSetWrites) {
  // The entry for 4 has another length; it is dropped without failing the construction.
  VectorStore store = {{1, {0, 0}}, {2, {1, 1}}, {3, {}}, {4, {1, 2, 3}}};
  EXPECT_FALSE(store.contains(4));  // another length: left out
  const float seven_eight[] = {7, 8};
  // set also accepts a plain array.
  store.set(5, seven_eight);
  store.set(1, std::vector<float>{9, 9});
  expect_matches(store, {{1, {9, 9}}, {2, {1, 1}}, {3, {}}, {5, {7, 8}}});
}

// Values equal their index; floats represent integers exactly up to 2^24, which covers 3,000,000.
bool holds_counting(const FloatArena& a, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (a.data()[i] != float(i)) return false;
  return true;
}

void append_counting(FloatArena& a, size_t n) {
  std::vector<float> chunk(1000);
  // Starting at the current size continues the count after a truncate.
  for (size_t i = a.size(); i < n;) {
    size_t m = std::min(chunk.size(), n - i);
    for (size_t j = 0; j < m; ++j) chunk[j] = float(i + j);
    a.append({chunk.data(), m});
    i += m;
  }
}

TEST(FloatArenaGrowth, ContentsSurviveGrowthFromHeapToMappedAndBack) {
  FloatArena a;
  append_counting(a, 3'000'000);  // past the heap, then grown by remapping
  ASSERT_TRUE(holds_counting(a, 3'000'000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % (2u << 20), 0u);
  // 3,000,000 / 8 * 9 = 3,375,000, plus 1 Mi floats of slack.
  EXPECT_LT(a.capacity(), 3'000'000u / 8 * 9 + (1u << 20));  // room grows by an eighth
  // The copy is checked again at the end, after the original has been truncated and moved from.
  FloatArena copy = a;
  ASSERT_TRUE(holds_counting(copy, 3'000'000));
  a.truncate(2'000'000);
  a.shrink_to_fit();
  EXPECT_LT(a.capacity(), 2'000'000u + (1u << 19));
  ASSERT_TRUE(holds_counting(a, 2'000'000));
  a.truncate(1000);
  a.shrink_to_fit();  // back to the heap
  EXPECT_EQ(a.capacity(), 1000u);
  ASSERT_TRUE(holds_counting(a, 1000));
  append_counting(a, 1'500'000);
  ASSERT_TRUE(holds_counting(a, 1'500'000));
  FloatArena moved = std::move(a);
  // A moved-from arena is left empty with a null data pointer.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_TRUE(holds_counting(moved, 1'500'000));
  moved.truncate(0);
  moved.shrink_to_fit();
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_TRUE(holds_counting(copy, 3'000'000));
}

TEST(FloatArenaGrowth, ABlockWithNoRoomAfterItMovesWhole) {
  FloatArena a;
  append_counting(a, 2'000'000);
  // Something mapped right after the block: the next growth cannot stay in place.
  char* end = reinterpret_cast<char*>(a.data() + a.capacity());
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. On failure, only the
  // contents and the alignment are checked.
  void* blocker = mmap(end, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const float* before = a.data();
  // Ten past capacity forces growth.
  append_counting(a, a.capacity() + 10);
  ASSERT_TRUE(holds_counting(a, a.size()));
  if (blocker != MAP_FAILED) {
    EXPECT_NE(a.data(), before);
    // The anonymous page still reads zero, so the growth did not take it over.
    EXPECT_EQ(static_cast<const char*>(blocker)[0], 0);  // left alone
    munmap(blocker, 4096);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % (2u << 20), 0u);
}

}  // namespace
}  // namespace qd
