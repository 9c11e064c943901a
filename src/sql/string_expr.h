// The scalar expressions of select lists, one reader for every road: the plain select list,
// MATCH, WITH and SHORTEST select lists. "||" chains, LOWER, CONCAT, COALESCE, CONCAT_WS and
// the other scalar functions over members and constants, nested in any order.
#pragma once
#include <string>
#include <string_view>

#include "query/column_text.h"
#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// How a term names a member: `var.field` on the graph roads, a bare name on the plain road
// (a Field with an empty var).
enum class TermNames : uint8_t { Qualified, Bare };

// A member, 'literal', $n, or a call of a scalar function.
QResult<StrExpr> parse_string_term(Parser& p, TermNames names = TermNames::Qualified);
// One term, or a Concat of two or more joined by "||".
QResult<StrExpr> parse_string_expr(Parser& p, TermNames names = TermNames::Qualified);
// Whether `upper_name` is a scalar function this reader takes.
bool is_scalar_function(std::string_view upper_name);
// The rest of a call from its "(" to its ")"; the name token (`upper_name`, one
// is_scalar_function takes) is already consumed.
QResult<StrExpr> parse_string_call(Parser& p, std::string_view upper_name, TermNames names = TermNames::Qualified);
// CONCAT() or COALESCE() of nothing, with the cursor on its "(": refused in one wording by the
// select lists, WITH columns and generated columns alike.
QResult<void> refuse_call_of_nothing(const Parser& p, std::string_view upper_name);

// True when `name` reads back bare: one plain word that is no keyword.
bool is_plain_sql_name(std::string_view name);
// `name` as a statement reads it back: bare when is_plain_sql_name, else double-quoted.
std::string sql_name(const std::string& name);
// The text of `e` that parse_string_expr reads back as `e` (a generated column's declaration
// as kept with the table and shown by its DDL): names as sql_name writes them, every call by
// its name, a "||" chain as CONCAT, whose value it has.
std::string str_expr_sql(const StrExpr& e);

// The function column text of an expression that is a call or a "||" chain (CONCAT), a
// Field's member written var.field: the plain road's column, and the name every road gives
// the expression written without AS (output_column_name of it).
std::string str_expr_column(const StrExpr& e);
// The argument `e` is in such a column text.
FunctionArg str_expr_arg(const StrExpr& e);

}  // namespace qd
