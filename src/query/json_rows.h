// Finishing row lists: the ORDER BY order of row members, sorting row objects by output
// columns, DISTINCT over rows, and the last step of queries whose rows are built as JSON
// objects (order, limit, wrap as ResultRow).
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/pipeline.h"
#include "query/step.h"
#include "util/json.h"

namespace qd {

// The ORDER BY of a shortest-path or multi-FROM query: one output column.
struct OrderByColumn {
  std::string column;
  bool ascending = true;
};

// Three-way order of two member values (null pointer = missing): missing first; two texts
// by unsigned bytes (a proper prefix first); two numbers by exact value (NaN last); false
// before true; every other pair equal. Not a total order across kinds: for
// sorting use compare_row_sort_keys.
std::weak_ordering order_json_values(const JsonValue* a, const JsonValue* b);

// The total order with which rows are sorted by a member, ascending (null pointer =
// missing): the kinds in sort_rank's order, as the documents of a plain ORDER BY sort; false
// before true, numbers by value (NaN last), texts by their bytes, arrays and objects as sort_compare.
// It agrees with order_json_values wherever that one tells two values apart.
std::weak_ordering compare_row_sort_keys(const JsonValue* a, const JsonValue* b);

// Stable sort of row objects by one member (looked up at the top level by exact name).
// Descending reverses the order; equal keys keep their input order. With `no_value_last` the
// column is worked out by arithmetic, whose null is no value: such rows go last in either
// direction, as a plain ORDER BY puts a quotient by zero.
void sort_rows_by_order_key(std::vector<JsonValue>& rows, std::string_view column, bool ascending,
                            bool no_value_last = false);

// Stable sort of result rows by several keys, each a member of the row value; the first
// unequal key decides.
void sort_result_rows(std::vector<ResultRow>& rows, std::span<const SortKey> keys);

// Orders the rows by the column (when given), keeps the first `limit` (when given) and
// wraps each as a ResultRow with the empty slug and node id 0.
std::vector<ResultRow> finish_json_rows(std::vector<JsonValue> rows, const std::optional<OrderByColumn>& order,
                                        std::optional<uint64_t> limit);

// The one keeping of DISTINCT and UNION rows: a row is kept when no earlier row has its value
// (values_equal, so 5 and 5.0 alike; a text row by the value it writes; "null" for a row
// without a value), and a kept row shows its value as stored: of 5 and 5.0 the first.
// Slug and node id take no part.
class DistinctRows {
 public:
  bool keep(ResultRow& row);

 private:
  absl::flat_hash_set<std::string> seen_;
};

// DISTINCT over a whole list, in order (DistinctRows).
void dedupe_rows(std::vector<ResultRow>& rows);

}  // namespace qd
