#include "sql/compared_values.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "catalog/schema_types.h"
#include "core/database.h"
#include "format/system_members.h"
#include "function/datetime.h"
#include "query/case_json.h"
#include "query/column_text.h"
#include "query/aggregate.h"
#include "query/grouping.h"
#include "query/vector_columns.h"
#include "sql/column_values.h"
#include "sql/condition_compiler.h"
#include "sql/condition_parser.h"
#include "sql/match_select_parser.h"
#include "sql/select_expr.h"
#include "util/ascii.h"

namespace qd {

namespace {

// How a member reads a compared value: a declared column as its writes read it, a clock
// member a time text as its milliseconds; any other member as written.
// A compared value a column refuses is the query's error: the first such is kept here.
// DATE_TRUNC('unit', member) as the query wrote it, for a refusal to name.
std::string truncation_text(std::string_view column) {
  std::string joined = output_column_name(column);  // __FUNC__DATE_TRUNC__unit__member
  std::string_view rest = std::string_view(joined).substr(kFuncMarker.size());
  std::vector<std::string_view> pieces;
  for (size_t at; (at = rest.find("__")) != std::string_view::npos; rest.remove_prefix(at + 2))
    pieces.push_back(rest.substr(0, at));
  pieces.push_back(rest);
  if (pieces.size() != 3) return joined;
  return std::string(pieces[0]) + "('" + std::string(pieces[1]) + "', " + std::string(pieces[2]) + ")";
}

struct MemberForm {
  const FieldDef* column = nullptr;
  bool clock = false;
  std::optional<QueryError>* refused = nullptr;
  std::string_view field;  // a clock member's name, or the DATE_TRUNC column's text
  // DATE_TRUNC of a member gives a time's UTC text: its compared value is read as a time,
  // as a TIMESTAMPTZ column reads one, so that '2024-03-01' and an offset meet it.
  bool truncated_time = false;
  bool reads() const { return column || clock || truncated_time; }
  // Whether the column read the value; a refusal is kept.
  bool read(const FieldDef& c, JsonValue& v) const {
    QResult<bool> r = read_compared_value(c, v);
    if (r) return *r;
    if (!*refused) *refused = std::move(r).error();
    return false;
  }
  bool read_truncated_time(JsonValue& v) const {
    FieldDef time;
    time.name = truncation_text(field);
    time.ty = ColumnType::Timestamptz;
    return read(time, v);
  }
};

bool is_date_trunc_column(std::string_view field) {
  constexpr std::string_view kDateTrunc = "DATE_TRUNC";
  if (!field.starts_with(kFuncMarker)) return false;
  field.remove_prefix(kFuncMarker.size());
  return field.starts_with(kDateTrunc) && field.size() > kDateTrunc.size() &&
         (field[kDateTrunc.size()] == '[' || field.substr(kDateTrunc.size()).starts_with("__"));
}

// The collection's columns are its declared table's, else those its materialized view
// recorded: a view's copy of a time is compared as the table's time is.
MemberForm member_form(ComparedColumnsByCollection& columns, const std::string* collection, std::string_view field,
                       std::optional<QueryError>& refused) {
  if (is_clock_member(field)) return {nullptr, true, &refused, field};
  if (is_date_trunc_column(field)) return {nullptr, false, &refused, field, true};
  // A member spelled like a column encoding reaches here escaped; its column is the name.
  field = escaped_member(field).value_or(field);
  return {collection ? columns.find(*collection, field) : nullptr, false, &refused};
}

// The compared value in the member's form, or none when the member leaves it as written. A
// number compared with a clock member already counts its milliseconds.
std::optional<JsonValue> as_member(MemberForm form, const JsonValue& v) {
  if (form.column || form.truncated_time) {
    JsonValue read = v;
    if (!(form.column ? form.read(*form.column, read) : form.read_truncated_time(read))) return std::nullopt;
    return read;
  }
  if (!form.clock || !v.is_string()) return std::nullopt;
  if (std::optional<QueryError> e = refused_time_text(form.field, "a time", v)) {
    if (!*form.refused) *form.refused = std::move(*e);
    return std::nullopt;
  }
  std::optional<UtcInstant> t = time_value_instant(v);
  long long ms = 0;
  if (!t || __builtin_mul_overflow(t->secs, 1000LL, &ms) || __builtin_add_overflow(ms, t->nanos / 1000000, &ms))
    return std::nullopt;
  return JsonValue(ms);
}

void read_value(MemberForm form, JsonValue& v) {
  if (form.column) form.read(*form.column, v);
  else if (form.truncated_time) form.read_truncated_time(v);
  else if (std::optional<JsonValue> t = as_member(form, v)) v = std::move(*t);
}

// An ordered bound read as a text or a number the ordered steps compare; a list or an object
// (a JSON column's text) has no order, and the bound stays as written.
std::optional<JsonValue> as_ordered_bound(MemberForm form, const JsonValue& v) {
  std::optional<JsonValue> t = as_member(form, v);
  if (t && !t->is_string() && !t->is_number()) return std::nullopt;
  return t;
}

// The value `op` compares a member with, in the member's form: ILIKE's pattern is no value of
// the member, and an ordered bound is read only where it stays a text or a number.
void read_test(MemberForm form, CmpOp op, JsonValue& v) {
  if (op == CmpOp::ILike) return;
  if (!is_ordered(op)) read_value(form, v);
  else if (std::optional<JsonValue> t = as_ordered_bound(form, v)) v = std::move(*t);
}

// An ordered step's bound as a value: a number or a text; none for any other step.
std::optional<JsonValue> ordered_bound(const Step& s) {
  if (auto* t = std::get_if<step::WhereTextOrder>(&s.base())) return JsonValue(t->text);
  if (auto* gt = std::get_if<step::WhereGt>(&s.base())) return gt->value.json();
  if (auto* lt = std::get_if<step::WhereLt>(&s.base())) return lt->value.json();
  if (auto* ge = std::get_if<step::WhereGte>(&s.base())) return ge->value.json();
  if (auto* le = std::get_if<step::WhereLte>(&s.base())) return le->value.json();
  return std::nullopt;
}

// A BETWEEN's bounds as its member read them: a number and a text are one range only where
// the member reads both as one kind (a TIMESTAMPTZ column, a clock member).
void check_range(const step::WhereOr& o, std::optional<QueryError>& refused) {
  if (o.range_of.empty() || refused || o.branches.size() != 1 || o.branches[0].size() != 2) return;
  std::optional<JsonValue> low = ordered_bound(o.branches[0][0]), high = ordered_bound(o.branches[0][1]);
  if (!low || !high) return;
  if (QResult<void> r = check_between_bounds(o.range_of, *low, *high); !r) refused = std::move(r).error();
}
void check_range(const std::string& written, const JsonValue& low, std::span<const MemberTest> also,
                 std::optional<QueryError>& refused) {
  if (refused || also.size() != 1) return;
  if (QResult<void> r = check_between_bounds(written, low, also[0].second); !r) refused = std::move(r).error();
}

// A CASE's conditions as the WHERE's: each compared value in the form of the member it tests,
// whose collection `collection_of(var)` gives (null: none known).
template <class CollectionOf>
void read_case(ComparedColumnsByCollection& columns, PlainCase& pc, CollectionOf&& collection_of,
               std::optional<QueryError>& refused) {
  for (auto& [cond, result] : pc.branches) {
    MemberForm form = member_form(columns, collection_of(cond.var), cond.field, refused);
    if (!form.reads()) continue;
    read_test(form, cond.op, cond.val);
    for (auto& [op, value] : cond.also) read_test(form, op, value);
  }
  for (auto& [cond, result] : pc.branches)
    check_range(cond.var.empty() ? cond.field : cond.var + "." + cond.field, cond.val, cond.also, refused);
}

// The tests' values as each table whose column reads them otherwise reads them, for a name
// that may bind a node of any table; null when no table reads them otherwise.
TableReadingsPtr per_table_readings(const Database& db, ComparedColumnsByCollection& columns, std::string_view field,
                                    std::span<const MemberTest> tests, std::optional<QueryError>& refused) {
  if (!db.catalog().any_compared_columns() || is_clock_member(field)) return nullptr;
  field = escaped_member(field).value_or(field);
  auto readings = std::make_shared<TableReadings>();
  auto add = [&](const std::string& collection) {
    const FieldDef* column = columns.find(collection, field);
    if (!column || readings->of(collection)) return;
    MemberForm form{column, false, &refused};
    std::vector<JsonValue> values;
    bool changed = false;
    for (const auto& [op, written] : tests) {
      JsonValue v = written;
      read_test(form, op, v);
      changed = changed || v.to_json() != written.to_json();
      values.push_back(std::move(v));
    }
    if (changed) readings->tables.emplace_back(collection, std::move(values));
  };
  for (const auto& [name, table] : db.catalog().tables()) add(name);
  for (const auto& [name, columns] : db.catalog().all_view_columns()) add(name);
  if (readings->tables.empty()) return nullptr;
  return readings;
}

// A CASE WHEN's tests of its member, in the order per_table_readings keeps their values.
std::vector<MemberTest> case_tests(const CaseCond& cond) {
  std::vector<MemberTest> tests{{cond.op, cond.val}};
  tests.insert(tests.end(), cond.also.begin(), cond.also.end());
  return tests;
}

// An ordered comparison whose bound changes kind becomes the step of the new kind.
void reorder(MemberForm form, Step& s, const std::string& field, JsonValue bound, CmpOp op) {
  if (std::optional<JsonValue> t = as_ordered_bound(form, bound)) s = compare_step(field, std::move(*t), op);
}

// SUM and AVG add numbers: over a declared column of another kind (a JSON column holds any)
// they are refused, naming the column, where an undeclared member's texts are passed over.
bool summable(const FieldDef* c) {
  return !c || c->ty == ColumnType::Integer || c->ty == ColumnType::Real || c->ty == ColumnType::Json;
}
std::string summed_refusal(std::string_view function, std::string_view field, const FieldDef& c) {
  return std::string(function) + "(" + std::string(field) + ") is not supported: column '" + c.name + "' is " +
         to_ascii_upper(column_type_name(c.ty)) + ", and SUM and AVG add the numbers of INTEGER and REAL columns";
}
QResult<void> check_summed(const TableSchema* schema, std::string_view function, std::string_view field) {
  field = escaped_member(field).value_or(field);
  const FieldDef* c = schema ? find_field(*schema, field) : nullptr;
  if (summable(c)) return {};
  return std::unexpected(QueryError::verbatim(summed_refusal(function, field, *c)));
}

// The same for a variable without a label, which may bind a node of any table: a table
// whose column of that name holds no numbers refuses it, as the labelled variable would be
// refused, where passing that table's nodes over gave null.
QResult<void> check_summed_any_table(const Database& db, std::string_view var, std::string_view function,
                                     std::string_view field) {
  if (!db.catalog().any_compared_columns()) return {};
  auto check = [&](const std::string& collection) -> QResult<void> {
    const FieldDef* c = db.catalog().compared_column(collection, field);
    if (summable(c)) return {};
    return std::unexpected(QueryError::verbatim(summed_refusal(function, field, *c) + " (table '" + collection +
                                                "'; `" + std::string(var) +
                                                "` has no label, so it may bind a node of that table: give it one)"));
  };
  for (const auto& [name, table] : db.catalog().tables()) QD_TRY(check(name));
  for (const auto& [name, columns] : db.catalog().all_view_columns()) QD_TRY(check(name));
  return {};
}

// The collection the steps read, and the first compared value one of its columns refused.
struct StepReading {
  const Database& db;
  std::optional<std::string> collection;
  std::optional<QueryError> refused;
  ComparedColumnsByCollection columns{db.catalog()};
  // No one table: each node is compared by its own table's reading (read_per_table).
  bool per_node = false;
};

void read_steps(StepReading& r, StepList& steps);
void read_step(StepReading& r, StepList& steps, size_t i);

// A CASE column of the projection (under its aliases), its conditions read as the WHERE's.
void read_case_column(StepReading& r, ProjectionColumn& column) {
  const size_t at = column.size() - column_source(column).size();
  if (!std::string_view(column).substr(at).starts_with(kCaseMarker)) return;
  JsonResult<PlainCase> pc = plain_case_from_json(std::string_view(column).substr(at + kCaseMarker.size()));
  if (!pc) return;
  if (r.per_node) {
    // The column's text keeps one value per test, so nodes of several tables cannot each
    // read it their own way: refused where some table would read it otherwise.
    for (const auto& [cond, result] : pc->branches) {
      TableReadingsPtr readings = per_table_readings(r.db, r.columns, cond.field, case_tests(cond), r.refused);
      if (!readings || r.refused) continue;
      r.refused = QueryError::invalid_value(
          "CASE WHEN " + cond.field + " over nodes of any table is not supported: table '" +
          readings->tables.front().first + "' reads the value compared with " + cond.field +
          " as its column's kind; select FROM that table, or test it in the WHERE");
    }
  }
  read_case(r.columns, *pc, [&](const std::string&) { return r.collection ? &*r.collection : nullptr; }, r.refused);
  column = column.substr(0, at) + case_column(*pc);
}

// The member whose values a HAVING test's aggregate gives: MIN and MAX give the member's own
// values, so their bound is read as the member reads it; a count or a sum gives numbers.
std::optional<std::string> compared_member(const std::string& field) {
  if (!std::string_view(field).starts_with(kAggMarker)) return field;
  AggregateSplit a = split_aggregate(field);
  if (a.function == "MIN" || a.function == "MAX") return std::move(a.argument);
  return std::nullopt;
}

// The member a comparison step tests, for the steps a column reads the value of.
const std::string* compared_field(const Step& s) {
  return std::visit(
      [](const auto& x) -> const std::string* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, step::WhereEq> || std::is_same_v<T, step::WhereNeq> ||
                      std::is_same_v<T, step::WhereIn> || std::is_same_v<T, step::WhereTextOrder> ||
                      std::is_same_v<T, step::WhereGt> || std::is_same_v<T, step::WhereLt> ||
                      std::is_same_v<T, step::WhereGte> || std::is_same_v<T, step::WhereLte> ||
                      std::is_same_v<T, step::WhereBetween>)
          return &x.field;
        else
          return nullptr;
      },
      s.base());
}

// A comparison over nodes of any table (FROM ALL, a source named by its slug): for each
// table whose column reads the value otherwise, a branch keeps that table's nodes compared
// with its reading; the last branch compares every other node with the value as written.
// The branches part the nodes by their `_collection`, so NOT over them stays exact.
bool read_per_table(StepReading& r, StepList& steps, size_t i) {
  const std::string* field = compared_field(steps[i]);
  if (!field || is_clock_member(*field) || is_date_trunc_column(*field)) return false;
  const std::string_view name = escaped_member(*field).value_or(*field);
  std::vector<StepList> branches;
  std::vector<JsonValue> tables;
  auto add = [&](const std::string& table) {
    if (!r.columns.find(table, name)) return;
    StepReading one{r.db, table, std::nullopt};
    StepList read{steps[i]};
    read_step(one, read, 0);
    if (one.refused && !r.refused) r.refused = std::move(one.refused);
    if (read.size() == 1 && read.front() == steps[i]) return;
    StepList branch{step::WhereEq{"_collection", JsonValue(table)}};
    for (Step& s : read) branch.push_back(std::move(s));
    branches.push_back(std::move(branch));
    tables.emplace_back(table);
  };
  for (const auto& [table, schema] : r.db.catalog().tables()) add(table);
  for (const auto& [view, columns] : r.db.catalog().all_view_columns()) add(view);
  if (branches.empty()) return false;
  branches.push_back(StepList{step::WhereNot{Step(step::WhereIn{"_collection", std::move(tables)})}, std::move(steps[i])});
  steps[i] = step::WhereOr{std::move(branches)};
  return true;
}

void read_step(StepReading& r, StepList& steps, size_t i) {
  if (r.per_node && read_per_table(r, steps, i)) return;
  Step& s = steps[i];
  MemberForm f;
  std::optional<std::string> member;
  auto reads = [&](const std::string& field) {
    member = compared_member(field);
    return member && (f = member_form(r.columns, r.collection ? &*r.collection : nullptr, *member, r.refused)).reads();
  };
  if (auto* eq = std::get_if<step::WhereEq>(&s.base()); eq && reads(eq->field)) {
    read_value(f, eq->value);
  } else if (auto* ne = std::get_if<step::WhereNeq>(&s.base()); ne && reads(ne->field)) {
    read_value(f, ne->value);
  } else if (auto* in = std::get_if<step::WhereIn>(&s.base()); in && reads(in->field)) {
    for (JsonValue& v : in->values) read_value(f, v);
  } else if (auto* to = std::get_if<step::WhereTextOrder>(&s.base()); to && reads(to->field)) {
    reorder(f, s, to->field, JsonValue(to->text), to->op);
  } else if (auto* gt = std::get_if<step::WhereGt>(&s.base()); gt && reads(gt->field)) {
    reorder(f, s, gt->field, gt->value.json(), CmpOp::Gt);
  } else if (auto* lt = std::get_if<step::WhereLt>(&s.base()); lt && reads(lt->field)) {
    reorder(f, s, lt->field, lt->value.json(), CmpOp::Lt);
  } else if (auto* ge = std::get_if<step::WhereGte>(&s.base()); ge && reads(ge->field)) {
    reorder(f, s, ge->field, ge->value.json(), CmpOp::Gte);
  } else if (auto* le = std::get_if<step::WhereLte>(&s.base()); le && reads(le->field)) {
    reorder(f, s, le->field, le->value.json(), CmpOp::Lte);
  } else if (auto* bt = std::get_if<step::WhereBetween>(&s.base()); bt && reads(bt->field)) {
    std::optional<JsonValue> low = as_ordered_bound(f, bt->low.json()), high = as_ordered_bound(f, bt->high.json());
    if (!low || !high) return;
    std::string field = bt->field;
    s = compare_step(field, std::move(*low), CmpOp::Gte);
    steps.insert(steps.begin() + ptrdiff_t(i) + 1, compare_step(std::move(field), std::move(*high), CmpOp::Lte));
  } else if (auto* no = std::get_if<step::WhereNot>(&s.base())) {
    StepList one{std::move(*no->inner)};
    read_steps(r, one);
    // NOT of a BETWEEN that became two bounds: outside the range is below it or above it.
    if (one.size() == 1) *no->inner = std::move(one.front());
    else s = step::WhereOr{{StepList{step::WhereNot{std::move(one[0])}}, StepList{step::WhereNot{std::move(one[1])}}}};
  } else if (auto* o = std::get_if<step::WhereOr>(&s.base())) {
    for (StepList& branch : o->branches) read_steps(r, branch);
    check_range(*o, r.refused);
  } else if (auto* x = std::get_if<step::Intersect>(&s.base())) {
    read_steps(r, x->steps);
  } else if (auto* u = std::get_if<step::Union>(&s.base())) {
    read_steps(r, u->steps);
  } else if (auto* d = std::get_if<step::Subtract>(&s.base())) {
    read_steps(r, d->steps);
  } else if (auto* sel = std::get_if<step::Select>(&s.base())) {
    for (ProjectionColumn& c : sel->columns) read_case_column(r, c);
  } else if (auto* h = std::get_if<step::Having>(&s.base())) {
    // A group has no table of its own.
    const bool per_node = std::exchange(r.per_node, false);
    read_steps(r, h->steps);
    r.per_node = per_node;
  }
}

void read_steps(StepReading& r, StepList& steps) {
  // A BETWEEN read becomes two steps whose bounds are read already: a second reading would
  // take a bound read past every time ("~") for a text the query wrote.
  for (size_t i = 0; i < steps.size(); ++i) {
    const size_t before = steps.size();
    read_step(r, steps, i);
    i += steps.size() - before;
  }
}

QResult<void> refusal(std::optional<QueryError>& refused) {
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}


}  // namespace

const TableSchema* steps_table(const Database& db, const StepList& steps) {
  if (!db.catalog().any_compared_columns()) return nullptr;
  std::optional<std::string> name = plan_collection(db, steps);
  return name ? db.catalog().columns_of(*name) : nullptr;
}

QResult<void> bind_compared_values(const Database& db, StepList& steps, std::optional<std::string> collection) {
  StepReading r{db, std::move(collection), std::nullopt};
  r.per_node = !r.collection && db.catalog().any_compared_columns();
  read_steps(r, steps);
  return refusal(r.refused);
}

QResult<void> bind_compared_values(const Database& db, StepList& steps) {
  const bool declared = db.catalog().any_compared_columns();
  StepReading r{db, declared ? plan_collection(db, steps) : std::nullopt, std::nullopt};
  r.per_node = declared && !r.collection;
  read_steps(r, steps);
  for (const std::string& text : aggregate_texts(steps)) {
    AggregateSplit a = split_aggregate(text);
    if (a.function == "SUM" || a.function == "AVG") QD_TRY(check_summed(steps_table(db, steps), a.function, a.argument));
  }
  return refusal(r.refused);
}

namespace {

// The collections of a query's labelled variables, in binding order; an unlabelled one may
// bind a node of any table, and so reads its compared values per table (per_table_readings).
struct VarTables {
  const Database& db;
  std::vector<std::pair<std::string, std::string>> vars;
  std::optional<QueryError> refused;
  std::vector<std::string> any_table;  // node variables without a label
  ComparedColumnsByCollection columns{db.catalog()};

  // The last binding of each variable, by hash once the list is long (a join of n items).
  absl::flat_hash_map<std::string, size_t> last = {};

  void bind(const std::string& var, std::string_view table) {
    vars.emplace_back(var, std::string(table));
    if (!last.empty()) last[var] = vars.size() - 1;
    else if (vars.size() > 16)
      for (size_t i = 0; i < vars.size(); ++i) last[vars[i].first] = i;
  }
  void bind(const std::optional<std::string>& var, const StartAnchor& anchor) {
    using Kind = StartAnchor::Kind;
    if (!var) return;
    if (!(anchor.kind == Kind::Collection || (anchor.kind == Kind::Keyed && anchor.value != kEveryTable))) {
      any_table.push_back(*var);
      return;
    }
    if (std::optional<std::string> name = collection_name_of(db, CollectionHash(anchor.value))) bind(*var, *name);
  }
  void bind(std::span<const MatchHop> hops) {
    for (const MatchHop& h : hops) {
      if (h.target_label) bind(h.target_var, *h.target_label);
      else any_table.push_back(h.target_var);
    }
  }
  bool binds_any_table(std::string_view var) const {
    return !collection_of(var) && std::find(any_table.begin(), any_table.end(), var) != any_table.end();
  }
  const std::string* collection_of(std::string_view var) const {
    if (!last.empty()) {
      auto it = last.find(absl::string_view(var.data(), var.size()));
      return it == last.end() ? nullptr : &vars[it->second].second;
    }
    const std::string* collection = nullptr;
    for (const auto& [name, table] : vars)
      if (name == var) collection = &table;
    return collection;
  }
  const TableSchema* table_of(std::string_view var) const {
    const std::string* collection = collection_of(var);
    return collection ? db.catalog().columns_of(*collection) : nullptr;
  }
  QResult<void> check_summed_var(std::string_view var, std::string_view function, std::string_view field) const {
    if (binds_any_table(var)) return check_summed_any_table(db, var, function, field);
    return check_summed(table_of(var), function, field);
  }
  // The SUM and AVG items of a select list read no declared column of another kind.
  void check_summed_items(const std::vector<SelectExpr>& items) {
    FieldRefs refs;
    for (const SelectExpr& e : items) {
      if (refused || (e.kind() != SelectExprKind::Sum && e.kind() != SelectExprKind::Avg)) continue;
      refs.clear();
      select_expr_field_refs(e, refs);
      for (const auto& [var, field] : refs)
        if (QResult<void> r = check_summed_var(var, *aggregate_function_name(e.expr), field); !r && !refused)
          refused = std::move(r).error();
    }
  }
  void check_summed_with(const WithExpr& e, std::string_view function) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, withx::Field>) {
            if (QResult<void> r = check_summed_var(x.var, function, x.field); !r && !refused)
              refused = std::move(r).error();
          } else if constexpr (requires { x.left; }) {
            check_summed_with(*x.left, function);
            check_summed_with(*x.right, function);
          }
        },
        e.base());
  }
  void check_summed_items(const std::vector<WithItem>& items) {
    for (const WithItem& it : items)
      if (it.expr && (it.agg == WithAgg::Sum || it.agg == WithAgg::Avg))
        check_summed_with(*it.expr, it.agg == WithAgg::Sum ? "SUM" : "AVG");
  }
  void read(std::vector<RowCond>& conditions) {
    for (RowCond& c : conditions) {
      if (!c.value.is_literal()) continue;
      if (binds_any_table(c.var)) {
        std::vector<MemberTest> tests{{c.op, c.value.literal}};
        tests.insert(tests.end(), c.also.begin(), c.also.end());
        c.value.per_table = per_table_readings(db, columns, c.field, tests, refused);
      }
      const MemberForm form = member_form(columns, collection_of(c.var), c.field, refused);
      read_test(form, c.op, c.value.literal);
      for (auto& [op, value] : c.also) read_test(form, op, value);
      check_range(c.var + "." + c.field, c.value.literal, c.also, refused);
    }
  }
  void read(SelectExpr& e) {
    auto* c = std::get_if<sel::Case>(&e.expr);
    if (!c) return;
    for (auto& [cond, result] : c->expr.branches) {
      if (!binds_any_table(cond.var)) continue;
      cond.per_table = per_table_readings(db, columns, cond.field, case_tests(cond), refused);
    }
    read_case(columns, c->expr, [&](const std::string& var) { return collection_of(var); }, refused);
  }
  void read(std::vector<SelectExpr>& returns) {
    for (SelectExpr& e : returns) read(e);
  }
  void read(std::vector<WithItem>& items) {
    for (WithItem& it : items)
      if (it.form) read(*it.form);
  }
};

void read_select(VarTables& tables, SelectQuery& q) {
  tables.bind(q.start_var, q.anchor);
  tables.bind(q.hops);
  tables.read(q.conditions);
  // A stage's start bound by an earlier one keeps that one's table.
  if (q.with_stages) {
    for (WithStage& stage : *q.with_stages) {
      tables.check_summed_items(stage.items);
      tables.read(stage.items);
      if (stage.var && stage.label) tables.bind(*stage.var, *stage.label);
      else if (stage.var && !tables.collection_of(*stage.var)) tables.any_table.push_back(*stage.var);
      tables.bind(stage.hops);
      tables.read(stage.conditions);
    }
  }
  tables.read(q.returns);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> variable_collections(const Database& db, const SelectQuery& q) {
  VarTables tables{db, {}, std::nullopt};
  tables.bind(q.start_var, q.anchor);
  tables.bind(q.hops);
  return std::move(tables.vars);
}

std::vector<std::pair<std::string, std::string>> variable_collections(const Database& db, const MultiFromJoinQuery& q) {
  VarTables tables{db, {}, std::nullopt};
  for (const FromItem& item : q.items) {
    if (auto* m = std::get_if<from_item::Match>(&item.base())) {
      tables.bind(m->query.start_var, m->query.anchor);
      tables.bind(m->query.hops);
    } else if (auto* c = std::get_if<from_item::Collection>(&item.base())) {
      if (std::optional<std::string> name = collection_name_of(db, c->hash)) tables.bind(c->alias, *name);
    }
  }
  return std::move(tables.vars);
}

QResult<void> bind_compared_values(const Database& db, SelectQuery& q) {
  VarTables tables{db, {}, std::nullopt};
  read_select(tables, q);
  tables.check_summed_items(q.returns);
  return refusal(tables.refused);
}

QResult<void> bind_compared_values(const Database& db, ShortestPathQuery& q) {
  VarTables tables{db, {}, std::nullopt};
  tables.bind(q.start_var, q.start_at);
  tables.bind(q.end_var, q.end_at);
  tables.read(q.returns);
  for (PathPredicate& p : q.path_predicates) {
    if (p.edges) continue;
    p.per_table = per_table_readings(db, tables.columns, p.field, p.tests, tables.refused);
    MemberForm form = member_form(tables.columns, nullptr, p.field, tables.refused);
    for (auto& [op, value] : p.tests) read_test(form, op, value);
  }
  return refusal(tables.refused);
}

QResult<void> bind_compared_values(const Database& db, MultiFromJoinQuery& q) {
  VarTables tables{db, {}, std::nullopt};
  for (FromItem& item : q.items) {
    if (auto* m = std::get_if<from_item::Match>(&static_cast<FromItemVariant&>(item))) {
      read_select(tables, m->query);
    } else if (auto* c = std::get_if<from_item::Collection>(&item.base())) {
      if (std::optional<std::string> name = collection_name_of(db, c->hash)) tables.bind(c->alias, *name);
    } else if (auto* p = std::get_if<from_item::Shortest>(&item.base())) {
      tables.bind(p->start_var, p->start_at);
      tables.bind(p->end_var, p->end_at);
    }
  }
  tables.read(q.conditions);
  tables.read(q.returns);
  tables.check_summed_items(q.returns);
  return refusal(tables.refused);
}

}  // namespace qd
