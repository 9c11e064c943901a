// From bound rows to result objects: the WHERE test of one row, the SELECT items (plain
// values, aggregates, path functions) and the shaping of rows into one object per row, per
// group or for the whole result. One rule per item kind whatever produced the rows: a
// member the row lacks leaves its column out (set_member_column), NOW() is integer seconds,
// COUNT is an integer, SUM/AVG/MIN/MAX take their values by AggregateValues (query/aggregate.h),
// and an aggregate without GROUP BY over no rows gives one object (COUNT 0, SUM/AVG/MIN/MAX null).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "match/walk.h"
#include "query/expr.h"
#include "query/value_compare.h"
#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

// var.field op value on a row: the variable must be bound to an object, and its member is
// compared by member_holds with the literal, or with the value the row binds to the
// referenced name (an unbound name fails).
bool row_condition_holds(const RowCond& c, const VarSource& row);

// Rows handed to the shaper one at a time; the reference is valid until the next call.
class RowAccess {
 public:
  virtual ~RowAccess() = default;
  virtual size_t size() const = 0;
  virtual const VarSource& row(size_t i) = 0;
};

// The caller orders the rows by a COUNT(*) item and keeps the first `limit`: a path that
// counts groups may build only those rows, in that order.
struct CountOrder {
  bool ascending = false;
  uint64_t limit = 0;
};

// The SELECT list, with its expressions lowered once.
class SelectPlan {
 public:
  explicit SelectPlan(const std::vector<SelectExpr>& items);
  SelectPlan(SelectPlan&&) noexcept;
  ~SelectPlan();
  // Some item is COUNT, COUNT(DISTINCT), SUM, AVG, MIN or MAX.
  bool aggregates() const { return aggregates_; }
  // Every item is COUNT(*) or NOW(): nothing is read from the rows.
  bool counts_only() const { return counts_only_; }
  // Names bound to values rather than nodes (a WITH stage's value columns): such a name
  // selected alone is a column of its own, never spread into the row.
  void keep_as_columns(const std::vector<std::string>& value_names);

  struct Item;

 private:
  friend Result<std::vector<JsonValue>> shape_rows(RowAccess&, const SelectPlan&,
                                                   const std::optional<std::vector<GroupByItem>>&, MatchBudget&);
  friend Result<JsonValue> select_row_object(const SelectPlan&, const VarSource&);
  friend Result<JsonValue> select_item_value(const SelectPlan&, size_t, const VarSource&);
  friend JsonValue select_item_fold(const SelectPlan&, size_t, RowAccess&);
  friend Result<std::vector<JsonValue>> shape_counted_groups(RowAccess&, std::span<const uint64_t>,
                                                             const SelectPlan&, const std::vector<GroupByItem>&,
                                                             MatchBudget&, std::optional<CountOrder>);
  std::vector<Item> items_;
  bool aggregates_ = false;
  bool counts_only_ = true;
};

// One object per row (nothing aggregates, no GROUP BY), one per group in first-seen order
// (GROUP BY: the key is each group value's compact JSON text, a missing one null), or one
// over all rows. Plain items read the group's first row; a bare variable that is the only
// column, bound to an object, contributes its members, and beside other columns is a column
// holding its whole value. Fails only when the budget runs out.
Result<std::vector<JsonValue>> shape_rows(RowAccess& rows, const SelectPlan& plan,
                                          const std::optional<std::vector<GroupByItem>>& group_by,
                                          MatchBudget& budget);

// The SELECT list over one row, as joins and shortest paths evaluate it: each item under
// its name (a later name replaces an earlier one), a bare variable as its whole bound value
// (not spread into columns), an aggregate over a group of this one row. A PATH_SUM past the
// float range is refused as SUM is.
Result<JsonValue> select_row_object(const SelectPlan& plan, const VarSource& row);
// The value of the plan's item `i`, not an aggregate, on one row (a WITH column computed
// as the select list computes the same text).
Result<JsonValue> select_item_value(const SelectPlan& plan, size_t i, const VarSource& row);
// The plan's aggregate item `i` folded over `rows` (a WITH stage's COUNT folds as the select
// list folds the same text).
JsonValue select_item_fold(const SelectPlan& plan, size_t i, RowAccess& rows);
// The columns an executor adds to rows for its own ends (the key an ORDER BY sorts on, the
// node whose score orders a row) and strips before the rows leave. Each name begins with
// the byte 0xFF, which no UTF-8 text holds, so neither an alias nor a payload member
// spread into a row can take it.
inline constexpr std::string_view kOrderKeyColumn = "\xff" "order_key";
inline constexpr std::string_view kScoredNodeColumn = "\xff" "scored_node";
// The node a materialized view's row comes from (its start node), which the view reads and
// strips: the row's vectors are that node's.
inline constexpr std::string_view kSourceNodeColumn = "\xff" "source_node";
inline bool is_hidden_column(std::string_view name) { return !name.empty() && name.front() == '\xff'; }

// The output column an ORDER BY key sorts on, on every road that sorts rows (MATCH, WITH
// stages, joins, views over them): "v.f", and an item the key names (OrderKey::item) reading
// v.f, sort by a hidden item named `hidden` reading v.f, which a row without the member leaves out, so
// that missing sorts before null as on the plain road; a name the list leaves out (a WITH
// value column) by a hidden item reading its value. Such an item is appended to `returns`
// and `added` set. The name of any other item the key names is that column.
std::string order_column(std::vector<SelectExpr>& returns, const OrderKey& order, std::string_view hidden,
                         bool& added);
// shape_rows with GROUP BY for rows that each stand for counts[i] walks: COUNT(*) sums the
// counts (a saturated count, or a sum of 2^64 - 1 or more, fails with count_overflow_error);
// every other item must be NOW(), a node's id or a plain value, read from the group's first
// row. With `top`, only the groups that ordering keeps.
Result<std::vector<JsonValue>> shape_counted_groups(RowAccess& rows, std::span<const uint64_t> counts,
                                                   const SelectPlan& plan, const std::vector<GroupByItem>& group_by,
                                                   MatchBudget& budget, std::optional<CountOrder> top = std::nullopt);

// The value of a GROUP BY column on a row: the member of an object (null when missing),
// the whole value of anything else, null when unbound.
JsonValue group_value(const VarSource& row, const GroupByItem& g);

}  // namespace qd
