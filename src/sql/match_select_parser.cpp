/*
 * Parses a MATCH select into a SelectQuery and then refuses what the built query cannot run. The
 * select has the form SELECT [DISTINCT] items or GRAPH, FROM MATCH [p =] pattern, then an
 * AND-joined WHERE, WITH stages, GROUP BY, ORDER BY a key or a score function, and LIMIT.
 * parse_match_select reads these clauses in that order. It uses read_anchored_pattern for the
 * pattern and its start anchor, and parse_match_order for the sort. The checks at its end read the
 * finished query, so they run only after every clause is parsed. Variable scope is a vector of
 * string_views into the query, replaced at each WITH stage because a stage carries only the
 * aliases it lists. PatternBindings sorts edge variables into single-edge and ranged hops and
 * follows WITH columns that hold a ranged member's list, so scalar tests and sorts of such lists
 * can be refused.
 */
#include "sql/match_select_parser.h"

#include <algorithm>
#include <string>

#include "sql/condition_parser.h"
#include "sql/literal.h"
#include "sql/match_filter.h"
#include "sql/grouped_columns.h"
#include "sql/match_pattern.h"
#include "sql/order_binding.h"
#include "sql/projection.h"
#include "sql/score_parser.h"
#include "sql/select_expr.h"
#include "sql/with_parser.h"
#include "util/seahash.h"
#include "util/name_set.h"

namespace qd {

namespace {

// The variable a first node's property map is conditioned on when the node has no name.
constexpr std::string_view kAnonStartVar = "__anon_start";

// Collects each var.field an arithmetic expression reads, depth first and left to right. A number
// adds nothing, and every other alternative is read as a node with left and right operands, so
// `a.x + b.y * 2`, parsed as a.x + (b.y * 2), gives (a, x) then (b, y).
void arith_field_refs(const ArithExpr& e, FieldRefs& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, arith::Field>) {
          out.emplace_back(x.var, x.field);
        } else if constexpr (!std::is_same_v<T, arith::Num>) {
          arith_field_refs(*x.left, out);
          arith_field_refs(*x.right, out);
        }
      },
      e.base());
}

// Works like arith_field_refs for string expressions: Lower recurses into its one argument, a
// literal adds nothing, and any other alternative is walked through its `items` list.
void str_field_refs(const StrExpr& e, FieldRefs& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, strx::Field>) {
          out.emplace_back(x.var, x.field);
        } else if constexpr (std::is_same_v<T, strx::Lower>) {
          str_field_refs(*x.arg, out);
        } else if constexpr (!std::is_same_v<T, strx::Lit>) {
          for (const auto& item : x.items) str_field_refs(item, out);
        }
      },
      e.base());
}

// The names a pattern binds: its first node, each hop's edge and target.
void bind_pattern(const std::optional<std::string>& start, const std::vector<MatchHop>& hops,
                  std::vector<std::string_view>& scope) {
  // The start binds a name only when it has one; an unnamed start with a property map has already
  // been named __anon_start by read_anchored_pattern.
  if (start) scope.push_back(*start);
  for (const MatchHop& h : hops) {
    if (h.edge_var) scope.push_back(*h.edge_var);
    // Every hop target binds a name, whereas an edge binds one only when the hop names it.
    scope.push_back(h.target_var);
  }
}

// A linear search. The views in a scope point into the query's strings, so the query must outlive
// every scope built from it.
bool in_scope(const std::vector<std::string_view>& scope, std::string_view name) {
  return std::find(scope.begin(), scope.end(), name) != scope.end();
}

QResult<void> check_known(const std::vector<std::string_view>& scope, std::string_view name) {
  if (in_scope(scope, name)) return {};
  return std::unexpected(unknown_variable_error(name));
}

// Declared ahead of its definition because check_match_names needs the last stage's value columns
// for ORDER BY.
std::vector<std::string_view> with_value_names(const SelectQuery& q);

// A stage's later MATCH node named as a node the stage carries is that node: the walk must
// reach it. A value column is no node to reach, and a carried name as an edge would be
// bound anew by its hop.
QResult<void> check_stage_rebinds(const WithStage& stage, std::vector<std::string_view>& nodes) {
  // `carried` holds every alias the stage lists, while `carried_nodes` holds only the aliases of a
  // plain, unaggregated name that is a node at this point. With nodes {a, b}, `WITH a AS x,
  // COUNT(*) AS n` gives carried {x, n} and carried_nodes {x}.
  std::vector<std::string_view> carried, carried_nodes;
  for (const WithItem& item : stage.items) {
    carried.push_back(item.alias);
    const auto* name = item.expr ? std::get_if<withx::Name>(&item.expr->base()) : nullptr;
    if (item.agg == WithAgg::None && name && in_scope(nodes, name->name)) carried_nodes.push_back(item.alias);
  }
  // An edge variable named after a carried alias is refused whatever the alias holds, since its
  // hop would bind it anew.
  for (const MatchHop& h : stage.hops) {
    if (h.edge_var && in_scope(carried, *h.edge_var)) {
      return std::unexpected(QueryError::invalid_value(
          "`" + *h.edge_var + "` is carried by the WITH stage and named again as an edge of its MATCH; a "
          "carried name is not supported as an edge: give the edge its own name"));
    }
    // A quoted-slug target names a fixed node rather than a variable, so it is skipped. `WITH a,
    // COUNT(*) AS n MATCH (a)-[:t]->(n)` is refused because n is carried but holds a count.
    if (!h.target_node && in_scope(carried, h.target_var) && !in_scope(carried_nodes, h.target_var)) {
      return std::unexpected(QueryError::invalid_value(
          "`" + h.target_var + "` is a value the WITH stage carries, not a node: a MATCH node named after it "
          "is not supported; give the node its own name"));
    }
  }
  // The next stage sees as nodes only the carried nodes, the stage's own start and its hop
  // targets. Nodes the stage does not carry drop out, and edges never enter this list.
  nodes = std::move(carried_nodes);
  if (stage.var) nodes.push_back(*stage.var);
  for (const MatchHop& h : stage.hops) nodes.push_back(h.target_var);
  return {};
}

// Every variable the query reads is bound by its pattern, its path or the last WITH stage
// before it: an unknown one, or one a stage dropped, read as missing on every row (rows of
// null, no rows, no order).
QResult<void> check_match_names(const SelectQuery& q) {
  // The first scope holds the path variable and the names the first pattern binds; the first
  // WHERE's conditions and filters are checked against it.
  std::vector<std::string_view> scope;
  if (q.path_var) scope.push_back(*q.path_var);
  bind_pattern(q.start_var, q.hops, scope);
  // The first MATCH's WHERE tests its walks, before any stage.
  for (const RowCond& c : q.conditions) QD_TRY(check_known(scope, c.var));
  for (const MatchFilter& f : q.filters) {
    // Every filter alternative has a `var`, so the visit checks it whatever the filter's kind.
    QD_TRY(std::visit([&](const auto& x) { return check_known(scope, x.var); }, f.base()));
  }
  if (q.with_stages) {
    // `nodes` tracks node variables only, not edges or the path, for check_stage_rebinds.
    std::vector<std::string_view> nodes;
    if (q.start_var) nodes.push_back(*q.start_var);
    for (const MatchHop& h : q.hops) nodes.push_back(h.target_var);
    for (const WithStage& stage : *q.with_stages) {
      QD_TRY(check_stage_rebinds(stage, nodes));
      // The names a stage's items read are checked against the scope before the stage, since the
      // items are computed from the incoming rows.
      std::vector<std::string_view> read;
      FieldRefs form_refs;
      for (const WithItem& item : stage.items) {
        if (item.expr) with_expr_names(*item.expr, read);
        if (item.form) select_expr_field_refs(*item.form, form_refs);
      }
      for (const auto& ref : form_refs) read.push_back(ref.first);
      for (std::string_view name : read) QD_TRY(check_known(scope, name));
      // A stage carries only what it names: a variable it drops has no value after it.
      scope.clear();
      // The new scope is the stage's aliases plus its own pattern's names, and the stage's
      // conditions are checked after it is built, so they may read both.
      for (const WithItem& item : stage.items) scope.push_back(item.alias);
      bind_pattern(stage.var, stage.hops, scope);
      for (const RowCond& c : stage.conditions) QD_TRY(check_known(scope, c.var));
    }
  }
  // The select list, GROUP BY and ORDER BY are checked against the scope the last stage left, or
  // against the first pattern's scope when there are no stages.
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) QD_TRY(check_known(scope, var));
  if (q.group_by)
    for (const GroupByItem& g : *q.group_by) QD_TRY(check_known(scope, g.var));
  if (q.order_key) {
    // order_key_var yields nothing for a key bound to an output column, so only a var.field or
    // bare-name key is looked up here.
    if (auto var = order_key_var(*q.order_key)) QD_TRY(check_known(scope, *var));
    const std::vector<std::string_view> values = with_value_names(q);
    // A bare-name key also passes check_order_value when it is a value column of the last WITH
    // stage, such as a count.
    QD_TRY(check_order_value(q.returns, *q.order_key, [&](std::string_view n) { return in_scope(values, n); }));
  }
  if (q.order_score && q.order_score->var) {
    const std::string& v = *q.order_score->var;
    QD_TRY(check_known(scope, v));
    // An edge counts if any pattern names it, including a stage's pattern whose names are no
    // longer in scope; the path variable is refused too, since a score reads a node's document.
    auto edge = [&](const std::vector<MatchHop>& hops) {
      return std::any_of(hops.begin(), hops.end(), [&](const MatchHop& h) { return h.edge_var == v; });
    };
    bool not_node = edge(q.hops) || q.path_var == v;
    if (q.with_stages)
      for (const WithStage& stage : *q.with_stages) not_node = not_node || edge(stage.hops);
    if (not_node) {
      return std::unexpected(QueryError::invalid_value("ORDER BY a score reads a node's document, and " + v +
                                                       " is no node variable"));
    }
  }
  return {};
}

}  // namespace

void PatternBindings::add(const std::optional<std::string>& start, const std::vector<MatchHop>& hops) {
  if (start) nodes.push_back(*start);
  for (const MatchHop& h : hops) {
    // Only max_hops == 1 reads as one value per row; an edge with any other max_hops is ranged.
    if (h.edge_var) (h.max_hops == 1 ? one_edge : ranged).push_back(*h.edge_var);
    nodes.push_back(h.target_var);
  }
}

// Builds the next stage's list columns. `WITH r.w AS ws` over a ranged r makes ws a list column,
// and `WITH ws AS v` passes it on under the new name. Aggregated or unlisted items drop out.
// `lists` is assigned only after the loop so that the lookups through list() still see the
// previous stage's columns.
void PatternBindings::carry(const std::vector<WithItem>& items) {
  std::vector<ListColumn> next;
  for (const WithItem& item : items) {
    if (item.agg != WithAgg::None || !item.expr) continue;
    if (const auto* f = std::get_if<withx::Field>(&item.expr->base()); f && in_scope(ranged, f->var))
      next.push_back({item.alias, f->var, f->field});
    else if (const auto* n = std::get_if<withx::Name>(&item.expr->base()))
      if (const ListColumn* l = list(n->name)) next.push_back({item.alias, l->var, l->field});
  }
  lists = std::move(next);
}

// Returns nullptr when no list column has the name. The pointer points into `lists`, which the
// next carry replaces, so it must not be kept across a carry.
const PatternBindings::ListColumn* PatternBindings::list(std::string_view name) const {
  auto it = std::find_if(lists.begin(), lists.end(), [&](const ListColumn& l) { return l.name == name; });
  return it == lists.end() ? nullptr : &*it;
}

namespace {

// Over more than one edge `r.w` is the list of the walk's values, which no scalar test or sort
// reads; `column` names a WITH column that holds it.
QueryError ranged_member_error(std::string_view what, std::string_view var, std::string_view field,
                               std::string_view column = {}) {
  // With what "ORDER BY ", var r, field w and column d, the message reads "ORDER BY d is not
  // supported: r binds a hop of more than one edge, so d is r.w, and r.w is the list of the walk's
  // values; read them with PATH_SUM(r.w), ...". Without a column it starts "ORDER BY r.w is not
  // supported".
  const std::string v(var), m = v + "." + std::string(field);
  const std::string read = column.empty() ? m : std::string(column) + " is " + m + ", and " + m;
  return QueryError::invalid_value(
      std::string(what) + (column.empty() ? m : std::string(column)) + " is not supported: " + v +
      " binds a hop of more than one edge, so " + read + " is the list of the walk's values; read them with PATH_SUM(" +
      m + "), PATH_MIN(" + m + "), PATH_MAX(" + m + "), PATH_FIRST(" + m + ") or PATH_LAST(" + m +
      ") in the select list");
}

}  // namespace

QResult<void> check_ranged_tests(const PatternBindings& b, std::span<const RowCond> conditions) {
  // The first condition found is reported: either its variable is a ranged edge, or its value is a
  // row reference to a column that holds such a list.
  for (const RowCond& c : conditions) {
    if (in_scope(b.ranged, c.var)) return std::unexpected(ranged_member_error("a scalar test of ", c.var, c.field));
    if (const auto* l = c.value.is_ref() ? b.list(c.value.ref) : nullptr)
      return std::unexpected(ranged_member_error("a scalar test of ", l->var, l->field, l->name));
  }
  return {};
}

// Besides checking, this sets each PATH_* item's one_edge flag, which is why `returns` is taken by
// mutable reference.
QResult<void> check_edge_reads(const PatternBindings& b, std::vector<SelectExpr>& returns,
                               const std::optional<OrderKey>& order) {
  for (SelectExpr& e : returns) {
    QD_TRY(std::visit(
        [&](auto& x) -> QResult<void> {
          using T = std::decay_t<decltype(x)>;
          // Only items derived from sel::PathField are checked. Each must read an edge variable,
          // of one edge or ranged, and every other item passes unchanged.
          if constexpr (std::is_base_of_v<sel::PathField, T>) {
            x.one_edge = in_scope(b.one_edge, x.var);
            if (x.one_edge || in_scope(b.ranged, x.var)) return {};
            // A node, a WITH column or a table holds no edges along a hop: the walk has no value there.
            const std::string what = in_scope(b.nodes, x.var) ? " is a node" : " is no edge variable of a pattern";
            return std::unexpected(QueryError::invalid_value(
                to_ascii_upper(select_expr_default_name(e.expr)) + "(" + x.var + "." + x.field + "): " + x.var +
                what + "; the PATH_* functions read an edge variable's values along its hop (-[r:TYPE*1..3]->)"));
          }
          return {};
        },
        e.expr));
  }
  // Without a sort there is nothing more to check.
  if (!order) return {};
  const size_t dot = order->key.find('.');
  // A bare-name key, or a key bound to an output column, is traced through order_column_var and
  // refused when it names a list column. A computed column gives an empty name, which matches no
  // list.
  if (dot == std::string::npos || order->item) {
    if (const auto* l = b.list(order_column_var(returns, *order)))
      return std::unexpected(ranged_member_error("ORDER BY ", l->var, l->field, order->key));
    return {};
  }
  // A var.field key is refused only when var is a ranged edge; the member after the dot goes into
  // the message.
  const std::string_view var = std::string_view(order->key).substr(0, dot);
  if (!in_scope(b.ranged, var)) return {};
  return std::unexpected(ranged_member_error("ORDER BY ", var, std::string_view(order->key).substr(dot + 1)));
}

namespace {

// The PATH_* reads, the conditions and the sort of a MATCH select and of its WITH stages.
QResult<void> check_match_edge_reads(SelectQuery& q) {
  // Names build up in query order: the first pattern, then for each stage its carried lists
  // followed by its own pattern. Node and edge names pile up across stages, while list columns are
  // replaced at each carry.
  PatternBindings b;
  b.add(q.start_var, q.hops);
  QD_TRY(check_ranged_tests(b, q.conditions));
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      b.carry(stage.items);
      b.add(stage.var, stage.hops);
      QD_TRY(check_ranged_tests(b, stage.conditions));
    }
  }
  return check_edge_reads(b, q.returns, q.order_key);
}

// The columns of the last WITH stage that hold a value rather than carry a variable.
std::vector<std::string_view> with_value_names(const SelectQuery& q) {
  // A column is a value when its item is aggregated, is not a plain name, or is a plain name of
  // the previous stage's value column. A carried variable is not a value. For example, `WITH a,
  // COUNT(*) AS n` followed by `WITH a, n AS m` ends with {m}.
  std::vector<std::string_view> values;
  if (!q.with_stages) return values;
  for (const WithStage& stage : *q.with_stages) {
    std::vector<std::string_view> next;
    for (const WithItem& item : stage.items) {
      const auto* name = item.expr ? std::get_if<withx::Name>(&item.expr->base()) : nullptr;
      if (item.agg != WithAgg::None || !name || in_scope(values, name->name)) next.push_back(item.alias);
    }
    values = std::move(next);
  }
  return values;
}

// Graph mode gives one graph, the union of the walks' nodes and edges: it has no rows to
// group or order, and took those clauses without doing them. DISTINCT holds as written (one
// row, each node and edge in it once). It draws the first MATCH's walks only, so a WITH
// stage's later MATCH would be dropped.
QResult<void> check_graph_mode_clauses(const SelectQuery& q) {
  // Only the first clause found is named, tested in the order GROUP BY, ORDER BY (a key or a
  // score), then WITH; DISTINCT and LIMIT pass.
  if (!q.graph) return {};
  const char* clause = q.group_by                       ? "GROUP BY"
                       : (q.order_key || q.order_score) ? "ORDER BY"
                       : q.with_stages                  ? "WITH"
                                                        : nullptr;
  if (!clause) return {};
  return std::unexpected(QueryError::invalid_value(std::string(clause) +
                                                   " is not supported with SELECT graph: it gives one graph of "
                                                   "the walks' nodes and edges, not rows; select columns to use it"));
}

}  // namespace

QResult<void> check_match_distinct_order(const SelectQuery& q) {
  // A row holds its columns, and the whole document of a bare `v` or `v.*`, so `v.f` too.
  auto selected = [&](std::string_view key) {
    // `var` is the key's text before its first dot, or the whole key when it has none. `member`
    // holds only when the key has a dot and an item's field equals the rest, so the key "a.name"
    // is matched by the items `a.name`, `a.*` and `a`.
    const std::string_view var = key.substr(0, key.find('.'));
    return std::any_of(q.returns.begin(), q.returns.end(), [&](const SelectExpr& e) {
      if (e.name == key) return true;
      if (const auto* f = std::get_if<sel::Field>(&e.expr)) {
        const bool member = key.size() > var.size() && f->field == key.substr(var.size() + 1);
        return f->var == var && (f->field == "*" || member);
      }
      const auto* all = std::get_if<sel::VarAll>(&e.expr);
      return all && all->var == var;
    });
  };
  // A key that names a var.field is checked against the selected columns; a key bound to an output
  // column is one by construction and passes.
  if (q.order_key && !q.order_key->item) return check_distinct_order(q.distinct, q.order_key->key, selected);
  if (q.order_key) return {};
  if (q.order_score) {
    // A score is never among the columns, so its selected test always answers false.
    return check_distinct_order(q.distinct, "a score function", [](std::string_view) { return false; });
  }
  return {};
}

std::optional<std::string_view> order_key_var(const OrderKey& key) {
  if (key.item) return std::nullopt;
  // substr up to npos keeps the whole key when there is no dot: "a" gives "a", and "a.b.c" gives
  // "a".
  return std::string_view(key.key).substr(0, key.key.find('.'));
}

std::string_view order_column_var(const std::vector<SelectExpr>& returns, const OrderKey& key) {
  // A key bound to an item yields a variable only for `v.*` or a bare `v`; a computed column
  // yields an empty view, which callers read as no variable.
  if (!key.item) return key.key;
  const SelectExpr& named = returns[*key.item];
  const auto* f = std::get_if<sel::Field>(&named.expr);
  const auto* all = std::get_if<sel::VarAll>(&named.expr);
  if (f && f->field == "*") return f->var;
  if (all) return all->var;
  return {};
}

QResult<void> check_order_value(const std::vector<SelectExpr>& returns, const OrderKey& key,
                                const std::function<bool(std::string_view)>& is_value) {
  // A dotted key sorts by a member and always passes. Otherwise the key's variable passes only
  // when it is empty (a computed column) or is_value accepts it, so `ORDER BY a` over node a is
  // refused.
  if (!key.item && key.key.find('.') != std::string::npos) return {};
  const std::string_view name = order_column_var(returns, key);
  if (name.empty() || is_value(name)) return {};
  const std::string n(name);
  return std::unexpected(QueryError::invalid_value("ORDER BY " + key.key +
                                                   " sorts by a whole node, edge or path, which has no order: order "
                                                   "by one of its members (" + n + ".name) or its key (" + n +
                                                   "._key)"));
}

QResult<void> check_grouped_items(const std::vector<SelectExpr>& returns,
                                  const std::optional<std::vector<GroupByItem>>& group_by,
                                  const std::vector<std::string_view>& with_values, const std::optional<OrderKey>& order,
                                  const std::optional<OrderScore>& score) {
  std::vector<GroupedColumn> reads;
  std::vector<std::string> outputs;
  bool aggregated = false;
  // `aggregated` becomes true once any item is an aggregate, and grouped_column adds the column an
  // item reads, taking the WITH value columns into account.
  for (const SelectExpr& item : returns) {
    outputs.push_back(item.name);
    aggregated = aggregated || aggregate_function_name(item.expr).has_value();
    if (auto g = grouped_column(item, with_values)) reads.push_back(std::move(*g));
  }
  std::vector<std::string> order_keys;
  if (order) order_keys.push_back(order->key);
  // A score reads its node's document, which a group per node (GROUP BY v._key) fixes whole.
  if (score && group_by)
    for (std::string& r : score_key_reads(score->expr, score->var)) {
      // For a score under GROUP BY, each read of the score counts as an order key unless its
      // variable is grouped by _key or _id. BM25(a.body, 'q') with GROUP BY a._key adds nothing,
      // whereas with GROUP BY a.city it adds its read of a.
      const std::string_view var = std::string_view(r).substr(0, r.find('.'));
      if (!group_by_contains(*group_by, var, "_key") && !group_by_contains(*group_by, var, "_id"))
        order_keys.push_back(std::move(r));
    }
  // The keys as "var.field", looked up by hash once the list is long.
  std::vector<std::string> keys;
  // With more than 16 keys, the "var.field" strings go into a NameList for hashed lookup. With 16
  // or fewer, `keys` stays empty and the predicate scans group_by directly.
  if (group_by && group_by->size() > 16)
    for (const GroupByItem& g : *group_by) keys.push_back(g.var + "." + g.field);
  const NameList grouped(keys);
  // The predicate tells whether a "var.field" key is grouped. A key without a dot is never
  // grouped, and no key is when there is no GROUP BY.
  return check_grouped(reads, group_by.has_value(), aggregated, outputs, order_keys, [&](std::string_view key) {
    const size_t dot = key.find('.');
    if (!group_by || dot == std::string_view::npos) return false;
    if (!keys.empty()) return grouped.contains(key);
    return group_by_contains(*group_by, key.substr(0, dot), key.substr(dot + 1));
  });
}

QResult<void> check_path_functions(const std::vector<SelectExpr>& returns,
                                   const std::function<bool(std::string_view)>& is_path) {
  // Only PATH functions (length, nodes, relationships) are checked, and the first whose variable
  // is_path rejects is reported.
  for (const SelectExpr& e : returns) {
    const auto* f = std::get_if<sel::PathFunction>(&e.expr);
    if (!f || is_path(f->var)) continue;
    return std::unexpected(not_a_path_error(select_expr_default_name(e.expr), f->var));
  }
  return {};
}

QueryError not_a_path_error(std::string_view fn, std::string_view var) {
  const std::string v(var);
  return QueryError::invalid_value(std::string(fn) + "(" + v + "): " + v +
                                   " is no path; length, nodes and relationships read a path variable (p = (...) "
                                   "or a shortest path's)");
}

QueryError unknown_variable_error(std::string_view name) {
  return QueryError::invalid_value("unknown variable " + std::string(name));
}

void select_expr_field_refs(const SelectExpr& e, FieldRefs& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A whole-variable read is recorded with field "*". A CASE also records `_collection` for
        // a branch whose value depends on its table, and COUNT(*), whose var is empty, records
        // nothing.
        if constexpr (std::is_same_v<T, sel::Field> || std::is_same_v<T, sel::CountDistinct> ||
                      std::is_base_of_v<sel::VarField, T>) {
          out.emplace_back(x.var, x.field);
        } else if constexpr (std::is_same_v<T, sel::VarAll> || std::is_same_v<T, sel::PathFunction>) {
          out.emplace_back(x.var, "*");
        } else if constexpr (std::is_same_v<T, sel::Sum> || std::is_same_v<T, sel::Avg> ||
                             std::is_same_v<T, sel::Min> || std::is_same_v<T, sel::Max>) {
          arith_field_refs(x.arg, out);
        } else if constexpr (std::is_same_v<T, sel::Case>) {
          for (const auto& [cond, value] : x.expr.branches) {
            out.emplace_back(cond.var, cond.field);
            if (cond.per_table) out.emplace_back(cond.var, "_collection");  // its table picks the value
          }
        } else if constexpr (std::is_same_v<T, sel::TextExpr>) {
          str_field_refs(x.expr, out);
        } else if constexpr (std::is_same_v<T, sel::Count>) {
          if (!x.var.empty()) out.emplace_back(x.var, "*");
        }  // Now reads nothing
      },
      e.expr);
}

bool select_expr_mentions_var(const SelectExpr& e, std::string_view var) {
  FieldRefs refs;
  select_expr_field_refs(e, refs);
  // The answer is true as soon as any read of the item names the variable, whatever field it
  // reads.
  for (const auto& [v, f] : refs) {
    if (v == var) return true;
  }
  return false;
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

// Returns true for ascending. That is also the answer when neither ASC nor DESC follows, and in
// that case no token is consumed.
bool parse_sort_direction(Parser& p) {
  if (p.eat_kw(Keyword::Asc)) return true;
  if (p.eat_kw(Keyword::Desc)) return false;
  return true;
}

namespace {

// The variable that the first arguments of a score expression's calls name (`a` in
// BM25(a.body, 'q')): the score reads one node per row, so two different ones are refused.
QResult<std::optional<std::string>> score_call_var(std::span<const Token> toks) {
  std::optional<std::string> var;
  // The loop looks for the token triple `(`, identifier, `.`, which is how a call's first argument
  // names a member. i runs from 1 to size - 2 so both neighbours exist. `BM25(a.body, 'x') +
  // VECTOR_L2(b.v, ...)` is refused for naming both a and b.
  for (size_t i = 1; i + 1 < toks.size(); ++i) {
    if (!toks[i - 1].is(TokenKind::LParen) || !toks[i].is(TokenKind::Ident) || !toks[i + 1].is(TokenKind::Dot)) continue;
    if (var && *var != toks[i].text) {
      return std::unexpected(QueryError::invalid_value("ORDER BY a score reads one node per row; it names both " +
                                                       *var + " and " + toks[i].text));
    }
    var = toks[i].text;
  }
  // The result is nullopt when no call names a member, for example when every first argument is a
  // literal.
  return var;
}

}  // namespace

QResult<MatchOrder> parse_match_order(Parser& p, const std::vector<SelectExpr>& returns) {
  MatchOrder order;
  if (!p.eat_kw(Keyword::Order)) return order;
  QD_TRY(p.expect_keyword(Keyword::By, "BY"));

  // A key that starts with one of these names is read as a score expression, and any other key
  // goes to read_order_key.
  static constexpr std::string_view kScoreFns[] = {
      "BM25", "BM25_NORM", "VECTOR_L2", "VECTOR_L1", "VECTOR_DOT", "ST_DISTANCE",
      "SEARCH_SCORE", "VECTOR_COSINE"};
  for (std::string_view fn : kScoreFns) {
    if (!p.peek().is_ident_upper(fn)) continue;
    // The position is taken before the score is parsed, so the token span covers exactly the score
    // expression, before the direction is read.
    const size_t from = p.position();
    QD_ASSIGN_OR_RETURN(auto expr, parse_score_sum(p));
    QD_ASSIGN_OR_RETURN(auto var, score_call_var(p.tokens().subspan(from, p.position() - from)));
    bool asc = parse_sort_direction(p);
    order.score = OrderScore{std::move(expr), asc, std::move(var)};
    return order;
  }

  QD_ASSIGN_OR_RETURN(auto key, read_order_key(p, returns));
  order.key = std::move(key);
  return order;
}

QResult<std::string> read_order_name(Parser& p) {
  // A constant key is refused before a name is expected, so it gets its own message.
  QD_TRY(refuse_constant_order_key(p));
  return p.expect_name();
}

namespace {

// The key is one name: arithmetic around it, or a distance operator after it, would be
// dropped or stop the query at a bare token.
QResult<void> refuse_order_expression(const Parser& p, bool after_key) {
  // Before the key, a sign or "(" is refused. After it, an arithmetic operator, a concatenation, a
  // vector distance operator or "(" is refused.
  static constexpr TokenKind kBefore[] = {TokenKind::Dash, TokenKind::Plus, TokenKind::LParen};
  static constexpr TokenKind kAfter[] = {TokenKind::Dash,        TokenKind::Plus,    TokenKind::Star,
                                         TokenKind::Slash,       TokenKind::Concat,  TokenKind::VecCosineOp,
                                         TokenKind::VecL2Op,     TokenKind::VecDotOp, TokenKind::VecL1Op,
                                         TokenKind::LParen};
  const std::span<const TokenKind> kinds = after_key ? std::span<const TokenKind>(kAfter) : kBefore;
  if (std::find(kinds.begin(), kinds.end(), p.peek_kind()) == kinds.end()) return {};
  return std::unexpected(QueryError::invalid_value(
      "an expression as an ORDER BY key is not supported in a MATCH, shortest-path or join select: it orders by a "
      "var.field, an output column or a score function (VECTOR_L2(...), BM25(...)); a MATCH select can compute the "
      "value as a WITH column (WITH b, b.v * 2 AS d) and order by its name"));
}

}  // namespace

QResult<OrderKey> read_order_key(Parser& p, const std::vector<SelectExpr>& returns) {
  std::vector<std::string> names;
  for (const SelectExpr& e : returns) names.push_back(e.name);
  OrderKeyBinder binder(std::move(names), true);
  OrderBinding bound;
  // A number binds an output column by position, and only a whole number is taken. `ORDER BY 1.0`
  // is a constant and is refused.
  if (p.at(TokenKind::Num)) {
    // 1.0 is a constant.
    if (!p.peek().whole) return std::unexpected(constant_key_error("ORDER BY", number_as_written(p.peek())));
    QD_ASSIGN_OR_RETURN(bound, binder.bind_position(p.next_token().num));
  } else {
    QD_TRY(refuse_order_expression(p, false));
    QD_ASSIGN_OR_RETURN(auto key, read_order_name(p));
    // `a.name` is assembled as one key, "a.name", before it is bound against the output names.
    if (p.eat(TokenKind::Dot)) {
      QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
      key += ".";
      key += field;
    }
    QD_ASSIGN_OR_RETURN(bound, binder.bind_name(key, key));
  }
  QD_TRY(refuse_order_expression(p, true));
  bool asc = parse_sort_direction(p);
  // The stored key is the output column's settled name when the key bound to an item; otherwise it
  // is the member text the binder resolved.
  std::string key = bound.item ? returns[*bound.item].name : std::move(bound.member);
  return OrderKey{std::move(key), asc, bound.item};
}

QResult<std::vector<SelectExpr>> parse_return_list(Parser& p) {
  std::vector<SelectExpr> items;
  std::vector<ItemName> names;
  do {
    QD_ASSIGN_OR_RETURN(auto item, parse_match_select_item(p));
    const size_t at = p.position();
    // An item that ended in `AS alias` has AS two tokens back. Only an item without an alias
    // offers its full expression name to settle_output_names.
    const bool aliased = at >= 2 && p.tokens()[at - 2].is_kw(Keyword::As);
    names.push_back(ItemName{item.name, aliased ? std::nullopt : select_expr_full_name(item.expr)});
    items.push_back(std::move(item));
  } while (p.eat(TokenKind::Comma));
  // Beside other items a bare variable is the column of its name, so it shares it with none.
  QD_ASSIGN_OR_RETURN(std::vector<std::string> settled, settle_output_names(names));
  // The settled names replace the item names in order, one per item.
  for (size_t i = 0; i < items.size(); ++i) items[i].name = std::move(settled[i]);
  return items;
}

QResult<NodePattern> read_anchored_pattern(Parser& p, SelectQuery& q) {
  auto first = read_node_pattern(p);
  if (!first) return first;
  // The start's name and slug are copied before any map handling, so that with a map and no name
  // the start variable is set only here.
  q.start_var = first->name;
  q.start_slug = first->slug;
  // A key in the map names the start as `a._key = 'k'` in the WHERE does; it stays a
  // condition too, so a WHERE key naming another node leaves none.
  QD_ASSIGN_OR_RETURN(q.anchor, first_node_anchor(*first));
  // The first node's property map filters the start node like any later node's map does.
  if (!first->props.empty()) {
    // An unnamed first node with a map gets the variable __anon_start, so its conditions have a
    // variable to test. That name then enters the scope check_match_names builds.
    if (!q.start_var) q.start_var = std::string(kAnonStartVar);
    push_property_conditions(q.conditions, *q.start_var, first->props);
  }
  QD_ASSIGN_OR_RETURN(auto pattern, parse_match_pattern(p));
  // A slug start binds no variable, so only a named start that is not a slug joins the check for
  // names given twice along the hops.
  QD_TRY(check_pattern_names(first->slug ? std::nullopt : first->name, pattern.hops));
  q.hops = std::move(pattern.hops);
  // The hops' conditions follow the start map's conditions in q.conditions.
  for (auto& c : pattern.conditions) push_match_condition(q.conditions, std::move(c));
  // The first node is returned so the WHERE can match `_key` equalities against its name and
  // label.
  return first;
}

QResult<SelectQuery> parse_match_select(Parser& p) {
  SelectQuery q;
  QD_TRY(p.expect_keyword(Keyword::Select, "SELECT"));
  if (p.eat_kw(Keyword::Distinct)) q.distinct = true;

  // GRAPH is taken only when FROM follows it, so an item named graph still reads as a column.
  if (p.peek().is_ident_upper("GRAPH") && p.peek_at(1).is_kw(Keyword::From)) {
    p.advance();
    q.graph = true;
  } else {
    QD_ASSIGN_OR_RETURN(auto items, parse_return_list(p));
    q.returns = std::move(items);
  }

  QD_TRY(p.expect_from_after_select_list());
  QD_TRY(p.expect_keyword(Keyword::Match, "MATCH"));

  // An identifier followed by "=" names the path variable, as in `p = (a)-->(b)`.
  if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::Eq)) {
    QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
    q.path_var = std::move(name);
    p.advance();  // "="
  }

  QD_ASSIGN_OR_RETURN(auto first, read_anchored_pattern(p, q));

  if (p.eat_kw(Keyword::Where)) {
    // `keyed` spans all of the WHERE's conditions, so a second key equality that names another
    // node leaves the anchor pinned to nothing.
    bool keyed = false;
    for (;;) {
      if (peek_is_match_filter_fn(p)) {
        auto f = parse_match_filter(p);
        if (!f) return std::unexpected(f.error());
        q.filters.push_back(std::move(*f));
      } else {
        QD_TRY(refuse_unread_condition(p, "a MATCH WHERE", "BM25(...) and ST_DWithin(...)"));
        QD_ASSIGN_OR_RETURN(auto conds, read_var_condition(p, false));
        for (RowCond& c : conds) {
          // A `_key` equality that take_start_key turns into the anchor is not kept as a
          // condition; every other condition is.
          QD_ASSIGN_OR_RETURN(auto key, take_start_key(c, first.name, first.label, q.anchor, keyed));
          if (!key) push_match_condition(q.conditions, std::move(c));
        }
      }
      // OR is refused between any two conditions, and the loop ends at the first condition that no
      // AND follows.
      if (p.at_kw(Keyword::Or)) return std::unexpected(match_where_or_error("a MATCH WHERE"));
      if (!p.eat_kw(Keyword::And)) break;
    }
  }

  while (p.eat_kw(Keyword::With)) {
    QD_ASSIGN_OR_RETURN(auto stage, parse_with_stage(p));
    // with_stages stays unset when there is no WITH, and the stages keep their written order.
    if (!q.with_stages) q.with_stages.emplace();
    q.with_stages->push_back(std::move(stage));
  }

  if (p.eat_kw(Keyword::Group)) {
    QD_TRY(p.expect_keyword(Keyword::By, "BY"));
    std::vector<GroupByItem> group_by;
    SeenNameCopies seen_keys;
    do {
      QD_TRY(refuse_constant_order_key(p, "GROUP BY"));
      QD_TRY(refuse_group_key_expression(p, ""));
      QD_ASSIGN_OR_RETURN(auto var, p.expect_name());
      QD_TRY(refuse_group_key_expression(p, var));
      // Each key must be var.field: `GROUP BY a` alone is refused and pointed at grouping inside a
      // WITH stage.
      if (!p.at(TokenKind::Dot)) {
        return std::unexpected(QueryError::invalid_value(
            "GROUP BY " + var + " is not supported in a MATCH select: it groups by var.field; group a WITH stage's "
            "value column in that stage (WITH a, COUNT(*) AS n)"));
      }
      p.advance();
      QD_ASSIGN_OR_RETURN(auto field, read_qualified_member(p));
      QD_TRY(refuse_group_key_expression(p, var + "." + field));
      // A repeated var/field pair is refused. The NUL between the two parts separates them in the
      // set's key.
      if (seen_keys.seen_or_add(var + '\0' + field))
        return std::unexpected(given_twice("GROUP BY key \"" + var + "." + field + "\""));
      group_by.push_back(GroupByItem{std::move(var), std::move(field)});
    } while (p.eat(TokenKind::Comma));
    q.group_by = std::move(group_by);
    // A second GROUP BY clause is refused rather than read as a later clause.
    if (p.at_kw(Keyword::Group)) return std::unexpected(given_twice("GROUP BY"));
  }

  QD_ASSIGN_OR_RETURN(auto order, parse_match_order(p, q.returns));
  q.order_key = std::move(order.key);
  q.order_score = std::move(order.score);
  const std::vector<std::string_view> with_values = with_value_names(q);
  // COUNT(d) of a WITH stage's value column counts the rows where d has a value, as COUNT(v.f)
  // counts a member's; COUNT(v) of a node variable counts rows.
  for (SelectExpr& e : q.returns)
    if (const auto* c = std::get_if<sel::Count>(&e.expr); c && in_scope(with_values, c->var)) {
      // The rewrite runs before check_grouped_items, so COUNT(d) of a WITH value column is judged
      // as a count of values, not of rows.
      sel::CountValues values;
      values.var = c->var;
      values.field = "*";
      e.expr = std::move(values);
    }
  QD_TRY(check_grouped_items(q.returns, q.group_by, with_values, q.order_key, q.order_score));
  QD_TRY(check_match_distinct_order(q));

  // LIMIT must be a non-negative integer, and without it q.limit stays unset.
  if (p.eat_kw(Keyword::Limit)) {
    QD_ASSIGN_OR_RETURN(auto n, p.expect_non_negative_int("LIMIT"));
    q.limit = n;
  }

  // These checks read the complete query. The variable-name check runs first, so an unknown
  // variable is reported before any edge-read, graph-mode or path-function refusal.
  QD_TRY(check_match_names(q));
  QD_TRY(check_match_edge_reads(q));
  QD_TRY(check_graph_mode_clauses(q));
  QD_TRY(check_path_functions(q.returns, [&](std::string_view v) { return q.path_var && v == *q.path_var; }));
  // A path variable may be read only through a PATH function. Any other item, any condition of the
  // first WHERE and any GROUP BY key that mentions it are refused.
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
