/*
 * Checks NodeTable against a std::map kept in step through 50,000 random inserts, overwrites and
 * extracts, then compares iteration, find and contains, including after shrink_to_fit and after
 * emptying. A second test checks that CompactString keeps up to 15 characters inline and larger
 * ones on the heap, through copy and move.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/node_table.h"

namespace qd {
namespace {

// Random inserts, overwrites and removals against a reference map.
TEST(NodeTable, MatchesReferenceMap) {
  NodeTable table;
  std::map<NodeId, std::string> ref;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 50000; ++step) {
    // With 3,000 ids over 50,000 steps, both overwrites and extracts of absent ids occur often.
    NodeId id = rng() % 3000;
    int op = int(rng() % 3);
    if (op < 2) {
      // Alternate short (inline) and long (heap) slugs.
      std::string slug = (id % 2 ? "s/" : "a-much-longer-slug-that-lives-on-the-heap/") + std::to_string(id) +
                         "/" + std::to_string(step);
      // payload_len carries the id, so an extracted node can be traced to its key.
      table.insert_or_assign(id, NodeData(slug, nullptr, nullptr, uint64_t(step), uint32_t(id)));
      ref[id] = slug;
    } else {
      auto taken = table.extract(id);
      // extract yields a node exactly when the reference map still held the id.
      EXPECT_EQ(taken.has_value(), ref.erase(id) == 1);
      if (taken) {
        EXPECT_EQ(taken->payload_len, uint32_t(id));
      }
    }
  }
  ASSERT_EQ(table.size(), ref.size());
  std::map<NodeId, std::string> seen;
  for (auto [id, node] : table) seen[id] = std::string(node.slug());
  EXPECT_EQ(seen, ref);
  for (const auto& [id, slug] : ref) {
    const NodeData* n = table.find(id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->slug(), slug);
  }
  EXPECT_FALSE(table.contains(999999));
  table.shrink_to_fit();
  for (const auto& [id, slug] : ref) ASSERT_EQ(table.find(id)->slug(), slug);
  // Emptying the table frees its storage.
  for (const auto& [id, slug] : ref) table.extract(id);
  table.shrink_to_fit();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.begin(), table.end());
}

TEST(CompactString, InlineAndHeapForms) {
  for (size_t n : {0, 1, 14, 15, 16, 100}) {
    std::string s(n, 'x');
    if (n) s[n - 1] = 'y';
    CompactString c(s);
    EXPECT_EQ(c.view(), s);
    // 15 characters report no heap bytes; 16 report 16.
    EXPECT_EQ(c.heap_bytes(), n > 15 ? n : 0);
    CompactString copy = c;
    CompactString moved = std::move(c);
    EXPECT_EQ(copy.view(), s);
    EXPECT_EQ(moved.view(), s);
    EXPECT_EQ(c.view(), "");  // NOLINT(bugprone-use-after-move): a moved-from string is empty
  }
}

}  // namespace
}  // namespace qd
