#include "match/row_shape.h"

#include <algorithm>
#include <numeric>

#include <cmath>
#include <limits>
#include <type_traits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "function/datetime.h"
#include "function/scalar_functions.h"
#include "query/aggregate.h"
#include "query/expr_lower.h"
#include "query/member_column.h"
#include "query/value_compare.h"
#include "sql/row_expr.h"
#include "util/clock.h"
#include "util/hash_room.h"
#include "util/numeric.h"

namespace qd {

namespace {

enum class Agg : uint8_t { None, Count, Sum, Avg, Min, Max, Distinct, Values };

const JsonValue* member_of(const VarSource* row, const std::string& var, const std::string& field) {
  if (!row) return nullptr;
  const JsonValue* v = row->find(var);
  if (!v || !v->is_object()) return nullptr;
  return v->find(field);
}

JsonValue copy_or_null(const JsonValue* v) { return v ? *v : JsonValue(); }

// What var.field reads in the SELECT list and in GROUP BY alike: the member of an object
// (none when missing), the whole value of anything else (a scalar WITH alias), none when
// the name is unbound.
const JsonValue* field_of(const VarSource& row, const std::string& var, const std::string& field) {
  const JsonValue* v = row.find(var);
  return !v ? nullptr : v->is_object() ? v->find(field) : v;
}

// What a Field item reads: the variable's whole value for "*", else field_of.
const JsonValue* field_read(const VarSource& row, const sel::Field& f) {
  return f.field == "*" ? row.find(f.var) : field_of(row, f.var, f.field);
}


// AGE_DAYS / AGE_HOURS of a member: the plain road's function, so that one text is one time
// (or none) on every road.
Expr age_call(std::string_view name, const sel::VarField& f) {
  std::vector<Expr> args;
  args.push_back(ex::VarMember{f.var, f.field});
  return ex::Call{find_scalar_function(name), std::move(args)};
}

// Calls `take` with each value of an array member (the values of one attribute along a
// path), or with a one-edge hop's value.
template <class Take>
void each_path_value(const VarSource* row, const sel::PathField& f, Take take) {
  const JsonValue* m = member_of(row, f.var, f.field);
  if (m && f.one_edge) {
    take(*m);
    return;
  }
  if (!m || !m->is_array()) return;
  for (const JsonValue& x : m->as_array()) take(x);
}

// The path's values through the accumulator SUM, AVG, MIN and MAX share, so that a path of
// integers sums to an integer, SUM and AVG read its numbers, and MIN and MAX take texts and
// booleans in their kind order and keep the extremes as stored, as SUM, MIN and MAX do.
AggregateValues path_values(const VarSource* row, const sel::PathField& f) {
  AggregateValues values;
  each_path_value(row, f, [&](const JsonValue& x) { values.add(x); });
  return values;
}

JsonValue path_product(const VarSource* row, const sel::PathField& f) {
  std::optional<double> acc;
  each_path_value(row, f, [&](const JsonValue& x) {
    if (x.is_number()) acc = acc.value_or(1.0) * *numeric_value(x);
  });
  return acc ? f64_json(*acc) : JsonValue();
}

JsonValue path_end(const VarSource* row, const sel::PathField& f, bool first) {
  const JsonValue* m = member_of(row, f.var, f.field);
  if (f.one_edge) return copy_or_null(m);
  if (!m || !m->is_array() || m->as_array().empty()) return JsonValue();
  return first ? m->as_array().front() : m->as_array().back();
}

struct Accum {
  uint64_t n = 0;
  AggregateValues values;  // SUM, AVG, MIN and MAX
  absl::flat_hash_set<std::string> distinct;
};

const std::string& bare_var(const SelectExpr& e) {
  if (const auto* f = std::get_if<sel::Field>(&e.expr)) return f->var;
  return std::get<sel::VarAll>(e.expr).var;
}

}  // namespace

struct SelectPlan::Item {
  const SelectExpr* src = nullptr;
  Agg agg = Agg::None;
  std::optional<Expr> expr;  // SUM/AVG/MIN/MAX argument, CASE, text expression
  bool bare = false;         // v or v.*: the variable's members go into the row
  // What a member column (v.f, a WITH value column, the hidden sort key of order_column)
  // reads: set_member_column leaves it out of the row where the row lacks the member.
  const sel::Field* member_read = nullptr;
  bool order_key = false;  // the hidden sort key, left out also where there is no row
};

SelectPlan::SelectPlan(const std::vector<SelectExpr>& items) {
  items_.reserve(items.size());
  for (const SelectExpr& e : items) {
    Item it;
    it.src = &e;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, sel::Field>) {
            it.bare = x.field == "*" && !is_hidden_column(e.name);
          } else if constexpr (std::is_same_v<T, sel::VarAll>) {
            it.bare = true;
          } else if constexpr (std::is_same_v<T, sel::Count>) {
            it.agg = Agg::Count;
          } else if constexpr (std::is_same_v<T, sel::CountDistinct>) {
            it.agg = Agg::Distinct;
          } else if constexpr (std::is_same_v<T, sel::CountValues>) {
            it.agg = Agg::Values;
          } else if constexpr (std::is_same_v<T, sel::Sum> || std::is_same_v<T, sel::Avg> ||
                               std::is_same_v<T, sel::Min> || std::is_same_v<T, sel::Max>) {
            it.agg = std::is_same_v<T, sel::Sum>   ? Agg::Sum
                     : std::is_same_v<T, sel::Avg> ? Agg::Avg
                     : std::is_same_v<T, sel::Min> ? Agg::Min
                                                   : Agg::Max;
            it.expr = lower_arith_expr(x.arg, true);
          } else if constexpr (std::is_same_v<T, sel::Case>) {
            it.expr = lower_plain_case(x.expr, CaseFields::Variable);
          } else if constexpr (std::is_same_v<T, sel::TextExpr>) {
            it.expr = lower_str_expr(x.expr);
          } else if constexpr (std::is_same_v<T, sel::AgeDays>) {
            it.expr = age_call("AGE_DAYS", x);
          } else if constexpr (std::is_same_v<T, sel::AgeHours>) {
            it.expr = age_call("AGE_HOURS", x);
          }
        },
        e.expr);
    it.member_read = std::get_if<sel::Field>(&e.expr);
    it.order_key = e.name == kOrderKeyColumn;
    if (it.agg != Agg::None) aggregates_ = true;
    if (it.agg != Agg::Count && !std::holds_alternative<sel::Now>(e.expr)) counts_only_ = false;
    items_.push_back(std::move(it));
  }
  // A bare variable spreads its members into the row only when it is the one column asked
  // for; beside other columns it is a column of its own, so that the members of two nodes,
  // or a node's and an alias, never overwrite each other.
  const size_t shown = size_t(std::count_if(items_.begin(), items_.end(),
                                            [](const Item& it) { return !is_hidden_column(it.src->name); }));
  if (shown != 1) {
    for (Item& it : items_) it.bare = false;
  }
}

void SelectPlan::keep_as_columns(const std::vector<std::string>& value_names) {
  for (Item& it : items_)
    if (it.bare && std::find(value_names.begin(), value_names.end(), bare_var(*it.src)) != value_names.end())
      it.bare = false;
}

SelectPlan::SelectPlan(SelectPlan&&) noexcept = default;
SelectPlan::~SelectPlan() = default;

bool row_condition_holds(const RowCond& c, const VarSource& row) {
  const JsonValue* v = row.find(c.var);
  if (!v || !v->is_object()) return false;
  const JsonValue* m = v->find(c.field);
  if (c.value.is_literal()) {
    const std::string_view collection = document_collection(v);
    return member_tests_hold(c.also.size() + 1, c.negated, [&](size_t i) {
      return i == 0 ? member_holds(c.op, m, c.value.literal_for(collection))
                    : member_holds(c.also[i - 1].first, m,
                                   value_for_table(c.value.per_table, collection, i, c.also[i - 1].second));
    });
  }
  const JsonValue* other = row.find(c.value.ref);
  return other && member_holds(c.op, m, *other);
}

std::string order_column(std::vector<SelectExpr>& returns, const OrderKey& order, std::string_view hidden,
                         bool& added) {
  // A computed item is sorted by the value it shows, also when it goes by its call's text
  // (`__FUNC__LOWER__a.s`), whose dot names no member.
  const std::string& key = order.key;
  const auto* f = order.item ? std::get_if<sel::Field>(&returns[*order.item].expr) : nullptr;
  if (order.item && !f) return key;
  // An item named by the key sorts by the member it reads, whatever its alias holds (a dot
  // too: `b.m AS "x.y"` is b.m, not member y of a variable x); a WITH column, shown or not, by
  // its value; any other key with a dot is the member it names.
  sel::Field read;
  if (f) {
    read = *f;
  } else if (const size_t dot = key.find('.'); dot != std::string::npos) {
    read = sel::Field{key.substr(0, dot), key.substr(dot + 1)};
  } else {
    read = sel::Field{key, "*"};
  }
  returns.push_back(SelectExpr{std::move(read), std::string(hidden)});
  added = true;
  return std::string(hidden);
}

JsonValue group_value(const VarSource& row, const GroupByItem& g) {
  return copy_or_null(field_of(row, g.var, g.field));
}

namespace {

using Item = SelectPlan::Item;

void feed(const Item& it, Accum& a, const VarSource& row) {
  switch (it.agg) {
    case Agg::None:
    case Agg::Count:
      ++a.n;
      return;
    case Agg::Values: {
      // A count of a field counts its values: a missing or null member is no value. "*" is a
      // WITH stage's value column, counted by its own value.
      const auto& f = std::get<sel::CountValues>(it.src->expr);
      const JsonValue* v = f.field == "*" ? row.find(f.var) : field_of(row, f.var, f.field);
      if (v && !v->is_null()) ++a.n;
      return;
    }
    case Agg::Distinct: {
      const auto& f = std::get<sel::CountDistinct>(it.src->expr);
      // COUNT(DISTINCT v) counts the variable's own values; null is no value.
      const JsonValue* v = f.field == "*" ? row.find(f.var) : member_of(&row, f.var, f.field);
      if (v && !v->is_null()) add_new(a.distinct, value_key(*v));
      return;
    }
    default:
      break;
  }
  ++a.n;
  ExprScope scope;
  scope.vars = &row;
  if (std::optional<JsonValue> v = eval_aggregate_argument(*it.expr, scope)) a.values.add(*v);
}

JsonValue plain_value(const Item& it, const VarSource* row) {
  return std::visit(
      [&](const auto& x) -> JsonValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sel::Field>) {
          return row ? copy_or_null(field_read(*row, x)) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::VarAll>) {
          return row ? copy_or_null(row->find(x.var)) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::PathAvg>) {
          return path_values(row, x).avg();
        } else if constexpr (std::is_same_v<T, sel::PathSum>) {
          return path_values(row, x).sum(it.src->name).value_or(JsonValue());
        } else if constexpr (std::is_same_v<T, sel::PathProduct>) {
          return path_product(row, x);
        } else if constexpr (std::is_same_v<T, sel::PathMin>) {
          return path_values(row, x).min();
        } else if constexpr (std::is_same_v<T, sel::PathMax>) {
          return path_values(row, x).max();
        } else if constexpr (std::is_same_v<T, sel::PathFirst>) {
          return path_end(row, x, true);
        } else if constexpr (std::is_same_v<T, sel::PathLast>) {
          return path_end(row, x, false);
        } else if constexpr (std::is_same_v<T, sel::Case>) {
          if (!row) return x.expr.else_val;
          ExprScope scope;
          scope.vars = row;
          std::optional<JsonValue> v = eval_value(*it.expr, scope);
          return v ? std::move(*v) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::Now>) {
          return now_time_value();
        } else if constexpr (std::is_same_v<T, sel::JsonArrayLength>) {
          const JsonValue* m = member_of(row, x.var, x.field);
          return m && m->is_array() ? JsonValue(uint64_t(m->as_array().size())) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::PathFunction>) {
          // A walk's length is known without listing its steps.
          if (x.which == 0 && row) {
            if (std::optional<uint64_t> n = row->path_length(x.var)) return JsonValue(*n);
          }
          static const char* const kMembers[] = {"length", "nodes", "relationships"};
          return x.which < 3 ? copy_or_null(member_of(row, x.var, kMembers[x.which])) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::TextExpr> || std::is_same_v<T, sel::AgeDays> ||
                             std::is_same_v<T, sel::AgeHours>) {
          if (!row) return JsonValue();
          ExprScope scope;
          scope.vars = row;
          std::optional<JsonValue> v = eval_value(*it.expr, scope);
          return v ? std::move(*v) : JsonValue();
        } else if constexpr (std::is_same_v<T, sel::NodeOf>) {
          const NodeId id = row ? row->node_id(x.var) : 0;
          return id ? JsonValue(uint64_t(id)) : JsonValue();
        } else {
          return JsonValue();  // the aggregates are finished from their accumulators
        }
      },
      it.src->expr);
}

// The refusal of the first PATH_SUM of the row whose float sum lies beyond the doubles, in
// SUM's words: null would read as "no numbers".
std::optional<Error> path_sums_refusal(std::span<const Item> items, const VarSource* row) {
  if (!row) return std::nullopt;
  for (const Item& it : items)
    if (const auto* f = std::get_if<sel::PathSum>(&it.src->expr))
      if (Result<JsonValue> v = path_values(row, *f).sum(it.src->name); !v) return std::move(v.error());
  return std::nullopt;
}

JsonValue item_value(const Item& it, const Accum& a, const VarSource* first) {
  switch (it.agg) {
    case Agg::None:
      return plain_value(it, first);
    case Agg::Count:
    case Agg::Values:
      return JsonValue(uint64_t(a.n));
    case Agg::Distinct:
      return JsonValue(uint64_t(a.distinct.size()));
    case Agg::Sum:  // refused before the row is shaped (sums_refusal)
      return a.values.sum(it.src->name).value_or(JsonValue());
    case Agg::Avg:
      return a.values.avg();
    case Agg::Min:
      return a.values.min();
    case Agg::Max:
      return a.values.max();
  }
  return JsonValue();
}

}  // namespace

Result<JsonValue> select_item_value(const SelectPlan& plan, size_t i, const VarSource& row) {
  if (std::optional<Error> e = path_sums_refusal(std::span(&plan.items_[i], 1), &row)) return std::unexpected(std::move(*e));
  return plain_value(plan.items_[i], &row);
}

JsonValue select_item_fold(const SelectPlan& plan, size_t i, RowAccess& rows) {
  const Item& it = plan.items_[i];
  Accum a;
  for (size_t r = 0; r < rows.size(); ++r) feed(it, a, rows.row(r));
  return item_value(it, a, nullptr);
}

namespace {

void set_item(JsonObjectBuilder& obj, const Item& it, const Accum& a, const VarSource* row) {
  if (it.member_read && row) {
    set_member_column(obj, it.src->name, field_read(*row, *it.member_read));
  } else if (!it.order_key) {
    // An aggregate over no rows shows its plain columns as null.
    obj.set(it.src->name, item_value(it, a, row));
  }
}

// The refusal of the first SUM of a row or group whose float sum lies beyond the doubles.
std::optional<Error> sums_refusal(const std::vector<Item>& items, std::span<const Accum> accums) {
  for (size_t k = 0; k < items.size(); ++k)
    if (items[k].agg == Agg::Sum)
      if (Result<JsonValue> v = accums[k].values.sum(items[k].src->name); !v) return std::move(v.error());
  return std::nullopt;
}

Result<JsonValue> make_object(const std::vector<Item>& items, std::span<const Accum> accums, const VarSource* first) {
  if (std::optional<Error> e = path_sums_refusal(items, first)) return std::unexpected(std::move(*e));
  JsonObjectBuilder obj;
  for (size_t k = 0; k < items.size(); ++k) {
    const Item& it = items[k];
    if (it.bare) {
      if (!first) continue;
      const JsonValue* v = first->find(bare_var(*it.src));
      if (v && v->is_object()) {
        for (const auto& [key, value] : v->as_object()) obj.set(key, value);
        continue;
      }
      set_member_column(obj, it.src->name, v);
      continue;
    }
    set_item(obj, it, accums[k], first);
  }
  return obj.finish();
}

}  // namespace

namespace {

// group_value's value key, without copying the value.
void write_group_value(const VarSource& row, const GroupByItem& g, std::string& out) {
  const JsonValue* m = field_of(row, g.var, g.field);
  if (m) {
    write_value_key(*m, out);
  } else {
    out += "null";
  }
}

// One object per group in first-seen order. With `weights`, row i counts weights[i] times
// for COUNT(*) (the plan then holds only COUNT(*), NOW() and plain items).
Result<std::vector<JsonValue>> shape_groups(RowAccess& rows, const std::vector<Item>& items,
                                            const std::vector<GroupByItem>& group_by, MatchBudget& budget,
                                            const uint64_t* weights, std::optional<CountOrder> top = std::nullopt) {
  std::vector<JsonValue> out;
  auto fail = [&]() -> Result<std::vector<JsonValue>> { return std::unexpected(*budget.error()); };
  // Each group's first row; its accumulators are items.size() entries of one flat list.
  std::vector<size_t> groups;
  std::vector<Accum> accums;
  absl::flat_hash_map<std::string, size_t> index;
  std::string key;
  for (size_t i = 0; i < rows.size(); ++i) {
    const VarSource& row = rows.row(i);
    key.clear();
    for (size_t g = 0; g < group_by.size(); ++g) {
      if (g) key.push_back('\0');
      write_group_value(row, group_by[g], key);
    }
    auto [it, fresh] = find_or_add(index, key, groups.size());
    if (fresh) {
      if (!budget.take(1)) return fail();
      groups.push_back(i);
      accums.resize(accums.size() + items.size());
    }
    Accum* acc = &accums[it->second * items.size()];
    for (size_t k = 0; k < items.size(); ++k) {
      if (!weights) {
        feed(items[k], acc[k], row);
      } else if (items[k].agg == Agg::Count) {
        uint64_t& n = acc[k].n;
        // A saturated weight stands for that many walks or more.
        if (weights[i] == kSaturatedCount || __builtin_add_overflow(n, weights[i], &n) || n == kSaturatedCount) {
          return std::unexpected(count_overflow_error());
        }
      }
    }
    if (budget.exhausted()) return fail();
  }
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), size_t(0));
  auto count_item = std::find_if(items.begin(), items.end(), [](const Item& it) { return it.agg == Agg::Count; });
  if (top && count_item != items.end() && top->limit < groups.size()) {
    // The first `limit` groups of a stable sort by the count: ties keep first-seen order.
    const size_t k = size_t(count_item - items.begin());
    auto before = [&](size_t x, size_t y) {
      const uint64_t a = accums[x * items.size() + k].n, b = accums[y * items.size() + k].n;
      if (a != b) return top->ascending ? a < b : a > b;
      return x < y;
    };
    std::partial_sort(order.begin(), order.begin() + top->limit, order.end(), before);
    order.resize(top->limit);
  }
  // A grouped member shows its group's one form, not its first row's.
  std::vector<size_t> grouped_items;
  absl::flat_hash_set<std::pair<std::string_view, std::string_view>> keys;  // a long list's, by hash
  if (group_by.size() > 16) {
    make_table_room(keys, group_by.size());
    for (const GroupByItem& g : group_by) keys.emplace(g.var, g.field);
  }
  for (size_t k = 0; k < items.size(); ++k) {
    const auto* f = std::get_if<sel::Field>(&items[k].src->expr);
    if (items[k].agg == Agg::None && !items[k].bare && f &&
        (keys.empty() ? std::find(group_by.begin(), group_by.end(), GroupByItem{f->var, f->field}) != group_by.end()
                      : keys.contains(std::pair<std::string_view, std::string_view>(f->var, f->field))))
      grouped_items.push_back(k);
  }
  out.reserve(order.size());
  for (size_t g : order) {
    const std::span<const Accum> group_accums = std::span<const Accum>(accums).subspan(g * items.size(), items.size());
    if (std::optional<Error> e = sums_refusal(items, group_accums)) return std::unexpected(std::move(*e));
    QD_ASSIGN_OR_RETURN(JsonValue object, make_object(items, group_accums, &rows.row(groups[g])));
    out.push_back(std::move(object));
    JsonObject missing;
    for (size_t k : grouped_items) {
      // The group of the rows without the member and of those holding null is null.
      if (!out.back().find(items[k].src->name)) missing.emplace_back(items[k].src->name, JsonValue());
    }
    if (!missing.empty()) {
      // Added together and sorted once: one set() each moved the members along each time.
      JsonObject& members = out.back().as_object();
      missing.insert(missing.begin(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
      out.back() = JsonValue::object(std::move(missing));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<JsonValue>> shape_counted_groups(RowAccess& rows, std::span<const uint64_t> counts,
                                                   const SelectPlan& plan, const std::vector<GroupByItem>& group_by,
                                                   MatchBudget& budget, std::optional<CountOrder> top) {
  return shape_groups(rows, plan.items_, group_by, budget, counts.data(), top);
}

Result<std::vector<JsonValue>> shape_rows(RowAccess& rows, const SelectPlan& plan,
                                          const std::optional<std::vector<GroupByItem>>& group_by,
                                          MatchBudget& budget) {
  const std::vector<Item>& items = plan.items_;
  std::vector<JsonValue> out;
  auto fail = [&]() -> Result<std::vector<JsonValue>> { return std::unexpected(*budget.error()); };
  if (group_by) return shape_groups(rows, items, *group_by, budget, nullptr);
  if (plan.aggregates()) {
    std::vector<Accum> accums(items.size());
    if (plan.counts_only()) {
      // COUNT(*) and NOW() read nothing of a row: the count is the number of rows.
      for (Accum& a : accums) a.n = rows.size();
      QD_ASSIGN_OR_RETURN(JsonValue object, make_object(items, accums, nullptr));
      out.push_back(std::move(object));
      return out;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const VarSource& row = rows.row(i);
      for (size_t k = 0; k < items.size(); ++k) feed(items[k], accums[k], row);
      if (budget.exhausted()) return fail();
    }
    if (std::optional<Error> e = sums_refusal(items, accums)) return std::unexpected(std::move(*e));
    QD_ASSIGN_OR_RETURN(JsonValue object, make_object(items, accums, rows.size() ? &rows.row(0) : nullptr));
    out.push_back(std::move(object));
    return out;
  }
  if (!budget.take(rows.size())) return fail();
  out.reserve(rows.size());
  const std::vector<Accum> unused(items.size());  // nothing aggregates here
  for (size_t i = 0; i < rows.size(); ++i) {
    QD_ASSIGN_OR_RETURN(JsonValue object, make_object(items, unused, &rows.row(i)));
    out.push_back(std::move(object));
    if (budget.exhausted()) return fail();
  }
  return out;
}

Result<JsonValue> select_row_object(const SelectPlan& plan, const VarSource& row) {
  if (std::optional<Error> e = path_sums_refusal(plan.items_, &row)) return std::unexpected(std::move(*e));
  JsonObjectBuilder obj;
  for (const Item& it : plan.items_) {
    Accum a;
    if (it.agg != Agg::None) feed(it, a, row);
    set_item(obj, it, a, &row);
  }
  return obj.finish();
}

}  // namespace qd
