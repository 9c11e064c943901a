// Repeated single-row INSERTs with parameters: the text of
//   INSERT INTO c (col, ...) VALUES ($i, ...)
// is lexed and read once per Database; later calls with the same text bind their values
// straight into the row text, as the parser's row preparation writes it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "exec/statement_exec.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

class Database;

struct InsertTemplate {
  std::string collection;
  CollectionHash collection_hash = 0;
  std::vector<std::string> columns;
  std::vector<uint64_t> params;  // the $n of each value, in column order
  // Set when the row's payload text can be written directly (see DirectRowPlan).
  std::optional<DirectRowPlan> plan;
  // Each member's quoted name and ":", parallel to plan->member_order.
  std::vector<std::string> member_heads;
  std::string collection_json;  // the collection name as a JSON string
  // Set for a direct template with a _key column whose names need no escapes and which
  // does not name _created_unix: its rows can be stored without the statement road.
  bool written_road = false;
};

struct StatementCache {
  // Statement text -> its template, or none for a text of any other shape.
  absl::flat_hash_map<std::string, std::optional<InsertTemplate>> entries;
  // The entry the previous call used: a loop repeating one text skips the hashing.
  const std::string* last_text = nullptr;
  const std::optional<InsertTemplate>* last_entry = nullptr;
  // Buffers of the written road, kept between calls.
  std::string slug, payload;
  std::vector<RawMemberSlice> members;
};

// Runs `sql` when it is a single-row INSERT whose values are all parameters (what
// execute_statement reports of it); none when the text must go through the parser. A row that needs nothing of the
// statement road (no table schema, no open transaction, no list value) is written straight
// into the store; any other row becomes the statement the parser would have built.
std::optional<ExecCount> run_cached_insert(Database& db, std::string_view sql, std::vector<JsonValue>& params);

}  // namespace qd
