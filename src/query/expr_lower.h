// Lowering of the stored expression forms (score expressions and CASE records) into Expr.
// The stored forms and their JSON stay as they are; only their evaluation goes through Expr.
#pragma once
#include "query/expr.h"
#include "query/plan_types.h"
#include "query/score_expr.h"

namespace qd {

// Read as a number, the result is the score.
Expr lower_score_expr(const ScoreExpr& e);

// Where the fields of a CASE's conditions are read from.
enum class CaseFields : uint8_t {
  Document,  // the document's top-level members (plain query columns; `var` is not read)
  Variable,  // the member `field` of the row variable `var` (MATCH select lists)
};
// Read as a value, the result is the CASE's value.
Expr lower_plain_case(const PlainCase& pc, CaseFields fields);

}  // namespace qd
