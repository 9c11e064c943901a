/*
 * Reads the items of a plain SELECT list into projection column texts or score items, along with
 * the pieces other readers share: CASE bodies, aggregate calls, time-function calls, JSON paths
 * and DATE_TRUNC units. parse_select_item first drops a qualifier or refuses a constant, then
 * picks a road from the tokens after the name: CASE, a score function, a spatial call, an
 * aggregate, a scalar function or "||" chain, or else a member with an optional path. Most column
 * roads end in aliased, which reads an optional AS. Once items are read, settle_output_names and
 * check_output_names choose the output names and refuse any two that clash.
 */
#include "sql/projection.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "function/datetime.h"
#include "query/case_json.h"
#include "query/column_text.h"
#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/score_parser.h"
#include "sql/string_expr.h"
#include "util/unicode.h"
#include "util/name_set.h"

namespace qd {

namespace {

// Exact, case-sensitive comparison in a linear scan; parse_select_item passes the name already
// upper-cased, so bm25( matches BM25.
bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Optional "AS alias" after a column that accepts one.
QResult<SelectItem> aliased(Parser& p, std::string column) {
  // With AS, alias_column folds the alias and the column text into one text; without it the column
  // text is used as it stands.
  if (p.eat_kw(Keyword::As)) {
    QD_ASSIGN_OR_RETURN(std::string alias, read_alias(p));
    return SelectItem(select_item::Column{alias_column(alias, column)});
  }
  return SelectItem(select_item::Column{std::move(column)});
}

QResult<SelectItem> parse_case_column(Parser& p) {
  // The member reader given to parse_case_body refuses a quoted member and reads a bare name into
  // field, so a select-list CASE names no var.
  p.advance();  // CASE
  QD_ASSIGN_OR_RETURN(PlainCase pc, parse_case_body(p, [](Parser& q) -> QResult<CaseCond> {
    CaseCond c;
    QD_TRY(refuse_quoted_member(q));
    QD_ASSIGN_OR_RETURN(c.field, q.expect_name());
    return c;
  }));
  return aliased(p, case_column(pc));
}

QResult<SelectItem> parse_score_item(Parser& p, size_t name_pos) {
  // Rewinds to the function name so parse_score_sum reads the whole call, name included, not just
  // its arguments.
  p.set_position(name_pos);
  QD_ASSIGN_OR_RETURN(ScoreExpr expr, parse_score_sum(p));
  if (p.eat_kw(Keyword::As)) {
    QD_ASSIGN_OR_RETURN(std::string alias, read_alias(p));
    return SelectItem(select_item::Score{std::move(expr), std::move(alias)});
  }
  // Without AS, a score whose base is a BM25 call becomes an UnaliasedBm25 item that keeps its
  // field and query; every other unaliased score is refused.
  if (auto* b = std::get_if<score::Bm25>(&expr.base())) {
    return SelectItem(select_item::UnaliasedBm25{std::move(b->field), std::move(b->query)});
  }
  return std::unexpected(QueryError::invalid_value("score expression in SELECT requires AS alias"));
}

}  // namespace

QResult<std::string> parse_time_call(Parser& p, const std::string& name) {
  QD_TRY(p.expect_lparen());
  std::vector<FunctionArg> args;
  // DATE_TRUNC's unit comes first and is checked when the text is read: DATE_TRUNC('day', ts)
  // gives the args [literal "day", field ts], and other time functions give [field] alone.
  if (name == "DATE_TRUNC") {
    QD_ASSIGN_OR_RETURN(std::string unit, read_truncation_unit(p));
    QD_TRY(p.expect_comma());
    args.push_back(FunctionArg::of_literal(JsonValue(std::move(unit))));
  }
  QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
  args.push_back(FunctionArg::of_field(std::move(field)));
  QD_TRY(p.expect_rparen());
  return function_column(name, args);
}

std::string parse_field_path(Parser& p, std::string name) {
  // Without an arrow the name is a plain member column. Each -> adds a key, and ->> adds a last
  // key and stops the loop, so text extraction only ever applies at the last step: a->'b'->>'c'
  // gives keys [a, b, c] with as_text set.
  if (!p.at(TokenKind::Arrow) && !p.at(TokenKind::LongArrow)) return member_column(std::move(name));
  std::vector<std::string> keys{std::move(name)};
  bool as_text = false;
  for (;;) {
    if (p.eat(TokenKind::Arrow)) {
      keys.push_back(read_path_key(p));
    } else if (p.eat(TokenKind::LongArrow)) {
      keys.push_back(read_path_key(p));
      as_text = true;
      break;
    } else {
      break;
    }
  }
  return json_path_column(as_text, keys);
}

QResult<std::string> read_truncation_unit(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string unit, p.expect_string());
  if (!is_truncation_unit(unit)) {
    return std::unexpected(QueryError::invalid_value(
        "DATE_TRUNC unit '" + unit + "' is unknown (second, minute, hour, day, week, month, quarter or year)"));
  }
  return unit;
}

QResult<std::string> read_aggregate_call(Parser& p, std::string fname) {
  std::string arg;
  // COUNT(*) skips the constant check, since * is no constant. COUNT(DISTINCT x) becomes COUNTD,
  // yet a refusal still names COUNT, as the text wrote it.
  if (fname == "COUNT" && p.eat(TokenKind::Star)) {
    arg = "*";
  } else {
    if (fname == "COUNT" && p.eat_kw(Keyword::Distinct)) fname = "COUNTD";
    QD_TRY(refuse_constant_aggregate_argument(p, fname == "COUNTD" ? "COUNT" : fname));
    QD_ASSIGN_OR_RETURN(arg, p.expect_name());
  }
  QD_TRY(p.expect_rparen());
  return aggregate_column(fname, arg);
}

namespace {

// A constant written at the parser's position, as written, and why it names no member.
struct WrittenConstant {
  std::string shown;
  std::string why;
};

// A number token as written: an integer beyond 2^53 keeps its own digits, which its float may not hold.
std::string written_number(const Token& t) { return t.text.empty() ? format_f64_plain(t.num) : t.text; }

std::optional<WrittenConstant> written_constant(const Parser& p) {
  const Token& t = p.peek();
  // A double-quoted text is SQL's quoted name: the member `"unit price"`.
  if (t.is(TokenKind::Str) && !t.double_quoted)
    return WrittenConstant{"'" + t.text + "'", "a quoted text is a text, not a member name: name the member without quotes"};
  const char* number = "a number is a value, not a member: name the member";
  if (t.is(TokenKind::Num)) return WrittenConstant{written_number(t), number};
  // A negative literal arrives as a Dash token followed by a Num token, so it is shown with the
  // sign put back.
  if (t.is(TokenKind::Dash) && p.peek_at(1).is(TokenKind::Num))
    return WrittenConstant{"-" + written_number(p.peek_at(1)), number};
  if (t.is(TokenKind::Param))
    return WrittenConstant{"$" + std::to_string(t.param), "a parameter binds a value, not a member name: name the member"};
  if (t.is_kw(Keyword::True) || t.is_kw(Keyword::False) || t.is_kw(Keyword::Null)) {
    std::string word(keyword_text(t.kw));
    return WrittenConstant{word, word + " is a value, not a member: name the member"};
  }
  return std::nullopt;
}

}  // namespace

QResult<void> refuse_constant_aggregate_argument(const Parser& p, std::string_view fname) {
  // A leading minus shifts the lookahead by one: SUM(-3) is Dash Num RParen, so the RParen is
  // looked for at offset 2 rather than 1.
  const bool negative = p.peek().is(TokenKind::Dash) && p.peek_at(1).is(TokenKind::Num);
  // Only a constant standing alone: SUM(2 * a.x) is an expression over a member.
  if (!p.peek_at(negative ? 2 : 1).is(TokenKind::RParen)) return {};
  auto c = written_constant(p);
  if (!c) return {};
  return std::unexpected(QueryError::invalid_value(std::string(fname) + "(" + c->shown +
                                                   "): an aggregate of a constant is not supported; " + c->why));
}

namespace {

constexpr std::string_view kCaseCondition = "a CASE WHEN condition (one comparison of a member with a value)";

// A CASE WHEN reads one comparison; a word that would join or negate tests is refused by name.
QResult<void> refuse_case_word(const Parser& p) {
  // Checks the token at the cursor against each word in turn; the first one found is refused, and
  // the cursor is never moved.
  for (auto [kw, word] : {std::pair{Keyword::Not, "NOT"}, {Keyword::And, "AND"}, {Keyword::Or, "OR"}}) {
    if (!p.at_kw(kw)) continue;
    return std::unexpected(QueryError::invalid_value(std::string(word) + " is not supported in " +
                                                     std::string(kCaseCondition) + ": write the test in a WHERE"));
  }
  return {};
}

QResult<CaseCond> read_case_condition(Parser& p, const std::function<QResult<CaseCond>(Parser&)>& read_member) {
  // The joining words are refused both before the member and after its tests, so CASE WHEN NOT a =
  // 1 and CASE WHEN a = 1 AND b = 2 each fail with a named word.
  QD_TRY(refuse_parenthesised_condition(p, "a CASE WHEN"));
  QD_TRY(refuse_case_word(p));
  QD_ASSIGN_OR_RETURN(CaseCond c, read_member(p));
  // The member's written form, var.field when a var was read, is what read_member_tests is given
  // for its messages.
  const std::string written = c.var.empty() ? c.field : c.var + "." + c.field;
  QD_ASSIGN_OR_RETURN(MemberTests tests, read_member_tests(p, written, kCaseCondition));
  QD_TRY(refuse_case_word(p));
  // The first test becomes op and val, and any further tests, such as the second bound of a
  // BETWEEN, go into also in the order they were read.
  c.op = tests.tests.front().first;
  c.val = std::move(tests.tests.front().second);
  c.also.assign(std::make_move_iterator(tests.tests.begin() + 1), std::make_move_iterator(tests.tests.end()));
  c.negated = tests.negated;
  return c;
}

}  // namespace

QResult<PlainCase> parse_case_body(Parser& p, const std::function<QResult<CaseCond>(Parser&)>& read_member) {
  PlainCase pc;
  bool has_else = false;
  for (;;) {
    // A WHEN after the ELSE is refused, and so is a second ELSE; any other token must be END,
    // which ends the loop.
    if (p.eat_kw(Keyword::When)) {
      if (has_else) return std::unexpected(QueryError::invalid_value("CASE takes its WHEN branches before its ELSE"));
      QD_ASSIGN_OR_RETURN(CaseCond c, read_case_condition(p, read_member));
      QD_TRY(p.expect_keyword(Keyword::Then, "THEN"));
      QD_ASSIGN_OR_RETURN(JsonValue result, parse_value(p));
      pc.branches.emplace_back(std::move(c), std::move(result));
    } else if (p.eat_kw(Keyword::Else)) {
      if (has_else) {
        return std::unexpected(QueryError::invalid_value("CASE takes one ELSE; a second ELSE is not supported"));
      }
      has_else = true;
      // The ELSE value is stored as-is in pc.else_val; has_else only guards ordering and
      // repetition.
      QD_ASSIGN_OR_RETURN(pc.else_val, parse_value(p));
    } else {
      QD_TRY(p.expect_keyword(Keyword::End, "END"));
      // Every road that reads a CASE comes here: one answer for a CASE of no test.
      if (pc.branches.empty()) {
        return std::unexpected(QueryError::invalid_value("CASE requires at least one WHEN branch"));
      }
      return pc;
    }
  }
}

QResult<void> refuse_constant_item(const Parser& p) {
  // A quoted text before -> or ->> is the member a path starts from.
  if (p.peek().is(TokenKind::Str) && (p.peek_at(1).is(TokenKind::Arrow) || p.peek_at(1).is(TokenKind::LongArrow)))
    return {};
  auto c = written_constant(p);
  if (!c) return {};
  return std::unexpected(QueryError::invalid_value(
      "the constant " + c->shown + " is no select item: a select item reads a member, a function or an aggregate"));
}

namespace {

// A scalar expression (a call of a scalar function or a "||" chain), read by the reader every
// select list reads one with, as the column of its call.
QResult<SelectItem> parse_scalar_item(Parser& p) {
  QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p, TermNames::Bare));
  return aliased(p, str_expr_column(e));
}

}  // namespace

QResult<SelectItem> parse_select_item(Parser& p) {
  // A qualifier such as t.price is dropped.
  if (p.peek().is_qualifier_word() && p.peek_at(1).is(TokenKind::Dot) &&
      (p.peek_at(2).is(TokenKind::Ident) || p.peek_at(2).is(TokenKind::Str))) {
    p.advance();
    p.advance();
    QD_TRY(refuse_quoted_text_member(p));
  } else {
    // A chain may start with a text (`'#' || tag`): an expression, as CONCAT('#', tag) is.
    if (starts_text_chain(p)) return parse_scalar_item(p);
    QD_TRY(refuse_constant_item(p));
  }
  QD_TRY(refuse_empty_column_name(p));
  if (p.at_kw(Keyword::Case)) return parse_case_column(p);

  // Kept so the score, scalar and "||" roads can rewind and read the item again from its name.
  const size_t name_pos = p.position();
  QD_ASSIGN_OR_RETURN(std::string name, p.expect_name());
  if (p.at(TokenKind::LParen)) {
    std::string upper = to_upper(name);
    if (is_one_of(upper, {"BM25", "BM25_NORM", "VECTOR_L2", "VECTOR_L1", "VECTOR_DOT", "ST_DISTANCE",
                          "SEARCH_SCORE", "VECTOR_COSINE"})) {
      return parse_score_item(p, name_pos);
    }
    if (upper == "ST_CENTROID" || upper == "ST_ASGEOJSON") {
      // Consumes the "(" and then reads exactly one member name before ")"; the result is then
      // open to AS.
      p.advance();
      QD_ASSIGN_OR_RETURN(std::string field, read_member_name(p));
      QD_TRY(p.expect_rparen());
      return aliased(p, upper == "ST_CENTROID" ? centroid_column(field) : geojson_column(field));
    }
    if (is_one_of(upper, {"SUM", "AVG", "MIN", "MAX", "COUNT"})) {
      // read_aggregate_call expects the cursor just past "(", so the "(" is consumed here.
      p.advance();
      QD_ASSIGN_OR_RETURN(std::string column, read_aggregate_call(p, upper));
      return aliased(p, std::move(column));
    }
    if (is_scalar_function(upper)) {
      p.set_position(name_pos);
      return parse_scalar_item(p);
    }
    // Not a function: a field, and the "(" is left for the caller to refuse.
  }
  // A name followed by || starts a chain, so the cursor is rewound and the chain reader takes the
  // name as its first term.
  if (p.at(TokenKind::Concat)) {
    p.set_position(name_pos);
    return parse_scalar_item(p);
  }
  return aliased(p, parse_field_path(p, std::move(name)));
}

namespace {

QueryError both_named(const std::string& name) {
  return QueryError::invalid_value("two select items are both named \"" + name + "\"; give each its own name with AS");
}

}  // namespace

QResult<void> check_output_names(std::span<const std::string> names) {
  if (std::optional<size_t> j = first_repeated(names)) return std::unexpected(both_named(names[*j]));
  return {};
}

QResult<std::vector<std::string>> settle_output_names(const std::vector<ItemName>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ItemName& item : items) {
    // An item takes its full name only when it has one and its short name is shared; the count
    // includes the item itself, hence > 1. SUM(n) and SUM(f) both go by "sum" and become
    // "__AGG__SUM__n" and "__AGG__SUM__f". An item with no full name keeps its short name even
    // when shared.
    const bool shared = item.full && std::count_if(items.begin(), items.end(), [&](const ItemName& other) {
                                       return other.name == item.name;
                                     }) > 1;
    names.push_back(shared ? *item.full : item.name);
  }
  // One question asked twice is refused under the name it is known by.
  if (std::optional<size_t> j = first_repeated(names)) return std::unexpected(both_named(items[*j].name));
  return names;
}

std::string bm25_column_name(std::string_view field, std::string_view query, bool full) {
  // The short form carries only the field, e.g. "_bm25_body_score"; the full form takes its name
  // from the BM25 function column of both field and query.
  if (!full) return "_bm25_" + std::string(field) + "_score";
  const FunctionArg args[] = {FunctionArg::of_field(std::string(field)), FunctionArg::of_literal(JsonValue(std::string(query)))};
  return output_column_name(function_column("BM25", args));
}

}  // namespace qd
