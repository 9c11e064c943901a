#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "query/plan_types_json.h"
#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/match_select_parser.h"
#include "sql/select_expr.h"
#include "util/seahash.h"
#include "util/variant_list.h"
#include "util/name_set.h"

namespace qd {

namespace {

// One end of a shortest path: "(" var [":" label] ")".
struct EndNode {
  std::string var;
  std::optional<std::string> label;
};

// A labelled slug at the start is refused as on every MATCH's first node.
QResult<EndNode> read_end_node(Parser& p, bool start) {
  QD_TRY(p.expect_lparen());
  EndNode n;
  // A quoted start reads as a MATCH's slug would, to be refused with its label in those words;
  // alone it is a quoted text where the bracket's variable stands.
  const bool slug = start && p.at(TokenKind::Str) && !p.peek().double_quoted;
  QD_ASSIGN_OR_RETURN(auto var, slug ? p.expect_word() : p.expect_name());
  n.var = std::move(var);
  if (p.eat(TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(auto label, p.expect_table_name());
    if (slug) return std::unexpected(labelled_slug_start(n.var, label));
    n.label = std::move(label);
  }
  if (slug) return std::unexpected(quoted_text_as_name(n.var));
  QD_TRY(p.expect_rparen());
  return n;
}

// "(s[:L])-[ [p][:T] [*] ]->(e[:L])". With `*` (or `*1..`) the search goes over any number of
// hops, so another hop range in the brackets is refused, not passed over; without it the path is one edge,
// as a MATCH hop is. A type keeps the edges of that type.
struct PathShape {
  EndNode start;
  EndNode end;
  std::optional<std::string> path_var;
  std::optional<std::string> edge_type;
  bool one_hop = false;
};

QResult<PathShape> read_path_shape(Parser& p) {
  PathShape s;
  QD_ASSIGN_OR_RETURN(auto start, read_end_node(p, true));
  s.start = std::move(start);
  if (!p.eat(TokenKind::Dash)) return std::unexpected(p.error_got("-"));
  QD_TRY(p.expect_lbracket());
  if (p.at(TokenKind::Ident)) s.path_var = p.next_token().text;
  if (p.eat(TokenKind::Colon)) {
    QD_ASSIGN_OR_RETURN(auto type, p.expect_name());
    s.edge_type = std::move(type);
  }
  s.one_hop = !p.at(TokenKind::Star);
  // `*` reads as in a MATCH hop; the search takes any length, so only the open range is taken.
  // A count the range reader refuses (`*..5`) is a range too, refused in this road's words.
  QResult<std::pair<uint32_t, uint32_t>> range = std::pair{uint32_t(1), kMaxHopDepth};
  if (!s.one_hop) range = read_star_range(p);
  if (!range || *range != std::pair{uint32_t(1), kMaxHopDepth}) {
    return std::unexpected(QueryError::invalid_value(
        "MATCH SHORTEST finds paths of any length; a hop range in its brackets is not supported: "
        "write `-[r*]->`, or a MATCH with the range such as `-[r*1..2]->`"));
  }
  if (!p.at(TokenKind::RBracket)) {
    return std::unexpected(QueryError::invalid_value(
        "MATCH SHORTEST's brackets hold only a path variable, an edge type and `*` (`-[r:T*]->`)"));
  }
  QD_TRY(p.expect_rbracket());
  if (!p.eat(TokenKind::Arrow)) return std::unexpected(p.error_got("->"));
  QD_ASSIGN_OR_RETURN(auto end, read_end_node(p, false));
  s.end = std::move(end);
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
  QD_TRY(refuse_bare_condition_name(p));
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  QD_TRY(p.expect_dot());
  QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
  QD_TRY(refuse_plain_only_test(p, var + "." + field));
  const std::optional<CmpOp> op = cmp_op_from_token(p.peek_kind());
  if (!p.at(TokenKind::Eq) && (op || p.at_kw(Keyword::ILike) || p.at_kw(Keyword::Between))) {
    const std::string written = op ? std::string(cmp_op_symbol(*op)) : to_ascii_upper(keyword_text(p.peek().kw));
    return std::unexpected(QueryError::invalid_value(
        "a comparison other than = (" + var + "." + field + " " + written +
        " ...) is not supported in a shortest-path WHERE: it reads the ends' _key = 'key' and " +
        "ALL/ANY/NONE/SINGLE path tests (whose comparisons take every operator)"));
  }
  if (!p.eat(TokenKind::Eq)) return std::unexpected(p.error_got("="));
  QD_TRY(refuse_variable_comparison(p, var + "." + field));
  QD_ASSIGN_OR_RETURN(auto value, parse_value(p));
  c.var = std::move(var);
  c.field = std::move(field);
  c.value = std::move(value);
  return c;
}

// A shortest path is searched between two nodes its WHERE pins by key; the end left unpinned is
// named with the condition to write.
QueryError missing_end_key(const PathShape& s, bool start) {
  const std::string& var = start ? s.start.var : s.end.var;
  return QueryError::invalid_value(
      std::string("MATCH SHORTEST needs the key of its ") + (start ? "start" : "end") + " node " + var +
      ": add `" + var + "._key = 'key'` to its WHERE (the key after a slug's '/', or a row's key of the node's label); " +
      "the name in a SHORTEST node's brackets is a variable, not a slug");
}

// Pins the start or end from a `_key` comparison on one of the two end variables; a second
// one naming another node leaves that end no node. Returns false when the comparison is no
// such `_key` comparison.
template <class Ends>
QResult<bool> take_end_key(const KeyCmp& c, const PathShape& s, Ends& q, bool& have_start, bool& have_end) {
  if (c.field != "_key") return false;
  const bool on_start = c.var == s.start.var;
  if (!on_start && c.var != s.end.var) return false;
  if (!c.value.is_string()) {
    pin_start_key(on_start ? q.start_at : q.end_at, StartAnchor::nothing(), on_start ? have_start : have_end);
    return true;
  }
  const EndNode& end = on_start ? s.start : s.end;
  (on_start ? q.start_slug : q.end_slug) = slug_of(end.label, c.value.as_string());
  pin_start_key(on_start ? q.start_at : q.end_at, key_anchor(end.label, c.value.as_string()),
                on_start ? have_start : have_end);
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

// The query reads only its two ends and its path: another name read as missing on every row,
// and a path test over it kept no path.
QResult<void> check_shortest_names(const ShortestPathQuery& q) {
  auto known = [&](std::string_view name) -> QResult<void> {
    if (name == q.start_var || name == q.end_var || (q.path_var && name == *q.path_var)) return {};
    return std::unexpected(unknown_variable_error(name));
  };
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) QD_TRY(known(var));
  for (const PathPredicate& pred : q.path_predicates) {
    QD_TRY(known(pred.path_var));
    // A test over an end's nodes saw no path and answered as over an empty one.
    if (!q.path_var || pred.path_var != *q.path_var) {
      return std::unexpected(not_a_path_error(pred.edges ? "relationships" : "nodes", pred.path_var));
    }
  }
  if (q.order_by) {
    if (auto var = order_key_var(*q.order_by)) QD_TRY(known(*var));
    QD_TRY(check_order_value(q.returns, *q.order_by, [](std::string_view) { return false; }));
  }
  return {};
}


// A join reads the variables its FROM items bind. A bare column over several items names no
// one of them and read as a variable of that name, null on every row.
QResult<void> check_join_references(const MultiFromJoinQuery& q) {
  std::vector<std::string_view> scope;
  for (const FromItem& item : q.items) {
    std::vector<std::string_view> names = item_bindings(item, false);
    scope.insert(scope.end(), names.begin(), names.end());
  }
  auto known = [&](std::string_view name) { return std::find(scope.begin(), scope.end(), name) != scope.end(); };
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) {
    if (known(var)) continue;
    if (field == "*" && q.items.size() > 1) {
      return std::unexpected(QueryError::invalid_value("ambiguous column " + std::string(var) +
                                                       ": qualify it with the variable it belongs to"));
    }
    return std::unexpected(unknown_variable_error(var));
  }
  for (const RowCond& c : q.conditions)
    if (!known(c.var)) return std::unexpected(unknown_variable_error(c.var));
  if (q.order_by) {
    auto var = order_key_var(*q.order_by);
    if (var && !known(*var)) return std::unexpected(unknown_variable_error(*var));
    QD_TRY(check_order_value(q.returns, *q.order_by, [](std::string_view) { return false; }));
  }
  return {};
}

// ALL|ANY|NONE|SINGLE "(" x IN (NODES|RELATIONSHIPS) "(" p ")" WHERE v "." f op literal ")".
QResult<PathPredicate> read_path_predicate(Parser& p, Quantifier q) {
  p.advance();
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto element, p.expect_name());
  QD_TRY(p.expect_keyword(Keyword::In, "IN"));
  QD_ASSIGN_OR_RETURN(auto fn, p.expect_name());
  const std::string over = to_ascii_upper(fn);
  if (over != "NODES" && over != "RELATIONSHIPS") {
    return std::unexpected(QueryError::expected("nodes(path_var) or relationships(path_var)", fn));
  }
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto path_var, p.expect_name());
  QD_TRY(p.expect_rparen());
  QD_TRY(p.expect_keyword(Keyword::Where, "WHERE"));
  QD_TRY(refuse_unread_condition(p, "a path test"));
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  if (var != element) return std::unexpected(unknown_variable_error(var));
  QD_TRY(p.expect_dot());
  QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
  QD_ASSIGN_OR_RETURN(auto tests, read_member_tests(p, var + "." + field));
  // A path's nodes may be of any table, and no column reads these bounds.
  QD_TRY(check_between_tests(var + "." + field, tests.tests));
  if (p.at_kw(Keyword::And) || p.at_kw(Keyword::Or)) {
    return std::unexpected(QueryError::invalid_value(
        std::string(p.at_kw(Keyword::And) ? "AND" : "OR") + " is not supported inside a path test (it reads one " +
        "comparison of " + var + "'s member, or BETWEEN): write one path test per comparison, joined by AND"));
  }
  QD_TRY(p.expect_rparen());
  PathPredicate out{q, std::move(path_var), std::move(field), std::move(tests.tests), over == "RELATIONSHIPS"};
  out.negated = tests.negated;
  return out;
}

QueryError unsupported_condition(const KeyCmp& c) {
  return QueryError::invalid_value(
      "condition " + c.var + "." + c.field + " = " + c.value.to_json() +
      " cannot be applied in a shortest-path query (only the start and end nodes' "
      "_key = 'key' (the key after the slug's '/', or its table's row's key under a label) and ALL/ANY/NONE/SINGLE(x IN nodes(p) or relationships(p) WHERE ...) apply)");
}

// ORDER BY name[.field] [ASC|DESC] of the shortest-path and multi-FROM forms.
QResult<std::optional<OrderKey>> read_order_by(Parser& p, const std::vector<SelectExpr>& returns) {
  if (!p.eat_kw(Keyword::Order)) return std::optional<OrderKey>{};
  QD_TRY(p.expect_keyword(Keyword::By, "BY"));
  QD_ASSIGN_OR_RETURN(auto key, read_order_key(p, returns));
  return std::optional<OrderKey>(std::move(key));
}

QResult<std::optional<uint64_t>> read_limit(Parser& p) {
  if (!p.eat_kw(Keyword::Limit)) return std::optional<uint64_t>{};
  QD_ASSIGN_OR_RETURN(auto n, p.expect_non_negative_int("LIMIT"));
  return std::optional<uint64_t>(n);
}

// MATCH SHORTEST item of a FROM list, after the two words. Its comparisons other than the
// end nodes' _key are handed back to become join conditions.
QResult<from_item::Shortest> read_shortest_item(Parser& p, std::vector<RowCond>& join_conds) {
  QD_ASSIGN_OR_RETURN(auto shape, read_path_shape(p));
  QD_TRY(p.expect_keyword(Keyword::Where, "WHERE"));
  from_item::Shortest item;
  bool have_start = false, have_end = false;
  for (;;) {
    QD_TRY(refuse_unread_condition(p, "the WHERE of a FROM-list shortest path"));
    QD_ASSIGN_OR_RETURN(auto c, read_eq_comparison(p));
    QD_ASSIGN_OR_RETURN(auto key, take_end_key(c, shape, item, have_start, have_end));
    if (!key) {
      push_match_condition(join_conds, RowCond{std::move(c.var), std::move(c.field), CmpOp::Eq,
                                               CondValue::lit(std::move(c.value))});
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
  if (!have_start) return std::unexpected(missing_end_key(shape, true));
  if (!have_end) return std::unexpected(missing_end_key(shape, false));
  item.start_var = std::move(shape.start.var);
  item.end_var = std::move(shape.end.var);
  item.path_var = std::move(shape.path_var);
  item.edge_type = std::move(shape.edge_type);
  item.one_hop = shape.one_hop;
  return item;
}

// A FROM-list MATCH item's first node, which a `_key` equality anywhere in the join's WHERE
// pins, whichever place the item holds in the list.
struct ItemStart {
  size_t item = 0;
  std::optional<std::string> name;
  std::optional<std::string> label;
  bool keyed = false;  // a `_key` equality already pinned the anchor
  bool where = false;  // the item read a WHERE of its own
};

// One comparison of a join's WHERE, the whole join's or a FROM-list MATCH's (`where` names it
// in refusals): name.field op literal, or BETWEEN's two bounds.
QResult<void> read_join_condition(Parser& p, std::string_view where, std::vector<RowCond>& out) {
  QD_TRY(refuse_unread_condition(p, where));
  QD_TRY(refuse_bare_condition_name(p));
  QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
  QD_TRY(p.expect_dot());
  QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
  QD_ASSIGN_OR_RETURN(auto tests, read_member_tests(p, var + "." + field));
  push_member_tests(out, var, field, std::move(tests));
  return {};
}

// A join's WHERE (cursor after the word): its comparisons joined by AND.
QResult<void> read_join_where(Parser& p, std::string_view where, std::vector<RowCond>& out) {
  for (;;) {
    QD_TRY(read_join_condition(p, where, out));
    if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error(where));
    if (!p.eat_kw(Keyword::And)) return {};
  }
}

// MATCH pattern item of a FROM list, after the word MATCH. Its WHERE reads as the join's does
// (a `_key` equality on its first node anchors it, see pin_item_starts), whichever place the
// item holds.
QResult<from_item::Match> read_match_item(Parser& p, std::vector<RowCond>& join_conds, ItemStart& start) {
  SelectQuery q;
  QD_ASSIGN_OR_RETURN(auto first, read_anchored_pattern(p, q));
  start.name = first.name;
  start.label = first.label;
  start.where = p.eat_kw(Keyword::Where);
  if (start.where) QD_TRY(read_join_where(p, "the WHERE of a FROM-list MATCH", join_conds));
  return from_item::Match{std::move(q)};
}

// A join condition `v._key = 'k'` on a MATCH item's labelled first node anchors that item as
// the item's own WHERE does; an unlabelled `(a)` stays the node "a", which it tests.
QResult<void> pin_item_starts(MultiFromJoinQuery& q, std::vector<ItemStart>& starts) {
  std::vector<RowCond> rest;
  for (RowCond& c : q.conditions) {
    bool taken = false;
    for (ItemStart& s : starts) {
      auto& anchor = std::get<from_item::Match>(static_cast<FromItemVariant&>(q.items[s.item])).query.anchor;
      QD_ASSIGN_OR_RETURN(auto key, take_start_key(c, s.name, s.label, anchor, s.keyed));
      taken = taken || key;
    }
    if (!taken) rest.push_back(std::move(c));
  }
  q.conditions = std::move(rest);
  return {};
}

// SELECT items FROM, up to what follows FROM.
QResult<std::vector<SelectExpr>> read_returns_from(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Select, "SELECT"));
  if (p.at_kw(Keyword::Distinct))
    return std::unexpected(QueryError::invalid_value(
        "DISTINCT is not supported in a shortest-path or join select: drop repeated rows in Python"));
  auto items = parse_return_list(p);
  if (!items) return std::unexpected(items.error());
  QD_TRY(p.expect_from_after_select_list());
  return items;
}

// Two FROM items that bind one name would leave each row with only the later one's value.
QResult<void> check_join_names(const std::vector<FromItem>& items) {
  SeenNames seen;
  for (const FromItem& item : items) {
    std::vector<std::string_view> names = item_bindings(item, true);
    for (std::string_view name : names) {
      if (seen.contains(name)) {
        return std::unexpected(QueryError::invalid_value(
            "`" + std::string(name) +
            "` is bound by two FROM items; a name bound twice is not supported: give each item its own names"));
      }
    }
    for (std::string_view name : names) seen.seen_or_add(name);
  }
  return {};
}

QueryError join_aggregate_error(std::string_view function) {
  return QueryError::invalid_value(std::string(function) +
                                   " is not supported in a multi-FROM join: aggregates over joined rows are "
                                   "not computed; aggregate the rows it returns instead");
}

}  // namespace

std::vector<std::string_view> item_bindings(const FromItem& item, bool named_only) {
  std::vector<std::string_view> out;
  auto add = [&](const std::string& name) {
    if (!named_only || !name.starts_with("__anon")) out.push_back(name);
  };
  std::visit(Overloaded{
                 [&](const from_item::Collection& c) { add(c.alias); },
                 [&](const from_item::Match& m) {
                   if (m.query.start_var && (!named_only || !m.query.start_slug))
                     add(*m.query.start_var);
                   for (const MatchHop& h : m.query.hops) {
                     if (h.edge_var) add(*h.edge_var);
                     if (!named_only || !h.target_node) add(h.target_var);
                   }
                 },
                 [&](const from_item::Shortest& sp) {
                   add(sp.start_var);
                   add(sp.end_var);
                   if (sp.path_var) add(*sp.path_var);
                 },
             },
             item.base());
  return out;
}

QResult<ShortestPathQuery> parse_shortest_path(Parser& p) {
  ShortestPathQuery q;
  QD_ASSIGN_OR_RETURN(auto items, read_returns_from(p));
  q.returns = std::move(items);
  QD_TRY(p.expect_keyword(Keyword::Match, "MATCH"));
  if (auto r = p.expect_name(); !r) return std::unexpected(r.error());  // SHORTEST

  QD_ASSIGN_OR_RETURN(auto shape, read_path_shape(p));

  QD_TRY(p.expect_keyword(Keyword::Where, "WHERE"));
  bool have_start = false, have_end = false;
  for (;;) {
    if (auto quant = quantifier_at(p)) {
      QD_ASSIGN_OR_RETURN(auto pred, read_path_predicate(p, *quant));
      q.path_predicates.push_back(std::move(pred));
    } else {
      QD_TRY(refuse_unread_condition(p, "a shortest-path WHERE", "ALL, ANY, NONE and SINGLE path tests"));
      QD_ASSIGN_OR_RETURN(auto c, read_eq_comparison(p));
      QD_ASSIGN_OR_RETURN(auto key, take_end_key(c, shape, q, have_start, have_end));
      if (!key) return std::unexpected(unsupported_condition(c));
    }
    if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a shortest-path WHERE"));
    if (!p.eat_kw(Keyword::And)) break;
  }
  if (!have_start) return std::unexpected(missing_end_key(shape, true));
  if (!have_end) return std::unexpected(missing_end_key(shape, false));
  // No GROUP BY is read here: refused by name, before the select list is checked as one group.
  if (p.at_kw(Keyword::Group))
    return std::unexpected(QueryError::invalid_value(
        "GROUP BY is not supported in a shortest-path select: its aggregates are taken over all its rows"));
  QD_TRY(check_grouped_items(q.returns, std::nullopt));

  QD_ASSIGN_OR_RETURN(auto order, read_order_by(p, q.returns));
  q.order_by = std::move(order);
  QD_ASSIGN_OR_RETURN(auto limit, read_limit(p));
  q.limit = limit;

  q.start_var = std::move(shape.start.var);
  q.end_var = std::move(shape.end.var);
  q.path_var = std::move(shape.path_var);
  q.edge_type = std::move(shape.edge_type);
  q.one_hop = shape.one_hop;
  QD_TRY(check_shortest_names(q));
  QD_TRY(check_path_functions(q.returns, [&](std::string_view v) { return q.path_var && v == *q.path_var; }));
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
  std::vector<ItemStart> starts;
  auto items = read_returns_from(p);
  if (!items) return std::unexpected(items.error());
  q.returns = std::move(*items);
  // A join shapes each joined row alone, so an aggregate would count one row at a time.
  for (const SelectExpr& e : q.returns) {
    if (auto name = aggregate_function_name(e.expr)) return std::unexpected(join_aggregate_error(*name));
  }

  // A WHERE right after the last item's MATCH is the one WHERE of the list: a second one
  // is refused at the end as it is after a table.
  bool last_took_where = false;
  for (;;) {
    last_took_where = false;
    // A quoted name may be spelled like a keyword (`FROM "Order" AS x`), as in a plain FROM.
    if (p.at(TokenKind::Ident) || p.at(TokenKind::Str)) {
      QD_TRY(p.refuse_quoted_text_name());
      std::string name = p.next_token().text;
      std::string alias = name;
      if (p.eat_kw(Keyword::As)) {
        QD_ASSIGN_OR_RETURN(auto a, p.expect_name());
        alias = std::move(a);
      }
      q.items.emplace_back(from_item::Collection{seahash(name), std::move(alias)});
    } else if (p.at_kw(Keyword::Match) && p.peek_at(1).is_ident_upper("SHORTEST")) {
      p.advance();
      p.advance();
      QD_ASSIGN_OR_RETURN(auto item, read_shortest_item(p, q.conditions));
      q.items.emplace_back(std::move(item));
    } else if (p.eat_kw(Keyword::Match)) {
      ItemStart start;
      start.item = q.items.size();
      QD_ASSIGN_OR_RETURN(auto item, read_match_item(p, q.conditions, start));
      last_took_where = start.where;
      q.items.emplace_back(std::move(item));
      starts.push_back(std::move(start));
    } else {
      return std::unexpected(p.error_got("MATCH or collection name"));
    }
    if (!p.eat(TokenKind::Comma)) break;
    // A MATCH item's WHERE may end before the comma; what follows must be the next item.
    QD_TRY(refuse_comma_item(p, 0, false));
  }
  QD_TRY(check_join_names(q.items));

  if (!last_took_where && p.eat_kw(Keyword::Where)) QD_TRY(read_join_where(p, "a multi-FROM WHERE", q.conditions));

  QD_TRY(pin_item_starts(q, starts));
  PatternBindings bindings;
  for (const FromItem& item : q.items)
    if (const auto* m = std::get_if<from_item::Match>(&item.base())) bindings.add(m->query.start_var, m->query.hops);
  QD_TRY(check_ranged_tests(bindings, q.conditions));

  QD_ASSIGN_OR_RETURN(auto order, read_order_by(p, q.returns));
  q.order_by = std::move(order);
  QD_ASSIGN_OR_RETURN(auto limit, read_limit(p));
  q.limit = limit;
  QD_TRY(check_join_references(q));
  QD_TRY(check_edge_reads(bindings, q.returns, q.order_by));
  QD_TRY(check_path_functions(q.returns, [&](std::string_view v) {
    return std::any_of(q.items.begin(), q.items.end(), [&](const FromItem& item) {
      const auto* sp = std::get_if<from_item::Shortest>(&item.base());
      return sp && sp->path_var && v == *sp->path_var;
    });
  }));
  return q;
}

}  // namespace qd
