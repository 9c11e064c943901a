#include "match/with_stages.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "core/node_reads.h"
#include "match/row_shape.h"
#include "match/walk_filter.h"
#include "query/aggregate.h"
#include "query/value_compare.h"
#include "sql/row_expr.h"
#include "util/hash_room.h"

namespace qd {

namespace {

struct LoweredItem {
  const WithItem* item;
  std::optional<Expr> expr;
  const std::string* name = nullptr;  // a bare name: its node goes along
  const SelectPlan* forms = nullptr;  // with `form`: the plan that computes it, at `form`
  size_t form = 0;
};

std::vector<LoweredItem> lower_items(const std::vector<WithItem>& items, const SelectPlan& forms) {
  std::vector<LoweredItem> out;
  out.reserve(items.size());
  size_t next_form = 0;
  for (const WithItem& it : items) {
    LoweredItem l{&it, std::nullopt, nullptr};
    if (it.form) {
      l.forms = &forms;
      l.form = next_form++;
    } else if (it.expr) {
      l.expr = lower_with_expr(*it.expr);
      if (const auto* n = std::get_if<withx::Name>(&*it.expr)) l.name = &n->name;
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The item's value on a row; none where it reads nothing (a member the row lacks).
std::optional<JsonValue> present_value_on(const LoweredItem& l, const VarSource& row) {
  if (l.forms) {
    Result<JsonValue> v = select_item_value(*l.forms, l.form, row);  // refusals were checked first
    return v ? std::optional<JsonValue>(std::move(*v)) : std::nullopt;
  }
  if (!l.expr) return std::nullopt;
  ExprScope scope;
  scope.vars = &row;
  // Arithmetic reads as SUM's argument does: integers alone stay an integer.
  return is_arithmetic(*l.expr) ? eval_arith_value(*l.expr, scope) : eval_value(*l.expr, scope);
}

JsonValue value_on(const LoweredItem& l, const VarSource& row) {
  std::optional<JsonValue> v = present_value_on(l, row);
  return v ? std::move(*v) : JsonValue();
}

void bind_plain(const LoweredItem& l, const BoundRow& from, BoundRow& to, const VarSource& view) {
  if (l.name) {
    if (const BoundRow::Var* v = from.find(*l.name)) {
      to.bind(l.item->alias, v->value, v->node);
      return;
    }
  }
  // A member the row lacks stays missing, not null, so ORDER BY puts it before null as it
  // does the member itself on every road.
  if (l.expr && std::holds_alternative<ex::VarMember>(*l.expr)) {
    std::optional<JsonValue> v = present_value_on(l, view);
    to.bind(l.item->alias, v ? std::make_shared<const JsonValue>(std::move(*v)) : nullptr);
    return;
  }
  to.bind(l.item->alias, std::make_shared<const JsonValue>(value_on(l, view)));
}

// A stage's group, handed to the select list's folding one row at a time.
class GroupRows final : public RowAccess {
 public:
  explicit GroupRows(const std::vector<const BoundRow*>& group) : group_(group) {}
  size_t size() const override { return group_.size(); }
  const VarSource& row(size_t i) override {
    view_.reset(group_[i]);
    return view_;
  }

 private:
  const std::vector<const BoundRow*>& group_;
  BoundVars view_;
};

Result<JsonValue> fold(const LoweredItem& l, const std::vector<const BoundRow*>& group) {
  if (l.forms) {
    GroupRows rows(group);
    return select_item_fold(*l.forms, l.form, rows);
  }
  if (l.item->agg == WithAgg::Count) return JsonValue(uint64_t(group.size()));
  AggregateValues values(l.item->agg == WithAgg::Min || l.item->agg == WithAgg::Max);
  BoundVars view;
  for (const BoundRow* r : group) {
    view.reset(r);
    ExprScope scope;
    scope.vars = &view;
    if (std::optional<JsonValue> v = l.expr ? eval_aggregate_argument(*l.expr, scope) : std::nullopt) values.add(*v);
  }
  switch (l.item->agg) {
    case WithAgg::Sum: return values.sum(l.item->alias);
    case WithAgg::Avg: return values.avg();
    case WithAgg::Min: return values.min();
    case WithAgg::Max: return values.max();
    default: return JsonValue();
  }
}

}  // namespace

std::vector<std::string> with_value_names(const std::vector<WithStage>& stages) {
  std::vector<std::string> values;
  for (const WithStage& stage : stages) {
    std::vector<std::string> next;
    for (const WithItem& it : stage.items) {
      const auto* n = it.expr && it.agg == WithAgg::None ? std::get_if<withx::Name>(&*it.expr) : nullptr;
      if (!n || std::find(values.begin(), values.end(), n->name) != values.end()) next.push_back(it.alias);
    }
    values = std::move(next);
  }
  return values;
}

Result<std::vector<BoundRow>> apply_with_items(const std::vector<WithItem>& items, std::vector<BoundRow> rows,
                                               MatchBudget& budget) {
  std::vector<SelectExpr> form_items;
  for (const WithItem& it : items)
    if (it.form) form_items.push_back(*it.form);
  const SelectPlan forms(form_items);
  std::vector<LoweredItem> lowered = lower_items(items, forms);
  bool grouping = false;
  for (const WithItem& it : items) grouping = grouping || it.agg != WithAgg::None;
  std::vector<BoundRow> out;
  BoundVars view;
  if (!form_items.empty()) {
    // A form that cannot be computed (a PATH_SUM past the float range) refuses the query.
    for (const BoundRow& r : rows) {
      view.reset(&r);
      for (size_t i = 0; i < form_items.size(); ++i) QD_TRY(select_item_value(forms, i, view));
    }
  }
  if (!grouping) {
    out.reserve(rows.size());
    for (const BoundRow& r : rows) {
      view.reset(&r);
      BoundRow n;
      for (const LoweredItem& l : lowered) bind_plain(l, r, n, view);
      out.push_back(std::move(n));
    }
    return out;
  }
  std::vector<std::vector<const BoundRow*>> groups;
  absl::flat_hash_map<std::string, size_t> index;
  std::string key;
  for (const BoundRow& r : rows) {
    view.reset(&r);
    key.clear();
    bool first = true;
    for (const LoweredItem& l : lowered) {
      if (l.item->agg != WithAgg::None) continue;
      if (!first) key.push_back('\0');
      first = false;
      write_value_key(value_on(l, view), key);
    }
    auto [it, fresh] = find_or_add(index, key, groups.size());
    if (fresh) {
      if (!budget.take(1)) return std::unexpected(*budget.error());
      groups.emplace_back();
    }
    groups[it->second].push_back(&r);
  }
  // Aggregates alone fold every row into one group, and no rows into one empty group, as the
  // select list's aggregates give their row over no walks.
  const bool keyed = std::any_of(items.begin(), items.end(), [](const WithItem& it) { return it.agg == WithAgg::None; });
  if (groups.empty() && !keyed) groups.emplace_back();
  out.reserve(groups.size());
  for (const auto& group : groups) {
    BoundRow n;
    if (!group.empty()) view.reset(group.front());
    for (const LoweredItem& l : lowered) {
      if (l.item->agg == WithAgg::None && l.name) {
        bind_plain(l, *group.front(), n, view);
      } else if (l.item->agg == WithAgg::None) {
        // A grouped value shows its first row's value as stored (of 5 and 5.0 the first).
        n.bind(l.item->alias, std::make_shared<const JsonValue>(value_on(l, view)));
      } else {
        Result<JsonValue> v = fold(l, group);
        if (!v) return std::unexpected(std::move(v.error()));
        n.bind(l.item->alias, std::make_shared<const JsonValue>(std::move(*v)));
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

// The stored node a bound value stands for: its own node when it was bound to one, else
// the row of table "_collection" that "_key" names; 0 for anything else.
NodeId node_of(const Database& db, const BoundRow::Var& v) {
  if (v.node) return v.node;
  if (!v.value || !v.value->is_object()) return 0;
  const JsonValue* c = v.value->find("_collection");
  const JsonValue* k = v.value->find("_key");
  if (!c || !k || !c->is_string() || !k->is_string()) return 0;
  const std::vector<NodeId> rows = table_members_keyed(db, collection_hash_of(c->as_string()), k->as_string());
  return rows.empty() ? 0 : rows.front();
}

// Whether node `id`'s slug has each of `keys` as its key.
bool has_keys(const Database& db, NodeId id, std::span<const std::string> keys) {
  if (keys.empty()) return true;
  const std::optional<std::string> slug = db.node_slug(id);
  return slug && std::ranges::all_of(keys, [&](const std::string& k) { return slug_key_part(*slug) == k; });
}

struct Expansion {
  WalkSet walks;
  std::unique_ptr<WalkBinding> binding;
};

}  // namespace

Result<std::vector<BoundRow>> run_with_match(const Database& db, const WithStage& stage, std::vector<BoundRow> rows,
                                             MatchBudget& budget, PayloadTable& payloads) {
  NodeTests targets(db, stage.hops);
  const TargetAdmission start_label(stage.label, std::nullopt);
  auto expand = [&](std::vector<NodeId> starts) -> Result<std::unique_ptr<Expansion>> {
    auto ex = std::make_unique<Expansion>();
    QD_ASSIGN_OR_RETURN(ex->walks, expand_walks(db, starts, stage.hops, budget, {std::nullopt, &targets}));
    ex->binding = std::make_unique<WalkBinding>(db, ex->walks, stage.hops, stage.var, std::nullopt, &payloads);
    ex->binding->set_budget(&budget);
    ex->binding->load_payloads([](const std::string&) { return true; }, PayloadNeeds{true, {}});
    return ex;
  };
  // The same start expands once per stage, however many rows reach it.
  absl::flat_hash_map<NodeId, std::unique_ptr<Expansion>> by_node;
  std::unique_ptr<Expansion> anchored;
  std::vector<BoundRow> out;
  BoundVars view;
  std::vector<std::pair<std::string_view, NodeId>> joined;
  for (const BoundRow& r : rows) {
    Expansion* ex = nullptr;
    const BoundRow::Var* bound = stage.var ? r.find(*stage.var) : nullptr;
    if (bound) {
      NodeId id = node_of(db, *bound);
      if (id == 0 || !has_keys(db, id, stage.start_keys)) continue;
      // A label on a start bound by an earlier stage keeps only nodes of its collection.
      if (stage.label && !start_label.admits(db, id)) continue;
      auto& slot = by_node[id];
      if (!slot) {
        QD_ASSIGN_OR_RETURN(slot, expand({id}));
      }
      ex = slot.get();
    } else {
      if (!anchored) {
        QD_ASSIGN_OR_RETURN(anchored, expand(start_candidates(db, stage.anchor)));
      }
      ex = anchored.get();
    }
    // A later node named as a node the row carries is a join: the walk must reach that node.
    joined.clear();
    for (const MatchHop& h : stage.hops)
      if (const BoundRow::Var* carried = h.target_node ? nullptr : r.find(h.target_var))
        joined.emplace_back(h.target_var, node_of(db, *carried));
    // Each pairing is built and tested, so each counts, kept or not: a filter that keeps
    // few rows must still not test rows times walks pairings without bound.
    if (!budget.take(ex->walks.size())) return std::unexpected(*budget.error());
    for (size_t w = 0; w < ex->walks.size(); ++w) {
      // A first node without a readable payload is passed over.
      if (stage.var && db.payload_location(ex->walks.node(w, 0)) == std::nullopt) continue;
      BoundRow n = r;
      ex->binding->bind_into(w, n);
      if (budget.exhausted()) return std::unexpected(*budget.error());
      if (!std::ranges::all_of(joined, [&](const auto& j) { return j.second != 0 && n.find(j.first)->node == j.second; }))
        continue;
      view.reset(&n);
      bool keep = true;
      for (const RowCond& c : stage.conditions) {
        if (!row_condition_holds(c, view)) {
          keep = false;
          break;
        }
      }
      if (keep) out.push_back(std::move(n));
    }
  }
  return out;
}

}  // namespace qd
