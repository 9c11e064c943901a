#include "query/score_expr_json.h"

#include <array>

#include "query/plan_json_util.h"

namespace qd {

using namespace planjson;

const char* const kScoreExprVariantNames[kScoreExprVariantCount] = {
    "Lit",      "Field",     "Bm25",     "Bm25Norm", "SearchScore",
    "VectorCosine", "VectorL2", "VectorDot", "VectorL1", "StDistance",
    "Add",      "Sub",       "Mul",      "Div",      "Neg"};

namespace {

std::span<const char* const> names() { return {kScoreExprVariantNames, kScoreExprVariantCount}; }

// ---- writer ----

void write_f32_list(const std::vector<float>& v, std::string& out) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_json_f32(out, v[i]);
  }
  out += ']';
}

struct Writer {
  std::string& out;

  void key(const char* k) {
    out += '"';
    out += k;
    out += "\":";
  }
  void vector_payload(const std::string& field, const std::vector<float>& q) {
    out += "{\"field\":";
    write_json_string(out, field);
    out += ",\"query\":";
    write_f32_list(q, out);
    out += '}';
  }
  void pair(const ScoreExpr& l, const ScoreExpr& r) {
    out += '[';
    score_expr_to_json(l, out);
    out += ',';
    score_expr_to_json(r, out);
    out += ']';
  }

  void operator()(const score::Lit& x) { write_json_f64(out, x.value); }
  void operator()(const score::Field& x) { write_json_string(out, x.name); }
  void operator()(const score::Bm25& x) {
    out += "{\"field\":";
    write_json_string(out, x.field);
    out += ",\"query\":";
    write_json_string(out, x.query);
    out += '}';
  }
  void operator()(const score::Bm25Norm& x) {
    out += "{\"field\":";
    write_json_string(out, x.field);
    out += ",\"query\":";
    write_json_string(out, x.query);
    out += ",\"k\":";
    write_json_f64(out, x.k);
    out += '}';
  }
  void operator()(const score::SearchScore& x) {
    out += "{\"query\":";
    write_json_string(out, x.query);
    out += '}';
  }
  void operator()(const score::VectorCosine& x) { vector_payload(x.field, x.query); }
  void operator()(const score::VectorL2& x) { vector_payload(x.field, x.query); }
  void operator()(const score::VectorDot& x) { vector_payload(x.field, x.query); }
  void operator()(const score::VectorL1& x) { vector_payload(x.field, x.query); }
  void operator()(const score::StDistance& x) {
    out += "{\"field\":";
    write_json_string(out, x.field);
    out += ",\"lat\":";
    write_json_f64(out, x.lat);
    out += ",\"lon\":";
    write_json_f64(out, x.lon);
    out += '}';
  }
  void operator()(const score::Add& x) { pair(*x.left, *x.right); }
  void operator()(const score::Sub& x) { pair(*x.left, *x.right); }
  void operator()(const score::Mul& x) { pair(*x.left, *x.right); }
  void operator()(const score::Div& x) { pair(*x.left, *x.right); }
  void operator()(const score::Neg& x) { score_expr_to_json(*x.operand, out); }
};

// ---- reader ----

enum : size_t {
  kLit, kField, kBm25, kBm25Norm, kSearchScore, kVectorCosine, kVectorL2, kVectorDot,
  kVectorL1, kStDistance, kAdd, kSub, kMul, kDiv, kNeg
};

// The member values of any struct payload, filled as they are read.
struct Members {
  std::string field;
  std::string query;
  std::vector<float> vec;
  double k = 0, lat = 0, lon = 0;
};

enum class MemberKind { Field, Query, Vec, K, Lat, Lon };
struct MemberSpec {
  const char* name;
  MemberKind kind;
};

R<std::vector<float>> read_f32_vec(JsonReader& r) {
  if (auto o = open_list(r); !o) return Unexpected(o.error());
  std::vector<float> v;
  for (;;) {
    auto more = r.next_element();
    if (!more) return Unexpected(more.error());
    if (!*more) break;
    auto f = read_f32_as(r);
    if (!f) return Unexpected(f.error());
    v.push_back(*f);
  }
  return v;
}

R<void> read_member(JsonReader& r, MemberKind kind, Members& m) {
  switch (kind) {
    case MemberKind::Field: {
      auto s = read_string_as(r);
      if (!s) return Unexpected(s.error());
      m.field = std::move(*s);
      return {};
    }
    case MemberKind::Query: {
      auto s = read_string_as(r);
      if (!s) return Unexpected(s.error());
      m.query = std::move(*s);
      return {};
    }
    case MemberKind::Vec: {
      auto v = read_f32_vec(r);
      if (!v) return Unexpected(v.error());
      m.vec = std::move(*v);
      return {};
    }
    case MemberKind::K:
    case MemberKind::Lat:
    case MemberKind::Lon: {
      auto d = read_f64_as(r);
      if (!d) return Unexpected(d.error());
      (kind == MemberKind::K ? m.k : kind == MemberKind::Lat ? m.lat : m.lon) = *d;
      return {};
    }
  }
  return {};
}

// A struct payload: an object of named members (any order, unknown ones skipped) or an
// array of the member values in order.
R<Members> read_struct(JsonReader& r, std::string_view variant, std::span<const MemberSpec> spec) {
  std::string expectation = "struct variant ScoreExpr::" + std::string(variant);
  auto t = peek_value(r);
  if (!t) return Unexpected(t.error());
  Members m;
  if (*t == JsonToken::Array) {
    std::string length_text = expectation + " with " + std::to_string(spec.size()) +
                              (spec.size() == 1 ? " element" : " elements");
    if (auto b = r.begin_array(); !b) return Unexpected(b.error());
    for (size_t i = 0; i < spec.size(); ++i) {
      if (auto e = need_element(r, i, length_text); !e) return Unexpected(e.error());
      if (auto v = read_member(r, spec[i].kind, m); !v) return Unexpected(v.error());
    }
    if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
    return m;
  }
  if (*t != JsonToken::Object) return Unexpected(r.invalid_type(expectation));
  if (auto b = r.begin_object(); !b) return Unexpected(b.error());
  std::array<bool, 4> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return Unexpected(key.error());
    if (!*key) break;
    size_t idx = spec.size();
    for (size_t i = 0; i < spec.size(); ++i) {
      if (**key == spec[i].name) idx = i;
    }
    if (idx == spec.size()) {
      if (auto s = r.skip_value(); !s) return Unexpected(s.error());
      continue;
    }
    if (seen[idx]) return Unexpected(r.duplicate_field(spec[idx].name));
    seen[idx] = true;
    if (auto v = read_member(r, spec[idx].kind, m); !v) return Unexpected(v.error());
  }
  for (size_t i = 0; i < spec.size(); ++i) {
    if (!seen[i]) return Unexpected(r.missing_field(spec[i].name));
  }
  return m;
}

constexpr MemberSpec kBm25Spec[] = {{"field", MemberKind::Field}, {"query", MemberKind::Query}};
constexpr MemberSpec kBm25NormSpec[] = {
    {"field", MemberKind::Field}, {"query", MemberKind::Query}, {"k", MemberKind::K}};
constexpr MemberSpec kSearchSpec[] = {{"query", MemberKind::Query}};
constexpr MemberSpec kVectorSpec[] = {{"field", MemberKind::Field}, {"query", MemberKind::Vec}};
constexpr MemberSpec kStDistanceSpec[] = {
    {"field", MemberKind::Field}, {"lat", MemberKind::Lat}, {"lon", MemberKind::Lon}};

R<ScoreExpr> read_payload(JsonReader& r, size_t variant) {
  const char* name = kScoreExprVariantNames[variant];
  switch (variant) {
    case kLit: {
      auto d = read_f64_as(r);
      if (!d) return Unexpected(d.error());
      return score::Lit{*d};
    }
    case kField: {
      auto s = read_string_as(r);
      if (!s) return Unexpected(s.error());
      return score::Field{std::move(*s)};
    }
    case kBm25: {
      auto m = read_struct(r, name, kBm25Spec);
      if (!m) return Unexpected(m.error());
      return score::Bm25{std::move(m->field), std::move(m->query)};
    }
    case kBm25Norm: {
      auto m = read_struct(r, name, kBm25NormSpec);
      if (!m) return Unexpected(m.error());
      return score::Bm25Norm{std::move(m->field), std::move(m->query), m->k};
    }
    case kSearchScore: {
      auto m = read_struct(r, name, kSearchSpec);
      if (!m) return Unexpected(m.error());
      return score::SearchScore{std::move(m->query)};
    }
    case kVectorCosine:
    case kVectorL2:
    case kVectorDot:
    case kVectorL1: {
      auto m = read_struct(r, name, kVectorSpec);
      if (!m) return Unexpected(m.error());
      if (variant == kVectorCosine) return score::VectorCosine{std::move(m->field), std::move(m->vec)};
      if (variant == kVectorL2) return score::VectorL2{std::move(m->field), std::move(m->vec)};
      if (variant == kVectorDot) return score::VectorDot{std::move(m->field), std::move(m->vec)};
      return score::VectorL1{std::move(m->field), std::move(m->vec)};
    }
    case kStDistance: {
      auto m = read_struct(r, name, kStDistanceSpec);
      if (!m) return Unexpected(m.error());
      return score::StDistance{std::move(m->field), m->lat, m->lon};
    }
    case kAdd:
    case kSub:
    case kMul:
    case kDiv: {
      std::string expectation = std::string("tuple variant ScoreExpr::") + name;
      std::string length_text = expectation + " with 2 elements";
      if (auto o = open_fixed_array(r, expectation); !o) return Unexpected(o.error());
      if (auto e = need_element(r, 0, length_text); !e) return Unexpected(e.error());
      auto left = score_expr_from_json(r);
      if (!left) return Unexpected(left.error());
      if (auto e = need_element(r, 1, length_text); !e) return Unexpected(e.error());
      auto right = score_expr_from_json(r);
      if (!right) return Unexpected(right.error());
      if (auto c = close_fixed_array(r); !c) return Unexpected(c.error());
      if (variant == kAdd) return score_add(std::move(*left), std::move(*right));
      if (variant == kSub) return score_sub(std::move(*left), std::move(*right));
      if (variant == kMul) return score_mul(std::move(*left), std::move(*right));
      return score_div(std::move(*left), std::move(*right));
    }
    case kNeg: {
      auto inner = score_expr_from_json(r);
      if (!inner) return Unexpected(inner.error());
      return score_neg(std::move(*inner));
    }
  }
  return Unexpected(r.error("expected value"));
}

const char* bare_name_expectation(size_t variant) {
  if (variant == kLit || variant == kField || variant == kNeg) return "newtype variant";
  if (variant >= kAdd && variant <= kDiv) return "tuple variant";
  return "struct variant";
}

}  // namespace

std::optional<size_t> score_expr_variant_from_name(std::string_view name) {
  int idx = find_name(name, names());
  if (idx < 0) return std::nullopt;
  return size_t(idx);
}

void score_expr_to_json(const ScoreExpr& e, std::string& out) {
  out += "{\"";
  out += kScoreExprVariantNames[e.index()];
  out += "\":";
  std::visit(Writer{out}, e.base());
  out += '}';
}

std::string score_expr_to_json(const ScoreExpr& e) {
  std::string out;
  score_expr_to_json(e, out);
  return out;
}

JsonResult<ScoreExpr> score_expr_from_json(JsonReader& r) {
  // Every variant carries a payload, so a bare name never reads.
  return read_named_variant<ScoreExpr>(
      r, names(), [&](size_t idx) -> R<ScoreExpr> { return Unexpected(unit_variant_error(r, bare_name_expectation(idx))); },
      [&](size_t idx) { return read_payload(r, idx); });
}

}  // namespace qd
