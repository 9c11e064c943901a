/*
 * Rewrites the values that query steps, MATCH selects and multi-FROM joins compare with a time
 * member, so that each value takes that member's form. For a plain step list, the plan's table is
 * kept only if it declares a TIMESTAMPTZ column, and every step is walked, recursing through NOT,
 * OR, intersect, union and subtract. For MATCH selects and joins, VarTables first records each
 * labelled variable's table in binding order, then rewrites the literal conditions by that
 * variable's table. A value that cannot be read as a time is left as written.
 */
#include "sql/time_bounds.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "catalog/schema_types.h"
#include "core/database.h"
#include "format/system_members.h"
#include "function/datetime.h"
#include "query/vector_columns.h"
#include "sql/condition_compiler.h"

namespace qd {

namespace {

// Yields null both for an unknown table and for one with no TIMESTAMPTZ column, so later lookups
// against such a table match only clock members.
const TableSchema* time_table(const Database& db, std::string_view collection) {
  const TableSchema* schema = db.catalog().find(collection);
  if (!schema) return nullptr;
  for (const FieldDef& f : schema->fields)
    if (f.ty == ColumnType::Timestamptz) return schema;
  return nullptr;
}

// A null schema matches no field.
bool is_time_field(const TableSchema* schema, std::string_view field) {
  if (!schema) return false;
  for (const FieldDef& f : schema->fields)
    if (f.ty == ColumnType::Timestamptz && f.name == field) return true;
  return false;
}

// How a member holds a time: a TIMESTAMPTZ column its text, the store's clock members
// milliseconds; any other member as it was written.
enum class TimeForm : uint8_t { None, Text, Millis };

// Clock members are checked before the schema, so they take milliseconds even when the schema is
// null.
TimeForm time_form(const TableSchema* schema, std::string_view field) {
  if (is_clock_member(field)) return TimeForm::Millis;
  return is_time_field(schema, field) ? TimeForm::Text : TimeForm::None;
}

// The compared value in the member's form, or none when it is no time (left as written). A
// number compared with a clock member already counts its milliseconds.
std::optional<JsonValue> as_time(TimeForm form, const JsonValue& v) {
  // Text form reads the value as time_column_text does; if that gives nothing, the value stays as
  // written.
  if (form == TimeForm::Text) {
    std::optional<std::string> text = time_column_text(v);
    if (!text) return std::nullopt;
    return JsonValue(std::move(*text));
  }
  // In Millis form only strings are converted, so a number stays as it is, already counted in
  // milliseconds.
  if (form != TimeForm::Millis || !v.is_string()) return std::nullopt;
  std::optional<UtcInstant> t = time_value_instant(v);
  long long ms = 0;
  // The result is secs * 1000 + nanos / 1000000; for example, secs 2 and nanos 750000000 give
  // 2750. An overflow in either step gives none, so the value stays as written.
  if (!t || __builtin_mul_overflow(t->secs, 1000LL, &ms) || __builtin_add_overflow(ms, t->nanos / 1000000, &ms))
    return std::nullopt;
  return JsonValue(ms);
}

// The value is replaced in place only when the conversion succeeds.
void read_value(TimeForm form, JsonValue& v) {
  if (std::optional<JsonValue> t = as_time(form, v)) v = std::move(*t);
}

// An ordered comparison whose bound changes kind becomes the step of the new kind.
void reorder(TimeForm form, Step& s, const std::string& field, JsonValue bound, CmpOp op) {
  // The whole step is rebuilt by compare_step with the converted bound, so a text-ordered
  // comparison on a clock member becomes a comparison on milliseconds. If the conversion fails,
  // the step is left untouched.
  if (std::optional<JsonValue> t = as_time(form, bound)) s = compare_step(field, std::move(*t), op);
}

void read_steps(const TableSchema* schema, StepList& steps);

void read_step(const TableSchema* schema, StepList& steps, size_t i) {
  Step& s = steps[i];
  TimeForm f = TimeForm::None;
  // The lambda both tests whether the field holds a time and stores its form in f, which the
  // matching branch then uses. Each branch calls it only after its get_if has succeeded.
  auto time = [&](const std::string& field) { return (f = time_form(schema, field)) != TimeForm::None; };
  if (auto* eq = std::get_if<step::WhereEq>(&s.base()); eq && time(eq->field)) {
    read_value(f, eq->value);
  } else if (auto* ne = std::get_if<step::WhereNeq>(&s.base()); ne && time(ne->field)) {
    read_value(f, ne->value);
  } else if (auto* in = std::get_if<step::WhereIn>(&s.base()); in && time(in->field)) {
    for (JsonValue& v : in->values) read_value(f, v);
  } else if (auto* to = std::get_if<step::WhereTextOrder>(&s.base()); to && time(to->field)) {
    reorder(f, s, to->field, JsonValue(to->text), to->op);
  } else if (auto* gt = std::get_if<step::WhereGt>(&s.base()); gt && time(gt->field)) {
    reorder(f, s, gt->field, JsonValue(gt->value), CmpOp::Gt);
  } else if (auto* lt = std::get_if<step::WhereLt>(&s.base()); lt && time(lt->field)) {
    reorder(f, s, lt->field, JsonValue(lt->value), CmpOp::Lt);
  } else if (auto* ge = std::get_if<step::WhereGte>(&s.base()); ge && time(ge->field)) {
    reorder(f, s, ge->field, JsonValue(ge->value), CmpOp::Gte);
  } else if (auto* le = std::get_if<step::WhereLte>(&s.base()); le && time(le->field)) {
    reorder(f, s, le->field, JsonValue(le->value), CmpOp::Lte);
  } else if (auto* bt = std::get_if<step::WhereBetween>(&s.base()); bt && time(bt->field)) {
    // Both bounds must convert; otherwise the BETWEEN is kept whole rather than split.
    std::optional<JsonValue> low = as_time(f, JsonValue(bt->low)), high = as_time(f, JsonValue(bt->high));
    if (!low || !high) return;
    std::string field = bt->field;
    s = compare_step(field, std::move(*low), CmpOp::Gte);
    // The upper bound is inserted right after i. Because read_steps re-reads the list size on each
    // pass, it visits this new step next.
    steps.insert(steps.begin() + ptrdiff_t(i) + 1, compare_step(std::move(field), std::move(*high), CmpOp::Lte));
  } else if (auto* no = std::get_if<step::WhereNot>(&s.base())) {
    // The inner step is moved into its own one-element list so that a BETWEEN under NOT can grow
    // into two steps there.
    StepList one{std::move(*no->inner)};
    read_steps(schema, one);
    // NOT of a BETWEEN that became two bounds: outside the range is below it or above it.
    if (one.size() == 1) *no->inner = std::move(one.front());
    else s = step::WhereOr{{StepList{step::WhereNot{std::move(one[0])}}, StepList{step::WhereNot{std::move(one[1])}}}};
  } else if (auto* o = std::get_if<step::WhereOr>(&s.base())) {
    // Each nested list is read with the same schema as the outer list.
    for (StepList& branch : o->branches) read_steps(schema, branch);
  } else if (auto* x = std::get_if<step::Intersect>(&s.base())) {
    read_steps(schema, x->steps);
  } else if (auto* u = std::get_if<step::Union>(&s.base())) {
    read_steps(schema, u->steps);
  } else if (auto* d = std::get_if<step::Subtract>(&s.base())) {
    read_steps(schema, d->steps);
  }
}

// The bound is re-read on every pass because read_step may insert a step after i.
void read_steps(const TableSchema* schema, StepList& steps) {
  for (size_t i = 0; i < steps.size(); ++i) read_step(schema, steps, i);
}

// Gives none when the hash names no known collection.
std::optional<std::string> collection_name(const Database& db, CollectionHash h) {
  auto it = db.collection_names_by_hash().find(h);
  if (it == db.collection_names_by_hash().end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool is_time_column(const Database& db, std::string_view collection, std::string_view field) {
  return is_time_field(time_table(db, collection), field);
}

void read_time_bounds(const Database& db, StepList& steps) {
  const TableSchema* schema = nullptr;
  // With an empty catalog, no plan lookup is made and the schema stays null, so only clock members
  // are converted.
  if (!db.catalog().tables().empty()) {
    if (std::optional<std::string> name = plan_collection(db, steps)) schema = time_table(db, *name);
  }
  read_steps(schema, steps);
}

namespace {

// The tables of a query's labelled variables, in binding order; an unlabelled one may bind a
// node of any kind, and so has none.
struct VarTables {
  const Database& db;
  std::vector<std::pair<std::string, const TableSchema*>> vars;

  void bind(const std::string& var, std::string_view table) { vars.emplace_back(var, time_table(db, table)); }
  void bind(const std::optional<std::string>& var, const StartAnchor& anchor) {
    using Kind = StartAnchor::Kind;
    // A variable is bound only when it is named and the anchor names one collection: a Collection
    // anchor, or a Keyed one that is not kEveryTable. Any other start stays unbound, so it gets
    // clock members only.
    if (!var || !(anchor.kind == Kind::Collection || (anchor.kind == Kind::Keyed && anchor.value != kEveryTable))) return;
    if (std::optional<std::string> name = collection_name(db, CollectionHash(anchor.value))) bind(*var, *name);
  }
  // A hop without a target label is skipped, so its variable has no table.
  void bind(std::span<const MatchHop> hops) {
    for (const MatchHop& h : hops)
      if (h.target_label) bind(h.target_var, *h.target_label);
  }
  // Non-literal values are skipped. The loop does not stop at the first match, so the last binding
  // of a variable wins. An unbound variable gets a null schema and is matched against clock
  // members only.
  void read(std::vector<RowCond>& conditions) const {
    for (RowCond& c : conditions) {
      if (!c.value.is_literal()) continue;
      const TableSchema* schema = nullptr;
      for (const auto& [var, table] : vars)
        if (var == c.var) schema = table;
      read_value(time_form(schema, c.field), c.value.literal);
    }
  }
};

// The start and hop bindings are made before the conditions are read, so every condition sees its
// variables' tables. Bindings pile up across the stages.
void read_select(VarTables& tables, SelectQuery& q) {
  tables.bind(q.start_var, q.anchor);
  tables.bind(q.hops);
  tables.read(q.conditions);
  if (!q.with_stages) return;
  // A stage's start bound by an earlier one keeps that one's table.
  for (WithStage& stage : *q.with_stages) {
    if (stage.var && stage.label) tables.bind(*stage.var, *stage.label);
    tables.bind(stage.hops);
    tables.read(stage.conditions);
  }
}

}  // namespace

void read_time_bounds(const Database& db, SelectQuery& q) {
  // Each query starts with an empty set of bindings.
  VarTables tables{db, {}};
  read_select(tables, q);
}

// Items are bound in FROM order, and Match items add their own variables to the shared bindings.
// The join's conditions are read last, so they see every item's binding.
void read_time_bounds(const Database& db, MultiFromJoinQuery& q) {
  VarTables tables{db, {}};
  for (FromItem& item : q.items) {
    if (auto* m = std::get_if<from_item::Match>(&static_cast<FromItemVariant&>(item))) {
      read_select(tables, m->query);
    } else if (auto* c = std::get_if<from_item::Collection>(&item.base())) {
      if (std::optional<std::string> name = collection_name(db, c->hash)) tables.bind(c->alias, *name);
    }
  }
  tables.read(q.conditions);
}

}  // namespace qd
