// SELECT-list items of a plain collection query: projection column texts (marker forms the
// executor decodes) and score projections. A scalar expression is read by sql/string_expr,
// the reader of every select list, and written as the column of its call.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/column_text.h"
#include "query/plan_types.h"
#include "query/score_expr.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

namespace select_item {
struct Column {  // a projection column text
  std::string text;
  bool operator==(const Column&) const = default;
};
struct UnaliasedBm25 {  // exactly one BM25(field, 'q') call without AS
  std::string field;
  std::string query;
  bool operator==(const UnaliasedBm25&) const = default;
};
struct Score {  // any score expression with AS alias
  ScoreExpr expr;
  std::string alias;
  bool operator==(const Score&) const = default;
};
}  // namespace select_item
using SelectItem = std::variant<select_item::Column, select_item::UnaliasedBm25, select_item::Score>;

// Separator between an alias and the column text in "__AS__" + alias + "\x01" + text.
inline constexpr char kAliasSeparator = kAliasByte;

// A select item that is a constant (a quoted text, a number, TRUE, FALSE, NULL, a $n) has no
// column on any road: refused here, naming it, before a road reads it as a member name. A
// quoted text that starts a JSON path ("a b"->'c') is the path's first key.
QResult<void> refuse_constant_item(const Parser& p);

// The branches of a CASE after its keyword, through END, on every road that reads one:
// WHEN <member> <tests> THEN value, repeated, then at most one ELSE value. `read_member`
// reads the member (its var and field); the tests after it are read as a graph condition's
// (read_member_tests: one comparison, or BETWEEN). NOT, AND and OR there are refused in
// words. A second ELSE is refused: read as the last one, it dropped a value the text gave.
QResult<PlainCase> parse_case_body(Parser& p, const std::function<QResult<CaseCond>(Parser&)>& read_member);

// One item of a plain SELECT list (the caller handles *, DISTINCT and commas).
QResult<SelectItem> parse_select_item(Parser& p);

// The name already read, followed by optional -> / ->> steps: the name itself, or its
// JSON-path column text (query/column_text.h). Cannot fail.
std::string parse_field_path(Parser& p, std::string name);

// The arguments and ")" of an aggregate call named `fname` (SUM AVG MIN MAX COUNT), the
// cursor just after "(": a field, or for COUNT also `*` or DISTINCT field. Returns the
// aggregate column text "__AGG__{F}__{arg}" (F is COUNTD for COUNT DISTINCT).
QResult<std::string> read_aggregate_call(Parser& p, std::string fname);

// An aggregate's argument at the cursor that is a constant (a quoted text, a number, $n, TRUE,
// FALSE, NULL): refused, since a quoted text is a text, never the member it spells.
QResult<void> refuse_constant_aggregate_argument(const Parser& p, std::string_view fname);

// DATE_TRUNC's unit, a string literal known when the text is read: an unknown unit
// ('decade') is refused with InvalidValue, where it gave null on every row.
QResult<std::string> read_truncation_unit(Parser& p);

// A time function's call (YEAR ... DOW, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH, and DATE_TRUNC
// with its unit first) where a condition tests a member, `name` in upper case and the cursor on
// "(": its function column text. A constant there is refused (refuse_quoted_member) rather
// than read as the member it spells; a select list reads its calls with sql/string_expr.
QResult<std::string> parse_time_call(Parser& p, const std::string& name);

// A row keeps one value per name, so two items under one name lose one column, also when
// one item is written twice. Fails naming the column when two items share a name, defaulted
// or aliased alike.
QResult<void> check_output_names(std::span<const std::string> names);

// One select item's name: the one it goes by, and for an item written without AS that is
// named by its function alone ("sum", "count", "_bm25_body_score"), the name that keeps its
// argument too ("__AGG__SUM__n", "__FUNC__BM25__body__'graph'").
struct ItemName {
  std::string name;
  std::optional<std::string> full;
};

// The output names of a select list: an item keeps its short name while no other item goes
// by it, and takes its full name when another does, so two different questions (SUM(n),
// SUM(f)) stand side by side; the names are then checked as check_output_names does, so
// one question asked twice is still refused.
QResult<std::vector<std::string>> settle_output_names(const std::vector<ItemName>& items);

// The name of an unaliased BM25(field, 'query') column: short, or with the query (`full`).
std::string bm25_column_name(std::string_view field, std::string_view query, bool full);

}  // namespace qd
