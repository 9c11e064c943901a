// Posting lists against a plain list that searches, erases and appends: the same ids in the
// same order, short or long, with holes or without.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/posting_list.h"

namespace qd {
namespace {

struct Model {
  PostingList list;
  std::vector<NodeId> plain;

  void insert(NodeId id) {
    const bool listed = std::find(plain.begin(), plain.end(), id) != plain.end();
    ASSERT_EQ(list.insert(id), !listed);
    if (!listed) plain.push_back(id);
  }
  void erase(NodeId id) {
    ASSERT_EQ(list.erase(id), std::erase(plain, id) != 0);
  }
  void check() const {
    ASSERT_EQ(std::vector<NodeId>(list.begin(), list.end()), plain);
    ASSERT_EQ(list.to_vector(), plain);
    ASSERT_EQ(list.size(), plain.size());
    ASSERT_EQ(list.empty(), plain.empty());
    if (const std::vector<NodeId>* dense = list.dense()) ASSERT_EQ(*dense, plain);
    ASSERT_EQ(PostingList(list).to_vector(), plain);  // a copy lists the same, without holes
    ASSERT_NE(PostingList(list).dense(), nullptr);
  }
};

// Lengths around the one from which positions are kept, and far past it.
class PostingListSizes : public ::testing::TestWithParam<int> {};

TEST_P(PostingListSizes, RandomInsertsErasesAndRepeatsKeepThePlainListsOrder) {
  const NodeId universe = NodeId(GetParam());
  std::mt19937_64 rng{uint64_t(GetParam())};
  Model m;
  for (int round = 0; round < 20000; ++round) {
    const NodeId id = rng() % universe;  // 0 is an id like any other
    const int op = int(rng() % 10);
    if (op < 5) m.insert(id);
    else if (op < 9) m.erase(id);
    else {
      m.erase(id);
      m.insert(id);  // a re-put: leaves and joins again at the end
    }
    if (round % 101 == 0) m.check();
  }
  m.check();
  // Erasing every id, oldest first, ends empty and dense.
  while (!m.plain.empty()) m.erase(m.plain.front());
  m.check();
  EXPECT_NE(m.list.dense(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PostingListSizes, ::testing::Values(8, 40, 100, 3000));

TEST(PostingList, ErasesInTheMiddleLeaveHolesThatReadersSkip) {
  Model m;
  for (NodeId id = 1; id <= 1000; ++id) m.insert(id);
  for (NodeId id = 2; id <= 400; id += 2) m.erase(id);
  EXPECT_EQ(m.list.dense(), nullptr);  // holes, not yet outnumbering the ids
  m.check();
  for (NodeId id = 1; id <= 900; ++id) m.erase(id);  // compacts on the way
  m.check();
  m.erase(1000);  // the newest: popped, not a hole
  m.insert(5);
  m.check();
  m.list.shrink_to_fit();
  EXPECT_NE(m.list.dense(), nullptr);
  m.check();
}

TEST(PostingList, AnIdGivenTwiceIsListedTwiceUntilTheListKeepsPositions) {
  PostingList small{7, 9, 7};
  EXPECT_EQ(small.size(), 3u);
  EXPECT_TRUE(small.erase(7));  // every listing goes
  EXPECT_EQ(small.to_vector(), (std::vector<NodeId>{9}));

  std::vector<NodeId> ids;
  for (NodeId id = 0; id < 50; ++id) ids.push_back(id % 40);
  PostingList long_list(ids);
  EXPECT_FALSE(long_list.insert(3));  // keeps positions from here: the repeats go, the first place stays
  std::vector<NodeId> first(40);
  for (NodeId id = 0; id < 40; ++id) first[id] = id;
  EXPECT_EQ(long_list.to_vector(), first);
  long_list.push_back(3);  // listed already
  EXPECT_EQ(long_list.size(), 40u);
  EXPECT_TRUE(long_list.erase(3));
  EXPECT_FALSE(long_list.erase(3));
}

TEST(PostingList, KeepIfKeepsTheOrderOfThoseKept) {
  for (NodeId n : {10, 100}) {
    PostingList list;
    for (NodeId id = 0; id < n; ++id) list.push_back(id);
    list.erase(n / 2);
    list.keep_if([](NodeId id) { return id % 3 == 0; });
    std::vector<NodeId> want;
    for (NodeId id = 0; id < n; id += 3)
      if (id != n / 2) want.push_back(id);
    EXPECT_EQ(list.to_vector(), want);
  }
}

}  // namespace
}  // namespace qd
