#include "query/step_json.h"

#include <array>
#include <limits>

#include "query/plan_json_util.h"
#include "query/plan_types_json.h"
#include "query/score_expr_json.h"

namespace qd {

using namespace planjson;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

std::span<const char* const> names() { return kStepVariantNames; }

// ---------------------------------------------------------------- writer

struct Writer {
  std::string& out;

  void u64(uint64_t v) { out += std::to_string(v); }
  void f64(double d) { write_json_f64(out, d); }
  void str(const std::string& s) { write_json_string(out, s); }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void comma() { out += ','; }
  void f32_list(const std::vector<float>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) comma();
      write_json_f32(out, v[i]);
    }
    out += ']';
  }
  void values(const std::vector<JsonValue>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) comma();
      v[i].write_json(out);
    }
    out += ']';
  }
  void list(const StepList& steps) {
    out += '[';
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i) comma();
      step_to_json(steps[i], out);
    }
    out += ']';
  }
  void columns(const std::vector<ProjectionColumn>& cols) {
    out += '[';
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) comma();
      str(cols[i]);
    }
    out += ']';
  }
  void ring(const Ring& ring) {
    out += '[';
    for (size_t i = 0; i < ring.size(); ++i) {
      if (i) comma();
      out += '[';
      f64(ring[i].lat);
      comma();
      f64(ring[i].lon);
      out += ']';
    }
    out += ']';
  }
  void field_f64(const std::string& field, double d) {
    out += '[';
    str(field);
    comma();
    f64(d);
    out += ']';
  }
  void field_values(const std::string& field, const std::vector<JsonValue>& v) {
    out += '[';
    str(field);
    comma();
    values(v);
    out += ']';
  }
  void field_value(const std::string& field, const JsonValue& v) {
    out += '[';
    str(field);
    comma();
    v.write_json(out);
    out += ']';
  }

  void operator()(const step::One& x) { u64(x.id); }
  void operator()(const step::Many& x) {
    out += '[';
    for (size_t i = 0; i < x.ids.size(); ++i) {
      if (i) comma();
      u64(x.ids[i]);
    }
    out += ']';
  }
  void operator()(const step::Collection& x) { u64(x.hash); }
  void operator()(const step::All&) {}
  void operator()(const step::Forward& x) { u64(x.type_hash); }
  void operator()(const step::Backward& x) { u64(x.type_hash); }
  void operator()(const step::Hops& x) { u64(x.max_depth); }
  void operator()(const step::HopsTyped& x) {
    out += "{\"type_hash\":";
    u64(x.type_hash);
    out += ",\"min_depth\":";
    u64(x.min_depth);
    out += ",\"max_depth\":";
    u64(x.max_depth);
    out += '}';
  }
  void operator()(const step::Leaves&) {}
  void operator()(const step::Roots&) {}
  void operator()(const step::WhereEq& x) { field_value(x.field, x.value); }
  void operator()(const step::WhereNeq& x) { field_value(x.field, x.value); }
  void operator()(const step::WhereGt& x) { field_f64(x.field, x.value); }
  void operator()(const step::WhereLt& x) { field_f64(x.field, x.value); }
  void operator()(const step::WhereGte& x) { field_f64(x.field, x.value); }
  void operator()(const step::WhereLte& x) { field_f64(x.field, x.value); }
  void operator()(const step::WhereBetween& x) {
    out += '[';
    str(x.field);
    comma();
    f64(x.low);
    comma();
    f64(x.high);
    out += ']';
  }
  void operator()(const step::WhereIn& x) { field_values(x.field, x.values); }
  void operator()(const step::ArrayContains& x) { field_values(x.field, x.values); }
  void operator()(const step::Like& x) {
    out += '[';
    str(x.field);
    comma();
    str(x.pattern);
    comma();
    boolean(x.case_insensitive);
    out += ']';
  }
  void operator()(const step::StDWithin& x) {
    out += '[';
    f64(x.lat);
    comma();
    f64(x.lon);
    comma();
    f64(x.meters);
    out += ']';
  }
  void operator()(const step::StContainsPoint& x) {
    out += '[';
    f64(x.lat);
    comma();
    f64(x.lon);
    out += ']';
  }
  void operator()(const step::StWithin& x) { ring(x.ring); }
  void operator()(const step::StContains& x) { ring(x.ring); }
  void operator()(const step::StIntersects& x) { ring(x.ring); }
  void operator()(const step::StDistance& x) {
    out += '[';
    str(x.field);
    comma();
    f64(x.lat);
    comma();
    f64(x.lon);
    comma();
    f64(x.max_meters);
    out += ']';
  }
  void operator()(const step::StLength& x) { field_f64(x.field, x.threshold); }
  void operator()(const step::StPerimeter& x) { field_f64(x.field, x.threshold); }
  void operator()(const step::StArea& x) { field_f64(x.field, x.threshold); }
  void operator()(const step::VectorNear& x) {
    out += "{\"field\":";
    str(x.field);
    out += ",\"query\":";
    f32_list(x.query);
    out += ",\"k\":";
    u64(x.k);
    out += '}';
  }
  void operator()(const step::SearchFilter& x) {
    out += '[';
    str(x.query);
    comma();
    if (x.max_typos) {
      u64(*x.max_typos);
    } else {
      out += "null";
    }
    out += ']';
  }
  void operator()(const step::Bm25Filter& x) {
    out += '[';
    str(x.field);
    comma();
    str(x.query);
    comma();
    f64(x.threshold);
    out += ']';
  }
  void operator()(const step::ScoreProject& x) {
    out += '[';
    for (size_t i = 0; i < x.items.size(); ++i) {
      if (i) comma();
      out += '[';
      score_expr_to_json(x.items[i].expr, out);
      comma();
      str(x.items[i].alias);
      out += ']';
    }
    out += ']';
  }
  void operator()(const step::WhereIsNull& x) {
    out += '[';
    str(x.field);
    comma();
    boolean(x.negated);
    out += ']';
  }
  void operator()(const step::WhereNot& x) { step_to_json(*x.inner, out); }
  void operator()(const step::WhereOr& x) {
    out += '[';
    for (size_t i = 0; i < x.branches.size(); ++i) {
      if (i) comma();
      list(x.branches[i]);
    }
    out += ']';
  }
  void operator()(const step::Intersect& x) { list(x.steps); }
  void operator()(const step::Union& x) { list(x.steps); }
  void operator()(const step::Subtract& x) { list(x.steps); }
  void operator()(const step::GroupBy& x) { columns(x.columns); }
  void operator()(const step::Having& x) { list(x.steps); }
  void operator()(const step::Distinct&) {}
  void operator()(const step::Sort& x) {
    out += '[';
    for (size_t i = 0; i < x.keys.size(); ++i) {
      if (i) comma();
      out += '[';
      str(x.keys[i].field);
      comma();
      boolean(x.keys[i].ascending);
      out += ']';
    }
    out += ']';
  }
  void operator()(const step::SortByVector& x) {
    out += "{\"field\":";
    str(x.field);
    out += ",\"query\":";
    f32_list(x.query);
    out += ",\"metric\":";
    metric_to_json(x.metric, out);
    out += '}';
  }
  void operator()(const step::SortByExpr& x) {
    out += "{\"expr\":";
    score_expr_to_json(x.expr, out);
    out += ",\"ascending\":";
    boolean(x.ascending);
    out += '}';
  }
  void operator()(const step::Skip& x) { u64(x.count); }
  void operator()(const step::Take& x) { u64(x.count); }
  void operator()(const step::Select& x) { columns(x.columns); }
};

// ---------------------------------------------------------------- reader

// Reads the fixed-length array payload of a tuple variant element by element.
class Tuple {
 public:
  Tuple(JsonReader& r, const char* variant, size_t len) : r_(r) {
    expect_ = std::string("tuple variant Step::") + variant;
    length_ = expect_ + " with " + std::to_string(len) + " elements";
  }
  R<void> open() { return open_fixed_array(r_, expect_); }
  R<void> next() { return need_element(r_, index_++, length_); }
  R<void> close() { return close_fixed_array(r_); }

 private:
  JsonReader& r_;
  std::string expect_;
  std::string length_;
  size_t index_ = 0;
};

// Reads a struct variant's payload (see read_struct_fields).
template <class ReadField>
R<void> read_struct(JsonReader& r, const char* variant, std::span<const char* const> fields,
                    ReadField&& read_field) {
  return read_struct_fields(r, std::string("struct variant Step::") + variant, fields, read_field);
}

// Assigns the result of a reader call to `dst`, or returns its error from the enclosing
// function.
#define QD_READ(dst, expr)                                  \
  do {                                                      \
    auto qd_read_result_ = (expr);                          \
    if (!qd_read_result_) return Unexpected(qd_read_result_.error()); \
    dst = std::move(*qd_read_result_);                      \
  } while (0)

#define QD_TRY(expr)                                        \
  do {                                                      \
    auto qd_try_result_ = (expr);                           \
    if (!qd_try_result_) return Unexpected(qd_try_result_.error()); \
  } while (0)

R<Ring> read_ring(JsonReader& r) {
  QD_TRY(open_list(r));
  Ring ring;
  constexpr std::string_view kVertex = "an array of length 2";
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    PolygonVertex v;
    QD_TRY(open_fixed_array(r, kVertex));
    QD_TRY(need_element(r, 0, kVertex));
    QD_READ(v.lat, read_f64_as(r));
    QD_TRY(need_element(r, 1, kVertex));
    QD_READ(v.lon, read_f64_as(r));
    QD_TRY(close_fixed_array(r));
    ring.push_back(v);
  }
  return ring;
}

R<std::vector<ProjectionColumn>> read_columns(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<ProjectionColumn> cols;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    std::string s;
    QD_READ(s, read_string_as(r));
    cols.push_back(std::move(s));
  }
  return cols;
}

R<std::vector<NodeId>> read_u64_list(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<NodeId> ids;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    uint64_t v = 0;
    QD_READ(v, read_uint_as(r, kU64Max, "u64"));
    ids.push_back(v);
  }
  return ids;
}

R<std::vector<SortKey>> read_sort_keys(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<SortKey> keys;
  constexpr std::string_view kPair = "a tuple of size 2";
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    SortKey k;
    QD_TRY(open_fixed_array(r, kPair));
    QD_TRY(need_element(r, 0, kPair));
    QD_READ(k.field, read_string_as(r));
    QD_TRY(need_element(r, 1, kPair));
    QD_READ(k.ascending, read_bool_as(r));
    QD_TRY(close_fixed_array(r));
    keys.push_back(std::move(k));
  }
  return keys;
}

R<std::vector<ScoreProjection>> read_score_projections(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<ScoreProjection> items;
  constexpr std::string_view kPair = "a tuple of size 2";
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    ScoreProjection p;
    QD_TRY(open_fixed_array(r, kPair));
    QD_TRY(need_element(r, 0, kPair));
    QD_READ(p.expr, score_expr_from_json(r));
    QD_TRY(need_element(r, 1, kPair));
    QD_READ(p.alias, read_string_as(r));
    QD_TRY(close_fixed_array(r));
    items.push_back(std::move(p));
  }
  return items;
}

template <class T>
R<Step> read_field_value(JsonReader& r, const char* variant) {
  T x;
  Tuple t(r, variant, 2);
  QD_TRY(t.open());
  QD_TRY(t.next());
  QD_READ(x.field, read_string_as(r));
  QD_TRY(t.next());
  QD_READ(x.value, r.read_value());
  QD_TRY(t.close());
  return Step(std::move(x));
}

template <class T>
R<Step> read_field_f64(JsonReader& r, const char* variant) {
  T x;
  Tuple t(r, variant, 2);
  QD_TRY(t.open());
  QD_TRY(t.next());
  QD_READ(x.field, read_string_as(r));
  QD_TRY(t.next());
  double d = 0;
  QD_READ(d, read_f64_as(r));
  if constexpr (requires { x.threshold; }) {
    x.threshold = d;
  } else {
    x.value = d;
  }
  QD_TRY(t.close());
  return Step(std::move(x));
}

template <class T>
R<Step> read_field_values(JsonReader& r, const char* variant) {
  T x;
  Tuple t(r, variant, 2);
  QD_TRY(t.open());
  QD_TRY(t.next());
  QD_READ(x.field, read_string_as(r));
  QD_TRY(t.next());
  QD_READ(x.values, read_json_value_list(r));
  QD_TRY(t.close());
  return Step(std::move(x));
}

R<Step> read_payload(JsonReader& r, StepKind kind) {
  const char* name = kStepVariantNames[size_t(kind)];
  switch (kind) {
    case StepKind::One: {
      step::One x;
      QD_READ(x.id, read_uint_as(r, kU64Max, "u64"));
      return Step(x);
    }
    case StepKind::Many: {
      step::Many x;
      QD_READ(x.ids, read_u64_list(r));
      return Step(std::move(x));
    }
    case StepKind::Collection: {
      step::Collection x;
      QD_READ(x.hash, read_uint_as(r, kU64Max, "u64"));
      return Step(x);
    }
    case StepKind::Forward: {
      step::Forward x;
      QD_READ(x.type_hash, read_uint_as(r, kU64Max, "u64"));
      return Step(x);
    }
    case StepKind::Backward: {
      step::Backward x;
      QD_READ(x.type_hash, read_uint_as(r, kU64Max, "u64"));
      return Step(x);
    }
    case StepKind::Hops: {
      step::Hops x;
      QD_READ(x.max_depth, read_uint_as(r, kU32Max, "u32"));
      return Step(x);
    }
    case StepKind::HopsTyped: {
      step::HopsTyped x;
      static constexpr const char* kFields[] = {"type_hash", "min_depth", "max_depth"};
      QD_TRY(read_struct(r, name, kFields, [&](size_t i) -> R<void> {
        switch (i) {
          case 0: QD_READ(x.type_hash, read_uint_as(r, kU64Max, "u64")); break;
          case 1: QD_READ(x.min_depth, read_uint_as(r, kU32Max, "u32")); break;
          default: QD_READ(x.max_depth, read_uint_as(r, kU32Max, "u32")); break;
        }
        return {};
      }));
      return Step(x);
    }
    case StepKind::WhereEq: return read_field_value<step::WhereEq>(r, name);
    case StepKind::WhereNeq: return read_field_value<step::WhereNeq>(r, name);
    case StepKind::WhereGt: return read_field_f64<step::WhereGt>(r, name);
    case StepKind::WhereLt: return read_field_f64<step::WhereLt>(r, name);
    case StepKind::WhereGte: return read_field_f64<step::WhereGte>(r, name);
    case StepKind::WhereLte: return read_field_f64<step::WhereLte>(r, name);
    case StepKind::WhereBetween: {
      step::WhereBetween x;
      Tuple t(r, name, 3);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.field, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.low, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.high, read_f64_as(r));
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::WhereIn: return read_field_values<step::WhereIn>(r, name);
    case StepKind::ArrayContains: return read_field_values<step::ArrayContains>(r, name);
    case StepKind::Like: {
      step::Like x;
      Tuple t(r, name, 3);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.field, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.pattern, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.case_insensitive, read_bool_as(r));
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::StDWithin: {
      step::StDWithin x;
      Tuple t(r, name, 3);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.lat, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.lon, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.meters, read_f64_as(r));
      QD_TRY(t.close());
      return Step(x);
    }
    case StepKind::StContainsPoint: {
      step::StContainsPoint x;
      Tuple t(r, name, 2);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.lat, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.lon, read_f64_as(r));
      QD_TRY(t.close());
      return Step(x);
    }
    case StepKind::StWithin: {
      step::StWithin x;
      QD_READ(x.ring, read_ring(r));
      return Step(std::move(x));
    }
    case StepKind::StContains: {
      step::StContains x;
      QD_READ(x.ring, read_ring(r));
      return Step(std::move(x));
    }
    case StepKind::StIntersects: {
      step::StIntersects x;
      QD_READ(x.ring, read_ring(r));
      return Step(std::move(x));
    }
    case StepKind::StDistance: {
      step::StDistance x;
      Tuple t(r, name, 4);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.field, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.lat, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.lon, read_f64_as(r));
      QD_TRY(t.next());
      QD_READ(x.max_meters, read_f64_as(r));
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::StLength: return read_field_f64<step::StLength>(r, name);
    case StepKind::StPerimeter: return read_field_f64<step::StPerimeter>(r, name);
    case StepKind::StArea: return read_field_f64<step::StArea>(r, name);
    case StepKind::VectorNear: {
      step::VectorNear x;
      static constexpr const char* kFields[] = {"field", "query", "k"};
      QD_TRY(read_struct(r, name, kFields, [&](size_t i) -> R<void> {
        switch (i) {
          case 0: QD_READ(x.field, read_string_as(r)); break;
          case 1: QD_READ(x.query, read_f32_list(r)); break;
          default: QD_READ(x.k, read_uint_as(r, kU64Max, "usize")); break;
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case StepKind::SearchFilter: {
      step::SearchFilter x;
      Tuple t(r, name, 2);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.query, read_string_as(r));
      QD_TRY(t.next());
      auto tok = peek_value(r);
      if (!tok) return Unexpected(tok.error());
      if (*tok == JsonToken::Null) {
        QD_TRY(r.read_null());
      } else {
        uint64_t v = 0;
        QD_READ(v, read_uint_as(r, kU32Max, "u32"));
        x.max_typos = uint32_t(v);
      }
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::Bm25Filter: {
      step::Bm25Filter x;
      Tuple t(r, name, 3);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.field, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.query, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.threshold, read_f64_as(r));
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::ScoreProject: {
      step::ScoreProject x;
      QD_READ(x.items, read_score_projections(r));
      return Step(std::move(x));
    }
    case StepKind::WhereIsNull: {
      step::WhereIsNull x;
      Tuple t(r, name, 2);
      QD_TRY(t.open());
      QD_TRY(t.next());
      QD_READ(x.field, read_string_as(r));
      QD_TRY(t.next());
      QD_READ(x.negated, read_bool_as(r));
      QD_TRY(t.close());
      return Step(std::move(x));
    }
    case StepKind::WhereNot: {
      auto inner = step_from_json(r);
      if (!inner) return Unexpected(inner.error());
      return Step(step::WhereNot{std::move(*inner)});
    }
    case StepKind::WhereOr: {
      step::WhereOr x;
      QD_READ(x.branches, read_nested_steps(r));
      return Step(std::move(x));
    }
    case StepKind::Intersect: {
      step::Intersect x;
      QD_READ(x.steps, steps_from_json(r));
      return Step(std::move(x));
    }
    case StepKind::Union: {
      step::Union x;
      QD_READ(x.steps, steps_from_json(r));
      return Step(std::move(x));
    }
    case StepKind::Subtract: {
      step::Subtract x;
      QD_READ(x.steps, steps_from_json(r));
      return Step(std::move(x));
    }
    case StepKind::GroupBy: {
      step::GroupBy x;
      QD_READ(x.columns, read_columns(r));
      return Step(std::move(x));
    }
    case StepKind::Having: {
      step::Having x;
      QD_READ(x.steps, steps_from_json(r));
      return Step(std::move(x));
    }
    case StepKind::Sort: {
      step::Sort x;
      QD_READ(x.keys, read_sort_keys(r));
      return Step(std::move(x));
    }
    case StepKind::SortByVector: {
      step::SortByVector x;
      static constexpr const char* kFields[] = {"field", "query", "metric"};
      QD_TRY(read_struct(r, name, kFields, [&](size_t i) -> R<void> {
        switch (i) {
          case 0: QD_READ(x.field, read_string_as(r)); break;
          case 1: QD_READ(x.query, read_f32_list(r)); break;
          default: QD_READ(x.metric, metric_from_json(r)); break;
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case StepKind::SortByExpr: {
      step::SortByExpr x;
      static constexpr const char* kFields[] = {"expr", "ascending"};
      QD_TRY(read_struct(r, name, kFields, [&](size_t i) -> R<void> {
        if (i == 0) {
          QD_READ(x.expr, score_expr_from_json(r));
        } else {
          QD_READ(x.ascending, read_bool_as(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case StepKind::Skip: {
      step::Skip x;
      QD_READ(x.count, read_uint_as(r, kU64Max, "usize"));
      return Step(x);
    }
    case StepKind::Take: {
      step::Take x;
      QD_READ(x.count, read_uint_as(r, kU64Max, "usize"));
      return Step(x);
    }
    case StepKind::Select: {
      step::Select x;
      QD_READ(x.columns, read_columns(r));
      return Step(std::move(x));
    }
    case StepKind::All:
    case StepKind::Leaves:
    case StepKind::Roots:
    case StepKind::Distinct:
      break;  // unit variants are handled by the caller
  }
  return Unexpected(r.error("expected value"));
}

Step unit_step(StepKind kind) { return default_alternative<Step, StepVariant>(size_t(kind)); }

const char* shape_expectation(StepShape s) {
  switch (s) {
    case StepShape::Tuple: return "tuple variant";
    case StepShape::Struct: return "struct variant";
    default: return "newtype variant";
  }
}

}  // namespace

void step_to_json(const Step& s, std::string& out) {
  StepKind kind = step_kind(s);
  const char* name = kStepVariantNames[size_t(kind)];
  if (step_shape(kind) == StepShape::Unit) {
    out += '"';
    out += name;
    out += '"';
    return;
  }
  out += "{\"";
  out += name;
  out += "\":";
  std::visit(Writer{out}, s.base());
  out += '}';
}

std::string steps_to_json(const StepList& steps) {
  std::string out;
  out.reserve(128);
  Writer{out}.list(steps);
  return out;
}

JsonResult<Step> step_from_json(JsonReader& r) {
  auto bare = [&](size_t idx) -> R<Step> {
    StepShape shape = step_shape(StepKind(idx));
    if (shape != StepShape::Unit) return Unexpected(unit_variant_error(r, shape_expectation(shape)));
    return unit_step(StepKind(idx));
  };
  auto payload = [&](size_t idx) -> R<Step> {
    StepKind kind = StepKind(idx);
    if (step_shape(kind) != StepShape::Unit) return read_payload(r, kind);
    QD_TRY(read_json_null(r));
    return unit_step(kind);
  };
  return read_named_variant<Step>(r, names(), bare, payload);
}

JsonResult<StepList> steps_from_json(JsonReader& r) {
  QD_TRY(open_list(r));
  StepList steps;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto s = step_from_json(r);
    if (!s) return Unexpected(s.error());
    steps.push_back(std::move(*s));
  }
  return steps;
}

JsonResult<std::vector<StepList>> read_nested_steps(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<StepList> branches;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto b = steps_from_json(r);
    if (!b) return Unexpected(b.error());
    branches.push_back(std::move(*b));
  }
  return branches;
}

JsonResult<std::vector<JsonValue>> read_json_value_list(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<JsonValue> values;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto v = r.read_value();
    if (!v) return Unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

JsonResult<std::vector<float>> read_f32_list(JsonReader& r) {
  QD_TRY(open_list(r));
  std::vector<float> v;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    float f = 0;
    QD_READ(f, read_f32_as(r));
    v.push_back(f);
  }
  return v;
}

JsonResult<StepList> steps_from_json_text(std::string_view text) {
  JsonReader r(text, JsonReadOptions{128});
  auto steps = steps_from_json(r);
  if (!steps) return Unexpected(steps.error());
  QD_TRY(r.finish());
  return steps;
}

bool steps_json_reads_back(const StepList& steps) {
  return steps_from_json_text(steps_to_json(steps)).has_value();
}

}  // namespace qd
