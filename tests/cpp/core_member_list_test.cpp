// Member lists with holes against a plain list that erases and appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/member_list.h"

namespace qd {
namespace {

struct Model {
  MemberList list;
  std::unordered_map<NodeId, uint32_t> pos;  // what the node entries would remember
  std::vector<NodeId> plain;

  auto moved() {
    return [this](NodeId id, uint32_t p) { pos[id] = p; };
  }
  void join(NodeId id) {
    pos[id] = list.join(id, moved());
    plain.push_back(id);
  }
  void leave(NodeId id) {
    list.leave(pos.at(id), moved());
    pos.erase(id);
    plain.erase(std::find(plain.begin(), plain.end(), id));
  }
  void check() const {
    std::vector<NodeId> seen;
    list.for_each([&](NodeId id) { seen.push_back(id); });
    ASSERT_EQ(seen, plain);
    ASSERT_EQ(list.ids(), plain);
    ASSERT_EQ(list.size(), plain.size());
    if (const IdList* dense = list.dense()) {
      ASSERT_EQ(*dense, plain);
    }
    // Every remembered position still holds its node.
    for (auto [id, p] : pos) ASSERT_EQ(list.at(p), std::optional<NodeId>(id));
  }
};

TEST(MemberList, RandomJoinsRepeatsAndLeavesKeepTheOrderOfEraseAndAppend) {
  std::mt19937_64 rng(7);
  Model m;
  NodeId next = 1;
  for (int round = 0; round < 20000; ++round) {
    int op = int(rng() % 10);
    if (m.plain.empty() || op < 4) {
      m.join(next++);
    } else {
      NodeId id = m.plain[rng() % m.plain.size()];
      m.leave(id);
      if (op < 8) m.join(id);  // a re-put: leaves and joins again at the end
    }
    if (round % 997 == 0) m.check();
  }
  m.check();
  // Leaving every member, oldest first, ends empty and dense.
  while (!m.plain.empty()) m.leave(m.plain.front());
  m.check();
  EXPECT_TRUE(m.list.empty());
  EXPECT_NE(m.list.dense(), nullptr);
}

TEST(MemberList, PositionsFollowCompaction) {
  Model m;
  for (NodeId id = 1; id <= 1000; ++id) m.join(id);
  for (NodeId id = 1; id <= 900; ++id) m.leave(id);  // compacts on the way
  m.check();
  m.list.compact(m.moved());
  ASSERT_NE(m.list.dense(), nullptr);
  m.check();
  EXPECT_EQ(m.pos.at(901), 0u);
}

TEST(MemberList, LeavingTheNewestOrAHoleAgainChangesNothingElse) {
  Model m;
  for (NodeId id = 1; id <= 5; ++id) m.join(id);
  m.leave(3);
  m.leave(5);  // the last entry: popped, with the hole before it kept
  m.check();
  uint32_t hole = 2;
  m.list.leave(hole, m.moved());  // a hole already
  m.list.leave(99, m.moved());    // past the end
  m.check();
  m.leave(4);  // now the last live entry: the trailing holes go too
  m.check();
  EXPECT_NE(m.list.dense(), nullptr);
  m.join(6);
  EXPECT_EQ(m.pos.at(6), 2u);
  m.check();
}

}  // namespace
}  // namespace qd
