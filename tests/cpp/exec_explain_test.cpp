// EXPLAIN rows of the steps that no SELECT text compiles to (they arrive through logged
// Update records): Python cannot ask for their plan, so their texts are checked here.
#include <gtest/gtest.h>

#include "core/database.h"
#include "core/field_indexes.h"
#include "format/ids.h"
#include "exec/explain.h"
#include "format/ids.h"

namespace qd {
namespace {

// Explains a single step and expects exactly one row with an empty slug and node id 0; an empty or
// valueless result gives "", which fails the caller's comparison instead of dereferencing nothing.
std::string only_row(const Database& db, Step s) {
  std::vector<ResultRow> rows = explain_steps(db, StepList{std::move(s)});
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty() || !rows[0].value) return "";
  EXPECT_EQ(rows[0].slug, "");
  EXPECT_EQ(rows[0].node_id, 0u);
  return rows[0].value->to_json();
}

// Each expected text is the row's JSON with keys in alphabetical order; seq is 0 because each step
// stands alone. Counts are not pluralized ("1 branches"), and 1e21 prints as its full digits.
TEST(Explain, StepsWithoutSqlForm) {
  Database db;
  struct Case {
    Step step;
    const char* want;
  };
  StepList two = {step::All{}, step::Leaves{}};
  Case cases[] = {
      {step::One{42}, R"j({"detail":"lookup slug hash 42","seq":0,"step":"Scan"})j"},
      {step::Many{{1, 2, 3}}, R"j({"detail":"3 hashes","seq":0,"step":"Scan"})j"},
      {step::Forward{7}, R"j({"detail":"edge type 7","seq":0,"step":"Forward"})j"},
      {step::Backward{8}, R"j({"detail":"edge type 8","seq":0,"step":"Backward"})j"},
      {step::Hops{3}, R"j({"detail":"up to 3 hops","seq":0,"step":"BFS"})j"},
      {step::HopsTyped{9, 1, 4}, R"j({"detail":"type 9 depth 1..4","seq":0,"step":"BFS Typed"})j"},
      {step::Leaves{}, R"j({"detail":"leaf nodes only","seq":0,"step":"Filter"})j"},
      {step::Roots{}, R"j({"detail":"root nodes only","seq":0,"step":"Filter"})j"},
      {step::Intersect{two}, R"j({"detail":"2 branches","seq":0,"step":"Intersect"})j"},
      {step::Union{two}, R"j({"detail":"2 branches","seq":0,"step":"Union"})j"},
      {step::Subtract{StepList{step::All{}}}, R"j({"detail":"1 branches","seq":0,"step":"Subtract"})j"},
      {step::WhereNot{Step{step::Roots{}}}, R"j({"detail":"NOT (...)","seq":0,"step":"Filter"})j"},
      {step::StDWithin{52.5, 13.25, 0.5}, R"j({"detail":"ST_DWithin(52.5,13.25,0.5m)","seq":0,"step":"Spatial Filter"})j"},
      {step::WhereGt{"n", 1e21}, R"j({"detail":"n > 1000000000000000000000","seq":0,"step":"Filter"})j"},
      {step::Skip{0}, R"j({"detail":"0","seq":0,"step":"Offset"})j"},
  };
  // Each case's step is moved into only_row, so the array is consumed by this one pass.
  for (Case& c : cases) EXPECT_EQ(only_row(db, std::move(c.step)), c.want);
}

TEST(Explain, IndexMemberFollowsFirstCollectionStep) {
  Database db;
  ASSERT_TRUE(db.put("a/1", R"j({"_collection":"a","f":1})j"));
  ASSERT_TRUE(db.put("b/1", R"j({"_collection":"b","f":1})j"));
  // The index covers field f of collection "a" only; "b" has an equal document but no index.
  field_indexes(db).build(db, collection_hash_of("a"), "f");

  // Collects each explain row's JSON text in step order.
  auto rows_json = [&](StepList steps) {
    std::vector<std::string> out;
    for (const ResultRow& r : explain_steps(db, steps)) out.push_back(r.value->to_json());
    return out;
  };
  // The first Collection step decides, wherever the filter stands.
  std::vector<std::string> a_first = rows_json({step::Collection{collection_hash_of("a")},
                                                step::Collection{collection_hash_of("b")},
                                                step::WhereEq{"f", JsonValue(1.0)}});
  ASSERT_EQ(a_first.size(), 3u);
  // Explaining a Collection step reports that collection's member count, here 1.
  EXPECT_EQ(a_first[0], R"j({"detail":"collection (1 rows)","seq":0,"step":"Seq Scan"})j");
  // The filter, the third step, is an Index Scan because the first Collection step named "a", even
  // though a later step names "b".
  EXPECT_EQ(a_first[2], R"j({"detail":"f = 1.0 (index: true)","index":"btree","seq":2,"step":"Index Scan"})j");

  std::vector<std::string> b_first = rows_json({step::WhereEq{"f", JsonValue(1.0)},
                                                step::Collection{collection_hash_of("b")},
                                                step::Collection{collection_hash_of("a")}});
  // Here the first Collection step names "b", which has no index on f, so the filter stays a plain
  // Filter though it comes before both Collection steps.
  EXPECT_EQ(b_first[0], R"j({"detail":"f = 1.0 (index: false)","seq":0,"step":"Filter"})j");

  // No Collection step: no index, even for a field indexed under some collection.
  EXPECT_EQ(rows_json({step::All{}, step::WhereLt{"f", 2}})[1], R"j({"detail":"f < 2","seq":1,"step":"Filter"})j");
  // A missing collection counts 0 members.
  EXPECT_EQ(rows_json({step::Collection{collection_hash_of("zzz")}})[0],
            R"j({"detail":"collection (0 rows)","seq":0,"step":"Seq Scan"})j");
  // An empty step list explains to no rows.
  EXPECT_TRUE(explain_steps(db, {}).empty());
}

}  // namespace
}  // namespace qd
