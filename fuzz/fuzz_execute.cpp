// libFuzzer target for statement execution. The input is lines of SQL run one after the
// other against a small database (a typed table, untyped documents, edges); a line
// starting with "?" is run as a query through the pipeline. Any statement may fail, but
// nothing may crash, and after every line the tables must agree with each other:
//  - every node with a collection is in that collection's member list, exactly once, and
//    member lists hold only such nodes;
//  - every stored payload reads as a JSON object;
//  - edge counts in both directions agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "exec/query_entry.h"
#include "exec/statement_exec.h"
#include "query/pipeline.h"
#include "util/json.h"

namespace {

using namespace qd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void seed(Database& db) {
  (void)execute_one(db,
                    "CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, s TEXT, r REAL, b BOOLEAN, at TIMESTAMPTZ, "
                    "id2 TEXT DEFAULT UUIDV4(), g TEXT GENERATED ALWAYS AS (UPPER(s)))");
  (void)execute_one(db, "INSERT INTO t (_key, n, s, r, b) VALUES ('a', 1, 'x', 1.5, true), ('b', 2, 'y', 2.5, false)");
  for (int i = 0; i < 8; ++i) {
    std::string k = std::to_string(i);
    (void)db.put("u/" + k, "{\"_collection\":\"u\",\"n\":" + k + ",\"s\":\"v" + k + "\",\"tags\":[\"a\",\"b\"],\"o\":{\"p\":" +
                               k + "}}");
  }
  db.link("u/0", "u/1", "knows");
  db.link("u/1", "u/2", "knows");
  db.link("u/2", "t/a", "owns");
  (void)db.link_meta("u/3", "u/4", "rated", "{\"w\":5,\"note\":\"ok\"}");
}

void check_tables(const Database& db) {
  uint64_t with_collection = 0;
  for (const auto& [id, node] : db.nodes()) {
    std::optional<JsonValue> v = db.payloads().read_value(node.payload_offset, node.payload_len);
    check(v && v->is_object());
    if (!node.collection_ptr()) continue;
    ++with_collection;
    auto m = db.member_list(collection_hash_of(node.collection()));
    check(m != nullptr);
    check(m->at(node.member_pos) == std::optional<NodeId>(id));
  }
  uint64_t members = 0;
  for (const auto& [h, list] : db.collection_members()) {
    list.for_each([&](NodeId id) {
      const NodeData* n = db.nodes().find(id);
      check(n && n->collection_ptr() && collection_hash_of(n->collection()) == h);
      ++members;
    });
  }
  check(members == with_collection);
  uint64_t out = 0, in = 0;
  for (const auto& [id, list] : db.edges().out_edges) out += list.size();
  for (const auto& [id, list] : db.edges().in_edges) in += list.size();
  check(out == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Database db;
  seed(db);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.front() == '?') {
      auto plan = run_query(db, line.substr(1));
      if (plan) (void)run_pipeline(std::move(*plan));
    } else {
      std::vector<JsonValue> params{JsonValue(int64_t(1)), JsonValue("x"), JsonValue(2.5), JsonValue()};
      auto n = execute_sql(db, line, std::move(params));
      if (!n) check(!n.error().to_error().message.empty());
    }
    check_tables(db);
  }
  return 0;
}
