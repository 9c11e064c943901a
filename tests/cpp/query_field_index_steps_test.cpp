// Range filters answered from field indexes: the bounds one field collects, the
// intersection over several indexed fields, and the file form's answers once nodes changed
// after the file was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/field_index_access.h"
#include "core/field_index_file.h"
#include "core/field_indexes.h"
#include "format/ids.h"
#include "query/field_index_steps.h"
#include "test_support.h"

namespace qd {
namespace {

using test::sorted;

// Collection t holds eight nodes whose "a" is a number (including -0.0), a text, a null or a bool,
// or is absent. Every node has a numeric "b". put wraps the members in an object tagged with
// _collection t under the slug "t/key", and members must therefore start with a comma.
class FieldIndexStepsTest : public ::testing::Test {
 protected:
  Database db;
  const CollectionHash coll = collection_hash_of("t");

  void put(const std::string& key, const std::string& members) {
    ASSERT_TRUE(db.put("t/" + key, "{\"_collection\":\"t\"" + members + "}"));
  }
  // Dereferences slug_id, so the key must already have been put.
  NodeId id(const std::string& key) { return *db.slug_id("t/" + key); }
  // The ids are returned sorted, to match the sorted query results they are compared with.
  std::vector<NodeId> ids(std::initializer_list<const char*> keys) {
    std::vector<NodeId> out;
    for (const char* k : keys) out.push_back(id(k));
    return sorted(out);
  }

  void SetUp() override {
    put("n1", ",\"a\":1,\"b\":10");
    put("n5", ",\"a\":5,\"b\":2");
    put("n7", ",\"a\":7,\"b\":1");
    put("z", ",\"a\":-0.0,\"b\":0");
    put("s", ",\"a\":\"x\",\"b\":1");
    put("nul", ",\"a\":null,\"b\":1");
    put("bool", ",\"a\":true,\"b\":1");
    put("none", ",\"b\":1");
  }
};

// Each step becomes a lower and/or upper bound and is added with its index. Since every step
// filters "a", they merge into one range that keeps the tighter bound in any order. For example,
// Gt 5 and Gt 1 keep excluded 5, Gte 5 with Gt 5 keeps excluded 5, and Between 0..9 with Lt 4
// gives included 0 to excluded 4.
TEST_F(FieldIndexStepsTest, OneSideKeepsTheTighterBound) {
  struct Case {
    std::vector<Step> steps;
    Bound lower, upper;
  };
  auto num = [](double x) { return FieldKey::number(x); };
  const std::vector<Case> cases = {
      {{step::WhereGt{"a", 5}, step::WhereGt{"a", 1}}, Bound::excluded(num(5)), Bound::unbounded()},
      {{step::WhereGt{"a", 1}, step::WhereGt{"a", 5}}, Bound::excluded(num(5)), Bound::unbounded()},
      {{step::WhereGte{"a", 5}, step::WhereGt{"a", 5}}, Bound::excluded(num(5)), Bound::unbounded()},
      {{step::WhereGt{"a", 5}, step::WhereGte{"a", 5}}, Bound::excluded(num(5)), Bound::unbounded()},
      {{step::WhereLte{"a", 3}, step::WhereLt{"a", 3}, step::WhereLt{"a", 4}}, Bound::unbounded(), Bound::excluded(num(3))},
      {{step::WhereBetween{"a", 0, 9}, step::WhereLt{"a", 4}}, Bound::included(num(0)), Bound::excluded(num(4))},
  };
  for (const Case& c : cases) {
    std::vector<FieldRange> ranges;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      std::optional<Bound> lo, hi;
      if (auto* x = std::get_if<step::WhereGt>(&s.base())) lo = Bound::excluded(num(x->value));
      if (auto* x = std::get_if<step::WhereGte>(&s.base())) lo = Bound::included(num(x->value));
      if (auto* x = std::get_if<step::WhereLt>(&s.base())) hi = Bound::excluded(num(x->value));
      if (auto* x = std::get_if<step::WhereLte>(&s.base())) hi = Bound::included(num(x->value));
      // Between sets both bounds as included, so it narrows both sides of the range at once.
      if (auto* x = std::get_if<step::WhereBetween>(&s.base())) {
        lo = Bound::included(num(x->low));
        hi = Bound::included(num(x->high));
      }
      add_range_bound(ranges, "a", lo, hi, uint32_t(i));
    }
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].lower.kind, c.lower.kind);
    EXPECT_EQ(ranges[0].upper.kind, c.upper.kind);
    if (c.lower.kind != Bound::Kind::Unbounded) {
      EXPECT_EQ(ranges[0].lower.key, c.lower.key);
    }
    if (c.upper.kind != Bound::Kind::Unbounded) {
      EXPECT_EQ(ranges[0].upper.key, c.upper.key);
    }
    // Every step index is recorded in the range, including steps whose bound lost to a tighter
    // one.
    EXPECT_EQ(ranges[0].steps.size(), c.steps.size());
  }
}

// With only "a" indexed, a range returns only numeric values: the text, null, bool and absent
// values never appear. The key -0.0 equals 0. A NaN bound, or an empty range such as (5, 5), gives
// no ids. An unindexed field gives no answer at all, which is distinct from an empty list.
TEST_F(FieldIndexStepsTest, RangesKeepToNumbersAndBothZeros) {
  field_indexes(db).build(db, coll, "a");
  auto range = [&](Bound lo, Bound hi) {
    FieldRange r;
    r.field = "a";
    r.lower = lo;
    r.upper = hi;
    // Dereferences the answer, so the callers here pass only the indexed field "a".
    return sorted(*field_range_ids(db, coll, r));
  };
  auto num = [](double x) { return FieldKey::number(x); };
  // Above 1 (excluded) are n5 (5) and n7 (7); the text in s does not count.
  EXPECT_EQ(range(Bound::excluded(num(1)), Bound::unbounded()), ids({"n5", "n7"}));  // no text
  EXPECT_EQ(range(Bound::unbounded(), Bound::excluded(num(5))), ids({"n1", "z"}));  // no null, bool
  // The range [0, 0] finds z, whose value was stored as -0.0.
  EXPECT_EQ(range(Bound::included(num(0)), Bound::included(num(0))), ids({"z"}));   // -0 is 0
  EXPECT_EQ(range(Bound::excluded(num(0)), Bound::unbounded()), ids({"n1", "n5", "n7"}));
  EXPECT_EQ(range(Bound::excluded(num(std::nan(""))), Bound::unbounded()), std::vector<NodeId>{});
  EXPECT_EQ(range(Bound::excluded(num(5)), Bound::excluded(num(5))), std::vector<NodeId>{});
  FieldRange unindexed;
  unindexed.field = "b";
  EXPECT_FALSE(field_range_ids(db, coll, unindexed));
}

// Step indexes are 0 Collection, 1 WhereEq b, 2 a>0, 3 b<5 and 4 a>4. With only "a" indexed,
// scan_field_index gives nothing, while field_index_candidates answers from "a" alone. There, a>0
// matches 3 ids and a>4 matches 2 ids, so only step 4 is answered.
TEST_F(FieldIndexStepsTest, ScanFieldIndexIntersectsTwoIndexedFields) {
  field_indexes(db).build(db, coll, "a");
  std::vector<Step> steps = {step::Collection{coll}, step::WhereEq{"b", JsonValue(uint64_t(1))},
                             step::WhereGt{"a", 0}, step::WhereLt{"b", 5}, step::WhereGt{"a", 4}};
  // Only a is indexed: a single-field range is left to the candidates.
  EXPECT_FALSE(scan_field_index(db, coll, steps, 0));
  auto single = field_index_candidates(db, coll, steps, 0);
  ASSERT_TRUE(single);
  // Two lower bounds are not a pair: the one with fewer ids drives, whatever the order.
  EXPECT_EQ(sorted(single->ids), ids({"n5", "n7"}));
  EXPECT_EQ(single->answered, std::vector<uint32_t>{4});

  // Once "b" is indexed, the ranges on a and b intersect: a>4 gives n5 and n7, and b<5 keeps both.
  // The answer lists steps 2, 4 and 3 in that order, and step 1, the WhereEq on b, is not among
  // them.
  field_indexes(db).build(db, coll, "b");
  auto both = scan_field_index(db, coll, steps, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(sorted(both->ids), ids({"n5", "n7"}));
  EXPECT_EQ(both->answered, (std::vector<uint32_t>{2, 4, 3}));

  // A step that is not a filter ends the walk.
  std::vector<Step> stopped = {step::Collection{coll}, step::VectorNear{"v", {1.0f}, 3}, step::WhereGt{"a", 0},
                               step::WhereLt{"b", 5}};
  EXPECT_FALSE(scan_field_index(db, coll, stopped, 0));
  EXPECT_FALSE(field_index_candidates(db, coll, stopped, 0));
}

// The built btree index is encoded, decoded into a FieldIndex and installed as the file form after
// the btree is dropped. The changes made afterwards must then be judged by each node's current
// value rather than by the file.
TEST_F(FieldIndexStepsTest, FileFormJudgesChangedNodesByTheirCurrentValue) {
  field_indexes(db).build(db, coll, "a");
  std::optional<FieldIndex> file = FieldIndex::from_bytes(encode_field_index(*field_indexes(db).btree_index(coll, "a")));
  ASSERT_TRUE(file);
  field_indexes(db).drop(coll, "a");
  field_indexes(db).mutable_files().insert_or_assign(FieldIndexKey{coll, "a"}, std::move(*file));
  ASSERT_EQ(field_indexes(db).find(coll, "a").kind, FieldIndexHandle::Kind::File);

  // put replaces the whole document, so n5 now holds only a = -4 and has no b.
  put("n5", ",\"a\":-4");     // left the range
  put("s", ",\"a\":6");       // came into it
  put("new", ",\"a\":9");     // not in the file at all
  ASSERT_TRUE(db.remove("t/n7"));
  // This node is in collection u, so the range on t never returns it despite a = 8.
  ASSERT_TRUE(db.put("u/x", "{\"_collection\":\"u\",\"a\":8}"));

  FieldRange r;
  r.field = "a";
  r.lower = Bound::excluded(FieldKey::number(1));
  // For a > 1, s (now 6) and new (9) match. n5 (now -4) and the removed n7 drop out, and n1 (1)
  // sits on the excluded bound.
  EXPECT_EQ(sorted(*field_range_ids(db, coll, r)), ids({"s", "new"}));
  std::vector<Step> eq = {step::Collection{coll}, step::WhereEq{"a", JsonValue(uint64_t(5))}};
  // n5 held 5 in the file but now holds -4, so the equality finds nothing.
  EXPECT_EQ(field_index_candidates(db, coll, eq, 0)->ids, std::vector<NodeId>{});
  std::vector<Step> neq = {step::Collection{coll}, step::WhereNeq{"a", JsonValue(uint64_t(6))}};
  auto all_but = field_index_candidates(db, coll, neq, 0);
  ASSERT_TRUE(all_but);
  // "Not equal 6" returns every live node of t except s, including those whose "a" is null, a bool
  // or absent.
  EXPECT_EQ(sorted(all_but->ids), ids({"n1", "n5", "z", "nul", "bool", "none", "new"}));
}

}  // namespace
}  // namespace qd
