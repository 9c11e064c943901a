#include "sql/match_select_parser.h"

#include <string>

#include "sql/literal.h"
#include "sql/match_filter.h"
#include "sql/match_pattern.h"
#include "sql/score_parser.h"
#include "sql/select_expr.h"
#include "sql/with_parser.h"
#include "util/seahash.h"

namespace qd {

namespace {

// The variable a first node's property map is conditioned on when the node has no name.
constexpr std::string_view kAnonStartVar = "__anon_start";

bool arith_mentions_var(const ArithExpr& e, std::string_view var) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, arith::Field>) {
          return x.var == var;
        } else if constexpr (std::is_same_v<T, arith::Num>) {
          return false;
        } else {
          return arith_mentions_var(*x.left, var) || arith_mentions_var(*x.right, var);
        }
      },
      e.base());
}

bool str_mentions_var(const StrExpr& e, std::string_view var) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, strx::Field>) {
          return x.var == var;
        } else if constexpr (std::is_same_v<T, strx::Lit>) {
          return false;
        } else if constexpr (std::is_same_v<T, strx::Lower>) {
          return str_mentions_var(*x.arg, var);
        } else {
          for (const auto& item : x.items)
            if (str_mentions_var(item, var)) return true;
          return false;
        }
      },
      e.base());
}

// Keys of the plain field items: an item of the select list that GROUP BY must cover.
const sel::Field* plain_field(const SelectExpr& e) {
  const auto* f = std::get_if<sel::Field>(&e.expr);
  return f && f->field != "*" ? f : nullptr;
}

}  // namespace

bool select_expr_mentions_var(const SelectExpr& e, std::string_view var) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sel::Field> || std::is_same_v<T, sel::VarAll> ||
                      std::is_same_v<T, sel::CountDistinct> ||
                      std::is_same_v<T, sel::PathFunction> ||
                      std::is_base_of_v<sel::VarField, T>) {
          return x.var == var;
        } else if constexpr (std::is_same_v<T, sel::Sum> || std::is_same_v<T, sel::Avg> ||
                             std::is_same_v<T, sel::Min> || std::is_same_v<T, sel::Max>) {
          return arith_mentions_var(x.arg, var);
        } else if constexpr (std::is_same_v<T, sel::Case>) {
          for (const auto& [cond, value] : x.expr.branches)
            if (cond.var == var) return true;
          return false;
        } else if constexpr (std::is_same_v<T, sel::TextExpr>) {
          return str_mentions_var(x.expr, var);
        } else {
          return false;  // Count, Now
        }
      },
      e.expr);
}

QueryError path_var_error(std::string_view path_var) {
  std::string p(path_var);
  return QueryError::invalid_value("path variable '" + p + "' is read only via length(" + p +
                                   ") / nodes(" + p + ") / relationships(" + p +
                                   "), not dotted field access");
}

bool group_by_contains(const std::vector<GroupByItem>& group_by, std::string_view var,
                       std::string_view field) {
  for (const auto& g : group_by)
    if (g.var == var && g.field == field) return true;
  return false;
}

bool conditions_mention_var(const std::vector<RowCond>& conditions, std::string_view var) {
  for (const auto& c : conditions)
    if (c.var == var) return true;
  return false;
}

bool group_by_mentions_var(const std::optional<std::vector<GroupByItem>>& group_by,
                           std::string_view var) {
  if (!group_by) return false;
  for (const auto& g : *group_by)
    if (g.var == var) return true;
  return false;
}

bool parse_sort_direction(Parser& p) {
  if (p.eat_kw(Keyword::Asc)) return true;
  if (p.eat_kw(Keyword::Desc)) return false;
  return true;
}

QResult<MatchOrder> parse_match_order(Parser& p) {
  MatchOrder order;
  if (!p.eat_kw(Keyword::Order)) return order;
  if (auto r = p.expect_keyword(Keyword::By, "BY"); !r) return std::unexpected(r.error());

  static constexpr std::string_view kScoreFns[] = {
      "BM25", "BM25_NORM", "VECTOR_L2", "VECTOR_L1", "VECTOR_DOT", "ST_DISTANCE",
      "SEARCH_SCORE", "VECTOR_COSINE"};
  for (std::string_view fn : kScoreFns) {
    if (!p.peek().is_ident_upper(fn)) continue;
    auto expr = parse_score_sum(p);
    if (!expr) return std::unexpected(expr.error());
    bool asc = parse_sort_direction(p);
    order.score = OrderScore{std::move(*expr), asc};
    return order;
  }

  auto key = read_order_key(p);
  if (!key) return std::unexpected(key.error());
  order.key = std::move(*key);
  return order;
}

QResult<OrderKey> read_order_key(Parser& p) {
  auto name = p.expect_name();
  if (!name) return std::unexpected(name.error());
  std::string key = std::move(*name);
  if (p.eat(TokenKind::Dot)) {
    auto field = p.expect_name();
    if (!field) return std::unexpected(field.error());
    key += ".";
    key += *field;
  }
  bool asc = parse_sort_direction(p);
  return OrderKey{std::move(key), asc};
}

QResult<std::vector<SelectExpr>> parse_return_list(Parser& p) {
  std::vector<SelectExpr> items;
  do {
    auto item = parse_match_select_item(p);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  } while (p.eat(TokenKind::Comma));
  return items;
}

QResult<NodePattern> read_anchored_pattern(Parser& p, SelectQuery& q) {
  auto first = read_node_pattern(p);
  if (!first) return first;
  q.start_var = first->name;
  if (first->label) {
    q.anchor = StartAnchor::collection(seahash(*first->label));
  } else if (first->name) {
    // A bare name, a quoted slug or a bound $n names the start node itself.
    q.anchor = StartAnchor::node(seahash(*first->name));
  }
  // The first node's property map filters the start node like any later node's map does.
  if (!first->props.empty()) {
    if (!q.start_var) q.start_var = std::string(kAnonStartVar);
    push_property_conditions(q.conditions, *q.start_var, first->props);
  }
  auto pattern = parse_match_pattern(p);
  if (!pattern) return std::unexpected(pattern.error());
  q.hops = std::move(pattern->hops);
  for (auto& c : pattern->conditions) push_match_condition(q.conditions, std::move(c));
  return first;
}

QResult<SelectQuery> parse_match_select(Parser& p) {
  SelectQuery q;
  if (auto r = p.expect_keyword(Keyword::Select, "SELECT"); !r) return std::unexpected(r.error());
  if (p.eat_kw(Keyword::Distinct)) q.distinct = true;

  if (p.peek().is_ident_upper("GRAPH") && p.peek_at(1).is_kw(Keyword::From)) {
    p.advance();
    q.graph = true;
  } else {
    auto items = parse_return_list(p);
    if (!items) return std::unexpected(items.error());
    q.returns = std::move(*items);
  }

  if (auto r = p.expect_keyword(Keyword::From, "FROM"); !r) return std::unexpected(r.error());
  if (auto r = p.expect_keyword(Keyword::Match, "MATCH"); !r) return std::unexpected(r.error());

  if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::Eq)) {
    auto name = p.expect_name();
    if (!name) return std::unexpected(name.error());
    q.path_var = std::move(*name);
    p.advance();  // "="
  }

  auto first = read_anchored_pattern(p, q);
  if (!first) return std::unexpected(first.error());

  if (p.eat_kw(Keyword::Where)) {
    for (;;) {
      if (peek_is_match_filter_fn(p)) {
        auto f = parse_match_filter(p);
        if (!f) return std::unexpected(f.error());
        q.filters.push_back(std::move(*f));
      } else {
        auto conds = read_var_condition(p, false);
        if (!conds) return std::unexpected(conds.error());
        for (RowCond& c : *conds) {
          auto key = take_start_key(c, first->name, first->label, q.anchor);
          if (!key) return std::unexpected(key.error());
          if (!*key) push_match_condition(q.conditions, std::move(c));
        }
      }
      if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a MATCH WHERE"));
      if (!p.eat_kw(Keyword::And)) break;
    }
  }

  while (p.eat_kw(Keyword::With)) {
    auto stage = parse_with_stage(p);
    if (!stage) return std::unexpected(stage.error());
    if (!q.with_stages) q.with_stages.emplace();
    q.with_stages->push_back(std::move(*stage));
  }

  if (p.eat_kw(Keyword::Group)) {
    if (auto r = p.expect_keyword(Keyword::By, "BY"); !r) return std::unexpected(r.error());
    std::vector<GroupByItem> group_by;
    do {
      auto var = p.expect_name();
      if (!var) return std::unexpected(var.error());
      if (auto r = p.expect_dot(); !r) return std::unexpected(r.error());
      auto field = p.expect_name();
      if (!field) return std::unexpected(field.error());
      group_by.push_back(GroupByItem{std::move(*var), std::move(*field)});
    } while (p.eat(TokenKind::Comma));
    for (const auto& item : q.returns) {
      const sel::Field* f = plain_field(item);
      if (f && !group_by_contains(group_by, f->var, f->field)) {
        return std::unexpected(QueryError::not_grouped(f->var + "." + f->field));
      }
    }
    q.group_by = std::move(group_by);
  }

  auto order = parse_match_order(p);
  if (!order) return std::unexpected(order.error());
  q.order_key = std::move(order->key);
  q.order_score = std::move(order->score);

  if (p.eat_kw(Keyword::Limit)) {
    auto n = p.expect_non_negative_int();
    if (!n) return std::unexpected(n.error());
    q.limit = *n;
  }

  if (q.path_var) {
    const std::string& pv = *q.path_var;
    for (const auto& item : q.returns) {
      if (item.kind() != SelectExprKind::PathFunction && select_expr_mentions_var(item, pv)) {
        return std::unexpected(path_var_error(pv));
      }
    }
    if (conditions_mention_var(q.conditions, pv) || group_by_mentions_var(q.group_by, pv)) {
      return std::unexpected(path_var_error(pv));
    }
  }
  return q;
}

}  // namespace qd
