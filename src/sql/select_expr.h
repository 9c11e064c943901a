// SELECT-list items of the MATCH forms (SELECT ... FROM MATCH, UNION arms, shortest path,
// multi-FROM): one item into a SelectExpr, and the arithmetic of SUM/AVG/MIN/MAX arguments.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// One item with its optional AS alias; the cursor is left on the token after it.
QResult<SelectExpr> parse_match_select_item(Parser& p);
inline QResult<SelectExpr> parse_select_expr(Parser& p) { return parse_match_select_item(p); }

// The output name of an item written without AS: "count", "sum", ... for aggregates, var.field
// for a field, the variable for a bare one.
std::string select_expr_default_name(const SelectExprForm& form);

// The name that keeps an aggregate's argument ("__AGG__SUM__a.n", "__AGG__COUNT__*"), which an
// unaliased aggregate takes when another item shares its short name; none for other forms.
std::optional<std::string> select_expr_full_name(const SelectExprForm& form);

// COUNT, SUM, AVG, MIN or MAX for an item that aggregates rows, else nothing.
std::optional<std::string_view> aggregate_function_name(const SelectExprForm& form);

// PATH_AVG ... PATH_LAST, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH (name in capitals) with
// their var and field; another name fails with "expected known PATH_* or time function,
// got `NAME`".
QResult<SelectExprForm> select_function_kind(std::string_view upper_name, std::string var,
                                             std::string field);

// Argument of SUM/AVG/MIN/MAX: terms joined by * + - /, * and / binding tighter, each level
// left to right. Stops before the first other token.
QResult<ArithExpr> parse_arith_expr(Parser& p);
// A name [. name], a number, $n bound to a number, a minus sign before a term, or ( expr ).
QResult<ArithExpr> parse_arith_term(Parser& p);

}  // namespace qd
