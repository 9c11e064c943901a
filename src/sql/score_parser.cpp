/*
 * Recursive-descent parser for score expressions over the shared Parser cursor. parse_score_sum
 * folds terms joined by + and -, and parse_score_term folds unaries joined by * and /.
 * parse_score_unary peels leading minus signs, and parse_score_primary reads one operand: a
 * number, a bound parameter, a parenthesised sum, a field path or a named score function.
 * Parentheses and each unary minus take a nesting level from the Parser before recursing, and the
 * returned guard is held until the inner expression has been read.
 */
#include "sql/score_parser.h"

#include <cmath>
#include <string>
#include <utility>

#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/projection.h"

namespace qd {

namespace {

// The expected-token text used when a primary cannot start here.
constexpr std::string_view kScoreExpected =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, "
    "VECTOR_L1, ST_DISTANCE, or parentheses)";

// field "," vector ")" of the four vector functions, after their "(".
template <class V>
QResult<ScoreExpr> vector_call(Parser& p) {
  // The caller picks V; all four vector functions share the argument shape field, vector.
  QD_ASSIGN_OR_RETURN(std::string field, parse_field_ref(p));
  QD_TRY(p.expect_comma());
  QD_ASSIGN_OR_RETURN(std::vector<float> q, parse_vector_arg(p));
  QD_TRY(p.expect_rparen());
  return V{std::move(field), std::move(q)};
}

}  // namespace

QResult<ScoreExpr> parse_score_sum(Parser& p) {
  // Left fold over + and -: "a - b + c" becomes Add(Sub(a, b), c).
  return parse_left_fold(p, TokenKind::Dash, TokenKind::Plus, parse_score_term, [](TokenKind op, ScoreExpr l, ScoreExpr r) {
    return op == TokenKind::Dash ? score_sub(std::move(l), std::move(r)) : score_add(std::move(l), std::move(r));
  });
}

QResult<ScoreExpr> parse_score_term(Parser& p) {
  // Left fold over * and /: "2 * x / 4" becomes Div(Mul(2, x), 4), each operand being a unary.
  return parse_left_fold(p, TokenKind::Star, TokenKind::Slash, parse_score_unary, [](TokenKind op, ScoreExpr l, ScoreExpr r) {
    return op == TokenKind::Star ? score_mul(std::move(l), std::move(r)) : score_div(std::move(l), std::move(r));
  });
}

QResult<ScoreExpr> parse_score_unary(Parser& p) {
  if (!p.at(TokenKind::Dash)) return parse_score_primary(p);
  // The guard is taken before consuming the '-' and lives through the recursive call, so "- - x"
  // holds two levels while becoming Neg(Neg(x)).
  QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
  p.advance();
  QD_ASSIGN_OR_RETURN(ScoreExpr inner, parse_score_unary(p));
  return score_neg(std::move(inner));
}

QResult<ScoreExpr> parse_score_primary(Parser& p) {
  switch (p.peek_kind()) {
    case TokenKind::Num:
      // Digits alone stay the integer, so that arithmetic past 2^53 keeps every digit.
      return ScoreExpr(score::Lit{number_token_value(p.next_token())});
    case TokenKind::Param: {
      const Token& t = p.next_token();
      // An unknown parameter index fails inside param(); a bound non-number is refused with the
      // parameter's index and "number", and a number becomes a literal.
      QD_ASSIGN_OR_RETURN(const JsonValue* v, p.param(t.param));
      if (!v->is_number()) return std::unexpected(QueryError::param_type(t.param, "number"));
      return ScoreExpr(score::Lit{*v});
    }
    case TokenKind::LParen: {
      // The nesting level is held until the closing parenthesis has been checked.
      QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
      p.advance();
      QD_ASSIGN_OR_RETURN(ScoreExpr e, parse_score_sum(p));
      QD_TRY(p.expect_rparen());
      return e;
    }
    // Identifiers are handled after the switch, where function names are told apart from fields.
    case TokenKind::Ident:
      break;
    case TokenKind::Str:  // a double-quoted member name, which may be spelled like a keyword
      QD_TRY(refuse_constant_order_key(p, "a score expression's"));
      // A quoted name is always a field path, even when spelled like BM25 or a keyword, after
      // refuse_constant_order_key has had its say.
      return ScoreExpr(score::Field{parse_field_path(p, std::string(p.next_token().text))});
    case TokenKind::Kw:
      // An unquoted keyword here gets the "expected a name" error rather than the generic one.
      return std::unexpected(p.error_expected_name(kScoreExpected));
    default:
      return std::unexpected(p.error_got(kScoreExpected));
  }

  const Token& t = p.next_token();
  std::string upper = to_ascii_upper(t.text);
  // Function names match case-insensitively through `upper`; any other identifier, such as "rank"
  // or "a.b", is a field path.
  const bool fn = upper == "BM25" || upper == "BM25_NORM" || upper == "VECTOR_COSINE" ||
                  upper == "VECTOR_L2" || upper == "VECTOR_DOT" || upper == "VECTOR_L1" ||
                  upper == "ST_DISTANCE" || upper == "SEARCH_SCORE";
  if (!fn) return ScoreExpr(score::Field{parse_field_path(p, std::move(t.text))});

  // A recognised function name must be followed by "(", so a field literally named bm25 has to be
  // double-quoted.
  QD_TRY(p.expect_lparen());
  if (upper == "BM25" || upper == "BM25_NORM") {
    QD_ASSIGN_OR_RETURN(std::string field, parse_field_ref(p));
    QD_TRY(p.expect_comma());
    QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
    if (upper == "BM25") {
      QD_TRY(p.expect_rparen());
      return ScoreExpr(score::Bm25{std::move(field), std::move(query)});
    }
    // Without a third argument k stays 1.0, so BM25_NORM(f, 'q') normalises as score / (1 +
    // score).
    double k = 1.0;
    if (p.eat(TokenKind::Comma)) {
      QD_ASSIGN_OR_RETURN(k, p.expect_number());
      // score / (k + score) ranks only for k > 0: 0 makes every match 1, a negative k divides by 0.
      if (!(k > 0) || !std::isfinite(k))
        return std::unexpected(QueryError::invalid_value("BM25_NORM k must be a positive number, got " +
                                                         format_f64_plain(k)));
    }
    QD_TRY(p.expect_rparen());
    return ScoreExpr(score::Bm25Norm{std::move(field), std::move(query), k});
  }
  if (upper == "VECTOR_COSINE") return vector_call<score::VectorCosine>(p);
  if (upper == "VECTOR_L2") return vector_call<score::VectorL2>(p);
  if (upper == "VECTOR_DOT") return vector_call<score::VectorDot>(p);
  if (upper == "VECTOR_L1") return vector_call<score::VectorL1>(p);
  if (upper == "ST_DISTANCE") {
    QD_ASSIGN_OR_RETURN(std::string field, parse_field_ref(p));
    QD_TRY(p.expect_comma());
    QD_ASSIGN_OR_RETURN(auto pt, parse_point(p));
    QD_TRY(p.expect_rparen());
    // StDistance receives the parsed point's second element before its first, so the order of this
    // pair matters.
    return ScoreExpr(score::StDistance{std::move(field), pt.second, pt.first});
  }
  // SEARCH_SCORE
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  // Reached only for SEARCH_SCORE, the one name in `fn` not handled above; its single argument is
  // the string literal read just before.
  QD_TRY(p.expect_rparen());
  return ScoreExpr(score::SearchScore{std::move(query)});
}

}  // namespace qd
