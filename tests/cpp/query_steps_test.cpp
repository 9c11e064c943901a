/*
 * Exercises the query step pipeline end to end: each test stores JSON documents through the
 * StepsTest fixture, runs a StepList with run_steps, and maps the resulting node ids back to slugs
 * for comparison. Sources, traversals, filters, set steps, sorts with Skip and Take, index-backed
 * paths, score expressions and vector steps are covered. The FilterTest suite runs every filter
 * once as a scan and again after a btree index is built on v, and both runs must give the same
 * nodes. Checks that use Slugs depend on order, while SlugSet checks ignore order but still count
 * duplicates. Lower-level helpers such as lookahead_limit, btree entry listing, node and row
 * predicates and node readers are called directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/field_indexes.h"
#include "query/score_eval.h"
#include "query/step_internal.h"
#include "query/step_runner.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

// Gives each test a fresh Database plus helpers that store documents, hash slugs and names, run
// step lists and turn results into slugs for readable assertions.
class StepsTest : public ::testing::Test {
 protected:
  Database db;

  // Stores `fields` (the inside of a JSON object, may be empty) as coll/key.
  void put(const std::string& coll, const std::string& key, const std::string& fields = "") {
    // For coll "u" and fields `"v":1` this yields {"_collection":"u","v":1}. With empty fields the
    // comma is left out, so the object stays valid JSON. The _collection member decides
    // membership, as x/e in SetSteps shows.
    std::string json = R"({"_collection":")" + coll + "\"" + (fields.empty() ? "" : "," + fields) + "}";
    // An ASSERT inside a void helper returns only from the helper, not from the calling test, but
    // the failure is still recorded with the offending JSON attached.
    ASSERT_TRUE(db.put(coll + "/" + key, json).has_value()) << json;
  }
  // Ids and hashes are computed from text alone, so tests can name nodes that were never stored or
  // have been removed.
  static NodeId id(const std::string& slug) { return node_id_of(slug); }
  static CollectionHash coll(const std::string& name) { return collection_hash_of(name); }

  std::vector<std::string> slugs(const WorkingSet& ws) {
    std::vector<std::string> out;
    // A node whose slug cannot be resolved shows up as "?" instead of being dropped, so a stray id
    // still makes the comparison fail visibly.
    for (NodeId n : ws) out.push_back(db.node_slug(n).value_or("?"));
    return out;
  }
  std::vector<std::string> run(const StepList& steps) { return slugs(run_steps(db, steps)); }
  // Multiset view for results whose order is not asserted; a node produced twice still fails
  // against a single expectation.
  std::multiset<std::string> run_set(const StepList& steps) {
    auto v = run(steps);
    return {v.begin(), v.end()};
  }
  // The edge type defaults to "t", the type most traversal tests follow.
  void link(const std::string& a, const std::string& b, const std::string& type = "t") { db.link(a, b, type); }
};

using Slugs = std::vector<std::string>;
using SlugSet = std::multiset<std::string>;

// Without a source step the working set starts empty, and shaping steps alone do not pull in nodes
// even though the database holds one.
TEST_F(StepsTest, EmptyAndRowShapingListsYieldNothing) {
  put("u", "a");
  EXPECT_TRUE(run({}).empty());
  EXPECT_TRUE(run({step::Select{{"name"}}}).empty());
  EXPECT_TRUE(run({step::Distinct{}, step::GroupBy{{"x"}}, step::Having{}, step::ScoreProject{}}).empty());
}

// One on a removed node yields nothing. Many keeps its given order and duplicates but drops the
// missing u/b. An unknown collection is empty, and All spans every live node across collections.
TEST_F(StepsTest, Sources) {
  put("u", "a");
  put("u", "b");
  put("v", "c");
  db.remove("u/b");
  EXPECT_EQ(run({step::One{id("u/a")}}), Slugs{"u/a"});
  EXPECT_TRUE(run({step::One{id("u/b")}}).empty());
  EXPECT_EQ(run({step::Many{{id("u/a"), id("v/c"), id("u/b"), id("u/a")}}}), (Slugs{"u/a", "v/c", "u/a"}));
  EXPECT_EQ(run({step::Collection{coll("u")}}), Slugs{"u/a"});
  EXPECT_TRUE(run({step::Collection{coll("nope")}}).empty());
  EXPECT_EQ(run_set({step::All{}}), (SlugSet{"u/a", "v/c"}));
}

// Builds the chain a→b→c→d→e of type "t" plus a shortcut a→c of type "other".
TEST_F(StepsTest, Traversals) {
  for (const char* k : {"a", "b", "c", "d", "e"}) put("n", k);
  link("n/a", "n/b");
  link("n/b", "n/c");
  link("n/c", "n/d");
  link("n/d", "n/e");
  link("n/a", "n/c", "other");
  link("n/x", "n/gone");  // edges to nodes that do not exist lead nowhere
  const NodeId a = id("n/a");
  EXPECT_EQ(run({step::One{a}, step::Forward{edge_type_hash_of("t")}}), Slugs{"n/b"});
  EXPECT_EQ(run({step::Many{{a, id("n/b")}}, step::Forward{edge_type_hash_of("other")}}), Slugs{"n/c"});
  EXPECT_EQ(run({step::Many{{id("n/a"), id("n/b")}}, step::Backward{edge_type_hash_of("t")}}), Slugs{"n/a"});
  // Hops follows every edge type and keeps the start node: b and c (via "other") are one hop away
  // and d is two, while e, three hops away, is excluded.
  EXPECT_EQ(run_set({step::One{a}, step::Hops{2}}), (SlugSet{"n/a", "n/b", "n/c", "n/d"}));
  EXPECT_EQ(run_set({step::One{a}, step::Hops{0}}), (SlugSet{"n/a"}));
  // Only "t" edges are followed, and the start node is excluded. a→b is depth 1, c is depth 2 and
  // d is depth 3, so the range 2..3 yields c then d.
  EXPECT_EQ(run({step::One{a}, step::HopsTyped{edge_type_hash_of("t"), 2, 3}}), (Slugs{"n/c", "n/d"}));
  // A range of 0..0 returns nothing, unlike Hops{0}, which keeps the start node.
  EXPECT_TRUE(run({step::One{a}, step::HopsTyped{edge_type_hash_of("t"), 0, 0}}).empty());
  // Within collection n, e alone has no outgoing edge and a alone has no incoming one.
  EXPECT_EQ(run({step::Collection{coll("n")}, step::Leaves{}}), Slugs{"n/e"});
  EXPECT_EQ(run({step::Collection{coll("n")}, step::Roots{}}), Slugs{"n/a"});
}

TEST_F(StepsTest, SharedNeighbourAndCycles) {
  for (const char* k : {"a", "b", "c"}) put("n", k);
  link("n/a", "n/c");
  link("n/b", "n/c");
  link("n/c", "n/a", "back");
  link("n/a", "n/c", "back");
  // a and b both point at c, yet c appears once rather than once per incoming edge.
  EXPECT_EQ(run({step::Many{{id("n/a"), id("n/b")}}, step::Forward{edge_type_hash_of("t")}}), Slugs{"n/c"});
  // The "back" edges form the cycle a→c→a, so the start node a reappears at depth 2 after c, and
  // the walk still terminates.
  EXPECT_EQ(run({step::One{id("n/a")}, step::HopsTyped{edge_type_hash_of("back"), 1, 2}}),
            (Slugs{"n/c", "n/a"}));
}

// Field filters on a small collection; every case also runs with a btree index on the
// field, and the index path must give the same nodes as the scan.
struct FilterCase {
  // Readable case label; spaces are turned into underscores to form the gtest parameter name.
  const char* name;
  // The filter under test, appended after a Collection step on p.
  Step step;
  // Expected slugs as a multiset, since only membership and counts are asserted.
  SlugSet want;
};

// Parameterized over FilterCase while reusing StepsTest's database and helpers.
class FilterTest : public StepsTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, ScanAndIndexAgree) {
  const FilterCase& c = GetParam();
  // int30 and f30 hold the same number as an integer and as a float, while s30 holds it as text.
  // This lets the cases check that int and float match each other but never text.
  put("p", "int30", R"("v":30,"tags":["b","x","a"])");
  put("p", "f30", R"("v":30.0,"tags":["a"])");
  put("p", "s30", R"("v":"30","tags":"a b")");
  put("p", "s12", R"("v":"12")");
  put("p", "nul", R"("v":null,"tags":[])");
  put("p", "none", R"("w":1)");
  put("p", "five", R"("v":5,"name":"Abcdef")");
  // The eq zero case expects -0.0 to equal 0.
  put("p", "neg0", R"("v":-0.0)");
  put("p", "arr", R"("v":[1],"tags":[1.0])");
  put("p", "yes", R"("v":true)");
  StepList steps{step::Collection{coll("p")}, c.step};
  EXPECT_EQ(run_set(steps), c.want) << c.name << " (scan)";
  // Only v gets an index, so cases on tags, name or w find no index on their own field.
  field_indexes(db).build(db, coll("p"), "v");
  EXPECT_EQ(run_set(steps), c.want) << c.name << " (index)";
}

// Notable expectations: range filters skip texts and booleans; an inverted range or a NaN bound
// matches nothing. In, 5.0 matches the integer 5. ArrayContains needs every listed value, and with
// an empty list it keeps each node whose tags is an array, even an empty one. Like is
// case-sensitive unless its flag is set, and it ignores numbers. IS NULL also matches a missing
// field. An OR branch with no steps keeps all nodes, and an OR with no branches keeps none.
INSTANTIATE_TEST_SUITE_P(
    Steps, FilterTest,
    ::testing::Values(
        FilterCase{"eq number", step::WhereEq{"v", JsonValue(30)}, {"p/int30", "p/f30"}},
        FilterCase{"eq text", step::WhereEq{"v", JsonValue("30")}, {"p/s30"}},
        FilterCase{"eq null", step::WhereEq{"v", JsonValue()}, {"p/nul"}},
        FilterCase{"eq zero", step::WhereEq{"v", JsonValue(0)}, {"p/neg0"}},
        FilterCase{"eq array", step::WhereEq{"v", J("[1]")}, {"p/arr"}},
        FilterCase{"eq bool", step::WhereEq{"v", JsonValue(true)}, {"p/yes"}},
        FilterCase{"neq", step::WhereNeq{"v", JsonValue(30)},
                   {"p/s30", "p/s12", "p/nul", "p/none", "p/five", "p/neg0", "p/arr", "p/yes"}},
        FilterCase{"gt text ignored", step::WhereGt{"v", 10}, {"p/int30", "p/f30"}},
        FilterCase{"gte zero", step::WhereGte{"v", 0}, {"p/int30", "p/f30", "p/five", "p/neg0"}},
        FilterCase{"lt", step::WhereLt{"v", 30}, {"p/five", "p/neg0"}},
        FilterCase{"lte", step::WhereLte{"v", 30}, {"p/int30", "p/f30", "p/five", "p/neg0"}},
        FilterCase{"between point", step::WhereBetween{"v", 5, 5}, {"p/five"}},
        FilterCase{"between inverted", step::WhereBetween{"v", 10, 5}, {}},
        FilterCase{"gt nan", step::WhereGt{"v", std::numeric_limits<double>::quiet_NaN()}, {}},
        FilterCase{"in mixed", step::WhereIn{"v", {JsonValue(5.0), JsonValue("12"), J("[1]")}},
                   {"p/five", "p/s12", "p/arr"}},
        FilterCase{"in scalars", step::WhereIn{"v", {JsonValue(30), JsonValue("12")}},
                   {"p/int30", "p/f30", "p/s12"}},
        FilterCase{"in empty", step::WhereIn{"v", {}}, {}},
        FilterCase{"contains", step::ArrayContains{"tags", {JsonValue("a"), JsonValue("b")}}, {"p/int30"}},
        FilterCase{"contains none", step::ArrayContains{"tags", {}}, {"p/int30", "p/f30", "p/nul", "p/arr"}},
        FilterCase{"contains int vs float", step::ArrayContains{"tags", {JsonValue(1)}}, {"p/arr"}},
        FilterCase{"like", step::Like{"name", "%cd%", false}, {"p/five"}},
        FilterCase{"like case", step::Like{"name", "abc%", false}, {}},
        FilterCase{"ilike", step::Like{"name", "ABC%", true}, {"p/five"}},
        FilterCase{"like number", step::Like{"v", "%3%", false}, {"p/s30"}},
        FilterCase{"is null", step::WhereIsNull{"v", false}, {"p/nul", "p/none"}},
        FilterCase{"double not", step::WhereNot{Box<Step>(Step{step::WhereNot{Box<Step>(Step{step::WhereEq{"v", JsonValue(5)}})}})},
                   {"p/five"}},
        FilterCase{"not", step::WhereNot{Box<Step>(Step{step::WhereGt{"v", 6}})},
                   {"p/s30", "p/s12", "p/nul", "p/none", "p/five", "p/neg0", "p/arr", "p/yes"}},
        FilterCase{"or", step::WhereOr{{{step::WhereEq{"v", JsonValue(5)}}, {step::WhereEq{"w", JsonValue(1)}}}},
                   {"p/five", "p/none"}},
        FilterCase{"or empty branch", step::WhereOr{{{}}},
                   {"p/int30", "p/f30", "p/s30", "p/s12", "p/nul", "p/none", "p/five", "p/neg0", "p/arr", "p/yes"}},
        FilterCase{"or no branch", step::WhereOr{}, {}}),
    [](const auto& info) {
      // gtest parameter names may contain only letters, digits and underscores.
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// Filters pass nodes through in input order and keep repeats, so p/b appears twice.
TEST_F(StepsTest, FiltersKeepOrderAndDuplicates) {
  put("p", "a", R"("v":1)");
  put("p", "b", R"("v":2)");
  EXPECT_EQ(run({step::Many{{id("p/b"), id("p/a"), id("p/b")}}, step::WhereGte{"v", 1}}),
            (Slugs{"p/b", "p/a", "p/b"}));
  EXPECT_TRUE(run({step::WhereEq{"v", JsonValue(1)}}).empty());  // empty set stays empty
}

// The prefixed names reach inside address. The TEXT-prefixed zip compares 7 as the text "7", and
// the OBJ-prefixed zip compares it as a number. flat, whose address is a plain string, matches
// neither.
TEST_F(StepsTest, JsonPathFilters) {
  put("p", "oslo", R"("address":{"city":"Oslo","zip":7})");
  put("p", "rome", R"("address":{"city":"Rome"})");
  put("p", "flat", R"("address":"Oslo")");
  const CollectionHash p = coll("p");
  EXPECT_EQ(run({step::Collection{p}, step::WhereEq{"__JP_TEXT__address__city", JsonValue("Oslo")}}),
            Slugs{"p/oslo"});
  EXPECT_EQ(run({step::Collection{p}, step::WhereGt{"__JP_OBJ__address__zip", 5}}), Slugs{"p/oslo"});
  EXPECT_EQ(run({step::Collection{p}, step::WhereEq{"__JP_TEXT__address__zip", JsonValue("7")}}), Slugs{"p/oslo"});
}

TEST_F(StepsTest, MembersOfLargePayloadsAreNeverMissed) {
  // The member sits in the middle of a payload far beyond any head or tail read.
  std::string filler(100000, 'x');
  // Two 100,000-character pads bury score about 100 KB into a payload of about 200 KB.
  put("big", "a", R"("pad1":")" + filler + R"(","score":7,"pad2":")" + filler + "\"");
  put("big", "b", R"("score":3)");
  const CollectionHash big = coll("big");
  EXPECT_EQ(run({step::Collection{big}, step::WhereEq{"score", JsonValue(7)}}), Slugs{"big/a"});
  // A descending sort must read the buried 7 to place big/a ahead of big/b's 3.
  EXPECT_EQ(run({step::Collection{big}, step::Sort{{{"score", false}}}}), (Slugs{"big/a", "big/b"}));
  // A single-branch WhereOr must find the same buried member as the plain filter.
  EXPECT_EQ(run({step::Collection{big}, step::WhereOr{{{step::WhereGt{"score", 5}}}}}), Slugs{"big/a"});
}

TEST_F(StepsTest, SetSteps) {
  put("x", "a");
  put("x", "b");
  put("y", "c");
  put("y", "d");
  db.put("x/e", R"({"_collection":"y"})");  // member of y with an x-looking slug
  const CollectionHash x = coll("x"), y = coll("y");
  // Intersecting with an empty sub-pipeline empties the set, while subtracting it leaves the set
  // unchanged.
  EXPECT_TRUE(run({step::Collection{x}, step::Intersect{{step::Collection{coll("none")}}}}).empty());
  EXPECT_EQ(run({step::Collection{x}, step::Subtract{{step::Collection{coll("none")}}}}), (Slugs{"x/a", "x/b"}));
  EXPECT_EQ(run({step::Collection{x}, step::Subtract{{step::One{id("x/a")}}}}), Slugs{"x/b"});
  // x/b, already present, is not added again, but both y/c entries from the sub-pipeline are
  // appended after the existing nodes.
  EXPECT_EQ(run({step::Many{{id("x/a"), id("x/b")}}, step::Union{{step::Many{{id("x/b"), id("y/c"), id("y/c")}}}}}),
            (Slugs{"x/a", "x/b", "y/c", "y/c"}));
  // The sub-pipeline does not see the outer working set.
  EXPECT_EQ(run({step::Collection{y}, step::Intersect{{step::Many{{id("x/e"), id("x/a")}}}}}), Slugs{"x/e"});
  // x and y share no members, because x/e belongs to y despite its slug.
  EXPECT_TRUE(run({step::Collection{x}, step::Intersect{{step::Collection{y}}}}).empty());
}

TEST_F(StepsTest, CollectionContextEndsAtTraversalsAndSetSteps) {
  put("a", "1", R"("f":1)");
  put("a", "2", R"("f":2)");
  put("b", "1", R"("f":1)");
  put("b", "nof");
  link("a/1", "b/1");
  link("a/1", "b/nof");
  link("a/1", "a/2");
  field_indexes(db).build(db, coll("a"), "f");
  const CollectionHash a = coll("a");
  const EdgeTypeHash t = edge_type_hash_of("t");
  // b/1 has f = 1 but is no member of a's index: a stale context would drop it.
  EXPECT_EQ(run_set({step::Collection{a}, step::Forward{t}, step::WhereEq{"f", JsonValue(1)}}), (SlugSet{"b/1"}));
  // After Forward the nodes no longer come from a: b/nof, which lacks f, sorts first, then b/1
  // (f=1), then a/2 (f=2).
  EXPECT_EQ(run({step::Collection{a}, step::Forward{t}, step::Sort{{{"f", true}}}}),
            (Slugs{"b/nof", "b/1", "a/2"}));
  // Union brings b/1 in from outside a, so the later filter has to read b/1 itself instead of
  // using a's index.
  EXPECT_EQ(run_set({step::Collection{a}, step::Union{{step::One{id("b/1")}}}, step::WhereGte{"f", 1}}),
            (SlugSet{"a/1", "a/2", "b/1"}));
  // Hops{1} keeps a/1 and a/2 and adds their neighbours. Only a/1 and b/1 have f at most 1, and
  // b/nof has no f at all.
  EXPECT_EQ(run_set({step::Collection{a}, step::Hops{1}, step::WhereLte{"f", 1}}), (SlugSet{"a/1", "b/1"}));
}

// Twenty nodes with n = i mod 5. The two filters in a row must return matches in member order k3,
// k8, k13, k18, not in slug order, which would put k13 first.
TEST_F(StepsTest, IndexAnswersFiltersInMemberOrder) {
  for (int i = 0; i < 20; ++i) put("c", "k" + std::to_string(i), "\"n\":" + std::to_string(i % 5));
  field_indexes(db).build(db, coll("c"), "n");
  auto got = run({step::Collection{coll("c")}, step::WhereEq{"n", JsonValue(3)}, step::WhereLt{"n", 4}});
  EXPECT_EQ(got, (Slugs{"c/k3", "c/k8", "c/k13", "c/k18"}));
}

TEST_F(StepsTest, SortGeneralPath) {
  put("s", "n1", R"("v":2,"w":1)");
  put("s", "miss", R"("w":2)");
  put("s", "txt", R"("v":"abc","w":3)");
  put("s", "n2", R"("v":1.5,"w":4)");
  put("s", "nul", R"("v":null,"w":5)");
  put("s", "n3", R"("v":2,"w":0)");
  put("s", "pre", R"("v":"ab","w":6)");
  const CollectionHash s = coll("s");
  // Absent first, then null, numbers, texts (a proper prefix first); equal keys keep order.
  EXPECT_EQ(run({step::Collection{s}, step::Sort{{{"v", true}}}}),
            (Slugs{"s/miss", "s/nul", "s/n2", "s/n1", "s/n3", "s/pre", "s/txt"}));
  // Descending fully reverses the type order, yet n1 stays ahead of n3: equal keys keep their
  // input order in both directions.
  EXPECT_EQ(run({step::Collection{s}, step::Sort{{{"v", false}}}}),
            (Slugs{"s/txt", "s/pre", "s/n1", "s/n3", "s/n2", "s/nul", "s/miss"}));
  // The second key w, ascending, breaks the n1 (w=1) and n3 (w=0) tie and puts n3 first.
  EXPECT_EQ(run({step::Collection{s}, step::Sort{{{"v", false}, {"w", true}}}}),
            (Slugs{"s/txt", "s/pre", "s/n3", "s/n1", "s/n2", "s/nul", "s/miss"}));
}

// OFFSET with LIMIT: every bounded path must keep skip + take ids before the Skip runs.
TEST_F(StepsTest, OffsetAndLimitOnEverySortPath) {
  std::vector<std::string> names;
  for (int i = 0; i < 15; ++i) {
    // Because 7 and 15 share no factor, (i*7)%15 visits 0..14 once each. This gives fifteen
    // distinct names in scrambled order; for example, i=1 gives "nameh" and i=2 gives "nameo".
    std::string name = "name" + std::string(1, char('a' + (i * 7) % 15));
    names.push_back(name);
    put("people", "p" + std::to_string(i), "\"name\":\"" + name + "\"");
  }
  std::sort(names.begin(), names.end());
  // After sorting, positions 10..14 hold namek through nameo.
  Slugs want_names(names.begin() + 10, names.begin() + 15);
  const StepList steps{step::Collection{coll("people")}, step::Sort{{{"name", true}}}, step::Skip{10},
                       step::Take{5}, step::Select{{"name"}}};
  auto names_of = [&](const WorkingSet& ws) {
    Slugs out;
    // The working set still holds node ids after Select, so each name is read back from its node.
    for (NodeId n : ws) out.push_back(node_field_value(db, n, "name")->as_string());
    return out;
  };
  EXPECT_EQ(names_of(run_steps(db, steps)), want_names) << "general path";
  field_indexes(db).build(db, coll("people"), "name");
  EXPECT_EQ(names_of(run_steps(db, steps)), want_names) << "index path";
  StepList by_expr{step::Collection{coll("people")}, step::SortByExpr{ScoreExpr{score::Lit{1.0}}, true},
                   step::Skip{10}, step::Take{5}};
  // A constant score makes every row tie, so only the count is checked: 15 rows, skip 10, take 5,
  // leaves exactly 5.
  EXPECT_EQ(run_steps(db, by_expr).size(), 5u);
}

TEST_F(StepsTest, IndexTopK) {
  put("t", "c", R"("v":3)");
  put("t", "a", R"("v":1)");
  put("t", "nov", R"("w":1)");
  put("t", "b", R"("v":2)");
  put("t", "arr", R"("v":[1])");
  field_indexes(db).build(db, coll("t"), "v");
  const CollectionHash t = coll("t");
  // Take{0} returns nothing even though an index is available.
  EXPECT_TRUE(run({step::Collection{t}, step::Sort{{{"v", true}}}, step::Take{0}}).empty());
  // Nested takes end at the smaller bound, here three rows. nov, which has no v, comes first in
  // ascending order.
  EXPECT_EQ(run({step::Collection{t}, step::Sort{{{"v", true}}}, step::Take{5}, step::Take{3}}),
            (Slugs{"t/nov", "t/a", "t/b"}));
  // A node whose value has no index key (an array) sorts where the general sort puts it:
  // above every listed value, so first in descending order and last in ascending order.
  EXPECT_EQ(run({step::Collection{t}, step::Sort{{{"v", false}}}, step::Take{2}}), (Slugs{"t/arr", "t/c"}));
  EXPECT_EQ(run({step::Collection{t}, step::Sort{{{"v", true}}}, step::Take{100}}),
            (Slugs{"t/nov", "t/a", "t/b", "t/c", "t/arr"}));
  db.remove("t/a");
  // With a removed, the ascending order is nov, b, c, arr, so Skip 1 Take 2 yields b and c; the
  // removed node takes no place in the walk.
  EXPECT_EQ(run({step::Collection{t}, step::Sort{{{"v", true}}}, step::Skip{1}, step::Take{2}}),
            (Slugs{"t/b", "t/c"}));
}

// An index holding NaN keys of both signs and both zeros (no payload can, but a stored
// index could): NaNs sort together above every number, the zeros as one value, equal values
// in collection order; the walk ends where the bound does, OFFSET places included.
TEST_F(StepsTest, IndexOrderMergesZerosAndNaNs) {
  for (const char* k : {"a", "b", "c", "d", "e", "f"}) put("n", k, R"("v":1)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every stored v is 1, so the orders below come from this installed index and not from the
  // payloads.
  BtreeIndex index;
  btree_add(index, FieldKey::number(-nan), id("n/e"), false);
  btree_add(index, FieldKey::number(-1), id("n/f"), false);
  btree_add(index, FieldKey::number(0.0), id("n/a"), false);
  btree_add(index, FieldKey::number(-0.0), id("n/c"), false);
  btree_add(index, FieldKey::number(nan), id("n/b"), false);
  btree_add(index, FieldKey::string("x"), id("n/d"), false);
  field_indexes(db).install(coll("n"), "v", std::move(index));
  const CollectionHash n = coll("n");
  // Ascending: f (-1); then the zeros a and c in member order, even though c was added as -0.0;
  // then the NaNs b and e; then the text key of d last.
  EXPECT_EQ(run({step::Collection{n}, step::Sort{{{"v", true}}}, step::Take{10}}),
            (Slugs{"n/f", "n/a", "n/c", "n/b", "n/e", "n/d"}));
  // Descending: d, then the NaNs b and e, then the zeros a and c, then f. Ties keep member order
  // here too rather than being reversed.
  EXPECT_EQ(run({step::Collection{n}, step::Sort{{{"v", false}}}, step::Take{10}}),
            (Slugs{"n/d", "n/b", "n/e", "n/a", "n/c", "n/f"}));
  // Skipping two of the descending order drops d and b, which leaves e and a.
  EXPECT_EQ(run({step::Collection{n}, step::Sort{{{"v", false}}}, step::Skip{2}, step::Take{2}}),
            (Slugs{"n/e", "n/a"}));
  // The second Skip removes the single row that Take kept, so nothing remains.
  EXPECT_EQ(run({step::Collection{n}, step::Sort{{{"v", true}}}, step::Skip{1}, step::Take{1}, step::Skip{1}}),
            Slugs{});
  // The same order on a working set that is not the whole collection.
  EXPECT_EQ(run({step::Collection{n}, step::WhereNeq{"v", J("2")}, step::Sort{{{"v", false}}}}),
            (Slugs{"n/d", "n/b", "n/e", "n/a", "n/c", "n/f"}));
}

// Four nodes give three entries because 2 and 2.0 share one key. Ascending order puts the boolean
// before numbers and numbers before text, and descending order is its exact reverse.
TEST_F(StepsTest, IndexEntriesInKeyOrder) {
  put("k", "a", R"("v":"b")");
  put("k", "b", R"("v":2)");
  put("k", "c", R"("v":2.0)");
  put("k", "d", R"("v":true)");
  field_indexes(db).build(db, coll("k"), "v");
  const BtreeIndex* idx = field_indexes(db).btree_index(coll("k"), "v");
  ASSERT_NE(idx, nullptr);
  auto asc = btree_index_entries_asc(*idx);
  auto desc = btree_index_entries_desc(*idx);
  ASSERT_EQ(asc.size(), 3u);
  EXPECT_EQ(asc[0].first, FieldKey::boolean(true));
  EXPECT_EQ(asc[1].second, (std::vector<NodeId>{id("k/b"), id("k/c")}));
  EXPECT_EQ(asc[2].first, FieldKey::string("b"));
  std::reverse(desc.begin(), desc.end());
  EXPECT_EQ(asc, desc);
}

TEST(LookaheadTest, BoundIsSkipPlusTake) {
  using steps::lookahead_limit;
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  StepList a{step::Sort{}, step::Skip{10}, step::Take{5}};
  // Skip 10 plus Take 5 keeps 15 ids.
  EXPECT_EQ(lookahead_limit(a, 0), 15u);
  StepList b{step::Sort{}, step::ScoreProject{}, step::Take{5}, step::Select{}};
  // ScoreProject and Select between the Sort and the Take do not prevent the bound.
  EXPECT_EQ(lookahead_limit(b, 0), 5u);
  StepList c{step::Sort{}, step::Skip{kMax}, step::Take{5}};
  // kMax + 5 would wrap around, so the bound saturates at kMax instead.
  EXPECT_EQ(lookahead_limit(c, 0), kMax);
  StepList d{step::Distinct{}, step::Sort{}, step::Take{5}};
  EXPECT_EQ(lookahead_limit(d, 1), std::nullopt);  // DISTINCT rows need more ids
  StepList e{step::Sort{}, step::Sort{}, step::Take{5}};
  // A second Sort after the first reorders rows, so no bound applies.
  EXPECT_EQ(lookahead_limit(e, 0), std::nullopt);
  StepList f{step::GroupBy{{"g"}}, step::Sort{}, step::Take{5}};
  // GroupBy ahead of the Sort means rows are not single nodes, so no bound is given.
  EXPECT_EQ(lookahead_limit(f, 1), std::nullopt);
}

TEST_F(StepsTest, SortByExpr) {
  put("e", "a", R"("s":2)");
  put("e", "b", R"("s":5)");
  put("e", "c", R"("s":"7")");
  put("e", "d", R"("s":5.0)");
  const CollectionHash e = coll("e");
  // The numeric 5 and 5.0 tie and keep input order (b before d), then 2 follows, and the text "7"
  // gives no number and goes last.
  EXPECT_EQ(run({step::Collection{e}, step::SortByExpr{ScoreExpr{score::Field{"s"}}, false}}),
            (Slugs{"e/b", "e/d", "e/a", "e/c"}));
  // A text has no number: the row sorts last in either direction.
  EXPECT_EQ(run({step::Collection{e}, step::SortByExpr{score_neg(ScoreExpr{score::Field{"s"}}), false}}),
            (Slugs{"e/a", "e/b", "e/d", "e/c"}));
}

TEST(ScoreEvalTest, Values) {
  Database db;
  const Bm25ScoreTables bm25;
  const VectorScoreTables vec;
  JsonValue doc = J(R"({"n":4,"t":"x","geo":{"type":"Point","coordinates":[10.0,59.9]}})");
  auto eval = [&](const ScoreExpr& e) { return eval_score_expr(e, 1, doc, db, bm25, vec); };
  EXPECT_EQ(eval(score::Field{"n"}), 4.0);
  // Here a text field evaluates to 0.
  EXPECT_EQ(eval(score::Field{"t"}), 0.0);
  // 3 divided by 0 gives NaN rather than infinity.
  EXPECT_TRUE(std::isnan(eval(score_div(ScoreExpr{score::Lit{3}}, ScoreExpr{score::Lit{0}}))));
  EXPECT_EQ(eval(score_div(ScoreExpr{score::Field{"n"}}, ScoreExpr{score::Lit{2}})), 2.0);
  // No geometry, no distance: it sorts last in either direction and shows as null.
  EXPECT_TRUE(std::isnan(eval(score::StDistance{"missing", 1, 1})));
  // The query takes latitude then longitude, while the GeoJSON coordinates hold longitude then
  // latitude, so this point coincides and the distance is 0.
  EXPECT_EQ(eval(score::StDistance{"geo", 59.9, 10.0}), 0.0);
  // Oslo to Rome along the ellipsoid, about 2,000 km.
  double d = eval(score::StDistance{"geo", 41.9, 12.5});
  // A tolerance of 10 km around 2,004 km.
  EXPECT_NEAR(d, 2004000.0, 10000.0);
  Bm25ScoreTables with;
  with[{"body", "q"}][1] = 2.0;
  // A raw score of 2 for body/q at node 1 with parameter 1.2 gives 0.625, which equals 2/(2+1.2).
  EXPECT_DOUBLE_EQ(eval_score_expr(score::Bm25Norm{"body", "q", 1.2}, 1, doc, db, with, vec), 0.625);
}

TEST_F(StepsTest, VectorStepsOverAFieldWithoutVectors) {
  put("u", "a", R"("body":"hello")");
  put("u", "b", R"("body":"world")");
  put("u", "f", R"("body":"again")");
  const NodeId a = id("u/a"), b = id("u/b"), f = id("u/f");
  // Guards the id order f < a < b that the expected lists rely on.
  ASSERT_TRUE(f < a && a < b);
  struct Case {
    Step step;
    WorkingSet expected;
  };
  // No store: VECTOR_NEAR finds nothing; the sorts measure no row, so all fall by node id, as
  // rows without a vector do beside a store.
  const Case cases[] = {
      {step::VectorNear{"emb", {1.0f}, 3}, {}},
      {step::SortByVector{"emb", {1.0f}, Metric::L2}, {f, a, b}},
      {step::SortByExpr{ScoreExpr{score::VectorCosine{"emb", {1.0f}}}, false}, {f, a, b}},
  };
  for (const Case& c : cases) {
    RunContext ctx;
    // Each case gets a fresh RunContext, so an unsupported flag from one case cannot leak into the
    // next.
    EXPECT_EQ(run_steps(db, StepList{step::Collection{coll("u")}, c.step}, ctx), c.expected);
    EXPECT_FALSE(ctx.unsupported.has_value());
  }
  RunContext fine;
  // A plain field sort checks that the context also stays clear for an ordinary step.
  run_steps(db, StepList{step::Collection{coll("u")}, step::Sort{{{"body", true}}}}, fine);
  EXPECT_FALSE(fine.unsupported.has_value());
}

TEST_F(StepsTest, NodeAndRowPredicates) {
  put("p", "a", R"("age":30,"tags":["x"])");
  const NodeId a = id("p/a");
  const NodeId missing = id("p/zzz");
  EXPECT_TRUE(eval_node_predicate(db, a, step::WhereEq{"age", JsonValue(30.0)}));
  // A missing node fails equality but passes inequality and the false form of IS NULL, while the
  // true form fails.
  EXPECT_FALSE(eval_node_predicate(db, missing, step::WhereEq{"age", JsonValue(30)}));
  EXPECT_TRUE(eval_node_predicate(db, missing, step::WhereNeq{"age", JsonValue(30)}));
  EXPECT_TRUE(eval_node_predicate(db, missing, step::WhereIsNull{"age", false}));
  EXPECT_FALSE(eval_node_predicate(db, missing, step::WhereIsNull{"age", true}));
  EXPECT_TRUE(eval_node_predicate(db, missing, step::WhereNot{Box<Step>(Step{step::WhereEq{"age", JsonValue(30)}})}));
  EXPECT_TRUE(eval_node_predicate(db, a, step::Forward{1}));  // not a filter: holds
  // Row predicates read the members of a result row by name, including aggregate keys such as
  // COUNT(*).
  JsonValue row = J(R"j({"COUNT(*)":3,"city":"Oslo"})j");
  EXPECT_TRUE(eval_row_predicate(step::WhereGt{"COUNT(*)", 2}, row));
  EXPECT_FALSE(eval_row_predicate(step::WhereBetween{"COUNT(*)", 4, 9}, row));
  EXPECT_TRUE(eval_row_predicate(step::WhereIn{"city", {JsonValue("Rome"), JsonValue("Oslo")}}, row));
  // Even case-insensitive, %rom% fails, because the city is Oslo.
  EXPECT_FALSE(eval_row_predicate(step::Like{"city", "%rom%", true}, row));
  // An absent member counts as null for rows as well.
  EXPECT_TRUE(eval_row_predicate(step::WhereIsNull{"missing", false}, row));
}

// A VECTOR_NEAR under NOT is answered from the node's vector, not passed as if it held.
TEST_F(StepsTest, NodePredicateRanksTheNodesVectorUnderNot) {
  put("d", "a");
  put("d", "b");
  const std::vector<float> east{1.0f, 0.0f};
  // Only d/a gets a vector. Its own vector is nearest, so NOT near fails for it.
  ASSERT_TRUE(db.put_vector("d/a", "emb", east));
  const Step not_near = step::WhereNot{Box<Step>(Step{step::VectorNear{"emb", east, 1}})};
  EXPECT_FALSE(eval_node_predicate(db, id("d/a"), not_near));
  EXPECT_TRUE(eval_node_predicate(db, id("d/b"), not_near));  // no vector: never near
}

TEST_F(StepsTest, NodeReadHelpers) {
  put("p", "a", R"("n":{"m":1},"s":"x")");
  // The prefixed name returns the nested number n.m, serialized as 1.
  EXPECT_EQ(node_field_value(db, id("p/a"), "__JP_OBJ__n__m")->to_json(), "1");
  EXPECT_FALSE(node_field_value(db, id("p/a"), "nope").has_value());
  EXPECT_FALSE(node_document(db, id("p/none")).has_value());
  std::vector<NodeId> ids{id("p/a"), id("p/none")};
  std::vector<std::string> names{"s", "zz"};
  // Returns one optional row per id, in id order. An existing node's row holds only requested
  // members that exist, so zz is left out, and a missing node gives an empty optional.
  auto rows = read_node_members(db, ids, names);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->to_json(), R"({"s":"x"})");
  EXPECT_FALSE(rows[1].has_value());
  EXPECT_TRUE(node_id_exists(db, id("p/a")));
  EXPECT_FALSE(node_id_exists(db, id("p/none")));
}

}  // namespace
}  // namespace qd
