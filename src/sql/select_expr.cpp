/*
 * Parses one item of a MATCH-form select list into a SelectExprForm and gives it an output name.
 * parse_match_select_item calls parse_form, which dispatches on the leading tokens. Text chains
 * and scalar functions go to the string-expression parser, and the COUNT, SUM, AVG, MIN, MAX and
 * CASE keywords go to their own readers. PATH_*, AGE_* and JSON_ARRAY_LENGTH go through
 * select_function_kind, path functions become PathFunction, and anything else is a variable, var.*
 * or var.member, optionally continued by ||. Unaliased items are named by
 * select_expr_default_name, while select_expr_full_name gives aggregates a longer name that keeps
 * their argument text.
 */
#include "sql/select_expr.h"

#include "sql/literal.h"

#include <string>
#include <utility>

#include "query/column_text.h"
#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/projection.h"
#include "sql/string_expr.h"

namespace qd {

namespace {

// The expected-token text of the error for an item that starts with none of the accepted tokens.
constexpr std::string_view kItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
    "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)";

// Builds any form that carries just a variable and a field (CountValues, the PATH_* forms,
// AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH); F must have both members.
template <class F>
SelectExprForm var_field(std::string var, std::string field) {
  F f;
  f.var = std::move(var);
  f.field = std::move(field);
  return f;
}

// Reads after COUNT. COUNT(*) gives Count{}, COUNT(v) gives Count{v}, COUNT(v.f) gives
// CountValues, and COUNT(DISTINCT v) or COUNT(DISTINCT v.f) gives CountDistinct with field "*" or
// f.
QResult<SelectExprForm> parse_count(Parser& p) {
  QD_TRY(p.expect_lparen());
  bool distinct = p.eat_kw(Keyword::Distinct);
  SelectExprForm form = sel::Count{};
  // The constant check runs after DISTINCT has been eaten, so a constant directly after DISTINCT
  // is checked too.
  QD_TRY(refuse_constant_aggregate_argument(p, "COUNT"));
  if (!p.eat(TokenKind::Star)) {
    QD_ASSIGN_OR_RETURN(std::string var, p.expect_name());
    // "*" stands for the whole variable when no member follows the name.
    std::string field = "*";
    if (p.eat(TokenKind::Dot)) {
      QD_ASSIGN_OR_RETURN(field, read_qualified_member(p));
    }
    if (distinct) form = sel::CountDistinct{std::move(var), std::move(field)};
    else if (field != "*") form = var_field<sel::CountValues>(std::move(var), std::move(field));
    else form = sel::Count{std::move(var)};
  }
  QD_TRY(p.expect_rparen());
  return form;
}

// Reads "(" expr ")" for SUM/AVG/MIN/MAX, with the function's name passed so the constant-argument
// error can name it.
QResult<ArithExpr> parse_agg_arg(Parser& p, std::string_view fname) {
  QD_TRY(p.expect_lparen());
  QD_TRY(refuse_constant_aggregate_argument(p, fname));
  QD_ASSIGN_OR_RETURN(ArithExpr e, parse_arith_expr(p));
  QD_TRY(p.expect_rparen());
  return e;
}

QResult<SelectExprForm> parse_case(Parser& p) {
  // parse_case_body reads the CASE structure and calls this callback for each condition subject,
  // which must be var.member; a bare name is refused first.
  QD_ASSIGN_OR_RETURN(PlainCase pc, parse_case_body(p, [](Parser& q) -> QResult<CaseCond> {
    CaseCond c;
    QD_TRY(refuse_bare_condition_name(q));
    QD_ASSIGN_OR_RETURN(c.var, q.expect_name());
    QD_TRY(q.expect_dot());
    QD_ASSIGN_OR_RETURN(c.field, read_qualified_member(q));
    return c;
  }));
  return SelectExprForm(sel::Case{std::move(pc)});
}

// A scalar expression: a call of a scalar function (LOWER, CONCAT, COALESCE, CONCAT_WS, UPPER, ...)
// read as the plain select list reads it, or a "||" chain, which
// may start with a quoted text (`'#' || a.tag`), as it may in a generated column; of texts
// alone it is an expression as CONCAT('a', 'b') is, not a constant item.
QResult<SelectExprForm> parse_text_form(Parser& p) {
  // Any StrExpr, whether a call or a || chain, is wrapped as a TextExpr item.
  QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p));
  return SelectExprForm(sel::TextExpr{std::move(e)});
}

// The error for any call the MATCH select list cannot take, listing what it does take.
QueryError unsupported_select_function(std::string_view upper) {
  return QueryError::invalid_value(
      std::string(upper) +
      "(...) is not supported in the select list of a MATCH, shortest path or join (it takes v.f, v, v.*, "
      "COUNT, SUM, AVG, MIN, MAX, PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH, LOWER, UPPER, CONCAT, "
      "CONCAT_WS, COALESCE, ||, the other scalar functions and length, nodes, relationships of a path)");
}

QResult<SelectExprForm> parse_form(Parser& p) {
  // Text chains are tried before refuse_constant_item, so an item such as `'#' || a.tag`, which
  // starts with a quoted text, is not refused as a constant.
  if (starts_text_chain(p)) return parse_text_form(p);
  QD_TRY(refuse_constant_item(p));
  const Token& t = p.peek();
  if (t.kind == TokenKind::Kw) {
    switch (t.kw) {
      case Keyword::Count:
        p.advance();
        return parse_count(p);
      case Keyword::Sum:
      case Keyword::Avg:
      case Keyword::Min:
      case Keyword::Max: {
        // The keyword and its upper-case name are taken from the peeked token before advance moves
        // the cursor past it.
        Keyword kw = t.kw;
        const std::string fname = to_ascii_upper(keyword_text(kw));
        p.advance();
        QD_ASSIGN_OR_RETURN(ArithExpr e, parse_agg_arg(p, fname));
        if (kw == Keyword::Sum) return SelectExprForm(sel::Sum{std::move(e)});
        if (kw == Keyword::Avg) return SelectExprForm(sel::Avg{std::move(e)});
        if (kw == Keyword::Min) return SelectExprForm(sel::Min{std::move(e)});
        return SelectExprForm(sel::Max{std::move(e)});
      }
      case Keyword::Case:
        p.advance();
        return parse_case(p);
      default:
        break;
    }
  }
  // A bare * is refused with guidance, since these select forms need named variables or members.
  if (t.kind == TokenKind::Star)
    return std::unexpected(QueryError::invalid_value(
        "SELECT * is not supported in a MATCH, shortest-path or join select: name the variables (SELECT a, b) or their "
        "members"));
  // A variable or a table's alias may be written double-quoted before its member (`"x".name`).
  const bool quoted_qualifier = t.is_qualifier_word() && p.peek_at(1).is(TokenKind::Dot);
  // Past this point the item starts with an identifier or with a quoted qualifier followed by a
  // dot.
  if (t.kind != TokenKind::Ident && !quoted_qualifier) return std::unexpected(p.error_got(kItemExpected));

  std::string upper = to_ascii_upper(t.text);
  // These functions all take exactly one var.member argument.
  if (upper.starts_with("PATH_") || upper == "AGE_DAYS" || upper == "AGE_HOURS" ||
      upper == "JSON_ARRAY_LENGTH") {
    QD_ASSIGN_OR_RETURN(std::string fname, p.expect_name());
    QD_TRY(p.expect_lparen());
    const Token& arg = p.peek();
    // A literal argument is refused with the correct form spelled out; a double-quoted string is a
    // name, so it passes.
    if (arg.is(TokenKind::Num) || arg.is(TokenKind::Param) || (arg.is(TokenKind::Str) && !arg.double_quoted) ||
        arg.is_kw(Keyword::True) || arg.is_kw(Keyword::False) || arg.is_kw(Keyword::Null)) {
      return std::unexpected(QueryError::invalid_value(
          upper + " of a constant is not supported in a MATCH select or a WITH column: " + upper +
          " reads a member, as " + upper + "(v.field)"));
    }
    QD_ASSIGN_OR_RETURN(std::string var, p.expect_name());
    // A bare name (a node, an edge, a WITH value column) holds no member these read.
    if (p.at(TokenKind::RParen)) {
      // The call is made only for its error: for a name it does not know, the "unknown function"
      // error wins over the bare-name message.
      QD_TRY(select_function_kind(upper, var, {}));  // an unknown name is refused as such
      const std::string call = upper + "(" + var + ")";
      return std::unexpected(QueryError::invalid_value(
          call + " is not supported: " + upper +
          (upper.starts_with("PATH_") ? " reads a member of an edge variable along its hop, as " + upper +
                                            "(r.w) over -[r:TYPE*1..3]->"
                                      : " reads a member, as " + upper + "(v.field)")));
    }
    QD_TRY(p.expect_dot());
    QD_ASSIGN_OR_RETURN(std::string field, read_qualified_member(p));
    QD_TRY(p.expect_rparen());
    // The upper-cased function name picks the form; select_function_kind reports any name outside
    // its list.
    return select_function_kind(to_ascii_upper(fname), std::move(var), std::move(field));
  }
  if (upper == "NOW") {
    p.advance();
    QD_TRY(p.expect_lparen());
    QD_TRY(p.expect_rparen());
    return SelectExprForm(sel::Now{});
  }
  // LENGTH of a name alone is a path's length (`LENGTH(p)`); of anything else, the text function.
  if (upper == "LENGTH" && !(p.peek_at(2).is(TokenKind::Ident) && p.peek_at(3).is(TokenKind::RParen)))
    return parse_text_form(p);
  if (upper == "LENGTH" || upper == "NODES" || upper == "RELATIONSHIPS") {
    // 0, 1 and 2 index kWhich in select_expr_default_name, so the two must stay in step.
    uint8_t which = upper == "LENGTH" ? 0 : upper == "NODES" ? 1 : 2;
    p.advance();
    QD_TRY(p.expect_lparen());
    QD_ASSIGN_OR_RETURN(std::string var, p.expect_name());
    // These take a path.
    if (p.at(TokenKind::Dot)) return std::unexpected(unsupported_select_function(upper));
    QD_TRY(p.expect_rparen());
    return SelectExprForm(sel::PathFunction{which, std::move(var)});
  }
  // Scalar functions not caught above (UPPER, CONCAT, ...) are read as text expressions.
  if (is_scalar_function(upper)) return parse_text_form(p);

  // Any other name followed by "(" is a call this list does not take.
  if (p.peek_at(1).is(TokenKind::LParen)) return std::unexpected(unsupported_select_function(upper));
  QD_ASSIGN_OR_RETURN(std::string var, p.expect_name());
  // A bare variable is a Field whose member is "*", so it is named and read as the whole variable.
  if (!p.eat(TokenKind::Dot)) return SelectExprForm(sel::Field{std::move(var), "*"});
  // v.* is checked before the member read, so it is never taken as a member called "*".
  if (p.eat(TokenKind::Star)) return SelectExprForm(sel::VarAll{std::move(var)});
  QD_TRY(refuse_empty_column_name(p));
  QD_ASSIGN_OR_RETURN(std::string field, read_qualified_member(p));
  // A member followed by || starts a text chain: a.x || '-' || b.y becomes Concat{a.x, '-', b.y}.
  if (!p.at(TokenKind::Concat)) return SelectExprForm(sel::Field{std::move(var), std::move(field)});
  std::vector<StrExpr> items;
  items.push_back(strx::Field{std::move(var), std::move(field)});
  while (p.eat(TokenKind::Concat)) {
    QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_term(p));
    items.push_back(std::move(e));
  }
  return SelectExprForm(sel::TextExpr{StrExpr(strx::Concat{std::move(items)})});
}

}  // namespace

std::string select_expr_default_name(const SelectExprForm& form) {
  // Indexed by the form's variant index for the forms no branch below names; the static_assert
  // fails the build if a SelectExprForm alternative is added without an entry.
  static constexpr std::string_view kNames[] = {
      "",         "",          "count",     "sum",          "count",        "avg",
      "min",      "max",       "path_avg",  "path_sum",     "path_min",     "path_max",
      "path_product", "path_first", "path_last", "case", "age_days", "age_hours",
      "now",      "json_array_length", "",  "text",       "",         "count"};
  static_assert(std::size(kNames) == std::variant_size_v<SelectExprForm>);
  // a.name is named "a.name", and a bare a is named "a".
  if (auto* f = std::get_if<sel::Field>(&form)) return f->field == "*" ? f->var : f->var + "." + f->field;
  if (auto* v = std::get_if<sel::VarAll>(&form)) return v->var;
  // A text column is named as the plain road names the same call (`__FUNC__LOWER__a.w`).
  if (auto* t = std::get_if<sel::TextExpr>(&form)) return output_column_name(str_expr_column(t->expr));
  // A function of one member is named by its call as the plain road names it, so that two
  // calls over different members never share a name.
  auto call_name = [](std::string_view fn, const sel::VarField& f) {
    // The member is written as var.field, or as the bare variable for "*", before being handed to
    // the plain road's function-column naming.
    const FunctionArg arg = FunctionArg::of_field(f.field == "*" ? f.var : f.var + "." + f.field);
    return output_column_name(function_column(fn, std::span(&arg, 1)));
  };
  if (auto* a = std::get_if<sel::AgeDays>(&form)) return call_name("AGE_DAYS", *a);
  if (auto* a = std::get_if<sel::AgeHours>(&form)) return call_name("AGE_HOURS", *a);
  if (auto* a = std::get_if<sel::JsonArrayLength>(&form)) return call_name("JSON_ARRAY_LENGTH", *a);
  if (std::holds_alternative<sel::Now>(form)) return output_column_name(function_column("NOW", {}));
  if (auto* pf = std::get_if<sel::PathFunction>(&form)) {
    static constexpr std::string_view kWhich[] = {"length", "nodes", "relationships"};
    // A `which` outside 0..2 falls back to "length".
    return std::string(kWhich[pf->which < 3 ? pf->which : 0]);
  }
  return std::string(kNames[form.index()]);
}

namespace {

// Writes the argument fully parenthesised: Add(Mul(a.x, 2), 1) becomes "((a.x*2)+1)", and numbers
// are written as JSON.
void append_arith_text(const ArithExpr& e, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, arith::Field>) {
          out += v.field == "*" ? v.var : v.var + "." + v.field;
        } else if constexpr (std::is_same_v<T, arith::Num>) {
          v.value.write_json(out);
        } else {
          const char op = std::is_same_v<T, arith::Mul> ? '*' : std::is_same_v<T, arith::Add> ? '+'
                        : std::is_same_v<T, arith::Sub> ? '-' : '/';
          out.push_back('(');
          append_arith_text(*v.left, out);
          out.push_back(op);
          append_arith_text(*v.right, out);
          out.push_back(')');
        }
      },
      e.base());
}

std::string var_field_text(const std::string& var, const std::string& field) {
  return field == "*" ? var : var + "." + field;
}

}  // namespace

// Only the SUM/AVG/MIN/MAX and the three COUNT forms get a full name; COUNT with no variable uses
// "*", and COUNT(DISTINCT ...) uses the function name COUNTD so it is kept apart from the plain
// count.
std::optional<std::string> select_expr_full_name(const SelectExprForm& form) {
  auto over = [](std::string_view fn, const ArithExpr& arg) {
    std::string text;
    append_arith_text(arg, text);
    return aggregate_column(fn, text);
  };
  if (auto* s = std::get_if<sel::Sum>(&form)) return over("SUM", s->arg);
  if (auto* a = std::get_if<sel::Avg>(&form)) return over("AVG", a->arg);
  if (auto* m = std::get_if<sel::Min>(&form)) return over("MIN", m->arg);
  if (auto* m = std::get_if<sel::Max>(&form)) return over("MAX", m->arg);
  if (auto* c = std::get_if<sel::Count>(&form)) return aggregate_column("COUNT", c->var.empty() ? "*" : c->var);
  if (auto* c = std::get_if<sel::CountValues>(&form)) return aggregate_column("COUNT", var_field_text(c->var, c->field));
  if (auto* c = std::get_if<sel::CountDistinct>(&form))
    return aggregate_column("COUNTD", var_field_text(c->var, c->field));
  return std::nullopt;
}

// The name must already be upper case; the comparisons are exact.
QResult<SelectExprForm> select_function_kind(std::string_view name, std::string var, std::string field) {
  if (name == "PATH_AVG") return var_field<sel::PathAvg>(std::move(var), std::move(field));
  if (name == "PATH_SUM") return var_field<sel::PathSum>(std::move(var), std::move(field));
  if (name == "PATH_MIN") return var_field<sel::PathMin>(std::move(var), std::move(field));
  if (name == "PATH_MAX") return var_field<sel::PathMax>(std::move(var), std::move(field));
  if (name == "PATH_PRODUCT") return var_field<sel::PathProduct>(std::move(var), std::move(field));
  if (name == "PATH_FIRST") return var_field<sel::PathFirst>(std::move(var), std::move(field));
  if (name == "PATH_LAST") return var_field<sel::PathLast>(std::move(var), std::move(field));
  if (name == "AGE_DAYS") return var_field<sel::AgeDays>(std::move(var), std::move(field));
  if (name == "AGE_HOURS") return var_field<sel::AgeHours>(std::move(var), std::move(field));
  if (name == "JSON_ARRAY_LENGTH") return var_field<sel::JsonArrayLength>(std::move(var), std::move(field));
  return std::unexpected(QueryError::expected("known PATH_* or time function", std::string(name)));
}

// The three COUNT forms report the same function name, COUNT.
std::optional<std::string_view> aggregate_function_name(const SelectExprForm& form) {
  switch (SelectExprKind(form.index())) {
    case SelectExprKind::Count:
    case SelectExprKind::CountValues:
    case SelectExprKind::CountDistinct: return "COUNT";
    case SelectExprKind::Sum: return "SUM";
    case SelectExprKind::Avg: return "AVG";
    case SelectExprKind::Min: return "MIN";
    case SelectExprKind::Max: return "MAX";
    default: return std::nullopt;
  }
}

// The cursor ends on the token after the alias, or after the item when there is no AS.
QResult<SelectExpr> parse_match_select_item(Parser& p) {
  QD_ASSIGN_OR_RETURN(SelectExprForm form, parse_form(p));
  std::string name;
  if (p.eat_kw(Keyword::As)) {
    QD_ASSIGN_OR_RETURN(name, read_alias(p));
  } else {
    name = select_expr_default_name(form);
  }
  return SelectExpr{std::move(form), std::move(name)};
}

namespace {

// The default branch builds Sub; the folds call this only with Star, Slash, Plus or Dash.
ArithExpr combine_arith(TokenKind op, ArithExpr left, ArithExpr right) {
  switch (op) {
    case TokenKind::Star: return arith::Mul{std::move(left), std::move(right)};
    case TokenKind::Slash: return arith::Div{std::move(left), std::move(right)};
    case TokenKind::Plus: return arith::Add{std::move(left), std::move(right)};
    default: return arith::Sub{std::move(left), std::move(right)};
  }
}

// * and / bind tighter than + and -.
QResult<ArithExpr> parse_arith_product(Parser& p) {
  // Each factor here is a full term, including a parenthesised sum, so 2 * (a.x + 1) keeps its
  // grouping.
  return parse_left_fold(p, TokenKind::Star, TokenKind::Slash, parse_arith_term, combine_arith);
}

}  // namespace

QResult<ArithExpr> parse_arith_expr(Parser& p) {
  // Left fold over + and -: "a.x - 1 + b.y" becomes Add(Sub(a.x, 1), b.y).
  return parse_left_fold(p, TokenKind::Plus, TokenKind::Dash, parse_arith_product, combine_arith);
}

QResult<ArithExpr> parse_arith_term(Parser& p) {
  switch (p.peek_kind()) {
    case TokenKind::Ident:
    case TokenKind::Kw: {
      // A keyword is accepted through expect_name as a variable, and "*" marks a term with no
      // member.
      QD_ASSIGN_OR_RETURN(std::string var, p.expect_name());
      std::string field = "*";
      if (p.eat(TokenKind::Dot)) {
        QD_ASSIGN_OR_RETURN(field, p.expect_name());
      }
      return ArithExpr(arith::Field{std::move(var), std::move(field)});
    }
    case TokenKind::Num:
      return ArithExpr(arith::Num{number_token_value(p.next_token())});
    case TokenKind::Dash:
      // A zero literal and combine_arith are passed to parse_minus_sign, which combines them with
      // the term read after the sign.
      return parse_minus_sign(p, parse_arith_term, combine_arith, ArithExpr(arith::Num{JsonValue(uint64_t(0))}));
    case TokenKind::LParen: {
      // The nesting level is held until the closing parenthesis has been checked.
      QD_ASSIGN_OR_RETURN(NestingGuard level, p.enter_nesting());
      p.advance();
      QD_ASSIGN_OR_RETURN(ArithExpr e, parse_arith_expr(p));
      QD_TRY(p.expect_rparen());
      return e;
    }
    case TokenKind::Param: {
      const Token& t = p.next_token();
      QD_ASSIGN_OR_RETURN(const JsonValue* v, p.param(t.param));
      // A bound parameter must be a number; its value becomes a Num literal.
      if (!v->is_number()) return std::unexpected(QueryError::param_type(t.param, "number"));
      return ArithExpr(arith::Num{*v});
    }
    default:
      // Any other token ends the argument with an error naming the three accepted starts.
      return std::unexpected(p.error_got("number, var.field, or (expr)"));
  }
}

}  // namespace qd
