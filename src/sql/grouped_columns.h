// The grouping rule of every road that groups rows (plain SELECT, MATCH, its WITH stages,
// SHORTEST): grouped rows, or all rows put into one by an aggregate without GROUP BY, show a
// column only where the group's keys fix its value. Each road says what its columns read;
// the rule is decided here once.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/column_text.h"
#include "sql/parsed_query.h"
#include "util/query_error.h"

namespace qd {

// What one select column that is no aggregate reads of a row.
struct GroupedColumn {
  std::string name;                  // the output name
  std::vector<std::string> members;  // the members it reads, each spelled as its road's GROUP BY key
  bool opaque = false;               // it reads more of a row than members (a score, a path)
};

// A plain road column (a member, a JSON path, a function or CASE column); nothing for one
// that reads no row (an aggregate, a call without arguments).
std::optional<GroupedColumn> grouped_column(const TypedColumn& column);
// A MATCH select item, its members spelled "var.field"; `with_values` are the WITH stage's
// value columns, each a key of its own name. Nothing for an aggregate, NOW() and a node id; a
// bare node or edge variable and v.* read the whole of it (opaque).
std::optional<GroupedColumn> grouped_column(const SelectExpr& item, std::span<const std::string_view> with_values);

// With `grouped` (a GROUP BY) or `aggregated` (an aggregate column), each column must be a
// key or read only keys: a function, arithmetic or CASE over keys is the same on every row of
// a group. Any other member showed one row's value for the whole group and is refused with
// NotGrouped naming it; an opaque column is refused naming the column. Under GROUP BY an
// ORDER BY key must be an output column (`outputs`) or a key.
QResult<void> check_grouped(std::span<const GroupedColumn> columns, bool grouped, bool aggregated,
                            std::span<const std::string> outputs, std::span<const std::string> order_keys,
                            const std::function<bool(std::string_view)>& is_key);

// The members a score sort key reads of one row: the field of each distance, vector and BM25
// call in it, spelled "var.field" when `var` is given and the field names none. Under GROUP BY
// each must be a key, as a member key must (check_grouped's `order_keys`): a score of a
// member that differs within a group ordered the groups by one row of each.
std::vector<std::string> score_key_reads(const ScoreExpr& e, const std::optional<std::string>& var = std::nullopt);

// Under SELECT DISTINCT a row is its distinct select list: an ORDER BY key outside it (`key`
// as written; `selected` tells whether the rows hold it) has no one value per row, and sorting
// by it ordered the rows by whichever duplicate came first. Refused as SQL refuses it.
QResult<void> check_distinct_order(bool distinct, std::string_view key,
                                   const std::function<bool(std::string_view)>& selected);

}  // namespace qd
