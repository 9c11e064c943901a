// Sort, SortByExpr, Skip and Take.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <absl/container/flat_hash_set.h>

#include "query/field_path.h"
#include "query/score_eval.h"
#include "query/step_internal.h"
#include "query/value_compare.h"

namespace qd::steps {
namespace {

// One key value mapped to a total order: absent < null < bool < number < text < array and
// object (all arrays and objects equal); NaN above every other number. Mixed kinds need
// an explicit order for the sort to be a strict weak order.
struct SortVal {
  uint8_t rank = 0;  // 0 absent, 1 null, 2 bool, 3 number, 4 text, 5 array/object
  bool nan = false;
  double num = 0;
  std::string text;
};

SortVal sort_val(std::optional<JsonValue> v) {
  SortVal s;
  if (!v) return s;
  switch (v->kind()) {
    case JsonValue::Kind::Null: s.rank = 1; break;
    case JsonValue::Kind::Bool: s.rank = 2; s.num = v->as_bool() ? 1 : 0; break;
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    case JsonValue::Kind::F64:
      s.rank = 3;
      s.num = *numeric_value(*v);
      s.nan = std::isnan(s.num);
      break;
    case JsonValue::Kind::String: s.rank = 4; s.text = std::move(v->as_string()); break;
    default: s.rank = 5; break;
  }
  return s;
}

int compare_sort_val(const SortVal& a, const SortVal& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  switch (a.rank) {
    case 2: return a.num == b.num ? 0 : (a.num < b.num ? -1 : 1);
    case 3:
      if (a.nan || b.nan) return a.nan == b.nan ? 0 : (a.nan ? 1 : -1);
      return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
    case 4: return text_compare(a.text, b.text);
    default: return 0;
  }
}

// Orders `order` (positions into the working set) by `less`, keeping working-set order
// among equals. With a bound below the size only the first `limit` positions are kept:
// the Skip and Take behind the sort would drop the rest anyway.
template <class Less>
void order_positions(std::vector<uint32_t>& order, std::optional<uint64_t> limit, Less&& less) {
  auto stable_less = [&](uint32_t a, uint32_t b) {
    int c = less(a, b);
    return c != 0 ? c < 0 : a < b;
  };
  if (limit && *limit < order.size()) {
    std::partial_sort(order.begin(), order.begin() + *limit, order.end(), stable_less);
    order.resize(*limit);
  } else {
    std::sort(order.begin(), order.end(), stable_less);
  }
}

bool sort_by_index(RunState& st, size_t pos, const SortKey& key) {
  const BtreeIndex* idx = st.db.btree_index(st.collection, key.field);
  if (!idx) return false;
  absl::flat_hash_set<NodeId> present(st.ws.begin(), st.ws.end());
  std::optional<uint64_t> limit = lookahead_limit(st.steps, pos);
  WorkingSet out;
  auto walk = [&](const std::vector<NodeId>& ids) {
    for (NodeId id : ids) {
      if (!present.contains(id)) continue;
      out.push_back(id);
      if (limit && out.size() >= *limit) return true;
    }
    return false;
  };
  if (!limit || *limit > 0) {
    if (key.ascending) {
      for (auto it = idx->begin(); it != idx->end(); ++it)
        if (walk(it->second)) break;
    } else {
      for (auto it = idx->rbegin(); it != idx->rend(); ++it)
        if (walk(it->second)) break;
    }
  }
  st.ws = std::move(out);
  return true;
}

void sort_general(RunState& st, size_t pos, const std::vector<SortKey>& keys) {
  const size_t n = st.ws.size();
  if (n < 2 || keys.empty()) return;
  std::vector<std::string> roots;
  for (const SortKey& k : keys) {
    std::string_view r = field_path_root(k.field);
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.emplace_back(r);
  }
  const size_t nk = keys.size();
  std::vector<SortVal> vals(n * nk);
  NodeReader reader(st.db);
  for (size_t i = 0; i < n; ++i) {
    std::optional<JsonValue> doc = reader.members(st.ws[i], roots);
    if (!doc) continue;
    for (size_t k = 0; k < nk; ++k) vals[i * nk + k] = sort_val(lookup_field_path(keys[k].field, *doc));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  order_positions(order, lookahead_limit(st.steps, pos), [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < nk; ++k) {
      int c = compare_sort_val(vals[a * nk + k], vals[b * nk + k]);
      if (c != 0) return keys[k].ascending ? c : -c;
    }
    return 0;
  });
  WorkingSet out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(st.ws[i]);
  st.ws = std::move(out);
}

void score_roots(const ScoreExpr& e, std::vector<std::string>& roots) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        auto add = [&](const std::string& name) {
          if (std::find(roots.begin(), roots.end(), name) == roots.end()) roots.push_back(name);
        };
        if constexpr (std::is_same_v<T, score::Field>) add(v.name);
        else if constexpr (std::is_same_v<T, score::StDistance>) add(v.field);
        else if constexpr (requires { v.left; }) {
          score_roots(*v.left, roots);
          score_roots(*v.right, roots);
        } else if constexpr (requires { v.operand; }) {
          score_roots(*v.operand, roots);
        }
      },
      e.base());
}

void sort_by_expr(RunState& st, size_t pos, const step::SortByExpr& s) {
  std::string what;
  if (score_expr_needs_missing_index(s.expr, st.db, &what)) {
    st.ctx.fail(Error::text("quendal: " + what + " is not available yet"));
    return;
  }
  const size_t n = st.ws.size();
  if (n < 2) return;
  std::vector<std::string> roots;
  score_roots(s.expr, roots);
  NodeReader reader(st.db);
  const Bm25ScoreTables no_bm25;
  const VectorScoreTables no_vectors;
  std::vector<double> scores(n);
  const JsonValue null_doc;
  for (size_t i = 0; i < n; ++i) {
    std::optional<JsonValue> doc;
    if (!roots.empty()) doc = reader.members(st.ws[i], roots);
    scores[i] = eval_score_expr(s.expr, st.ws[i], doc ? *doc : null_doc, st.db, no_bm25, no_vectors);
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // NaN scores go last in both directions, so the order stays a strict weak order.
  order_positions(order, lookahead_limit(st.steps, pos), [&](uint32_t a, uint32_t b) {
    double x = scores[a], y = scores[b];
    bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
    if (x == y) return 0;
    bool less = x < y;
    return (less == s.ascending) ? -1 : 1;
  });
  WorkingSet out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(st.ws[i]);
  st.ws = std::move(out);
}

}  // namespace

void run_order_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  switch (step_kind(s)) {
    case StepKind::Sort: {
      const auto& keys = std::get<step::Sort>(s).keys;
      if (keys.size() == 1 && st.has_collection && sort_by_index(st, pos, keys[0])) return;
      sort_general(st, pos, keys);
      break;
    }
    case StepKind::SortByExpr: sort_by_expr(st, pos, std::get<step::SortByExpr>(s)); break;
    case StepKind::Skip: {
      uint64_t k = std::get<step::Skip>(s).count;
      if (k >= st.ws.size()) st.ws.clear();
      else st.ws.erase(st.ws.begin(), st.ws.begin() + static_cast<ptrdiff_t>(k));
      break;
    }
    case StepKind::Take: {
      uint64_t k = std::get<step::Take>(s).count;
      if (k < st.ws.size()) st.ws.resize(k);
      break;
    }
    default: break;
  }
}

}  // namespace qd::steps
