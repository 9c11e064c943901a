#include "sql/string_expr.h"

#include <string>
#include <utility>
#include <vector>

#include "sql/condition_parser.h"
#include "sql/literal.h"

namespace qd {

namespace {

bool is_string_function(std::string_view upper) {
  return upper == "LOWER" || upper == "CONCAT" || upper == "COALESCE" || upper == "CONCAT_WS";
}

// parse_string_expr, then more after each ",".
QResult<std::vector<StrExpr>> string_args(Parser& p) {
  std::vector<StrExpr> items;
  QD_ASSIGN_OR_RETURN(StrExpr first, parse_string_expr(p));
  items.push_back(std::move(first));
  while (p.eat(TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p));
    items.push_back(std::move(e));
  }
  return items;
}

}  // namespace

QResult<StrExpr> parse_string_term(Parser& p) {
  // The constants the plain road's CONCAT takes, read by its reader.
  if (at_function_constant(p)) {
    QD_ASSIGN_OR_RETURN(JsonValue v, parse_function_constant(p));
    return StrExpr(strx::Lit{std::move(v)});
  }
  if (p.at(TokenKind::Str)) return std::unexpected(quoted_name_as_value(p.peek().text));
  if (!p.at(TokenKind::Ident)) {
    return std::unexpected(
        p.error_got("string expression (var.field, 'literal', $n, concat_ws, lower, coalesce)"));
  }
  const Token& t = p.next_token();
  std::string upper = to_ascii_upper(t.text);
  if (p.at(TokenKind::LParen) && is_string_function(upper)) return parse_string_call(p, upper);
  if (p.eat(TokenKind::Dot)) {
    QD_ASSIGN_OR_RETURN(std::string field, read_qualified_member(p));
    return StrExpr(strx::Field{std::move(t.text), std::move(field)});
  }
  return std::unexpected(QueryError::expected("var.field or a string function", t.text));
}

QResult<StrExpr> parse_string_expr(Parser& p) {
  QD_ASSIGN_OR_RETURN(StrExpr first, parse_string_term(p));
  if (!p.at(TokenKind::Concat)) return first;
  std::vector<StrExpr> items;
  items.push_back(std::move(first));
  while (p.eat(TokenKind::Concat)) {
    QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_term(p));
    items.push_back(std::move(e));
  }
  return StrExpr(strx::Concat{std::move(items)});
}

QResult<void> refuse_call_of_nothing(const Parser& p, std::string_view upper) {
  if (!p.at(TokenKind::LParen) || !p.peek_at(1).is(TokenKind::RParen)) return {};
  return std::unexpected(QueryError::invalid_value(std::string(upper) +
                                                   "() of no argument is not supported: name one or more members or texts"));
}

QResult<StrExpr> parse_string_call(Parser& p, std::string_view upper) {
  QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
  if (upper == "CONCAT" || upper == "COALESCE") QD_TRY(refuse_call_of_nothing(p, upper));
  QD_TRY(p.expect_lparen());
  StrExpr out;
  if (upper == "LOWER") {
    QD_ASSIGN_OR_RETURN(StrExpr arg, parse_string_expr(p));
    out = strx::Lower{std::move(arg)};
  } else if (upper == "CONCAT" || upper == "COALESCE") {
    QD_ASSIGN_OR_RETURN(std::vector<StrExpr> items, string_args(p));
    if (upper == "CONCAT") out = strx::Concat{std::move(items)};
    else out = strx::Coalesce{std::move(items)};
  } else if (upper == "CONCAT_WS") {
    QD_ASSIGN_OR_RETURN(std::string sep, parse_string_literal(p));
    std::vector<StrExpr> items;
    while (p.eat(TokenKind::Comma)) {
      QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p));
      items.push_back(std::move(e));
    }
    out = strx::ConcatWs{std::move(sep), std::move(items)};
  } else {
    // Callers check the name first; refuse rather than guess.
    return std::unexpected(QueryError::invalid_value("unknown string function " + std::string(upper)));
  }
  QD_TRY(p.expect_rparen());
  return out;
}

}  // namespace qd
