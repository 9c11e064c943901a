// The one evaluator of Expr trees.
#include <cmath>
#include <limits>

#include "function/datetime.h"
#include "index/search_score.h"
#include "query/aggregate.h"
#include "query/expr.h"
#include "query/projection_eval.h"
#include "query/value_compare.h"
#include "util/unicode.h"

namespace qd {

namespace {

// No number (the distance of a member without positions, a quotient by zero): it reads as
// null, fails every comparison and sorts last in either direction, like a node without a
// vector.
constexpr double kUnmeasured = std::numeric_limits<double>::quiet_NaN();

// One arithmetic step over two numbers: none for a quotient by zero, and none for a result
// past the float range, which no float holds (the row has no value there on every road, as
// over a missing member: ORDER BY puts it last, a WITH column is null, an aggregate passes it).
std::optional<double> arith_step(ex::ArithOp op, double l, double r) {
  double out = 0.0;
  switch (op) {
    case ex::ArithOp::Add: out = l + r; break;
    case ex::ArithOp::Sub: out = l - r; break;
    case ex::ArithOp::Mul: out = l * r; break;
    case ex::ArithOp::Div:
      if (r == 0.0) return std::nullopt;
      out = l / r;
      break;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

template <class Table>
auto table_lookup(const Table* tables, const typename Table::key_type& key, NodeId id) ->
    typename Table::mapped_type::mapped_type {
  if (!tables) return 0;
  auto t = tables->find(key);
  if (t == tables->end()) return 0;
  auto it = t->second.find(id);
  return it == t->second.end() ? 0 : it->second;
}

const JsonValue* doc_member(const ExprScope& s, std::string_view name) {
  return s.doc && s.doc->is_object() ? s.doc->find(name) : nullptr;
}

const JsonValue* bound(const ExprScope& s, std::string_view var) { return s.vars ? s.vars->find(var) : nullptr; }

const JsonValue* var_member(const ExprScope& s, const ex::VarMember& m) {
  const JsonValue* v = bound(s, m.var);
  return v && v->is_object() ? v->find(m.field) : nullptr;
}

// The leaf a value reading can refer to without a copy; `leaf` tells whether `e` is one.
const JsonValue* peek(const Expr& e, const ExprScope& s, bool& leaf) {
  leaf = true;
  if (const auto* l = std::get_if<ex::Lit>(&e)) return &l->value;
  if (const auto* m = std::get_if<ex::Member>(&e)) return doc_member(s, m->name);
  if (const auto* v = std::get_if<ex::Var>(&e)) return bound(s, v->name);
  if (const auto* vm = std::get_if<ex::VarMember>(&e)) return var_member(s, *vm);
  leaf = false;
  return nullptr;
}

double number_of(const JsonValue* v) {
  if (!v) return 0.0;
  return numeric_value(*v).value_or(0.0);
}

std::optional<double> number_in(const JsonValue* v) { return v ? numeric_value(*v) : std::nullopt; }

// The value a leaf reads as a number: a member that holds none falls back to the variable's own
// value under own_number. `leaf` tells whether `e` is one.
const JsonValue* leaf_value(const Expr& e, const ExprScope& s, bool& leaf) {
  if (const auto* v = std::get_if<ex::VarMember>(&e)) {
    leaf = true;
    if (v->own_number && v->field == "*") return bound(s, v->var);
    const JsonValue* m = var_member(s, *v);
    return !v->own_number || number_in(m) ? m : bound(s, v->var);
  }
  return peek(e, s, leaf);
}

// The number a value leaf reads, nothing when it holds none; `leaf` tells whether `e` is one.
std::optional<double> leaf_number(const Expr& e, const ExprScope& s, bool& leaf) {
  const JsonValue* v = leaf_value(e, s, leaf);
  return leaf ? number_in(v) : std::nullopt;
}

// The value of +, - and * (and a minus sign) over integers alone, when it is one an int64 or
// uint64 holds: an integer, as a member's integer is, so that SUM(a.n - 1) sums integers.
std::optional<__int128> exact_integer(const Expr& e, const ExprScope& s) {
  if (const auto* n = std::get_if<ex::Num>(&e)) {
    if (n->value != std::trunc(n->value) || !(std::fabs(n->value) < 0x1p53)) return std::nullopt;
    return __int128(n->value);
  }
  bool leaf = false;
  if (const JsonValue* v = leaf_value(e, s, leaf); leaf) {
    if (!v) return std::nullopt;
    if (v->kind() == JsonValue::Kind::I64) return __int128(v->as_i64());
    if (v->kind() == JsonValue::Kind::U64) return __int128(v->as_u64());
    return std::nullopt;
  }
  std::optional<__int128> r;
  if (const auto* n = std::get_if<ex::Neg>(&e)) {
    if (auto x = exact_integer(*n->operand, s)) r = -*x;
  } else if (const auto* a = std::get_if<ex::Arith>(&e); a && a->op != ex::ArithOp::Div) {
    std::optional<__int128> l = exact_integer(*a->left, s);
    std::optional<__int128> x = l ? exact_integer(*a->right, s) : std::nullopt;
    __int128 out = 0;
    if (x) {
      const bool over = a->op == ex::ArithOp::Add   ? __builtin_add_overflow(*l, *x, &out)
                        : a->op == ex::ArithOp::Sub ? __builtin_sub_overflow(*l, *x, &out)
                                                    : __builtin_mul_overflow(*l, *x, &out);
      if (!over) r = out;
    }
  }
  if (r && (*r < std::numeric_limits<int64_t>::min() || *r > __int128(std::numeric_limits<uint64_t>::max())))
    return std::nullopt;
  return r;
}

// The float nearest to l / r (r not zero), rounded once: the quotient is taken to at least 62
// bits with its remainder kept as a last odd bit, so the one rounding to a double lands where
// rounding the exact quotient would.
double integer_quotient(__int128 l, __int128 r) {
  const bool neg = (l < 0) != (r < 0);
  const unsigned __int128 a = l < 0 ? -(unsigned __int128)l : (unsigned __int128)l;
  const unsigned __int128 b = r < 0 ? -(unsigned __int128)r : (unsigned __int128)r;
  if (a == 0) return 0.0;
  const int shift = 126 - (128 - int(a >> 64 ? __builtin_clzll(uint64_t(a >> 64)) : 64 + __builtin_clzll(uint64_t(a))));
  const unsigned __int128 scaled = a << shift;
  unsigned __int128 q = scaled / b;
  if (scaled % b != 0) q |= 1;
  const double x = std::ldexp(double(q), -shift);
  return neg ? -x : x;
}

// An operation over two integers whose exact value no int64 or uint64 holds (a product past 64
// bits, a quotient with a fraction), as the one float nearest to that value: turning each
// integer past 2^53 into a float first would round twice. None when an operand is no integer,
// or for a quotient by zero, which has no value.
std::optional<double> integer_arith_rounded(const Expr& e, const ExprScope& s) {
  const auto* a = std::get_if<ex::Arith>(&e);
  if (!a) return std::nullopt;
  std::optional<__int128> l = exact_integer(*a->left, s);
  std::optional<__int128> r = l ? exact_integer(*a->right, s) : std::nullopt;
  if (!r) return std::nullopt;
  switch (a->op) {
    case ex::ArithOp::Add: return double(*l + *r);
    case ex::ArithOp::Sub: return double(*l - *r);
    case ex::ArithOp::Mul: {
      // Both within 64 bits: the magnitude of the product fits 128 bits unsigned.
      const unsigned __int128 ma = *l < 0 ? -(unsigned __int128)*l : (unsigned __int128)*l;
      const unsigned __int128 mb = *r < 0 ? -(unsigned __int128)*r : (unsigned __int128)*r;
      const double m = double(ma * mb);
      return (*l < 0) != (*r < 0) ? -m : m;
    }
    case ex::ArithOp::Div:
      if (*r == 0) return std::nullopt;
      return integer_quotient(*l, *r);
  }
  return std::nullopt;
}

void append_text(const JsonValue* v, std::string& out) {
  if (!v || v->is_null()) return;
  if (v->is_string()) out += v->as_string();
  else v->write_json(out);
}

void text_into(const Expr& e, const ExprScope& s, std::string& out);

// Appends the text of `e` and tells whether it has a value. An empty text is a value, as in
// SQL: COALESCE and CONCAT_WS pass over only null and a missing member, on every road.
bool valued_text_into(const Expr& e, const ExprScope& s, std::string& out) {
  bool leaf = false;
  const JsonValue* v = peek(e, s, leaf);
  std::optional<JsonValue> held;
  if (!leaf) {
    held = eval_value(e, s);
    v = held ? &*held : nullptr;
  }
  if (!v || v->is_null()) return false;
  append_text(v, out);
  return true;
}

bool when_tests_hold(const ex::When& w, const JsonValue* v, std::string_view collection = {}) {
  return member_tests_hold(w.also.size() + 1, w.negated, [&](size_t i) {
    const auto [op, val] = i == 0 ? std::pair(w.op, &w.val) : std::pair(w.also[i - 1].first, &w.also[i - 1].second);
    return member_holds(op, v, value_for_table(w.per_table, collection, i, *val));
  });
}

bool case_holds(const ex::When& w, const ExprScope& s) {
  bool leaf = false;
  if (const JsonValue* v = peek(w.left, s, leaf); leaf) {
    // The node's own table reads the compared values (a variable without a label).
    const auto* m = w.per_table ? std::get_if<ex::VarMember>(&w.left) : nullptr;
    return when_tests_hold(w, v, m ? document_collection(bound(s, m->var)) : std::string_view());
  }
  std::optional<JsonValue> v = eval_value(w.left, s);
  return when_tests_hold(w, v ? &*v : nullptr);
}

const Expr& case_pick(const ex::Case& c, const ExprScope& s) {
  for (const ex::When& w : c.whens)
    if (case_holds(w, s)) return w.result;
  return *c.otherwise;
}

// The member name a function argument reads, or empty when it reads no member.
std::string_view member_name(const Expr& e) {
  if (const auto* m = std::get_if<ex::Member>(&e)) return m->name;
  if (const auto* m = std::get_if<ex::MemberOrName>(&e)) return m->name;
  if (const auto* m = std::get_if<ex::VarMember>(&e)) return m->field;
  return {};
}

JsonValue call(const ex::Call& c, const ExprScope& s) {
  if (!c.fn) return JsonValue(nullptr);
  std::vector<JsonValue> args;
  args.reserve(std::max<size_t>(c.args.size(), c.fn->min_args));
  for (size_t i = 0; i < c.args.size(); ++i) {
    std::optional<JsonValue> v = eval_value(c.args[i], s);
    // A millisecond stamp reaches a time function as the text of its instant, a form
    // every time function reads, where its bare number would count seconds.
    if (v && i < 8 && (c.fn->time_args >> i & 1) && is_ms_stamp_member(member_name(c.args[i])))
      if (auto t = ms_stamp_instant(*v)) *v = JsonValue(format_rfc3339_utc(*t));
    args.push_back(v ? std::move(*v) : JsonValue(nullptr));
  }
  if (args.size() < c.fn->min_args) args.resize(c.fn->min_args);
  return c.fn->eval(args);
}

void text_op_into(const ex::Text& t, const ExprScope& s, std::string& out) {
  switch (t.op) {
    case ex::TextOp::Concat:
      for (const Expr& e : t.items) {
        text_into(e, s, out);
        check_built_text("CONCAT", out.size());
      }
      return;
    case ex::TextOp::ConcatWs: {
      bool any = false;
      std::string part;
      for (const Expr& e : t.items) {
        part.clear();
        if (!valued_text_into(e, s, part)) continue;
        if (any) out += t.sep;
        out += part;
        any = true;
        check_built_text("CONCAT_WS", out.size());
      }
      return;
    }
    case ex::TextOp::Coalesce: {
      for (const Expr& e : t.items)
        if (valued_text_into(e, s, out)) return;
      return;
    }
    case ex::TextOp::Lower:
    case ex::TextOp::Upper: {
      if (t.items.empty()) return;
      std::string part;
      text_into(t.items[0], s, part);
      out += t.op == ex::TextOp::Lower ? to_lower(part) : to_upper(part);
      return;
    }
  }
}

void text_into(const Expr& e, const ExprScope& s, std::string& out) {
  bool leaf = false;
  if (const JsonValue* v = peek(e, s, leaf); leaf) return append_text(v, out);
  if (const auto* t = std::get_if<ex::Text>(&e)) return text_op_into(*t, s, out);
  std::optional<JsonValue> v = eval_value(e, s);
  append_text(v ? &*v : nullptr, out);
}

}  // namespace

Expr arith_node(ex::ArithOp op, Expr left, Expr right) { return ex::Arith{op, std::move(left), std::move(right)}; }

Expr text_node(ex::TextOp op, Expr item) {
  std::vector<Expr> one;
  one.push_back(std::move(item));
  return ex::Text{op, {}, std::move(one)};
}

double eval_number(const Expr& e, const ExprScope& s) {
  return std::visit(
      [&](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ex::Num>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, ex::Lit> || std::is_same_v<T, ex::Member> ||
                             std::is_same_v<T, ex::Var> || std::is_same_v<T, ex::VarMember>) {
          bool leaf = false;
          return leaf_number(e, s, leaf).value_or(0.0);
        } else if constexpr (std::is_same_v<T, ex::Arith>) {
          // The divisor first: a quotient by zero has no value, whatever the dividend.
          const double r = eval_number(*v.right, s);
          if (v.op == ex::ArithOp::Div && r == 0.0) return kUnmeasured;
          const double l = eval_number(*v.left, s);
          if (std::isnan(l) || std::isnan(r)) return kUnmeasured;
          return arith_step(v.op, l, r).value_or(kUnmeasured);
        } else if constexpr (std::is_same_v<T, ex::Neg>) {
          return -eval_number(*v.operand, s);
        } else if constexpr (std::is_same_v<T, ex::Bm25>) {
          double score = table_lookup(s.bm25, {v.field, v.query}, s.id);
          if (!v.k) return score;
          return score > 0.0 ? score / (*v.k + score) : 0.0;
        } else if constexpr (std::is_same_v<T, ex::SearchScore>) {
          return s.search ? s.search->score(v.query, s.id) : 0.0;
        } else if constexpr (std::is_same_v<T, ex::VectorScore>) {
          return double(table_lookup(s.vectors, v.key, s.id));
        } else if constexpr (std::is_same_v<T, ex::GeoDistance>) {
          const JsonValue* m = doc_member(s, v.field);
          JsonValue scratch;
          const JsonValue* g = m ? as_geometry(*m, scratch) : nullptr;
          if (!g) return kUnmeasured;
          std::optional<double> d = geometry_distance_m(*g, v.lat, v.lon);
          return d ? *d : kUnmeasured;
        } else {
          // MemberOrName, Text, Case and Call read as their value's number.
          std::optional<JsonValue> val = eval_value(e, s);
          return number_of(val ? &*val : nullptr);
        }
      },
      e.base());
}

std::optional<double> eval_number_present(const Expr& e, const ExprScope& s) {
  bool leaf = false;
  if (std::optional<double> x = leaf_number(e, s, leaf); leaf) return x;
  if (const auto* a = std::get_if<ex::Arith>(&e)) {
    std::optional<double> l = eval_number_present(*a->left, s);
    std::optional<double> r = l ? eval_number_present(*a->right, s) : std::nullopt;
    if (!r) return std::nullopt;
    return arith_step(a->op, *l, *r);
  }
  if (const auto* n = std::get_if<ex::Neg>(&e)) {
    std::optional<double> x = eval_number_present(*n->operand, s);
    return x ? std::optional<double>(-*x) : std::nullopt;
  }
  return eval_number(e, s);
}

std::optional<JsonValue> eval_value(const Expr& e, const ExprScope& s) {
  bool leaf = false;
  if (const JsonValue* v = peek(e, s, leaf); leaf) {
    if (!v) return std::nullopt;
    return *v;
  }
  if (const auto* m = std::get_if<ex::MemberOrName>(&e)) {
    if (const JsonValue* v = doc_member(s, m->name)) return *v;
    return JsonValue(m->name);
  }
  if (const auto* t = std::get_if<ex::Text>(&e)) {
    // Over parts none of which has a value (null, a missing member) there is none, as SQL's
    // UPPER(NULL) has none: a select list, a MATCH select and a generated column alike.
    bool any = false;
    for (const Expr& item : t->items) {
      std::optional<JsonValue> v = eval_value(item, s);
      if (!v || v->is_null()) continue;
      any = true;
      // COALESCE gives its first value as it is: a number stays a number, '' stays ''.
      if (t->op == ex::TextOp::Coalesce) return v;
      break;
    }
    if (!any) return std::nullopt;
    std::string out;
    text_op_into(*t, s, out);
    return JsonValue(std::move(out));
  }
  if (const auto* c = std::get_if<ex::Case>(&e)) return eval_value(case_pick(*c, s), s);
  if (const auto* c = std::get_if<ex::Call>(&e)) return call(*c, s);
  if (std::holds_alternative<ex::Arith>(e) || std::holds_alternative<ex::Neg>(e)) {
    // Arithmetic over a missing or non-numeric value has no value (SQL's null), not one
    // made up by reading it as 0.
    std::optional<double> x = eval_number_present(e, s);
    if (!x) return std::nullopt;
    return f64_json(*x);
  }
  return f64_json(eval_number(e, s));
}

std::optional<JsonValue> eval_aggregate_argument(const Expr& e, const ExprScope& s) {
  if (const auto* v = std::get_if<ex::VarMember>(&e); v && v->own_number) {
    const JsonValue* own = bound(s, v->var);
    const JsonValue* m = v->field == "*" ? own : var_member(s, *v);
    if (!m && own && !own->is_object()) m = own;
    if (!m) return std::nullopt;
    return *m;
  }
  if (is_arithmetic(e)) return eval_arith_value(e, s);
  return eval_value(e, s);
}

bool is_arithmetic(const Expr& e) { return std::holds_alternative<ex::Arith>(e) || std::holds_alternative<ex::Neg>(e); }

std::optional<JsonValue> eval_arith_value(const Expr& e, const ExprScope& s) {
  if (std::optional<__int128> i = exact_integer(e, s)) {
    if (*i < 0 || *i <= std::numeric_limits<int64_t>::max()) return JsonValue(static_cast<long long>(*i));
    return JsonValue(static_cast<unsigned long long>(*i));
  }
  if (std::optional<double> x = integer_arith_rounded(e, s)) return JsonValue(*x);
  std::optional<double> x = eval_number_present(e, s);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return JsonValue(*x);
}

std::string eval_text(const Expr& e, const ExprScope& s) {
  std::string out;
  text_into(e, s, out);
  return out;
}

}  // namespace qd
