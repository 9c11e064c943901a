// Lowering of the parsed MATCH select-list expressions (ArithExpr, StrExpr, WithExpr) into
// Expr, for the evaluator the MATCH executor reads rows with. A row's variables are bound
// through ExprScope::vars.
#pragma once
#include "query/expr.h"
#include "sql/parsed_query.h"

namespace qd {

// The argument of SUM/AVG/MIN/MAX, read as a number: a field is the member's numeric value,
// else 0. With `own_number`, a field that is not a number reads the variable's own number
// instead, and the field "*" names the variable's own value (an aggregate over a WITH
// alias that holds a number).
Expr lower_arith_expr(const ArithExpr& e, bool own_number = false);
// A text column, read as a text (LOWER as the plain road reads it: null for no text). A
// member without a variable is the plain road's member of the row (a generated column's).
Expr lower_str_expr(const StrExpr& e);
// A WITH item's expression: read as a value it is the bound value or member (null when
// missing), or the arithmetic as a finite float (else null); read as a number, 0 for
// anything that is not one.
Expr lower_with_expr(const WithExpr& e);

}  // namespace qd
