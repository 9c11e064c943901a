// libFuzzer target for the MATCH executor. The input is one query text, run against a
// small fixed graph built once per process (queries only read): people and places with
// numbers, strings, arrays, nested objects and nulls, a place whose payload passes 64 KiB
// with its large member in the middle, a directed cycle, self-loops, parallel edges of
// different types, edges with attributes, an edge to a slug that is no node, a hub with a
// few hundred neighbours, and built btree indexes so the index answers of the walk
// filters run. The match row cap is low so a runaway pattern fails fast with its error.
// Any query may fail, but nothing may crash, and a MATCH select or union that succeeds
// answers only with JSON objects (no slug, no node); a select keeps to its LIMIT, and
// the rows of a DISTINCT select and of a union are distinct.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/field_indexes.h"
#include "exec/query_entry.h"
#include "exec/statement_exec.h"
#include "query/pipeline.h"
#include "sql/query_text.h"
#include "util/json.h"

namespace {

using namespace qd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void put(Database& db, const std::string& slug, const std::string& json) { check(db.put(slug, json).has_value()); }
void link(Database& db, const std::string& from, const std::string& to, std::string_view type) {
  check(db.link(from, to, type).has_value());
}
void link_meta(Database& db, const std::string& from, const std::string& to, std::string_view type,
               std::string_view meta) {
  check(db.link_meta(from, to, type, meta).has_value());
}

const char* const kNames[] = {"Ann", "Bob", "ann", "Émile", "Zoe", "bo", "Cleo", "", "Ann Lee", "Dan", "Eve", "Finn"};
const char* const kCities[] = {"Oslo", "Rome", "Lima"};

void seed(Database& db) {
  check(execute_one(db, "SET MAX_MATCH_ROWS = 20000").has_value());
  check(execute_one(db, "CREATE INDEX ON people USING btree (age)").has_value());
  check(execute_one(db, "CREATE INDEX ON items USING btree (n)").has_value());
  for (int i = 0; i < 12; ++i) {
    std::string k = "p" + std::to_string(i);
    std::string age = i % 5 == 4 ? "null" : i == 7 ? "\"30\"" : i == 9 ? "30.0" : std::to_string(18 + i * 4);
    std::string doc = "{\"_collection\":\"people\",\"name\":\"" + std::string(kNames[i]) + "\"";
    if (i != 6) doc += ",\"age\":" + age;
    doc += ",\"city\":\"" + std::string(kCities[i % 3]) + "\",\"tags\":[\"t" + std::to_string(i % 4) +
           "\",1,null],\"addr\":{\"zip\":" + std::to_string(1000 + i) + ",\"geo\":{\"lat\":" +
           std::to_string(i) + ".5}},\"nick\":null,\"score\":" + std::to_string(i * 0.25) + "}";
    put(db, "people/" + k, doc);
  }
  put(db, "places/oslo", "{\"_collection\":\"places\",\"name\":\"Oslo\",\"pop\":700000,\"tags\":[]}");
  put(db, "places/rome", "{\"_collection\":\"places\",\"name\":\"Rome\",\"pop\":2800000,\"o\":{}}");
  put(db, "places/lima", "{\"_collection\":\"places\",\"name\":\"Lima\",\"pop\":null}");
  put(db, "places/big", "{\"_collection\":\"places\",\"name\":\"Big\",\"blob\":\"" + std::string(70000, 'x') +
                            "\",\"pop\":5,\"tail\":[1,2,3]}");
  put(db, "hubs/h", "{\"_collection\":\"hubs\",\"name\":\"hub\",\"n\":-1}");
  for (int i = 0; i < 300; ++i) {
    std::string k = std::to_string(i);
    put(db, "items/i" + k, "{\"_collection\":\"items\",\"n\":" + k + ",\"s\":\"v" + std::to_string(i % 7) + "\"}");
    link(db, "hubs/h", "items/i" + k, "has");
    if (i % 50 == 0) link(db, "items/i" + k, "hubs/h", "back");
  }
  // A directed cycle, self-loops, parallel edges of different types.
  for (int i = 0; i < 4; ++i) link(db, "people/p" + std::to_string(i), "people/p" + std::to_string((i + 1) % 4), "knows");
  link(db, "people/p4", "people/p4", "knows");
  link(db, "places/oslo", "places/oslo", "near");
  link(db, "people/p1", "people/p2", "likes");
  link(db, "people/p1", "people/p2", "knows");
  link_meta(db, "people/p1", "people/p2", "rated", "{\"w\":5,\"note\":\"ok\"}");
  link_meta(db, "people/p5", "people/p6", "knows", "{\"since\":2019,\"tags\":[\"a\"]}");
  for (int i = 0; i < 12; ++i) {
    std::string place = std::string("places/") + (i % 4 == 3 ? "big" : i % 3 == 0 ? "oslo" : i % 3 == 1 ? "rome" : "lima");
    link_meta(db, "people/p" + std::to_string(i), place, "lives", "{\"from\":" + std::to_string(2000 + i) + "}");
  }
  link(db, "people/p6", "places/atlantis", "visited");  // no such node
  link(db, "places/rome", "places/lima", "road");
  link(db, "places/lima", "places/big", "road");
  link(db, "places/big", "hubs/h", "road");
  link(db, "people/p0", "hubs/h", "owns");
  link(db, "people/p8", "items/i3", "owns");
  field_indexes(db).build(db, collection_hash_of("people"), "age");
  field_indexes(db).build(db, collection_hash_of("items"), "n");
  check(field_indexes(db).btree_index(collection_hash_of("items"), "n") != nullptr);
}

const Database& graph() {
  static Database* db = [] {
    auto* d = new Database();
    seed(*d);
    return d;
  }();
  return *db;
}

bool rows_distinct(const std::vector<ResultRow>& rows) {
  absl::flat_hash_set<std::string> seen;
  for (const ResultRow& r : rows) {
    if (!seen.insert(r.value->to_json()).second) return false;
  }
  return true;
}

// What a MATCH select or union promises of its rows.
struct Expect {
  bool match = false;
  bool distinct = false;
  std::optional<uint64_t> limit;
};

Expect expect_of(const ParsedQuery& q) {
  if (const auto* s = std::get_if<pq::Select>(&q.base())) {
    // Graph mode answers one row whatever its LIMIT, which counts start nodes.
    return {true, s->query.distinct, s->query.graph ? std::nullopt : s->query.limit};
  }
  if (std::holds_alternative<pq::Union>(q.base())) return {true, true, std::nullopt};
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Database& db = graph();
  if (starts_with_show_word(text)) {
    (void)query_rows(db, text);
    return 0;
  }
  auto parsed = parse_query_text(text, {});
  if (!parsed) return 0;
  const Expect expect = expect_of(*parsed);
  auto plan = run_prepared_query(db, std::move(*parsed));
  if (!plan) {
    check(!plan.error().message.empty());
    return 0;
  }
  auto rows = run_pipeline(std::move(*plan));
  if (!rows || !expect.match) return 0;
  for (const ResultRow& r : *rows) check(r.value && r.value->is_object() && r.slug.empty() && r.node_id == 0);
  if (expect.limit) check(rows->size() <= *expect.limit);
  if (expect.distinct) check(rows_distinct(*rows));
  return 0;
}
