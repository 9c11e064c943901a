#include "sql/condition_parser.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/geometry.h"
#include "format/names.h"
#include "query/plan_types_json.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/projection.h"
#include "sql/score_parser.h"
#include "sql/spatial_parser.h"
#include "util/value_equal.h"

namespace qd {

namespace {

constexpr std::string_view kComparisonExpected =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";

std::string_view json_kind_text(const JsonValue& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "a boolean";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "a number";
}

// BETWEEN low AND high: two numbers, or else one group of the two comparisons, marked as the
// range of `field`: two texts are both ends of the text order, and a number and a text are one
// range only where the member reads both as one kind (a time), which the binder judges.
QResult<Condition> parse_between(Parser& p, std::string field) {
  QD_ASSIGN_OR_RETURN(auto bounds, read_between_bounds(p, field));
  auto& [low, high] = bounds;
  if (low.is_number() && high.is_number())
    return cond::Between{std::move(field), NumberBound::of(low), NumberBound::of(high)};
  std::string written = field;
  ConditionList both;
  both.push_back(cond::Compare{field, std::move(low), CmpOp::Gte});
  both.push_back(cond::Compare{std::move(field), std::move(high), CmpOp::Lte});
  std::vector<ConditionList> groups;
  groups.push_back(std::move(both));
  return cond::Or{std::move(groups), std::move(written)};
}

// The largest typo budget every term of up to 63 characters is searched with; past it the
// automaton may not be built and the term would be matched exactly instead.
constexpr uint64_t kMaxTypos = 2;

// "(" value {"," value} ")" of IN and NOT IN, with the size limit checked once all values
// are read.
QResult<std::vector<JsonValue>> parse_in_list(Parser& p) {
  QD_TRY(p.expect_lparen());
  std::vector<JsonValue> values;
  QD_ASSIGN_OR_RETURN(JsonValue first, parse_literal(p));
  values.push_back(std::move(first));
  while (p.eat(TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(JsonValue v, parse_literal(p));
    values.push_back(std::move(v));
  }
  if (values.size() > kMaxInListValues) {
    return std::unexpected(
        QueryError::invalid_value("IN list too large (> " + std::to_string(kMaxInListValues) + ")"));
  }
  QD_TRY(p.expect_rparen());
  return values;
}

// The value list of = ANY(...) (`spread` true: a single array value gives its elements) and
// of @> (a single value stays one value).
QResult<std::vector<JsonValue>> parse_value_list(Parser& p, bool spread) {
  std::vector<JsonValue> out;
  if (p.at(TokenKind::Param)) {
    const Token& t = p.next_token();
    QD_ASSIGN_OR_RETURN(const JsonValue* v, p.param(t.param));
    if (v->is_array()) return v->as_array();
    out.push_back(*v);
    return out;
  }
  if (p.eat(TokenKind::LBracket)) {
    while (!p.eat(TokenKind::RBracket)) {
      if (p.eat(TokenKind::Comma)) continue;
      QD_ASSIGN_OR_RETURN(JsonValue v, parse_literal(p));
      out.push_back(std::move(v));
    }
    return out;
  }
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_literal(p));
  if (spread && v.is_array()) return std::move(v.as_array());
  out.push_back(std::move(v));
  return out;
}

QResult<Condition> parse_aggregate_condition(Parser& p, std::string fname) {
  p.advance();  // "("
  // MIN and MAX give a member's own value, a text too; the others count and add numbers.
  const bool texts_order = fname == "MIN" || fname == "MAX";
  QD_ASSIGN_OR_RETURN(std::string field, read_aggregate_call(p, std::move(fname)));
  auto op = cmp_op_from_token(p.peek_kind());
  // BETWEEN, IS NULL, IN ...: read as on the aggregate's alias, which names the same column.
  if (!op) return parse_comparison(p, std::move(field));
  p.advance();
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_literal(p));
  QD_TRY(check_ordered_bound(field, *op, v, texts_order));
  return cond::Compare{std::move(field), std::move(v), *op};
}

QResult<Condition> parse_search(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  std::optional<uint32_t> typo;
  if (p.eat(TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(std::string name, p.expect_name());
    if (!eq_ignore_ascii_case(name, "typo")) {
      return std::unexpected(QueryError::expected("typo", name));
    }
    if (!p.at(TokenKind::Eq)) return std::unexpected(p.error_got("=> or ="));
    p.advance();
    p.eat(TokenKind::Gt);  // typo => n reads as typo = n
    // An integer is named as written: its float would round one beyond 2^53.
    std::string written;
    if (const Token& t = p.peek(); t.is(TokenKind::Num) && t.whole) {
      written = t.text;
    } else if (t.is(TokenKind::Param)) {
      if (auto v = p.param(t.param); v && ((*v)->kind() == JsonValue::Kind::U64 || (*v)->kind() == JsonValue::Kind::I64))
        written = (*v)->to_json();
    }
    QD_ASSIGN_OR_RETURN(double n, p.expect_number());
    if (!(n >= 0.0 && n <= double(kMaxTypos)) || std::trunc(n) != n) {
      return std::unexpected(QueryError::invalid_value("SEARCH typo must be a whole number from 0 to " +
                                                       std::to_string(kMaxTypos) + ", got " +
                                                       (written.empty() ? format_f64_plain(n) : written)));
    }
    typo = uint32_t(n);
  }
  QD_TRY(p.expect_rparen());
  return cond::Search{std::move(query), typo};
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// A number and a text, or any other kind, have no range between them.
QResult<void> check_between_bounds(const std::string& field, const JsonValue& low, const JsonValue& high) {
  if ((low.is_number() && high.is_number()) || (low.is_string() && high.is_string())) return {};
  return std::unexpected(QueryError::invalid_value("comparison `" + field +
                                                   " BETWEEN` needs two numeric or two text bounds, got " +
                                                   std::string(json_kind_text(low)) + " and " +
                                                   std::string(json_kind_text(high))));
}

QResult<void> check_between_tests(const std::string& field, std::span<const MemberTest> tests) {
  if (tests.size() != 2) return {};
  return check_between_bounds(field, tests[0].second, tests[1].second);
}

QResult<std::pair<JsonValue, JsonValue>> read_between_bounds(Parser& p, const std::string& field) {
  QD_ASSIGN_OR_RETURN(JsonValue low, parse_literal(p));
  QD_TRY(p.expect_keyword(Keyword::And, "AND"));
  QD_ASSIGN_OR_RETURN(JsonValue high, parse_literal(p));
  QD_TRY(check_ordered_bound(field, CmpOp::Gte, low, true));
  QD_TRY(check_ordered_bound(field, CmpOp::Lte, high, true));
  return std::pair{std::move(low), std::move(high)};
}

QResult<void> check_ordered_bound(const std::string& field, CmpOp op, const JsonValue& v, bool texts_order) {
  if (op == CmpOp::ILike && !v.is_string()) {
    return std::unexpected(QueryError::invalid_value("`" + field + " ILIKE` needs a text pattern, got " +
                                                     std::string(json_kind_text(v))));
  }
  if (!is_ordered(op) || v.is_number() || (texts_order && v.is_string())) return {};
  return std::unexpected(QueryError::invalid_value(
      "comparison `" + field + " " + std::string(cmp_op_symbol(op)) + "` needs a " +
      (texts_order ? "numeric or text" : "numeric") + " bound, got " +
      std::string(json_kind_text(v))));
}

QResult<ConditionList> parse_and_conditions(Parser& p) {
  ConditionList out;
  QD_ASSIGN_OR_RETURN(Condition first, parse_condition(p));
  out.push_back(std::move(first));
  while (p.eat_kw(Keyword::And)) {
    QD_ASSIGN_OR_RETURN(Condition c, parse_condition(p));
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// `n = 1 OR n = 2` is `n IN (1, 2)`: read as IN, an index serves it, where an OR of groups
// reads every row. Only plain values, whose equality IN tests alike.
std::optional<cond::In> equalities_as_in(const std::vector<ConditionList>& groups) {
  cond::In in;
  for (const ConditionList& g : groups) {
    const auto* cmp = g.size() == 1 ? std::get_if<cond::Compare>(&g.front().base()) : nullptr;
    if (!cmp || cmp->op != CmpOp::Eq || !(cmp->value.is_number() || cmp->value.is_string() || cmp->value.is_bool()))
      return std::nullopt;
    if (in.values.empty()) in.field = cmp->field;
    else if (cmp->field != in.field) return std::nullopt;
    in.values.push_back(cmp->value);
  }
  return in;
}

}  // namespace

QResult<ConditionList> parse_condition_list(Parser& p) {
  QD_ASSIGN_OR_RETURN(ConditionList group, parse_and_conditions(p));
  if (!p.at_kw(Keyword::Or)) return group;
  std::vector<ConditionList> groups;
  groups.push_back(std::move(group));
  while (p.eat_kw(Keyword::Or)) {
    QD_ASSIGN_OR_RETURN(ConditionList g, parse_and_conditions(p));
    groups.push_back(std::move(g));
  }
  ConditionList out;
  if (std::optional<cond::In> in = equalities_as_in(groups)) out.push_back(std::move(*in));
  else out.push_back(cond::Or{std::move(groups)});
  return out;
}

QResult<ConditionList> parse_where_conditions(Parser& p) {
  QD_ASSIGN_OR_RETURN(ConditionList conds, parse_condition_list(p));
  auto aggregate = [](const std::string& f) { return f.starts_with(kAggMarker); };
  if (const std::string* f = find_condition_field(conds, aggregate)) {
    const std::string shown = aggregate_display(*f);
    return std::unexpected(QueryError::invalid_value(
        shown + " in WHERE: WHERE tests one document at a time and an aggregate belongs to a group; write "
        "GROUP BY ... HAVING " + shown + " ..."));
  }
  return conds;
}

namespace {

const std::string* find_field_in(const Condition& c, const std::function<bool(const std::string&)>& pred) {
  return std::visit(
      [&](const auto& v) -> const std::string* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cond::Not>) {
          return find_field_in(*v.inner, pred);
        } else if constexpr (std::is_same_v<T, cond::Or>) {
          for (const ConditionList& g : v.groups)
            if (const std::string* f = find_condition_field(g, pred)) return f;
          return nullptr;
        } else if constexpr (requires { v.field; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v.field)>, std::string>) {
            if (pred(v.field)) return &v.field;
          }
          return nullptr;
        } else {
          return nullptr;
        }
      },
      c.base());
}

}  // namespace

const std::string* find_condition_field(const ConditionList& conds,
                                        const std::function<bool(const std::string&)>& pred) {
  for (const Condition& c : conds)
    if (const std::string* f = find_field_in(c, pred)) return f;
  return nullptr;
}

std::string aggregate_display(std::string_view aggregate_text) {
  AggregateSplit a = split_aggregate(aggregate_text);
  return a.function + "(" + a.argument + ")";
}

// A quoted text or a constant (TRUE, FALSE, NULL) on the left of a test is a value to SQL
// (`'x' = 'x'` holds for every row); read as a member name it would test another thing than
// written, so it is refused.
namespace {

QResult<void> refuse_quoted_text_member_at(const Parser& p, size_t ahead) {
  const Token& t = p.peek_at(ahead);
  if (t.is(TokenKind::Str) && !t.double_quoted) {
    return std::unexpected(QueryError::invalid_value(
        "a quoted text ('" + t.text + "') stands where a condition names a member: a quoted text is a "
        "text, not a member name; name the member without quotes (a test of two texts is not supported)"));
  }
  return {};
}

}  // namespace

QResult<void> refuse_quoted_text_member(const Parser& p) { return refuse_quoted_text_member_at(p, 0); }

QResult<void> refuse_quoted_member(const Parser& p) {
  QD_TRY(refuse_quoted_text_member(p));
  const Token& t = p.peek();
  const bool number = t.is(TokenKind::Num);
  if (number || t.is_kw(Keyword::True) || t.is_kw(Keyword::False) || t.is_kw(Keyword::Null)) {
    return std::unexpected(QueryError::invalid_value(
        "a constant (" + (number ? format_f64_plain(t.num) : to_ascii_upper(keyword_text(t.kw))) + ") stands where a condition names a member: a test "
        "of a constant against a value is not supported; name a member on the left"));
  }
  return {};
}

QueryError constant_key_error(std::string_view clause, std::string_view written) {
  // Only ORDER BY reads a number as a column's position.
  const bool positions = clause != "GROUP BY";
  return QueryError::invalid_value(std::string(clause) + " " + std::string(written) +
                                   ": a constant is one value for every row, not a member or a column; name the "
                                   "member (in double quotes when spelled like a keyword)" +
                                   (positions ? ", or write a column's position as a number" : ""));
}

std::string number_as_written(const Token& t) {
  if (!t.text.empty()) return t.text;
  return t.whole ? format_f64_plain(t.num) : format_f64_debug(t.num);
}

QResult<void> refuse_constant_order_key(const Parser& p, std::string_view clause) {
  if (p.at_kw(Keyword::Order) && p.peek_at(1).is_kw(Keyword::By)) return std::unexpected(given_twice("ORDER BY"));
  // `x.'n'`: the qualifier stays before a quoted text, which names no member after it.
  if (p.peek_at(1).is(TokenKind::Dot)) QD_TRY(refuse_quoted_text_member_at(p, 2));
  const Token& t = p.peek();
  std::string written;
  if (t.is(TokenKind::Str) && !t.double_quoted) written = "'" + t.text + "'";
  else if (t.is(TokenKind::Param)) written = "$" + std::to_string(t.param);
  else if (t.is_kw(Keyword::True) || t.is_kw(Keyword::False) || t.is_kw(Keyword::Null))
    written = to_ascii_upper(keyword_text(t.kw));
  if (written.empty()) return {};
  return std::unexpected(constant_key_error(clause, written));
}

QResult<void> refuse_group_key_expression(const Parser& p, std::string_view key) {
  static constexpr TokenKind kGoesOn[] = {TokenKind::Star,   TokenKind::Slash,     TokenKind::Plus,
                                          TokenKind::Dash,   TokenKind::Concat,    TokenKind::VecCosineOp,
                                          TokenKind::VecL2Op, TokenKind::VecDotOp, TokenKind::VecL1Op};
  const Token& t = p.peek();
  const char* what = nullptr;
  std::string shown(key);
  if (key.empty()) {
    // Before the key: a number, a bracket or a sign.
    if (t.is(TokenKind::Num)) {
      what = "a column position";
      shown = number_as_written(t);
    } else if (t.is(TokenKind::LParen) || t.is(TokenKind::Dash) || t.is(TokenKind::Plus)) {
      what = "an expression";
      shown = t.is(TokenKind::LParen) ? "(...)" : t.is(TokenKind::Dash) ? "-..." : "+...";
    }
  } else if (t.is(TokenKind::LParen)) {
    what = "a function call";
    shown += "(...)";
  } else if (std::find(std::begin(kGoesOn), std::end(kGoesOn), t.kind) != std::end(kGoesOn)) {
    what = "an expression";
    shown += " ...";
  }
  if (!what) return {};
  return std::unexpected(QueryError::invalid_value(
      "GROUP BY " + shown + ": " + what + " as a GROUP BY key is not supported; GROUP BY groups by document members "
      "only: name a member (GROUP BY city, in a MATCH GROUP BY a.city), or store the computed value in a member "
      "of its own and group by that"));
}

QResult<size_t> order_position(double n, size_t count, bool listed) {
  const std::string written = format_f64_plain(n);
  if (!listed || count == 0) {
    return std::unexpected(QueryError::invalid_value(
        "ORDER BY " + written + ": a column position is read only over a select list of plain columns; order by the column's name"));
  }
  if (!(n >= 1.0 && n <= double(count)) || std::trunc(n) != n) {
    return std::unexpected(QueryError::invalid_value("ORDER BY " + written + ": no such column position (1 to " +
                                                     std::to_string(count) + ")"));
  }
  return size_t(n) - 1;
}

namespace {

// Whether an ORDER BY outside brackets stands among `toks`.
bool ordered_before(std::span<const Token> toks) {
  size_t depth = 0;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    const TokenKind k = toks[i].kind;
    if (k == TokenKind::LParen || k == TokenKind::LBracket || k == TokenKind::LBrace) ++depth;
    else if ((k == TokenKind::RParen || k == TokenKind::RBracket || k == TokenKind::RBrace) && depth > 0) --depth;
    else if (depth == 0 && toks[i].is_kw(Keyword::Order) && toks[i + 1].is_kw(Keyword::By)) return true;
  }
  return false;
}

// The last clause word outside brackets among `toks` (SELECT, FROM, WHERE, GROUP, HAVING,
// ORDER, LIMIT, OFFSET, WITH, UNION), or none.
std::optional<Keyword> last_clause_word(std::span<const Token> toks) {
  std::optional<Keyword> last;
  size_t depth = 0;
  for (const Token& t : toks) {
    const TokenKind k = t.kind;
    if (k == TokenKind::LParen || k == TokenKind::LBracket || k == TokenKind::LBrace) ++depth;
    else if ((k == TokenKind::RParen || k == TokenKind::RBracket || k == TokenKind::RBrace) && depth > 0) --depth;
    else if (depth == 0 && k == TokenKind::Kw) {
      switch (t.kw) {
        case Keyword::Select: case Keyword::From: case Keyword::Where: case Keyword::Group:
        case Keyword::Having: case Keyword::Order: case Keyword::Limit: case Keyword::Offset:
        case Keyword::With: case Keyword::Union:
          last = t.kw;
          break;
        default:
          break;
      }
    }
  }
  return last;
}

// A condition begins `ahead` tokens on: NOT, a bracket, or a name with what only a condition
// puts after it (a member's dot, a call's bracket, a comparison); a FROM item's name is followed
// by none of these.
bool condition_at(const Parser& p, size_t ahead) {
  const Token& first = p.peek_at(ahead);
  if (first.is_kw(Keyword::Not) || first.kind == TokenKind::LParen) return true;
  if (first.kind != TokenKind::Ident && first.kind != TokenKind::Str) return false;
  const Token& next = p.peek_at(ahead + 1);
  if (next.kind == TokenKind::Dot || next.kind == TokenKind::LParen || next.kind == TokenKind::ArrayContains ||
      cmp_op_from_token(next.kind))
    return true;
  return next.kind == TokenKind::Kw && (next.kw == Keyword::Is || next.kw == Keyword::In || next.kw == Keyword::Like ||
                                        next.kw == Keyword::ILike || next.kw == Keyword::Between ||
                                        next.kw == Keyword::Not);
}

}  // namespace

QResult<void> refuse_comma_item(const Parser& p, size_t ahead, bool after_where) {
  if (condition_at(p, ahead)) {
    return std::unexpected(QueryError::invalid_value(
        "a condition after a comma is not supported: a comma separates FROM items and select items; conditions "
        "join with AND (`WHERE a.n = 1 AND b.n > 2`)"));
  }
  const Token& item = p.peek_at(ahead);
  if (after_where && (item.is_kw(Keyword::Match) || item.kind == TokenKind::Ident || item.kind == TokenKind::Str)) {
    return std::unexpected(QueryError::invalid_value(
        "a FROM item after a WHERE that follows no FROM-list MATCH is not supported: only a MATCH item takes a "
        "WHERE of its own before a later item; write the item before the WHERE"));
  }
  return {};
}

QResult<void> refuse_misplaced_words(const Parser& p, std::string_view offset_hint) {
  if (p.peek().is_ident_upper("NULLS") &&
      (p.peek_at(1).is_ident_upper("FIRST") || p.peek_at(1).is_ident_upper("LAST"))) {
    return std::unexpected(QueryError::invalid_value(
        "NULLS " + to_ascii_upper(p.peek_at(1).text) +
        " is not supported: ORDER BY puts a missing member and null before every value ascending and after "
        "every value descending; filter them out with a WHERE, or order in Python"));
  }
  if (p.at_kw(Keyword::Where)) {
    return std::unexpected(QueryError::invalid_value(
        "a WHERE here is not supported: one WHERE follows what it filters (a FROM list or a MATCH pattern), "
        "before GROUP BY, ORDER BY and LIMIT; join its conditions with AND"));
  }
  const size_t at = p.position();
  const std::span<const Token> toks = p.tokens();
  for (std::string_view op : {"INTERSECT", "EXCEPT"})
    if (p.peek().is_ident_upper(op))
      return std::unexpected(QueryError::invalid_value(
          std::string(op) + " is not supported: run the selects apart and compare their rows in Python"));
  if (p.at_kw(Keyword::Order) && ordered_before(toks.first(at))) return std::unexpected(given_twice("ORDER BY"));
  if (p.at(TokenKind::Comma) && at >= 2 && toks[at - 2].is_kw(Keyword::Limit)) {
    return std::unexpected(QueryError::invalid_value("LIMIT takes one count (LIMIT offset, count is not supported): " +
                                                     std::string(offset_hint)));
  }
  if (p.at(TokenKind::Comma)) {
    const std::optional<Keyword> clause = last_clause_word(toks.first(at));
    if (clause == Keyword::Where || clause == Keyword::Having) {
      return refuse_comma_item(p, 1, clause == Keyword::Where);
    }
  }
  return {};
}

QResult<Condition> parse_condition(Parser& p) {
  if (p.at_kw(Keyword::Not)) {
    QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
    p.advance();
    QD_ASSIGN_OR_RETURN(Condition inner, parse_condition(p));
    return cond::Not{std::move(inner)};
  }
  if (p.at(TokenKind::LParen)) {
    QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
    p.advance();
    if (p.at(TokenKind::RParen)) {
      return std::unexpected(QueryError::expected("condition inside parens", "empty parens"));
    }
    QD_ASSIGN_OR_RETURN(ConditionList group, parse_condition_list(p));
    QD_TRY(p.expect_rparen());
    if (group.size() == 1) return std::move(group.front());
    std::vector<ConditionList> groups;
    groups.push_back(std::move(group));
    return cond::Or{std::move(groups)};
  }

  QD_TRY(refuse_quoted_member(p));
  QD_ASSIGN_OR_RETURN(std::string name, p.expect_name());
  if (p.eat_kw(Keyword::Is)) {
    bool negated = p.eat_kw(Keyword::Not);
    QD_TRY(p.expect_keyword(Keyword::Null, "NULL"));
    return cond::IsNull{member_column(std::move(name)), negated};
  }

  std::string upper = to_ascii_upper(name);
  const bool call = p.at(TokenKind::LParen);
  if (call && is_one_of(upper, {"COUNT", "SUM", "AVG", "MIN", "MAX"})) {
    return parse_aggregate_condition(p, std::move(upper));
  }
  if (call && is_one_of(upper, {"YEAR", "QUARTER", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "DOW", "DATE_TRUNC"})) {
    // The select list's reader of the call: a quoted argument is a text there, so here,
    // where the test needs a member, it is refused rather than read as the member it spells.
    QD_ASSIGN_OR_RETURN(std::string column, parse_time_call(p, upper));
    return parse_comparison(p, std::move(column));
  }
  if (upper == "BM25") {
    QD_ASSIGN_OR_RETURN(cond::Bm25Func call_, parse_bm25_call(p));
    QD_ASSIGN_OR_RETURN(double threshold, read_bm25_threshold(p));
    return cond::Bm25Threshold{std::move(call_.field), std::move(call_.query), threshold};
  }
  if (upper == "BM25_NORM" && call) {
    // The column's reader of the call; norm = s / (k + s) rises with the raw score s, so
    // norm > t is s > t k / (1 - t), and the BM25 filter answers it.
    p.set_position(p.position() - 1);
    QD_ASSIGN_OR_RETURN(ScoreExpr e, parse_score_unary(p));
    const auto* n = std::get_if<score::Bm25Norm>(&e.base());
    if (!n) return std::unexpected(p.error_got("BM25_NORM(field, 'query' [, k])"));
    QD_ASSIGN_OR_RETURN(double t, read_bm25_threshold(p));
    const double raw = t < 1.0 ? t * n->k / (1.0 - t) : std::numeric_limits<double>::infinity();
    return cond::Bm25Threshold{n->field, n->query, raw};
  }
  if (upper == "SEARCH") return parse_search(p);
  if (upper == "VECTOR_NEAR") return parse_vector_near(p);
  if (is_one_of(upper, {"ST_DWITHIN", "ST_CONTAINS", "ST_WITHIN", "ST_INTERSECTS", "ST_DISTANCE",
                        "ST_LENGTH", "ST_PERIMETER", "ST_AREA"})) {
    return parse_spatial_predicate(p, upper);
  }
  // Any other call is refused by its name, as a MATCH WHERE refuses one, not at its "(".
  if (call) {
    return std::unexpected(QueryError::invalid_value(
        upper + "(...) is not supported in a WHERE (it reads member comparisons, YEAR ... DOW and DATE_TRUNC "
                "of a member, COUNT / SUM / AVG / MIN / MAX in HAVING, BM25(...), BM25_NORM(...), SEARCH(...), "
                "VECTOR_NEAR(...) and the ST_ predicates)"));
  }
  std::string field = parse_field_path(p, std::move(name));
  return parse_comparison(p, std::move(field));
}

QResult<double> read_bm25_threshold(Parser& p) {
  if (!p.at(TokenKind::Gt) && !p.at(TokenKind::Gte)) {
    return std::unexpected(p.error_got("> or >= after BM25(...)"));
  }
  const bool inclusive = p.at(TokenKind::Gte);
  p.advance();
  QD_ASSIGN_OR_RETURN(double threshold, p.expect_number());
  // The filter keeps scores above its threshold; >= t is > the next float below t, so
  // that a document scoring exactly t passes and >= 0 keeps every document.
  if (inclusive) threshold = std::nextafter(threshold, -std::numeric_limits<double>::infinity());
  return threshold;
}

QResult<Condition> parse_comparison(Parser& p, std::string field) {
  // `d.'name'`: the quoted text is refused as a member name before the qualifier is.
  if (p.at(TokenKind::Dot) && p.peek_at(1).is(TokenKind::Str)) {
    p.advance();
    QD_TRY(refuse_quoted_text_member(p));
    p.set_position(p.position() - 1);
  }
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Kw:
      switch (t.kw) {
        case Keyword::Between: {
          p.advance();
          return parse_between(p, std::move(field));
        }
        case Keyword::In: {
          p.advance();
          QD_ASSIGN_OR_RETURN(auto values, parse_in_list(p));
          return cond::In{std::move(field), std::move(values)};
        }
        case Keyword::Not: {
          p.advance();
          // x NOT LIKE 'p' is NOT (x LIKE 'p'), as x NOT IN (...) is NOT (x IN (...)).
          if (p.at_kw(Keyword::Like) || p.at_kw(Keyword::ILike)) {
            QD_ASSIGN_OR_RETURN(Condition like, parse_comparison(p, std::move(field)));
            return cond::Not{std::move(like)};
          }
          // x NOT BETWEEN a AND b is NOT (x BETWEEN a AND b).
          if (p.eat_kw(Keyword::Between)) {
            QD_ASSIGN_OR_RETURN(Condition between, parse_between(p, std::move(field)));
            return cond::Not{std::move(between)};
          }
          QD_TRY(p.expect_keyword(Keyword::In, "IN, BETWEEN or LIKE"));
          QD_ASSIGN_OR_RETURN(auto values, parse_in_list(p));
          return cond::Not{Condition(cond::In{std::move(field), std::move(values)})};
        }
        case Keyword::Like:
        case Keyword::ILike: {
          bool ci = t.kw == Keyword::ILike;
          p.advance();
          QD_ASSIGN_OR_RETURN(std::string pattern, parse_string_literal(p));
          return cond::Like{std::move(field), std::move(pattern), ci};
        }
        case Keyword::Is: {
          p.advance();
          bool negated = p.eat_kw(Keyword::Not);
          QD_TRY(p.expect_keyword(Keyword::Null, "NULL"));
          return cond::IsNull{std::move(field), negated};
        }
        default:
          break;
      }
      break;
    case TokenKind::Eq:
      if (p.peek_at(1).is_kw(Keyword::Any)) {
        p.advance();
        p.advance();
        QD_TRY(p.expect_lparen());
        QD_ASSIGN_OR_RETURN(auto values, parse_value_list(p, true));
        QD_TRY(p.expect_rparen());
        if (values.size() == 1) return cond::Compare{std::move(field), std::move(values.front()), CmpOp::Eq};
        return cond::In{std::move(field), std::move(values)};
      }
      [[fallthrough]];
    case TokenKind::Neq:
    case TokenKind::Gt:
    case TokenKind::Lt:
    case TokenKind::Gte:
    case TokenKind::Lte: {
      CmpOp op = *cmp_op_from_token(t.kind);
      p.advance();
      QD_ASSIGN_OR_RETURN(JsonValue v, parse_literal(p));
      QD_TRY(check_ordered_bound(field, op, v, true));
      return cond::Compare{std::move(field), std::move(v), op};
    }
    case TokenKind::ArrayContains: {
      p.advance();
      QD_ASSIGN_OR_RETURN(auto values, parse_value_list(p, false));
      return cond::ArrayContains{std::move(field), std::move(values)};
    }
    case TokenKind::Eof:
      return std::unexpected(QueryError::unexpected_eof("comparison operator"));
    default:
      break;
  }
  return std::unexpected(p.error_got(kComparisonExpected));
}

QResult<cond::Bm25Func> parse_bm25_call(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
  QD_TRY(p.expect_comma());
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  QD_TRY(p.expect_rparen());
  return cond::Bm25Func{std::move(field), std::move(query)};
}

QResult<Condition> parse_vector_near(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
  QD_TRY(p.expect_comma());
  QD_ASSIGN_OR_RETURN(std::vector<float> query, parse_vector_arg(p));
  QD_TRY(p.expect_comma());
  QD_ASSIGN_OR_RETURN(uint64_t k, p.expect_uint());
  if (k > kMaxVectorNearK) {
    return std::unexpected(
        QueryError::invalid_value("VECTOR_NEAR k too large (> " + std::to_string(kMaxVectorNearK) + ")"));
  }
  QD_TRY(p.expect_rparen());
  return cond::VectorNear{std::move(field), std::move(query), k};
}

QResult<std::string> read_member_name(Parser& p) {
  QD_TRY(refuse_quoted_member(p));
  return p.expect_name();
}

QResult<std::string> read_qualified_member(Parser& p) {
  QD_TRY(refuse_quoted_text_member(p));
  QD_ASSIGN_OR_RETURN(std::string field, p.expect_name());
  // Every road that reads var.member comes here: a path after it stopped at a bare `Arrow`.
  if (p.at(TokenKind::Arrow) || p.at(TokenKind::LongArrow)) {
    const size_t at = p.position();
    const std::string var = at >= 3 && p.tokens()[at - 2].is(TokenKind::Dot) ? p.tokens()[at - 3].name_text() : "a";
    const std::string arrow = p.at(TokenKind::Arrow) ? "->" : "->>";
    return std::unexpected(QueryError::invalid_value(
        "a JSON path after a variable's member (" + var + "." + field + arrow +
        "...) is not supported in a MATCH, WITH stage, join or shortest-path select: select the member (" + var +
        "." + field + ") and read its keys in Python, or read the path on the plain road (SELECT " + field + arrow +
        "'key' FROM collection)"));
  }
  return field;
}

QResult<void> refuse_empty_column_name(const Parser& p) {
  const Token& t = p.peek();
  if (!t.is(TokenKind::Str) || !t.text.empty()) return {};
  return std::unexpected(QueryError::invalid_value(*name_refusal(NameKind::Field, "")));
}

QResult<std::string> read_alias(Parser& p) {
  QD_TRY(refuse_empty_column_name(p));
  QD_ASSIGN_OR_RETURN(std::string alias, p.expect_name());
  if (alias.find(kAliasSeparator) != std::string::npos) {
    return std::unexpected(QueryError::invalid_value("alias " + debug_quote(alias) +
                                                     " holds the byte 0x01, which no column name may hold"));
  }
  return alias;
}

QResult<std::string> parse_field_ref(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, read_member_name(p));
  if (p.eat(TokenKind::Dot)) return read_qualified_member(p);
  return name;
}

QResult<void> check_on_globe(std::string_view what, double lon, double lat) {
  if (is_on_globe(lon, lat)) return {};
  // As a query writes it: 200, not 200.0.
  auto text = [](double v) {
    std::string t = format_f64(v);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
  };
  return std::unexpected(QueryError::invalid_value(
      std::string(what) + "(" + text(lon) + " " + text(lat) +
      ") is not on the globe: longitude must lie within [-180, 180] and latitude within [-90, 90]"));
}

QResult<std::pair<double, double>> parse_point_coords(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(double a, p.expect_number());
  QD_ASSIGN_OR_RETURN(double b, p.expect_number());
  QD_TRY(p.expect_rparen());
  QD_TRY(check_on_globe("POINT", a, b));
  return std::pair{a, b};
}

QResult<double> parse_distance(Parser& p) {
  QD_ASSIGN_OR_RETURN(double d, p.expect_number());
  if (d < 0) {
    return std::unexpected(
        QueryError::invalid_value("ST_DWithin distance must not be negative, got " + format_f64_plain(d)));
  }
  return d;
}

QResult<std::pair<double, double>> parse_point(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string word, p.expect_word());
  if (to_ascii_upper(word) != "POINT") return std::unexpected(QueryError::expected("POINT", word));
  return parse_point_coords(p);
}

QResult<std::string> parse_string_literal(Parser& p) { return p.expect_string(); }

QResult<std::vector<float>> parse_vector_arg(Parser& p) {
  if (!p.at(TokenKind::Param)) return parse_vector_literal(p);
  const Token& t = p.next_token();
  QD_ASSIGN_OR_RETURN(const JsonValue* v, p.param(t.param));
  std::optional<std::vector<float>> out;
  if (v->is_array()) out = list_as_floats(*v);
  if (!out) return std::unexpected(QueryError::param_type(t.param, "array of numbers"));
  QD_TRY(check_f32_components(*v, t.param));
  return std::move(*out);
}

QResult<void> check_f32_components(const JsonValue& list, uint64_t param) {
  // A component no 32-bit float holds would be compared or scored as 0 or infinity.
  for (const JsonValue& e : list.as_array()) {
    std::optional<double> x = e.number();
    if (!x || fits_f32_component(*x)) continue;
    if (param == 0) return std::unexpected(QueryError::invalid_value(f32_component_refusal(*x)));
    return std::unexpected(QueryError::verbatim("parameter $" + std::to_string(param) + ": " + f32_component_refusal(*x)));
  }
  return {};
}

std::optional<std::vector<float>> list_as_floats(const JsonValue& list) {
  std::vector<float> out;
  out.reserve(list.as_array().size());
  for (const JsonValue& e : list.as_array()) {
    // Bound vectors arrive as floats; other numbers take the general conversion.
    if (e.kind() == JsonValue::Kind::F64) {
      out.push_back(float(e.as_f64()));
      continue;
    }
    std::optional<double> n = e.number();
    if (!n) return std::nullopt;
    out.push_back(float(*n));
  }
  return out;
}

QResult<uint32_t> read_hop_bound(Parser& p) {
  QD_ASSIGN_OR_RETURN(uint64_t n, p.expect_non_negative_int());
  return uint32_t(std::min<uint64_t>(n, UINT32_MAX));
}

namespace {

// The counts of a range, cursor on its lower bound: `min`, or `min` `sep` [`max`], an upper
// bound left out being the most a range takes.
QResult<std::pair<uint32_t, uint32_t>> read_counts(Parser& p, TokenKind sep) {
  QD_ASSIGN_OR_RETURN(uint32_t min, read_hop_bound(p));
  uint32_t max = min;
  if (p.eat(sep)) {
    max = kMaxHopDepth;
    if (p.at(TokenKind::Num) || p.at(TokenKind::Param)) {
      QD_ASSIGN_OR_RETURN(max, read_hop_bound(p));
    }
  }
  return std::pair{min, max};
}

}  // namespace

QResult<std::pair<uint32_t, uint32_t>> parse_hop_range(Parser& p) {
  p.advance();  // "{", seen by the caller
  // Without a lower bound the range would have to guess one (`*0..2` is refused), so it is
  // written out.
  if (!p.at(TokenKind::Num)) {
    return std::unexpected(p.error_got("a hop count after `{` (write `{1,3}` for one to three hops)"));
  }
  QD_ASSIGN_OR_RETURN(auto range, read_counts(p, TokenKind::Comma));
  if (!p.at(TokenKind::RBrace)) return std::unexpected(p.error_got("}"));
  p.advance();
  return range;
}

QResult<std::pair<uint32_t, uint32_t>> read_star_range(Parser& p) {
  p.advance();  // the "*"
  // A range without its lower bound would otherwise be read as a single hop.
  if (p.at(TokenKind::DotDot)) {
    return std::unexpected(p.error_got("a hop count after `*` (write `*1..3` for one to three hops)"));
  }
  // Without a count `*` is a range, as `{1,}` is: from one hop up to the most a range takes.
  if (!p.at(TokenKind::Num)) return std::pair{uint32_t(1), kMaxHopDepth};
  return read_counts(p, TokenKind::DotDot);
}

}  // namespace qd
