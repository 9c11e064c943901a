#include "match/multi_from_join.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "format/payload_form.h"
#include "match/bound_vars.h"
#include "match/pinned_starts.h"
#include "match/row_shape.h"
#include "match/shortest_path.h"
#include "match/walk.h"
#include "match/walk_filter.h"
#include "query/json_rows.h"
#include "sql/match_select_parser.h"
#include "util/variant_list.h"
#include "sql/compared_values.h"

namespace qd {

namespace {

// The rows of one source: every row binds the same names, so the values are kept row by
// row, one column per name.
struct SourceRows {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const JsonValue>> values;  // rows * names.size()
  size_t rows = 0;
};

// The names a source binds, in binding order, each once.
std::vector<std::string> bound_names(const FromItem& item) {
  std::vector<std::string> out;
  for (std::string_view name : item_bindings(item, false))
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  return out;
}

// A pattern to bind: a collection is the pattern of one node anchored on it.
struct PatternSource {
  StartAnchor anchor;
  std::optional<std::string> start_var;
  std::span<const MatchHop> hops;
  std::vector<RowCond> conditions;
  bool collection = false;  // a member without a readable payload binds no row
};

// Whether a member's stored payload reads as a document: it is located and is not empty
// or marked as none. One byte is read, so that a scan whose members are answered from their
// slugs still finds them.
bool payload_readable(const Database& db, NodeId id) {
  const std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc || loc->length == 0) return false;
  const std::optional<std::string> head = db.payloads().read_bytes(loc->offset, 1);
  return head && !head->empty() && payload_form(*head) != PayloadForm::None;
}

// What the product reads of one source: the names, and of the nodes they bind the members
// (all of them for a bare variable).
struct SourceReads {
  absl::flat_hash_set<std::string> names;
  PayloadNeeds needs;
  void add(const std::string& name, std::string_view field) {
    names.insert(name);
    needs.add(field);
  }
};

// The rows of a pattern whose walks pass its conditions. Only the names read get their
// values; the others hold null, since no one looks at them.
Result<SourceRows> pattern_rows(const Database& db, const PatternSource& p, const SourceReads& reads,
                                MatchBudget& budget) {
  const PatternSlots slots = pattern_slots(p.hops, p.start_var, std::nullopt);
  NodeTests tests(db, slots, p.hops, p.conditions, p.anchor);
  const std::vector<NodeId> starts = match_starts(db, tests, p.anchor, p.start_var.value_or(""), p.hops, p.conditions);
  QD_ASSIGN_OR_RETURN(WalkSet walks, expand_walks(db, starts, p.hops, budget, {std::nullopt, &tests}));
  WalkBinding binding(db, walks, p.hops, p.start_var, std::nullopt);
  binding.set_budget(&budget);
  SourceReads loaded = reads;
  for (const RowCond& c : tests.residual()) {
    loaded.add(c.var, c.field);
    if (c.value.is_ref()) loaded.add(c.value.ref, "*");
    if (c.value.per_table) loaded.add(c.var, "_collection");  // its table picks the literal
  }
  binding.load_payloads([&](const std::string& name) { return loaded.names.contains(name); }, loaded.needs);
  filter_walks_by_conditions(walks, binding, tests.residual());
  if (budget.exhausted()) return std::unexpected(*budget.error());
  const bool alias_loaded = p.collection && p.start_var && loaded.names.contains(*p.start_var);

  SourceRows out;
  std::vector<std::pair<VarSlot, bool>> columns;  // slot, value wanted
  auto add_column = [&](const std::string& name) {
    if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) return;
    out.names.push_back(name);
    columns.emplace_back(slots.find(name)->second, reads.names.contains(name));
  };
  if (p.start_var) add_column(*p.start_var);
  for (const MatchHop& h : p.hops) {
    if (h.edge_var) add_column(*h.edge_var);
    add_column(h.target_var);
  }
  out.values.reserve(walks.size() * columns.size());
  for (size_t w = 0; w < walks.size(); ++w) {
    if (p.collection) {
      // A member that is stored without a readable payload is no row of its collection.
      const NodeId id = walks.node(w, 0);
      const JsonValue* doc = alias_loaded ? binding.payload(id) : nullptr;
      if ((doc && doc->is_null()) || !payload_readable(db, id)) continue;
    }
    for (const auto& [slot, wanted] : columns) {
      std::shared_ptr<const JsonValue> v;
      if (wanted) {
        v = slot.kind == VarSlot::Kind::Node ? binding.shared_payload(walks.node(w, slot.index))
                                             : std::make_shared<const JsonValue>(binding.edge_value(w, slot.index));
      }
      out.values.push_back(v ? std::move(v) : shared_null());
    }
    ++out.rows;
  }
  if (budget.exhausted()) return std::unexpected(*budget.error());
  return out;
}

// The one row of a source, read by name.
class FirstRowVars : public VarSource {
 public:
  explicit FirstRowVars(const SourceRows& rows) : rows_(rows) {}
  const JsonValue* find(std::string_view name) const override {
    for (size_t col = 0; col < rows_.names.size(); ++col)
      if (rows_.names[col] == name) return rows_.values[col].get();
    return nullptr;
  }

 private:
  const SourceRows& rows_;
};

// A MATCH SHORTEST item of a FROM list: one row when a path exists and its ends pass the
// item's comparisons with literals (`conds`), the ends' payloads and the path value; else
// none.
Result<SourceRows> shortest_path_rows(const Database& db, const from_item::Shortest& sp,
                                      const std::vector<RowCond>& conds) {
  ShortestPathQuery q;
  q.start_var = sp.start_var;
  q.end_var = sp.end_var;
  q.start_slug = sp.start_slug;
  q.end_slug = sp.end_slug;
  q.start_at = sp.start_at;
  q.end_at = sp.end_at;
  q.path_var = sp.path_var;
  q.edge_type = sp.edge_type;
  q.one_hop = sp.one_hop;
  SourceRows out;
  out.names = bound_names(FromItem(sp));
  QD_ASSIGN_OR_RETURN(std::optional<BoundRow> row, run_shortest_path(db, q));
  if (!row) return out;
  for (const std::string& name : out.names) {
    const BoundRow::Var* v = row->find(name);
    out.values.push_back(v && v->value ? v->value : shared_null());
  }
  const FirstRowVars vars(out);
  if (!std::all_of(conds.begin(), conds.end(), [&](const RowCond& c) { return row_condition_holds(c, vars); })) {
    out.values.clear();
    return out;
  }
  out.rows = 1;
  return out;
}

// Where each name of the product is read: the source that binds it last, and its column.
using NameColumns = absl::flat_hash_map<std::string, std::pair<size_t, size_t>>;

class ProductVars : public VarSource {
 public:
  ProductVars(const std::vector<SourceRows>& sources, const NameColumns& columns, const std::vector<size_t>& at)
      : sources_(sources), columns_(columns), at_(at) {}
  const JsonValue* find(std::string_view name) const override {
    auto it = columns_.find(std::string(name));
    if (it == columns_.end()) return nullptr;
    const auto [s, col] = it->second;
    const SourceRows& src = sources_[s];
    return src.values[at_[s] * src.names.size() + col].get();
  }

 private:
  const std::vector<SourceRows>& sources_;
  const NameColumns& columns_;
  const std::vector<size_t>& at_;
};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The first `k` rows in ORDER BY order, ties in the order offered, of rows offered one by
// one: an ORDER BY with a LIMIT holds k rows however large the product, and a row whose key
// cannot enter is never shaped.
class TopRows {
 public:
  TopRows(uint64_t k, bool ascending) : k_(k), ascending_(ascending) {}
  bool admits(const JsonValue* key) const {
    return heap_.size() < k_ || before(key, seq_, heap_.front().key.get(), heap_.front().seq);
  }
  // Offers the next row; `key` must have been admitted.
  void add(std::unique_ptr<JsonValue> key, JsonValue row) {
    auto worse_first = [&](const Entry& a, const Entry& b) { return before(a.key.get(), a.seq, b.key.get(), b.seq); };
    if (heap_.size() == k_) {
      std::pop_heap(heap_.begin(), heap_.end(), worse_first);
      heap_.pop_back();
    }
    heap_.push_back(Entry{std::move(key), seq_++, std::move(row)});
    std::push_heap(heap_.begin(), heap_.end(), worse_first);
  }
  // Counts a row that was not admitted, so that ties keep the order offered.
  void skip() { ++seq_; }
  // The rows kept, in the order offered.
  std::vector<JsonValue> take() {
    std::sort(heap_.begin(), heap_.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    std::vector<JsonValue> out;
    out.reserve(heap_.size());
    for (Entry& e : heap_) out.push_back(std::move(e.row));
    return out;
  }

 private:
  struct Entry {
    std::unique_ptr<JsonValue> key;  // null: the row has no such column
    uint64_t seq = 0;
    JsonValue row;
  };
  bool before(const JsonValue* a, uint64_t sa, const JsonValue* b, uint64_t sb) const {
    const std::weak_ordering c = ascending_ ? compare_row_sort_keys(a, b) : compare_row_sort_keys(b, a);
    return c != 0 ? c < 0 : sa < sb;
  }

  uint64_t k_;
  bool ascending_;
  uint64_t seq_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace

Result<std::vector<ResultRow>> run_multi_from_join(const Database& db, MultiFromJoinQuery q) {
  MatchBudget budget(db.settings().max_match_rows);
  QD_TRY(bind_compared_values(db, q));

  std::optional<OrderByColumn> order;
  bool hidden_order = false;
  if (q.order_by) {
    order = OrderByColumn{order_column(q.returns, *q.order_by, kOrderKeyColumn, hidden_order),
                          q.order_by->ascending};
  }

  // Which source binds each name last: its value is the one every product row holds.
  absl::flat_hash_map<std::string, size_t> last_binder;
  for (size_t s = 0; s < q.items.size(); ++s) {
    for (std::string& name : bound_names(q.items[s])) last_binder[std::move(name)] = s;
  }

  // A comparison of one variable with a literal depends on that variable's source alone,
  // so it filters that source's rows before the product; comparisons between two names
  // are left for the product rows.
  std::vector<std::vector<RowCond>> pushed(q.items.size());
  std::vector<RowCond> product_conds;
  bool unbound = false;
  for (RowCond& c : q.conditions) {
    auto it = last_binder.find(c.var);
    if (it == last_binder.end()) {
      unbound = true;
    } else if (c.value.is_ref()) {
      product_conds.push_back(std::move(c));
    } else {
      pushed[it->second].push_back(std::move(c));
    }
  }

  // What the product reads: the members of the SELECT list and of its comparisons, each
  // from the source that binds the name last.
  std::vector<SourceReads> reads(q.items.size());
  auto note = [&](const std::string& name, std::string_view field) {
    auto it = last_binder.find(name);
    if (it != last_binder.end()) reads[it->second].add(name, field);
  };
  FieldRefs refs;
  for (const SelectExpr& e : q.returns) select_expr_field_refs(e, refs);
  for (const auto& [var, field] : refs) note(std::string(var), field);
  for (const RowCond& c : product_conds) {
    note(c.var, c.field);
    note(c.value.ref, "*");
  }

  std::vector<SourceRows> sources;
  sources.reserve(q.items.size());
  for (size_t s = 0; s < q.items.size(); ++s) {
    const SourceReads& read = reads[s];
    Result<SourceRows> rows = std::visit(
        Overloaded{
            [&](from_item::Collection& c) -> Result<SourceRows> {
              PatternSource p{StartAnchor::collection(c.hash), c.alias, {}, std::move(pushed[s]), true};
              return pattern_rows(db, p, read, budget);
            },
            [&](from_item::Match& m) -> Result<SourceRows> {
              // The item's own comparisons (its property maps) come with it.
              std::vector<RowCond> conds = std::move(m.query.conditions);
              for (RowCond& c : pushed[s]) conds.push_back(std::move(c));
              PatternSource p{m.query.anchor, m.query.start_var, m.query.hops, std::move(conds), false};
              return pattern_rows(db, p, read, budget);
            },
            [&](from_item::Shortest& sp) -> Result<SourceRows> { return shortest_path_rows(db, sp, pushed[s]); },
        },
        static_cast<FromItemVariant&>(q.items[s]));
    if (!rows) return std::unexpected(std::move(rows.error()));
    sources.push_back(std::move(*rows));
  }

  uint64_t total = 1;
  for (const SourceRows& src : sources) total = saturating_mul(total, src.rows);
  if (unbound || total == 0 || (q.limit && *q.limit == 0)) return std::vector<ResultRow>{};

  // The product is counted against the cap before any of it is formed, so that a product
  // too large to hold fails at once instead of after filling memory. Without ORDER BY and
  // comparisons between sources, LIMIT rows are all that is formed.
  const bool cut_early = !order && product_conds.empty() && q.limit;
  const uint64_t formed = cut_early ? std::min(total, *q.limit) : total;
  if (!budget.take(formed)) return std::unexpected(*budget.error());

  NameColumns columns;
  for (size_t s = 0; s < sources.size(); ++s) {
    for (size_t col = 0; col < sources[s].names.size(); ++col) columns[sources[s].names[col]] = {s, col};
  }
  std::vector<size_t> at(sources.size(), 0);
  ProductVars vars(sources, columns, at);
  const SelectPlan plan(q.returns);
  // ORDER BY with LIMIT keeps the best rows only; the sort column's item alone gives each
  // row's key (the last item of that name is the column).
  std::vector<SelectExpr> key_item;
  std::optional<TopRows> top;
  if (order && q.limit) {
    for (const SelectExpr& e : q.returns) {
      if (e.name == order->column) key_item = {e};
    }
    top.emplace(*q.limit, order->ascending);
  }
  const SelectPlan key_plan(key_item);
  std::vector<JsonValue> objects;
  // The cap may be set far above what memory holds: growth, not one reservation, finds out.
  if (product_conds.empty() && !top) objects.reserve(size_t(std::min<uint64_t>(formed, 1 << 16)));
  for (uint64_t k = 0; k < formed; ++k) {
    const bool keep = std::all_of(product_conds.begin(), product_conds.end(),
                                  [&](const RowCond& c) { return row_condition_holds(c, vars); });
    if (keep && top) {
      QD_ASSIGN_OR_RETURN(JsonValue keyed, select_row_object(key_plan, vars));
      JsonValue* key = keyed.find(order->column);
      if (top->admits(key)) {
        QD_ASSIGN_OR_RETURN(JsonValue object, select_row_object(plan, vars));
        top->add(key ? std::make_unique<JsonValue>(std::move(*key)) : nullptr, std::move(object));
      } else {
        top->skip();
      }
    } else if (keep) {
      QD_ASSIGN_OR_RETURN(JsonValue object, select_row_object(plan, vars));
      objects.push_back(std::move(object));
      if (!order && q.limit && objects.size() >= *q.limit) break;
    }
    // The last source varies fastest.
    for (size_t s = at.size(); s-- > 0;) {
      if (++at[s] < sources[s].rows) break;
      at[s] = 0;
    }
  }
  if (top) objects = top->take();

  std::vector<ResultRow> out = finish_json_rows(std::move(objects), order, q.limit);
  if (hidden_order) {
    for (ResultRow& r : out) {
      if (r.value) r.value->erase(kOrderKeyColumn);
    }
  }
  return out;
}

}  // namespace qd
