// The scan paths of the query engine (filters fused over one read of each payload, rows
// written as text, bounded ORDER BY selection, grouping from member texts) checked against
// the step-by-step and value-building paths on randomized payloads with awkward values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/database.h"
#include "core/field_indexes.h"
#include "format/ids.h"
#include "query/aggregate.h"
#include "query/pipeline.h"
#include "query/row_build.h"
#include "query/step_internal.h"
#include "query/step_json.h"
#include "query/step_runner.h"
#include "query/value_compare.h"
#include "sql/query_text.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

// Member texts as clients write them: escapes, exponents, signed zeros, integers at the
// edge of 64 bits, texts that look like numbers, nested values.
const char* const kValues[] = {
    "1",       "-3",        "0",          "-0",       "2.5",    "1e2",         "-1.5E-3",
    "30",      "30.0",      "\"30\"",     "12345678901234567890",             "18446744073709551615",
    "9007199254740993",     "\"Rome\"",   "\"ro\\\"me\"",         "\"caf\\u00e9\"", "\"caf\xC3\xA9\"",
    "\"a\\\\b\"",           "\"\"",       "\"R\"",    "null",   "true",        "false",
    "[1,\"x\",null]",       "[\"t1\",\"t2\"]",        "[]",     "{\"lang\":\"en\",\"level\":2}",
    "{\"lang\":\"no\"}",    "{}",         "\"Ann Lee\"", "100.0",  "1.0e2",
};
const char* const kNames[] = {"a", "b", "name", "p"};

class ScanPathsTest : public ::testing::Test {
 protected:
  Database db;
  const CollectionHash coll = collection_hash_of("t");

  void SetUp() override {
    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (int i = 0; i < 400; ++i) {
      std::string json = "{\"_collection\": \"t\"";
      const size_t members = pick(6);
      std::set<std::string> used;  // a put refuses a name given twice
      for (size_t m = 0; m < members; ++m) {
        std::string name = kNames[pick(std::size(kNames))];
        if (!used.insert(name).second) continue;
        // Now and then a name written with an escape; the same member to a reader.
        if (name == "a" && pick(8) == 0) name = "\\u0061";
        json += pick(2) ? ", " : ",";
        json += "\"" + name + "\"" + (pick(2) ? ": " : ":") + kValues[pick(std::size(kValues))];
      }
      json += "}";
      ASSERT_TRUE(db.put("t/d" + std::to_string(i), json)) << json;
    }
    // A payload over 64 KiB takes the large-payload reads.
    std::string big = "{\"_collection\":\"t\",\"a\":\"Rome\",\"pad\":\"" + std::string(70000, 'x') + "\",\"b\":2.5}";
    ASSERT_TRUE(db.put("t/big", big));
    db.remove("t/d5");  // a removed member leaves a hole in the table
  }

  std::vector<NodeId> members() const {
    IdListRef ids = db.collection_node_ids(coll);
    return ids ? *ids : std::vector<NodeId>{};
  }

  // The filters one step at a time through their own handlers.
  WorkingSet step_by_step(const StepList& filters) {
    RunContext ctx;
    StepList list{step::Collection{coll}};
    list.insert(list.end(), filters.begin(), filters.end());
    steps::RunState st{db, list, ctx, {}, std::vector<bool>(list.size(), false), true, coll};
    st.ws = members();
    for (size_t i = 1; i < list.size(); ++i) steps::run_filter_step(st, i);
    return st.ws;
  }

  StepList steps_of(std::string_view sql) {
    auto parsed = parse_query_text(sql, {});
    EXPECT_TRUE(parsed) << sql;
    if (!parsed) return {};
    auto* s = std::get_if<pq::Steps>(&parsed->base());
    return s ? s->steps : StepList{};
  }
};

StepList filter_cases() {
  StepList out;
  const char* values[] = {"1", "30", "-0", "\"Rome\"", "\"ro\\\"me\"", "\"caf\\u00e9\"", "null", "true",
                          "[1,\"x\",null]", "1e2", "12345678901234567890", "\"30\""};
  for (const char* field : {"a", "b", "__JP_OBJ__p__level", "__JP_TEXT__p__level", "__JP_OBJ__p__lang"}) {
    for (const char* v : values) {
      out.push_back(step::WhereEq{field, J(v)});
      out.push_back(step::WhereNeq{field, J(v)});
    }
    out.push_back(step::WhereGt{field, 0.0});
    out.push_back(step::WhereLt{field, 2.5});
    out.push_back(step::WhereGte{field, -0.0});
    out.push_back(step::WhereLte{field, 1e20});
    out.push_back(step::WhereBetween{field, -1.0, 30.0});
    out.push_back(step::WhereIn{field, {J("\"Rome\""), J("1"), J("null"), J("true"), J("\"caf\xC3\xA9\""), J("2")}});
    out.push_back(step::ArrayContains{field, {J("\"t1\"")}});
    out.push_back(step::ArrayContains{field, {J("1"), J("null")}});
    out.push_back(step::Like{field, "R%", false});
    out.push_back(step::Like{field, "%\"%", false});
    out.push_back(step::Like{field, "CAF_", true});
    out.push_back(step::WhereIsNull{field, false});
    out.push_back(step::WhereIsNull{field, true});
  }
  out.push_back(step::WhereNot{Box<Step>(step::WhereEq{"a", J("\"Rome\"")})});
  out.push_back(step::WhereNot{Box<Step>(step::WhereNot{Box<Step>(step::WhereGt{"b", 1.0})})});
  out.push_back(step::WhereOr{{{step::WhereEq{"a", J("1")}}, {step::WhereGt{"b", 0.0}, step::WhereLt{"b", 40.0}}}});
  out.push_back(step::WhereOr{{{step::WhereIsNull{"name", false}}, {step::Like{"name", "Ann%", false}}}});
  return out;
}

TEST_F(ScanPathsTest, FusedFiltersMatchStepByStep) {
  const StepList cases = filter_cases();
  for (const Step& s : cases) {
    std::string trace;
    step_to_json(s, trace);
    SCOPED_TRACE(trace);
    StepList list{step::Collection{coll}, s};
    EXPECT_EQ(run_steps(db, list), step_by_step({s}));
  }
  // Runs of several filters, and a run broken by a step that is not a filter.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    StepList filters;
    for (size_t k = 0, n = 2 + rng() % 3; k < n; ++k) filters.push_back(cases[rng() % cases.size()]);
    StepList list{step::Collection{coll}};
    list.insert(list.end(), filters.begin(), filters.end());
    EXPECT_EQ(run_steps(db, list), step_by_step(filters)) << round;
  }
}

TEST_F(ScanPathsTest, IndexedFieldsKeepTheirIndexPath) {
  field_indexes(db).build(db, coll, "b");
  for (const Step& s : {Step(step::WhereEq{"b", J("1")}), Step(step::WhereGt{"b", 0.0}), Step(step::WhereLt{"a", 5.0})}) {
    StepList list{step::Collection{coll}, step::WhereIsNull{"name", true}, s, step::WhereNeq{"a", J("1")}};
    // The index answers the indexed filter past the one before it, in index order: the
    // same rows, and rows without ORDER BY come in no fixed order.
    auto got = run_steps(db, list);
    auto want = step_by_step({step::WhereIsNull{"name", true}, s, step::WhereNeq{"a", J("1")}});
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ScanPathsTest, TextRowsEqualValueRows) {
  for (const char* sql : {"SELECT a, b FROM t", "SELECT p, a, name FROM t WHERE b IS NOT NULL",
                          "SELECT missing FROM t LIMIT 3", "SELECT a FROM t ORDER BY b DESC LIMIT 7 OFFSET 2"}) {
    SCOPED_TRACE(sql);
    auto values = run_pipeline(QueryPlan{steps_of(sql), std::nullopt, &db});
    auto texts = run_pipeline(QueryPlan{steps_of(sql), std::nullopt, &db}, RowForm::TextWhereCheaper);
    ASSERT_TRUE(values && texts);
    ASSERT_EQ(values->size(), texts->size());
    for (size_t i = 0; i < values->size(); ++i) {
      const ResultRow& v = (*values)[i];
      const ResultRow& t = (*texts)[i];
      EXPECT_EQ(t.slug, v.slug);
      EXPECT_EQ(t.node_id, v.node_id);
      EXPECT_FALSE(t.value);
      ASSERT_TRUE(v.value && t.text);
      EXPECT_EQ(*t.text, v.value->to_json());
    }
  }
  // Rows whose values DISTINCT compares stay values.
  auto distinct = run_pipeline(QueryPlan{steps_of("SELECT DISTINCT a FROM t"), std::nullopt, &db},
                               RowForm::TextWhereCheaper);
  ASSERT_TRUE(distinct && !distinct->empty());
  EXPECT_TRUE((*distinct)[0].value && !(*distinct)[0].text);
}

TEST_F(ScanPathsTest, BoundedSortKeepsTheFullSortsPrefix) {
  const std::vector<std::vector<SortKey>> key_sets = {
      {{"a", true}}, {{"a", false}}, {{"b", true}, {"a", false}}, {{"__JP_OBJ__p__level", false}, {"name", true}}};
  for (const auto& keys : key_sets) {
    WorkingSet full = run_steps(db, StepList{step::Collection{coll}, step::Sort{keys}});
    ASSERT_EQ(full.size(), members().size());
    for (uint64_t take : {0u, 1u, 7u, 60u, 1000u}) {
      for (uint64_t skip : {0u, 5u}) {
        WorkingSet got = run_steps(db, StepList{step::Collection{coll}, step::Sort{keys}, step::Skip{skip}, step::Take{take}});
        WorkingSet want(full.begin() + std::min<size_t>(skip, full.size()),
                        full.begin() + std::min<size_t>(skip + take, full.size()));
        EXPECT_EQ(got, want) << keys[0].field << " skip " << skip << " take " << take;
      }
    }
  }
}

// The grouping worked out over the parsed payloads, member values keyed by their value key
// (5 and 5.0 one group, shown as its first document stores it).
std::string reference_groups(const Database& db, const std::vector<NodeId>& ids) {
  struct G {
    std::optional<JsonValue> first;
    uint64_t rows = 0, present = 0;
    AggregateValues values;  // the value rules of SUM, AVG, MIN and MAX over parsed values
    absl::flat_hash_map<std::string, bool> distinct;
  };
  std::vector<std::string> order;
  absl::flat_hash_map<std::string, G> groups;
  for (NodeId id : ids) {
    std::optional<JsonValue> doc = read_payload_members(db, id, std::vector<std::string>{"a", "b"});
    if (!doc) continue;
    const JsonValue* a = doc->find("a");
    std::string key = a ? value_key(*a) : "null";
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) {
      order.push_back(key);
      // The null group, of documents without `a` or holding null, shows null.
      it->second.first = a ? *a : JsonValue();
    }
    G& g = it->second;
    ++g.rows;
    const JsonValue* b = doc->find("b");
    if (b && !b->is_null()) {
      g.distinct[value_key(*b)] = true;
      ++g.present;
    }
    if (b) g.values.add(*b);
  }
  std::string out;
  for (const std::string& key : order) {
    const G& g = groups[key];
    JsonValue row = JsonValue::empty_object();
    if (g.first) row.set("a", *g.first);
    row.set("n", JsonValue(g.rows));
    row.set("c", JsonValue(g.present));
    row.set("s", *g.values.sum("s"));
    row.set("av", g.values.avg());
    row.set("lo", g.values.min());
    row.set("hi", g.values.max());
    row.set("d", JsonValue(uint64_t(g.distinct.size())));
    out += row.to_json() + "\n";
  }
  return out;
}

TEST_F(ScanPathsTest, GroupingMatchesParsedPayloads) {
  auto rows = run_pipeline(QueryPlan{steps_of("SELECT a, COUNT(*) AS n, COUNT(b) AS c, SUM(b) AS s, AVG(b) AS av, "
                                              "MIN(b) AS lo, MAX(b) AS hi, COUNT(DISTINCT b) AS d FROM t GROUP BY a"),
                                     std::nullopt, &db});
  ASSERT_TRUE(rows);
  std::string got;
  for (const ResultRow& r : *rows) got += r.value->to_json() + "\n";
  EXPECT_EQ(got, reference_groups(db, members()));
}

}  // namespace
}  // namespace qd
