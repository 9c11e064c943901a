// Score expressions: numbers, fields, BM25, BM25_NORM, SEARCH_SCORE, VECTOR_COSINE / L2 /
// DOT / L1, ST_DISTANCE and parentheses, with unary minus, * and /, + and -
// (tightest first; each binary level left-associative).
#pragma once
#include "query/score_expr.h"
#include "sql/parser.h"
#include "util/query_error.h"

namespace qd {

// term { ("+" | "-") term } -> Add / Sub.
QResult<ScoreExpr> parse_score_sum(Parser& p);
// unary { ("*" | "/") unary } -> Mul / Div.
QResult<ScoreExpr> parse_score_term(Parser& p);
inline QResult<ScoreExpr> parse_score_product(Parser& p) { return parse_score_term(p); }
// "-" unary -> Neg; otherwise a primary.
QResult<ScoreExpr> parse_score_unary(Parser& p);
// One primary; a function name always needs its "(".
QResult<ScoreExpr> parse_score_primary(Parser& p);

}  // namespace qd
