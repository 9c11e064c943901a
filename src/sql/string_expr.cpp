/*
 * Reads the scalar expressions of select lists and generated columns from the token cursor into
 * StrExpr trees, and writes such trees back as two texts: the function column text that names an
 * expression written without AS, and the statement text that reads back as the same tree.
 * parse_string_expr joins terms on "||". parse_string_term picks a constant, a parenthesised
 * expression, a call of a name is_scalar_function accepts, or a member. parse_string_call reads
 * each function's own argument shape and recurses into parse_string_expr for expression arguments.
 * A parenthesis and each call take a nesting level from the parser before reading on, and fail
 * when it refuses one. A literal bound from $n keeps "$n" as its shown text, so column texts and
 * generated-column errors name the parameter as written.
 */
#include "sql/string_expr.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sql/condition_parser.h"
#include "sql/lexer.h"
#include "sql/literal.h"
#include "sql/projection.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace qd {

namespace {

// Upper bound for SUBSTRING's length only; start is limited just by being finite, and to_u64
// saturates it.
constexpr double kMaxSubstringLength = 1e8;

// Exact, case-sensitive comparison: callers pass names already upper-cased.
bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Saturating at 2^64-1; callers pass whole numbers.
uint64_t to_u64(double d) {
  // Written as !(d > 0) so that NaN, zero and negatives all give 0.
  if (!(d > 0.0)) return 0;
  // 2^64 is exact as a double, and casting any value at or above it to uint64_t is undefined; for
  // example, 1e20 gives UINT64_MAX.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(d);
}

bool is_time_function(std::string_view name) {
  return is_one_of(name, {"YEAR", "QUARTER", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND", "AGE_DAYS",
                          "AGE_HOURS", "JSON_ARRAY_LENGTH", "DATE_TRUNC"});
}

// Functions of one argument, read as any expression.
bool takes_one_argument(std::string_view name) {
  // DATE_TRUNC is left out because its unit comes before the expression and parse_string_call
  // reads it on its own branch; LOWER is left out because it gets its own Lower node.
  return name != "DATE_TRUNC" &&
         (is_time_function(name) || is_one_of(name, {"LEN", "LENGTH", "TRIM", "LTRIM", "RTRIM", "UPPER"}));
}

// "$n" when the cursor is on a parameter: how a literal argument bound there is shown.
std::string param_shown(const Parser& p) {
  // Must run before the argument is consumed: afterwards the cursor is past the parameter token
  // and the "$n" text is lost.
  return p.at(TokenKind::Param) ? "$" + std::to_string(p.peek().param) : std::string();
}

StrExpr literal(JsonValue v, std::string shown = {}) { return strx::Lit{std::move(v), std::move(shown)}; }

QResult<StrExpr> read_constant(Parser& p) {
  std::string shown = param_shown(p);
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_function_constant(p));
  return literal(std::move(v), std::move(shown));
}

// A text argument that must be a literal (REPLACE's), $n shown as written.
QResult<StrExpr> read_text_literal(Parser& p) {
  // REPLACE's search and replacement texts must be string tokens, never expressions.
  std::string shown = param_shown(p);
  QD_ASSIGN_OR_RETURN(std::string text, p.expect_string());
  return literal(JsonValue(std::move(text)), std::move(shown));
}

// parse_string_expr, then more after each ",".
QResult<std::vector<StrExpr>> string_args(Parser& p, TermNames names) {
  std::vector<StrExpr> items;
  // Reads at least one item; a trailing comma makes the next parse_string_expr fail on the ")".
  do {
    QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p, names));
    items.push_back(std::move(e));
  } while (p.eat(TokenKind::Comma));
  return items;
}

QResult<StrExpr> read_substring(Parser& p, TermNames names) {
  QD_ASSIGN_OR_RETURN(StrExpr text, parse_string_expr(p, names));
  QD_TRY(p.expect_comma());
  std::string start_shown = param_shown(p);
  QD_ASSIGN_OR_RETURN(double start, p.expect_number());
  QD_TRY(p.expect_comma());
  std::string length_shown = param_shown(p);
  QD_ASSIGN_OR_RETURN(double length, p.expect_number());
  // Range is checked before wholeness, so SUBSTRING(x, 1.5, 3) passes this test and is then
  // refused by the next one, which names both values.
  if (!std::isfinite(start) || start < 0.0 || !std::isfinite(length) || length < 0.0 || length > kMaxSubstringLength) {
    return std::unexpected(QueryError::invalid_value("SUBSTRING start/length must be finite, non-negative, and bounded"));
  }
  if (std::trunc(start) != start || std::trunc(length) != length) {
    return std::unexpected(QueryError::invalid_value("SUBSTRING start/length must be whole numbers, got " +
                                                     format_f64_plain(start) + ", " + format_f64_plain(length)));
  }
  std::vector<StrExpr> items;
  items.push_back(std::move(text));
  // Start and length are stored as unsigned integer literals, each keeping the "$n" it was bound
  // from.
  items.push_back(literal(JsonValue(to_u64(start)), std::move(start_shown)));
  items.push_back(literal(JsonValue(to_u64(length)), std::move(length_shown)));
  return StrExpr(strx::Call{"SUBSTRING", std::move(items)});
}

QResult<StrExpr> read_member(Parser& p, TermNames names) {
  // The plain road takes a single name as the member, stored with an empty var.
  if (names == TermNames::Bare) {
    QD_ASSIGN_OR_RETURN(std::string name, p.expect_name());
    return StrExpr(strx::Field{{}, std::move(name)});
  }
  // A quoted string in member position is refused with the error for a quoted name used as a
  // value.
  if (p.at(TokenKind::Str)) return std::unexpected(quoted_name_as_value(p.peek().text));
  if (!p.at(TokenKind::Ident)) {
    return std::unexpected(p.error_got("string expression (var.field, 'literal', $n, or a function's call)"));
  }
  const Token& t = p.next_token();
  // Only var.field is a member here: a lone identifier that is followed by neither "(" nor "." is
  // refused.
  if (p.eat(TokenKind::Dot)) {
    QD_ASSIGN_OR_RETURN(std::string field, read_qualified_member(p));
    return StrExpr(strx::Field{std::move(t.text), std::move(field)});
  }
  return std::unexpected(QueryError::expected("var.field or a string function", t.text));
}

}  // namespace

bool is_scalar_function(std::string_view upper) {
  return is_time_function(upper) ||
         is_one_of(upper, {"LOWER", "UPPER", "CONCAT", "COALESCE", "CONCAT_WS", "LEN", "LENGTH", "TRIM", "LTRIM",
                           "RTRIM", "REPLACE", "SUBSTRING", "NOW", "UUIDV4", "UUIDV5"});
}

QResult<StrExpr> parse_string_term(Parser& p, TermNames names) {
  // Constants come first, so anything at_function_constant accepts never reaches the member or
  // call branches.
  if (at_function_constant(p)) return read_constant(p);
  // A parenthesised expression is the expression (`UPPER((a || b))`).
  if (p.at(TokenKind::LParen)) {
    QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
    p.advance();
    QD_ASSIGN_OR_RETURN(StrExpr inner, parse_string_expr(p, names));
    QD_TRY(p.expect_rparen());
    return inner;
  }
  // A function name may lex as a keyword, so its text is taken from keyword_text before
  // upper-casing.
  if ((p.at(TokenKind::Ident) || p.at(TokenKind::Kw)) && p.peek_at(1).is(TokenKind::LParen)) {
    const Token& t = p.peek();
    const std::string upper = to_ascii_upper(t.is(TokenKind::Kw) ? std::string(keyword_text(t.kw)) : t.text);
    if (!is_scalar_function(upper)) {
      return std::unexpected(QueryError::invalid_value(
          upper + "(...) is not supported as a function's argument: an argument is a member, a constant or a "
                  "call of a scalar function (LOWER, UPPER, CONCAT, CONCAT_WS, COALESCE, REPLACE, SUBSTRING, "
                  "YEAR ... DOW, DATE_TRUNC)"));
    }
    // Only the name is consumed; parse_string_call expects the cursor on "(".
    p.advance();
    return parse_string_call(p, upper, names);
  }
  return read_member(p, names);
}

QResult<StrExpr> parse_string_expr(Parser& p, TermNames names) {
  QD_ASSIGN_OR_RETURN(StrExpr first, parse_string_term(p, names));
  // A single term comes back as itself, with no Concat of one item around it.
  if (!p.at(TokenKind::Concat)) return first;
  std::vector<StrExpr> items;
  items.push_back(std::move(first));
  // The chain stays flat: a || b || c gives one Concat of three items, not nested pairs.
  while (p.eat(TokenKind::Concat)) {
    QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_term(p, names));
    items.push_back(std::move(e));
  }
  return StrExpr(strx::Concat{std::move(items)});
}

QResult<void> refuse_call_of_nothing(const Parser& p, std::string_view upper) {
  // Refuses only "(" directly followed by ")"; otherwise it succeeds and leaves the cursor where
  // it was.
  if (!p.at(TokenKind::LParen) || !p.peek_at(1).is(TokenKind::RParen)) return {};
  return std::unexpected(QueryError::invalid_value(std::string(upper) +
                                                   "() of no argument is not supported: name one or more members or texts"));
}

QResult<StrExpr> parse_string_call(Parser& p, std::string_view upper, TermNames names) {
  // The guard holds one nesting level for the whole call and gives it back when the function
  // returns.
  QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
  // Checked while the cursor is still on "(", which is where refuse_call_of_nothing looks.
  if (upper == "CONCAT" || upper == "COALESCE") QD_TRY(refuse_call_of_nothing(p, upper));
  const std::string name(upper);
  StrExpr out;
  if (upper == "DATE_TRUNC") {
    // The unit first, known when the text is read.
    QD_TRY(p.expect_lparen());
    // The unit becomes a plain literal with no shown text, placed before the expression.
    QD_ASSIGN_OR_RETURN(std::string unit, read_truncation_unit(p));
    QD_TRY(p.expect_comma());
    QD_ASSIGN_OR_RETURN(StrExpr arg, parse_string_expr(p, names));
    std::vector<StrExpr> items;
    items.push_back(literal(JsonValue(std::move(unit))));
    items.push_back(std::move(arg));
    out = strx::Call{name, std::move(items)};
  } else {
    QD_TRY(p.expect_lparen());
    if (upper == "LOWER") {
      QD_ASSIGN_OR_RETURN(StrExpr arg, parse_string_expr(p, names));
      out = strx::Lower{std::move(arg)};
    } else if (upper == "CONCAT" || upper == "COALESCE") {
      QD_ASSIGN_OR_RETURN(std::vector<StrExpr> items, string_args(p, names));
      if (upper == "CONCAT") out = strx::Concat{std::move(items)};
      else out = strx::Coalesce{std::move(items)};
    } else if (upper == "CONCAT_WS") {
      QD_ASSIGN_OR_RETURN(std::string sep, parse_string_literal(p));
      std::vector<StrExpr> items;
      // After the separator, zero or more items follow, so CONCAT_WS('-') with no items is
      // accepted.
      while (p.eat(TokenKind::Comma)) {
        QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p, names));
        items.push_back(std::move(e));
      }
      out = strx::ConcatWs{std::move(sep), std::move(items)};
    } else if (takes_one_argument(upper)) {
      QD_ASSIGN_OR_RETURN(StrExpr arg, parse_string_expr(p, names));
      std::vector<StrExpr> items;
      items.push_back(std::move(arg));
      out = strx::Call{name, std::move(items)};
    } else if (upper == "NOW" || upper == "UUIDV4") {
      // NOW() and UUIDV4() take no arguments: the expect_rparen below requires ")" right after
      // "(".
      out = strx::Call{name, {}};
    } else if (upper == "UUIDV5") {
      // UUIDV5's namespace and name are kept as two text literals, in that order.
      QD_ASSIGN_OR_RETURN(std::string ns, parse_uuid_namespace(p));
      QD_TRY(p.expect_comma());
      QD_ASSIGN_OR_RETURN(std::string nm, p.expect_string());
      std::vector<StrExpr> items;
      items.push_back(literal(JsonValue(std::move(ns))));
      items.push_back(literal(JsonValue(std::move(nm))));
      out = strx::Call{name, std::move(items)};
    } else if (upper == "REPLACE") {
      QD_ASSIGN_OR_RETURN(StrExpr text, parse_string_expr(p, names));
      QD_TRY(p.expect_comma());
      QD_ASSIGN_OR_RETURN(StrExpr from, read_text_literal(p));
      QD_TRY(p.expect_comma());
      QD_ASSIGN_OR_RETURN(StrExpr to, read_text_literal(p));
      std::vector<StrExpr> items;
      items.push_back(std::move(text));
      items.push_back(std::move(from));
      items.push_back(std::move(to));
      out = strx::Call{name, std::move(items)};
    } else if (upper == "SUBSTRING") {
      QD_ASSIGN_OR_RETURN(out, read_substring(p, names));
    } else {
      // Callers check the name first; refuse rather than guess.
      return std::unexpected(QueryError::invalid_value("unknown string function " + name));
    }
  }
  QD_TRY(p.expect_rparen());
  return out;
}

FunctionArg str_expr_arg(const StrExpr& e) {
  if (const auto* f = std::get_if<strx::Field>(&e)) {
    // A member with an empty var (the plain road) is named by its field alone.
    if (f->var.empty()) return FunctionArg::of_field(f->field);
    // A field of "*" is named by the var alone; otherwise the argument reads var.field.
    return FunctionArg::of_field(f->field == "*" ? f->var : f->var + "." + f->field);
  }
  if (const auto* l = std::get_if<strx::Lit>(&e)) return FunctionArg::of_literal(l->value, l->shown);
  // Any other node is a nested call, named by its own column text, worked out recursively.
  return FunctionArg::of_call(str_expr_column(e));
}

std::string str_expr_column(const StrExpr& e) {
  std::string_view fn;
  std::vector<FunctionArg> args;
  auto each = [&](const std::vector<StrExpr>& items) {
    for (const StrExpr& x : items) args.push_back(str_expr_arg(x));
  };
  // "||" chains and CONCAT calls are both Concat nodes, so a || b and CONCAT(a, b) get the same
  // column text.
  if (const auto* c = std::get_if<strx::Concat>(&e)) {
    fn = "CONCAT";
    each(c->items);
  } else if (const auto* w = std::get_if<strx::ConcatWs>(&e)) {
    fn = "CONCAT_WS";
    args.push_back(FunctionArg::of_literal(JsonValue(w->sep)));
    each(w->items);
  } else if (const auto* l = std::get_if<strx::Lower>(&e)) {
    fn = "LOWER";
    args.push_back(str_expr_arg(*l->arg));
  } else if (const auto* k = std::get_if<strx::Coalesce>(&e)) {
    fn = "COALESCE";
    each(k->items);
  } else if (const auto* call = std::get_if<strx::Call>(&e)) {
    fn = call->name;
    each(call->items);
  } else {
    // A member or a constant alone: its own text.
    const FunctionArg a = str_expr_arg(e);
    // A member gives its name, a text constant gives its raw text, and any other constant gives
    // its JSON; for example, 5 gives "5" and 'x' gives "x".
    return !a.literal ? a.field : a.value.is_string() ? a.value.as_string() : a.value.to_json();
  }
  return function_column(fn, args);
}

bool is_plain_sql_name(std::string_view name) {
  auto tokens = tokenize_sql(name);
  // Requires exactly two tokens, the first an identifier whose text is the whole name; a keyword
  // lexes as Kw, and any text that lexes into more tokens fails.
  return tokens && tokens->size() == 2 && (*tokens)[0].is(TokenKind::Ident) && (*tokens)[0].text == name;
}

std::string sql_name(const std::string& name) {
  if (is_plain_sql_name(name)) return name;
  return written_quoted(name, '"');
}

namespace {

// Declared ahead because write_call and write_sql call each other.
void write_sql(const StrExpr& e, std::string& out);

void write_call(std::string_view name, const std::vector<StrExpr>& items, std::string& out) {
  out += name;
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    write_sql(items[i], out);
  }
  out += ')';
}

void write_sql(const StrExpr& e, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Field>) {
          if (!v.var.empty()) out += sql_name(v.var) + ".";
          out += sql_name(v.field);
        } else if constexpr (std::is_same_v<T, strx::Lit>) {
          // Text is single-quoted, and null and booleans are written as SQL words; other values
          // are written as JSON. The "$n" a literal was bound from is not written, only its value.
          if (v.value.is_string()) out += written_quoted(v.value.as_string(), '\'');
          else if (v.value.is_null()) out += "NULL";
          else if (v.value.is_bool()) out += v.value.as_bool() ? "TRUE" : "FALSE";
          else v.value.write_json(out);
        } else if constexpr (std::is_same_v<T, strx::Concat>) {
          // A Concat is written as CONCAT(...), never as "||"; both read back as a Concat node.
          write_call("CONCAT", v.items, out);
        } else if constexpr (std::is_same_v<T, strx::ConcatWs>) {
          // The separator is written single-quoted, because parse_string_call reads it as a string
          // literal.
          out += "CONCAT_WS(" + written_quoted(v.sep, '\'');
          for (const StrExpr& x : v.items) {
            out += ", ";
            write_sql(x, out);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, strx::Lower>) {
          out += "LOWER(";
          write_sql(*v.arg, out);
          out += ')';
        } else if constexpr (std::is_same_v<T, strx::Coalesce>) {
          write_call("COALESCE", v.items, out);
        } else {
          // Every remaining node is a Call, written as its name and its arguments; SUBSTRING, for
          // example, gets its stored integer start and length.
          write_call(v.name, v.items, out);
        }
      },
      e.base());
}

}  // namespace

std::string str_expr_sql(const StrExpr& e) {
  std::string out;
  write_sql(e, out);
  return out;
}

}  // namespace qd
