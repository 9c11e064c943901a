// Text expressions of MATCH select lists: "||" chains and LOWER, CONCAT, COALESCE,
// CONCAT_WS over var.field terms and string literals.
#pragma once
#include <string_view>

#include "sql/parsed_query.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// var.field, 'literal', $n bound to a string, or a call of one of the four functions.
QResult<StrExpr> parse_string_term(Parser& p);
// One term, or a Concat of two or more joined by "||".
QResult<StrExpr> parse_string_expr(Parser& p);
// The rest of a call from its "(" to its ")"; the name token (`upper_name`: LOWER, CONCAT,
// COALESCE or CONCAT_WS) is already consumed.
QResult<StrExpr> parse_string_call(Parser& p, std::string_view upper_name);
// CONCAT() or COALESCE() of nothing, with the cursor on its "(": refused in one wording by the
// select lists, WITH columns and generated columns alike.
QResult<void> refuse_call_of_nothing(const Parser& p, std::string_view upper_name);

}  // namespace qd
