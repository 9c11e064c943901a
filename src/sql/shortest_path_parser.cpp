#include <string>

#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/match_select_parser.h"
#include "util/seahash.h"

namespace qd {

namespace {

// One end of a shortest path: "(" var [":" label] ")".
struct EndNode {
  std::string var;
  std::optional<std::string> label;
};

QResult<EndNode> read_end_node(Parser& p) {
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  EndNode n;
  auto var = p.expect_name();
  if (!var) return std::unexpected(var.error());
  n.var = std::move(*var);
  if (p.eat(TokenKind::Colon)) {
    auto label = p.expect_name();
    if (!label) return std::unexpected(label.error());
    n.label = std::move(*label);
  }
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  return n;
}

// "(s[:L])-[ [p] ... ]->(e[:L])". The edge type and range inside the brackets do not
// shape a shortest path and are skipped.
struct PathShape {
  EndNode start;
  EndNode end;
  std::optional<std::string> path_var;
};

QResult<PathShape> read_path_shape(Parser& p) {
  PathShape s;
  auto start = read_end_node(p);
  if (!start) return std::unexpected(start.error());
  s.start = std::move(*start);
  if (!p.eat(TokenKind::Dash)) return std::unexpected(p.error_got("-"));
  if (auto r = p.expect_lbracket(); !r) return std::unexpected(r.error());
  if (p.at(TokenKind::Ident)) s.path_var = p.next_token().text;
  while (!p.at(TokenKind::RBracket) && !p.at_eof()) p.advance();
  if (auto r = p.expect_rbracket(); !r) return std::unexpected(r.error());
  if (!p.eat(TokenKind::Arrow)) return std::unexpected(p.error_got("->"));
  auto end = read_end_node(p);
  if (!end) return std::unexpected(end.error());
  s.end = std::move(*end);
  return s;
}

// var "." field "=" literal, with the "=" demanded.
struct KeyCmp {
  std::string var;
  std::string field;
  JsonValue value;
};

QResult<KeyCmp> read_eq_comparison(Parser& p) {
  KeyCmp c;
  auto var = p.expect_name();
  if (!var) return std::unexpected(var.error());
  if (auto r = p.expect_dot(); !r) return std::unexpected(r.error());
  auto field = p.expect_name();
  if (!field) return std::unexpected(field.error());
  if (!p.eat(TokenKind::Eq)) return std::unexpected(p.error_got("="));
  auto value = parse_value(p);
  if (!value) return std::unexpected(value.error());
  c.var = std::move(*var);
  c.field = std::move(*field);
  c.value = std::move(*value);
  return c;
}

// Sets the start or end slug from a `_key` comparison on one of the two end variables.
// Returns false when the comparison is no such `_key` comparison.
QResult<bool> take_end_key(const KeyCmp& c, const PathShape& s, std::string& start_slug,
                           bool& have_start, std::string& end_slug, bool& have_end) {
  if (c.field != "_key") return false;
  const bool on_start = c.var == s.start.var;
  if (!on_start && c.var != s.end.var) return false;
  if (!c.value.is_string()) return std::unexpected(key_not_string_error(c.var, c.value));
  if (on_start) {
    start_slug = slug_of(s.start.label, c.value.as_string());
    have_start = true;
  } else {
    end_slug = slug_of(s.end.label, c.value.as_string());
    have_end = true;
  }
  return true;
}

std::optional<Quantifier> quantifier_at(const Parser& p) {
  const Token& t = p.peek();
  if (t.is_kw(Keyword::All)) return Quantifier::All;
  if (t.is_kw(Keyword::Any)) return Quantifier::Any;
  if (t.is_kw(Keyword::None_)) return Quantifier::None;
  if (t.is_kw(Keyword::Single)) return Quantifier::Single;
  return std::nullopt;
}

// ALL|ANY|NONE|SINGLE "(" x IN NODES "(" p ")" WHERE v "." f op literal ")".
QResult<PathPredicate> read_path_predicate(Parser& p, Quantifier q) {
  p.advance();
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  if (auto r = p.expect_name(); !r) return std::unexpected(r.error());
  if (auto r = p.expect_keyword(Keyword::In, "IN"); !r) return std::unexpected(r.error());
  auto fn = p.expect_name();
  if (!fn) return std::unexpected(fn.error());
  if (to_ascii_upper(*fn) != "NODES") {
    return std::unexpected(QueryError::expected("nodes(path_var)", *fn));
  }
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  auto path_var = p.expect_name();
  if (!path_var) return std::unexpected(path_var.error());
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  if (auto r = p.expect_keyword(Keyword::Where, "WHERE"); !r) return std::unexpected(r.error());
  if (auto r = p.expect_name(); !r) return std::unexpected(r.error());
  if (auto r = p.expect_dot(); !r) return std::unexpected(r.error());
  auto field = p.expect_name();
  if (!field) return std::unexpected(field.error());
  auto op = p.expect_cmp_op();
  if (!op) return std::unexpected(op.error());
  auto value = parse_value(p);
  if (!value) return std::unexpected(value.error());
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  return PathPredicate{q, std::move(*path_var), std::move(*field), *op, std::move(*value)};
}

QueryError unsupported_condition(const KeyCmp& c) {
  return QueryError::invalid_value(
      "condition " + c.var + "." + c.field + " = " + c.value.to_json() +
      " cannot be applied in a shortest-path query (only the start and end nodes' "
      "_key = 'slug' and ALL/ANY/NONE/SINGLE(x IN nodes(p) WHERE ...) apply)");
}

// ORDER BY name[.field] [ASC|DESC] of the shortest-path and multi-FROM forms.
QResult<std::optional<OrderKey>> read_order_by(Parser& p) {
  if (!p.eat_kw(Keyword::Order)) return std::optional<OrderKey>{};
  if (auto r = p.expect_keyword(Keyword::By, "BY"); !r) return std::unexpected(r.error());
  auto key = read_order_key(p);
  if (!key) return std::unexpected(key.error());
  return std::optional<OrderKey>(std::move(*key));
}

QResult<std::optional<uint64_t>> read_limit(Parser& p) {
  if (!p.eat_kw(Keyword::Limit)) return std::optional<uint64_t>{};
  auto n = p.expect_non_negative_int();
  if (!n) return std::unexpected(n.error());
  return std::optional<uint64_t>(*n);
}

// MATCH SHORTEST item of a FROM list, after the two words. Its comparisons other than the
// end nodes' _key are handed back to become join conditions.
QResult<from_item::Shortest> read_shortest_item(Parser& p, std::vector<RowCond>& join_conds) {
  auto shape = read_path_shape(p);
  if (!shape) return std::unexpected(shape.error());
  if (auto r = p.expect_keyword(Keyword::Where, "WHERE"); !r) return std::unexpected(r.error());
  from_item::Shortest item;
  bool have_start = false, have_end = false;
  for (;;) {
    auto c = read_eq_comparison(p);
    if (!c) return std::unexpected(c.error());
    auto key = take_end_key(*c, *shape, item.start_slug, have_start, item.end_slug, have_end);
    if (!key) return std::unexpected(key.error());
    if (!*key) {
      push_match_condition(join_conds, RowCond{std::move(c->var), std::move(c->field), CmpOp::Eq,
                                               CondValue::lit(std::move(c->value))});
    }
    if (p.at_kw(Keyword::Or)) {
      return std::unexpected(match_where_or_error("the WHERE of a FROM-list shortest path"));
    }
    if (!p.eat_kw(Keyword::And)) break;
    if (quantifier_at(p)) {
      return std::unexpected(QueryError::invalid_value(
          "path quantifier " + std::string(keyword_text(p.peek().kw)) +
          "(...) cannot be applied to a shortest path in a FROM list; use it in "
          "SELECT ... FROM MATCH SHORTEST"));
    }
  }
  if (!have_start) return std::unexpected(QueryError::unexpected_eof("start _key"));
  if (!have_end) return std::unexpected(QueryError::unexpected_eof("end _key"));
  item.start_var = std::move(shape->start.var);
  item.end_var = std::move(shape->end.var);
  item.path_var = std::move(shape->path_var);
  return item;
}

// MATCH pattern item of a FROM list, after the word MATCH. Its WHERE anchors it by the
// first node's _key; every other comparison there is handed back as a join condition.
QResult<from_item::Match> read_match_item(Parser& p, std::vector<RowCond>& join_conds) {
  SelectQuery q;
  auto first = read_anchored_pattern(p, q);
  if (!first) return std::unexpected(first.error());

  if (p.eat_kw(Keyword::Where)) {
    for (;;) {
      auto c = read_eq_comparison(p);
      if (!c) return std::unexpected(c.error());
      RowCond cond{std::move(c->var), std::move(c->field), CmpOp::Eq, CondValue::lit(std::move(c->value))};
      auto key = take_start_key(cond, first->name, first->label, q.anchor);
      if (!key) return std::unexpected(key.error());
      if (!*key) push_match_condition(join_conds, std::move(cond));
      if (p.at_kw(Keyword::Or)) {
        return std::unexpected(match_where_or_error("the WHERE of a FROM-list MATCH"));
      }
      if (!p.eat_kw(Keyword::And)) break;
    }
  }
  return from_item::Match{std::move(q)};
}

// SELECT items FROM, up to what follows FROM.
QResult<std::vector<SelectExpr>> read_returns_from(Parser& p) {
  if (auto r = p.expect_keyword(Keyword::Select, "SELECT"); !r) return std::unexpected(r.error());
  auto items = parse_return_list(p);
  if (!items) return std::unexpected(items.error());
  if (auto r = p.expect_keyword(Keyword::From, "FROM"); !r) return std::unexpected(r.error());
  return items;
}

}  // namespace

QResult<ShortestPathQuery> parse_shortest_path(Parser& p) {
  ShortestPathQuery q;
  auto items = read_returns_from(p);
  if (!items) return std::unexpected(items.error());
  q.returns = std::move(*items);
  if (auto r = p.expect_keyword(Keyword::Match, "MATCH"); !r) return std::unexpected(r.error());
  if (auto r = p.expect_name(); !r) return std::unexpected(r.error());  // SHORTEST

  auto shape = read_path_shape(p);
  if (!shape) return std::unexpected(shape.error());

  if (auto r = p.expect_keyword(Keyword::Where, "WHERE"); !r) return std::unexpected(r.error());
  bool have_start = false, have_end = false;
  for (;;) {
    if (auto quant = quantifier_at(p)) {
      auto pred = read_path_predicate(p, *quant);
      if (!pred) return std::unexpected(pred.error());
      q.path_predicates.push_back(std::move(*pred));
    } else {
      auto c = read_eq_comparison(p);
      if (!c) return std::unexpected(c.error());
      auto key = take_end_key(*c, *shape, q.start_slug, have_start, q.end_slug, have_end);
      if (!key) return std::unexpected(key.error());
      if (!*key) return std::unexpected(unsupported_condition(*c));
    }
    if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a shortest-path WHERE"));
    if (!p.eat_kw(Keyword::And)) break;
  }
  if (!have_start) return std::unexpected(QueryError::unexpected_eof("start node _key condition"));
  if (!have_end) return std::unexpected(QueryError::unexpected_eof("end node _key condition"));

  auto order = read_order_by(p);
  if (!order) return std::unexpected(order.error());
  q.order_by = std::move(*order);
  auto limit = read_limit(p);
  if (!limit) return std::unexpected(limit.error());
  q.limit = *limit;

  q.start_var = std::move(shape->start.var);
  q.end_var = std::move(shape->end.var);
  q.path_var = std::move(shape->path_var);
  if (q.path_var) {
    for (const auto& item : q.returns) {
      if (item.kind() != SelectExprKind::PathFunction &&
          select_expr_mentions_var(item, *q.path_var)) {
        return std::unexpected(path_var_error(*q.path_var));
      }
    }
  }
  return q;
}

QResult<MultiFromJoinQuery> parse_multi_from(Parser& p) {
  MultiFromJoinQuery q;
  auto items = read_returns_from(p);
  if (!items) return std::unexpected(items.error());
  q.returns = std::move(*items);

  do {
    if (p.at(TokenKind::Ident)) {
      std::string name = p.next_token().text;
      std::string alias = name;
      if (p.eat_kw(Keyword::As)) {
        auto a = p.expect_name();
        if (!a) return std::unexpected(a.error());
        alias = std::move(*a);
      }
      q.items.emplace_back(from_item::Collection{seahash(name), std::move(alias)});
    } else if (p.at_kw(Keyword::Match) && p.peek_at(1).is_ident_upper("SHORTEST")) {
      p.advance();
      p.advance();
      auto item = read_shortest_item(p, q.conditions);
      if (!item) return std::unexpected(item.error());
      q.items.emplace_back(std::move(*item));
    } else if (p.eat_kw(Keyword::Match)) {
      auto item = read_match_item(p, q.conditions);
      if (!item) return std::unexpected(item.error());
      q.items.emplace_back(std::move(*item));
    } else {
      return std::unexpected(p.error_got("MATCH or collection name"));
    }
  } while (p.eat(TokenKind::Comma));

  if (p.eat_kw(Keyword::Where)) {
    for (;;) {
      auto var = p.expect_name();
      if (!var) return std::unexpected(var.error());
      p.eat(TokenKind::Dot);
      auto field = p.expect_name();
      if (!field) return std::unexpected(field.error());
      auto op = p.expect_cmp_op();
      if (!op) return std::unexpected(op.error());
      auto value = parse_value(p);
      if (!value) return std::unexpected(value.error());
      push_match_condition(q.conditions, RowCond{std::move(*var), std::move(*field), *op,
                                                 CondValue::lit(std::move(*value))});
      if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a multi-FROM WHERE"));
      if (!p.eat_kw(Keyword::And)) break;
    }
  }

  auto order = read_order_by(p);
  if (!order) return std::unexpected(order.error());
  q.order_by = std::move(*order);
  auto limit = read_limit(p);
  if (!limit) return std::unexpected(limit.error());
  q.limit = *limit;
  return q;
}

}  // namespace qd
