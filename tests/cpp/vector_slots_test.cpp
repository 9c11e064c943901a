#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "vector/kernels.h"
#include "vector/vector_store.h"

namespace qd {
namespace {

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
      EXPECT_FALSE(store.slot_of(id).has_value()) << id;
      empties.insert(id);
    }
  }
  ASSERT_EQ(store.slots() + store.empty_ids().size(), oracle.size());
  for (uint32_t s = 0; s < store.slots(); ++s) {
    NodeId id = store.ids()[s];
    ASSERT_EQ(store.slot_of(id), s);
    EXPECT_EQ(as_vector(store.row(s)), oracle.at(id));
    EXPECT_EQ(store.roots()[s], std::sqrt(dot_f32(store.row(s), store.row(s))));
  }
  EXPECT_EQ(std::set<NodeId>(store.empty_ids().begin(), store.empty_ids().end()), empties);
  std::map<NodeId, std::vector<float>> seen;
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
    NodeId id = rng() % 60;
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
  EXPECT_FALSE(store.set(2, std::vector<float>{1, 2}));
  EXPECT_FALSE(store.set(3, std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(store.contains(3));
  EXPECT_EQ(as_vector(store.at(2)), (std::vector<float>{1, 2, 3}));
  // Emptied, the store still refuses other lengths.
  store.erase(1);
  store.erase(2);
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.dim(), 3u);
  EXPECT_FALSE(store.set(4, std::vector<float>{1}));
  EXPECT_TRUE(store.set(4, std::vector<float>{4, 5, 6}));
}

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
  EXPECT_LT(store.memory_bytes(), full / 4);
  std::map<NodeId, std::vector<float>> oracle;
  for (NodeId id = 900; id < 1000; ++id) oracle[id] = v;
  expect_matches(store, oracle);
  for (NodeId id = 900; id < 1000; ++id) store.erase(id);
  EXPECT_EQ(store.memory_bytes(), 0u);
}

TEST(VectorSlots, ListAndSubscriptWrites) {
  VectorStore store = {{1, {0, 0}}, {2, {1, 1}}, {3, {}}, {4, {1, 2, 3}}};
  EXPECT_FALSE(store.contains(4));  // another length: left out
  const float seven_eight[] = {7, 8};
  store[5].assign(std::begin(seven_eight), std::end(seven_eight));
  store.emplace(1, std::vector<float>{9, 9});
  expect_matches(store, {{1, {9, 9}}, {2, {1, 1}}, {3, {}}, {5, {7, 8}}});
}

}  // namespace
}  // namespace qd
