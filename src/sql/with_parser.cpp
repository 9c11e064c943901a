#include "sql/with_parser.h"

#include <cmath>
#include <string>

#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "util/seahash.h"

namespace qd {

namespace {

WithExpr combine(TokenKind op, WithExpr left, WithExpr right) {
  switch (op) {
    case TokenKind::Star: return withx::Mul{std::move(left), std::move(right)};
    case TokenKind::Slash: return withx::Div{std::move(left), std::move(right)};
    case TokenKind::Plus: return withx::Add{std::move(left), std::move(right)};
    default: return withx::Sub{std::move(left), std::move(right)};
  }
}

// A value inside the start node's WHERE: only single-token literals and row references.
QResult<CondValue> read_start_value(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.kw == Keyword::Null) { p.advance(); return CondValue::lit(JsonValue()); }
      if (t.kw == Keyword::True) { p.advance(); return CondValue::lit(JsonValue(true)); }
      if (t.kw == Keyword::False) { p.advance(); return CondValue::lit(JsonValue(false)); }
      break;
    case TokenKind::Str:
      return CondValue::lit(JsonValue(p.next_token().text));
    case TokenKind::Num: {
      double d = p.next_token().num;
      return CondValue::lit(std::isfinite(d) ? JsonValue(d) : JsonValue());
    }
    case TokenKind::Ident:
      return CondValue::row_ref(p.next_token().text);
    case TokenKind::Param: {
      uint64_t n = p.next_token().param;
      auto v = p.param(n);
      if (!v) return std::unexpected(v.error());
      return CondValue::lit(**v);
    }
    default:
      break;
  }
  return std::unexpected(p.error_got("literal or row reference in WHERE"));
}

}  // namespace

// ---- WITH items ----

QResult<std::vector<WithItem>> parse_with_items(Parser& p) {
  std::vector<WithItem> items;
  do {
    auto item = parse_with_item(p);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  } while (p.eat(TokenKind::Comma));
  return items;
}

QResult<WithItem> parse_with_item(Parser& p) {
  WithItem item;
  if (p.eat_kw(Keyword::Count)) {
    if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
    p.eat(TokenKind::Star);
    if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    item.agg = WithAgg::Count;
  } else if (p.at_kw(Keyword::Sum) || p.at_kw(Keyword::Avg) || p.at_kw(Keyword::Min) ||
             p.at_kw(Keyword::Max)) {
    switch (p.next_token().kw) {
      case Keyword::Sum: item.agg = WithAgg::Sum; break;
      case Keyword::Avg: item.agg = WithAgg::Avg; break;
      case Keyword::Min: item.agg = WithAgg::Min; break;
      default: item.agg = WithAgg::Max; break;
    }
    auto arg = parse_with_call_arg(p);
    if (!arg) return std::unexpected(arg.error());
    item.expr = std::move(*arg);
  } else {
    auto e = parse_with_expr(p);
    if (!e) return std::unexpected(e.error());
    item.expr = std::move(*e);
  }

  if (p.eat_kw(Keyword::As)) {
    auto alias = p.expect_name();
    if (!alias) return std::unexpected(alias.error());
    item.alias = std::move(*alias);
    return item;
  }
  if (item.agg == WithAgg::None) {
    if (const auto* f = std::get_if<withx::Field>(&*item.expr)) {
      item.alias = f->field;
      return item;
    }
    if (const auto* n = std::get_if<withx::Name>(&*item.expr)) {
      item.alias = n->name;
      return item;
    }
  }
  return std::unexpected(p.error_got("AS alias (required for aggregate/complex expressions)"));
}

QResult<WithExpr> parse_with_call_arg(Parser& p) {
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  auto e = parse_with_expr(p);
  if (!e) return std::unexpected(e.error());
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  return e;
}

QResult<WithExpr> parse_with_expr(Parser& p) {
  auto left = parse_with_product(p);
  if (!left) return left;
  while (p.at(TokenKind::Plus) || p.at(TokenKind::Dash)) {
    TokenKind op = p.next_token().kind;
    auto right = parse_with_product(p);
    if (!right) return right;
    *left = combine(op, std::move(*left), std::move(*right));
  }
  return left;
}

QResult<WithExpr> parse_with_product(Parser& p) {
  auto left = parse_with_primary(p);
  if (!left) return left;
  while (p.at(TokenKind::Star) || p.at(TokenKind::Slash)) {
    TokenKind op = p.next_token().kind;
    auto right = parse_with_primary(p);
    if (!right) return right;
    *left = combine(op, std::move(*left), std::move(*right));
  }
  return left;
}

QResult<WithExpr> parse_with_primary(Parser& p) {
  switch (p.peek_kind()) {
    case TokenKind::Ident:
    case TokenKind::Kw: {
      auto name = p.expect_name();
      if (!name) return std::unexpected(name.error());
      if (p.eat(TokenKind::Dot)) {
        auto field = p.expect_name();
        if (!field) return std::unexpected(field.error());
        return WithExpr{withx::Field{std::move(*name), std::move(*field)}};
      }
      return WithExpr{withx::Name{std::move(*name)}};
    }
    case TokenKind::Num:
      return WithExpr{withx::Num{p.next_token().num}};
    case TokenKind::LParen: {
      auto level = p.enter_nesting();
      if (!level) return std::unexpected(level.error());
      p.advance();
      auto e = parse_with_expr(p);
      if (!e) return e;
      if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
      return e;
    }
    case TokenKind::Param: {
      uint64_t n = p.next_token().param;
      auto v = p.param(n);
      if (!v) return std::unexpected(v.error());
      auto d = (*v)->number();
      if (!d) return std::unexpected(QueryError::param_type(n, "number"));
      return WithExpr{withx::Num{*d}};
    }
    default:
      return std::unexpected(p.error_got("number, identifier, or ( in WITH expression"));
  }
}

// ---- Stage start and stage WHERE ----

QResult<StageStart> parse_stage_start(Parser& p) {
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  StageStart start;

  if (p.at(TokenKind::Str) || p.at(TokenKind::Param)) {
    Token t = p.next_token();
    std::string slug;
    if (t.kind == TokenKind::Str) {
      slug = std::move(t.text);
    } else {
      auto v = p.param(t.param);
      if (!v) return std::unexpected(v.error());
      if (!(*v)->is_string()) return std::unexpected(QueryError::param_type(t.param, "string"));
      slug = (*v)->as_string();
    }
    if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    start.lookup = StartAnchor::node(seahash(slug));
    return start;
  }

  auto var = p.expect_name();
  if (!var) return std::unexpected(var.error());
  start.var = *var;

  if (p.eat(TokenKind::Colon)) {
    auto label = p.expect_name();
    if (!label) return std::unexpected(label.error());
    start.label = *label;
  }
  // A property map on the start node: equality conditions on its variable.
  if (p.at(TokenKind::LBrace)) {
    p.advance();
    for (;;) {
      if (p.eat(TokenKind::RBrace)) break;
      if (p.at_eof()) return std::unexpected(QueryError::unexpected_eof("}"));
      auto key = p.expect_name();
      if (!key) return std::unexpected(key.error());
      if (!p.at(TokenKind::Colon)) return std::unexpected(p.error_expected(":"));
      p.advance();
      auto value = parse_value(p);
      if (!value) return std::unexpected(value.error());
      start.conditions.push_back(RowCond{*var, std::move(*key), CmpOp::Eq, CondValue::lit(std::move(*value))});
      p.eat(TokenKind::Comma);
    }
  }

  if (!start.label) {
    if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
    start.lookup = StartAnchor::node(seahash(*var));
    return start;
  }

  std::vector<RowCond> where;
  if (p.eat_kw(Keyword::Where)) {
    for (;;) {
      auto field = p.expect_name();
      if (!field) return std::unexpected(field.error());
      auto op = p.expect_cmp_op();
      if (!op) return std::unexpected(op.error());
      auto value = read_start_value(p);
      if (!value) return std::unexpected(value.error());
      where.push_back(RowCond{*var, std::move(*field), *op, std::move(*value)});
      if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a MATCH start node's WHERE"));
      if (!p.eat_kw(Keyword::And)) break;
    }
  }
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());

  start.lookup = StartAnchor::collection(seahash(*start.label));
  // _key = 'k' names one node of the collection; the last such condition decides.
  for (auto& c : where) {
    if (c.field == "_key" && c.op == CmpOp::Eq && c.value.is_literal() &&
        c.value.literal.is_string()) {
      start.lookup = StartAnchor::node(seahash(slug_of(start.label, c.value.literal.as_string())));
    } else {
      start.conditions.push_back(std::move(c));
    }
  }
  return start;
}

QResult<std::vector<RowCond>> parse_stage_where(Parser& p, const StageStart& start,
                                                StartAnchor& lookup) {
  std::vector<RowCond> out;
  if (!p.eat_kw(Keyword::Where)) return out;
  for (;;) {
    auto conds = read_var_condition(p, true);
    if (!conds) return std::unexpected(conds.error());
    for (RowCond& c : *conds) {
      auto key = take_start_key(c, start.var, start.label, lookup);
      if (!key) return std::unexpected(key.error());
      if (!*key) out.push_back(std::move(c));
    }
    if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a WITH stage's WHERE"));
    if (!p.eat_kw(Keyword::And)) return out;
  }
}

QResult<WithStage> parse_with_stage(Parser& p) {
  WithStage stage;
  auto items = parse_with_items(p);
  if (!items) return std::unexpected(items.error());
  stage.items = std::move(*items);
  if (auto r = p.expect_keyword(Keyword::Match, "MATCH"); !r) return std::unexpected(r.error());
  auto start = parse_stage_start(p);
  if (!start) return std::unexpected(start.error());
  auto pattern = parse_match_pattern(p);
  if (!pattern) return std::unexpected(pattern.error());
  StartAnchor lookup = start->lookup;
  auto where = parse_stage_where(p, *start, lookup);
  if (!where) return std::unexpected(where.error());

  stage.anchor = lookup;
  stage.var = start->var;
  stage.label = start->label;
  stage.hops = std::move(pattern->hops);
  stage.conditions = std::move(*where);
  for (auto& c : start->conditions) stage.conditions.push_back(std::move(c));
  for (auto& c : pattern->conditions) stage.conditions.push_back(std::move(c));
  return stage;
}

}  // namespace qd
