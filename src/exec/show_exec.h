// SHOW statements: what a database holds, computed from its in-memory tables. Reads only.
//
//   SHOW TABLES (or SHOW TABLE alone)         {"name", "count", "size_bytes"} per collection
//   SHOW CREATE TABLE t (or SHOW TABLE t)     {"ddl"}: the declared table's CREATE TABLE line
//   SHOW t                                    {"field", "type", "primary_key", "source"} per
//                                             declared column, or {"field", "type", "source"}
//                                             per field inferred from the payloads
//   SHOW EDGES [FROM a] [TO b]                {"from", "type", ["to",] "count"}
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/pipeline.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

class Database;

// Parses one SHOW statement (tokens after the form are not examined) and answers it. Rows
// have an empty slug, node id 0 and a JSON object as value. Errors: the lexer's, "expected
// SHOW, got `...`", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `...`",
// "expected TABLE, got `...`", and the name reader's.
QResult<std::vector<ResultRow>> show_statement(const Database& db, std::string_view text);

// Edge counts by type name, and by (source collection, type name, target collection); an
// end outside every collection (stored without one, or never stored) has none, a null in its row.
using EdgeTypeCounts = absl::flat_hash_map<std::string, uint64_t>;
using EdgeTripleCounts =
    absl::flat_hash_map<std::tuple<std::optional<std::string>, std::string, std::optional<std::string>>, uint64_t>;

// The row makers of SHOW EDGES: one row object per count-table entry, in the table's own
// order (the statement sorts them).
// {"count", "from", "type"}
std::vector<JsonValue> show_edges_rows_next(const EdgeTypeCounts& counts, std::string_view from);
// {"count", "from", "to", "type"}
std::vector<JsonValue> show_edges_rows_next_2(const EdgeTypeCounts& counts, std::string_view from,
                                              std::string_view to);
// {"count", "from", "to", "type"}
std::vector<JsonValue> show_edges_rows_next_3(const EdgeTripleCounts& counts);

}  // namespace qd
