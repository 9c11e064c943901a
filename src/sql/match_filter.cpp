/*
 * Turns a BM25 or ST_DWITHIN call in a MATCH WHERE into a MatchFilter; a caller checks
 * peek_is_match_filter_fn first, then parse_match_filter reads the name, the column reference and
 * the call's remaining arguments.
 */
#include "sql/match_filter.h"

#include "sql/condition_parser.h"
#include "util/result.h"

namespace qd {

bool peek_is_match_filter_fn(const Parser& p) {
  const Token& t = p.peek();
  return t.is_ident_upper("BM25") || t.is_ident_upper("ST_DWITHIN");
}

QResult<MatchFilter> parse_match_filter(Parser& p) {
  QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
  const std::string upper = to_ascii_upper(name);
  QD_TRY(p.expect_lparen());
  // The column's variable names the node the filter tests; a bare name has none.
  QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
  std::string var;
  // With a dot, the first name read was the variable: `s.body` gives var "s" and field "body".
  if (p.eat(TokenKind::Dot)) {
    var = std::move(field);
    QD_ASSIGN_OR_RETURN(field, read_qualified_member(p));
  }
  QD_TRY(p.expect_comma());

  if (upper == "BM25") {
    QD_ASSIGN_OR_RETURN(auto query, parse_string_literal(p));
    QD_TRY(p.expect_rparen());
    // The threshold follows the closing parenthesis, so it is read after it.
    QD_ASSIGN_OR_RETURN(auto threshold, read_bm25_threshold(p));
    return MatchFilter{match_filter::Bm25{std::move(field), std::move(query), threshold, CmpOp::Gt, std::move(var)}};
  }
  if (upper == "ST_DWITHIN") {
    QD_ASSIGN_OR_RETURN(auto point, parse_point(p));
    QD_TRY(p.expect_comma());
    QD_ASSIGN_OR_RETURN(auto distance, parse_distance(p));
    QD_TRY(p.expect_rparen());
    // POINT is written longitude first and held latitude first.
    return MatchFilter{match_filter::StDWithin{point.second, point.first, distance, std::move(var), std::move(field)}};
  }
  // Any other name ends the process instead of returning an error.
  fatal("internal error: entered unreachable code: peek_is_match_filter_fn gates this");
}

}  // namespace qd
