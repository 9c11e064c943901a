// Field filter steps (WhereEq .. WhereIn), ArrayContains, Like and the predicate steps
// (WhereIsNull, WhereNot, WhereOr), with the per-node and per-row filter evaluators.
#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "index/like.h"
#include "query/field_index_steps.h"
#include "query/field_path.h"
#include "query/projection_eval.h"
#include "query/step_internal.h"
#include "query/value_compare.h"

namespace qd::steps {

bool eq_test(const JsonValue& v, const JsonValue& value) { return values_equal(v, value); }


// Elements match as WhereEq's values do: an array stored as [1,2] holds 1.0.
bool array_contains_test(const JsonValue& v, const std::vector<JsonValue>& values) {
  if (!v.is_array()) return false;
  const JsonArray& arr = v.as_array();
  for (const JsonValue& want : values)
    if (std::none_of(arr.begin(), arr.end(), [&](const JsonValue& have) { return eq_test(have, want); })) return false;
  return true;
}

bool like_test(const JsonValue& v, const step::Like& l) {
  if (!v.is_string()) return false;
  return l.case_insensitive ? ilike_matches(v.as_string(), l.pattern) : like_matches(v.as_string(), l.pattern);
}

bool text_order_test(const JsonValue& v, const step::WhereTextOrder& t) {
  return v.is_string() && text_order_holds(v.as_string(), t.op, t.text);
}

std::optional<Range> range_of(const Step& s) {
  Range r;
  switch (step_kind(s)) {
    case StepKind::WhereGt: r.low = std::get<step::WhereGt>(s).value.exact(); r.low_inclusive = false; break;
    case StepKind::WhereGte: r.low = std::get<step::WhereGte>(s).value.exact(); break;
    case StepKind::WhereLt: r.high = std::get<step::WhereLt>(s).value.exact(); r.high_inclusive = false; break;
    case StepKind::WhereLte: r.high = std::get<step::WhereLte>(s).value.exact(); break;
    case StepKind::WhereBetween: {
      const auto& b = std::get<step::WhereBetween>(s);
      r.low = b.low.exact();
      r.high = b.high.exact();
      break;
    }
    default: return std::nullopt;
  }
  return r;
}

const std::string* filter_field(const Step& s) {
  return std::visit(
      [](const auto& v) -> const std::string* {
        if constexpr (requires { v.field; }) return &v.field;
        else return nullptr;
      },
      s.base());
}

namespace {

// The roots already listed are kept hashed too, so a filter over many members costs one
// look-up per member.
bool add_filter_roots(const Step& s, std::vector<std::string>& roots, absl::flat_hash_set<std::string>& seen) {
  const StepKind kind = step_kind(s);
  // The document's geometry may be any member.
  if (is_geometry_test(kind) && filter_field(s)->empty()) return false;
  if (is_measure_step(kind) || is_geometry_test(kind)) {
    // A measure names one top-level member exactly, never a path.
    const std::string& name = *filter_field(s);
    if (seen.insert(name).second) roots.push_back(name);
    return true;
  }
  if (const auto* n = std::get_if<step::WhereNot>(&s)) return add_filter_roots(*n->inner, roots, seen);
  if (const auto* o = std::get_if<step::WhereOr>(&s)) {
    for (const auto& branch : o->branches)
      for (const Step& b : branch)
        if (!add_filter_roots(b, roots, seen)) return false;
    return true;
  }
  bool is_filter = is_field_filter(kind) || kind == StepKind::WhereIsNull;
  if (!is_filter) return true;
  const std::string* field = filter_field(s);
  if (!field) return true;
  if (is_func_column(*field)) return false;
  std::string_view root = field_path_root(*field);
  if (seen.insert(std::string(root)).second) roots.emplace_back(root);
  return true;
}

}  // namespace

bool collect_filter_roots(const Step& s, std::vector<std::string>& roots) {
  absl::flat_hash_set<std::string> seen(roots.begin(), roots.end());
  return add_filter_roots(s, roots, seen);
}

namespace {

template <class Leaf>
bool nests(const Step& s, Leaf&& leaf) {
  if (const auto* n = std::get_if<step::WhereNot>(&s)) return nests(*n->inner, leaf);
  if (const auto* o = std::get_if<step::WhereOr>(&s)) {
    for (const StepList& branch : o->branches)
      for (const Step& b : branch)
        if (nests(b, leaf)) return true;
    return false;
  }
  return leaf(step_kind(s));
}

}  // namespace

bool nests_index_filter(const Step& s) {
  return nests(s, [](StepKind k) {
    return k == StepKind::Bm25Filter || k == StepKind::SearchFilter || k == StepKind::VectorNear;
  });
}

bool nests_vector_near(const Step& s) {
  return nests(s, [](StepKind k) { return k == StepKind::VectorNear; });
}

namespace {

std::optional<JsonValue> resolve(const JsonValue* doc, const std::string& field) {
  if (!doc) return std::nullopt;
  if (is_func_column(field)) return eval_projection_column(field, *doc);
  return lookup_field_path(field, *doc);
}

bool eval_leaf(const JsonValue* doc, const Step& s) {
  switch (step_kind(s)) {
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StPerimeter:
    case StepKind::StArea: return measure_step_passes(doc, s);
    case StepKind::WhereEq: {
      const auto& f = std::get<step::WhereEq>(s);
      auto v = resolve(doc, f.field);
      return v && eq_test(*v, f.value);
    }
    case StepKind::WhereNeq: {
      const auto& f = std::get<step::WhereNeq>(s);
      auto v = resolve(doc, f.field);
      return !v || !eq_test(*v, f.value);
    }
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: {
      auto v = resolve(doc, *filter_field(s));
      return v && v->is_number() && range_of(s)->holds(*exact_number(*v));
    }
    case StepKind::WhereIn: {
      const auto& f = std::get<step::WhereIn>(s);
      auto v = resolve(doc, f.field);
      return v && f.set().contains(*v);
    }
    case StepKind::WhereTextOrder: {
      const auto& f = std::get<step::WhereTextOrder>(s);
      auto v = resolve(doc, f.field);
      return v && text_order_test(*v, f);
    }
    case StepKind::ArrayContains: {
      const auto& f = std::get<step::ArrayContains>(s);
      auto v = resolve(doc, f.field);
      return v && array_contains_test(*v, f.values);
    }
    case StepKind::Like: {
      const auto& f = std::get<step::Like>(s);
      auto v = resolve(doc, f.field);
      return v && like_test(*v, f);
    }
    case StepKind::WhereIsNull: {
      const auto& f = std::get<step::WhereIsNull>(s);
      auto v = resolve(doc, f.field);
      bool is_null = !v || v->is_null();
      return is_null != f.negated;
    }
    case StepKind::WhereOr: {
      for (const auto& branch : std::get<step::WhereOr>(s).branches) {
        bool all = true;
        for (const Step& b : branch)
          if (!eval_filter_on_doc(doc, b)) {
            all = false;
            break;
          }
        if (all) return true;
      }
      return false;
    }
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects: return doc && spatial_doc_test(*doc, s);
    default: return true;
  }
}

template <class Pred>
void keep_if(WorkingSet& ws, Pred&& pred) {
  std::erase_if(ws, [&](NodeId id) { return !pred(id); });
}

void keep_in(WorkingSet& ws, const std::vector<NodeId>& ids) {
  absl::flat_hash_set<NodeId> set(ids.begin(), ids.end());
  keep_if(ws, [&](NodeId id) { return set.contains(id); });
}

// The rows of `ws`, in its order, for which a NOT or OR that nests an index-answered filter
// holds. Its parts run as steps over the rows, each filter by its own handler (BM25 hits, the
// search index's matches, the nearest vectors read once per part), and NOT and OR combine
// their answers as sets.
}  // namespace

// A nearest test ranks the rows whose answer it decides: in an OR those the other branches
// leave, whether under NOT or not, so that a condition and its De Morgan twin answer alike
// (`NOT (a OR VECTOR_NEAR(...))` ranks the rows `NOT a AND NOT VECTOR_NEAR(...)` ranks). Each
// ranking branch ranks the same rows, not those another left.
WorkingSet holding(const RunState& st, const Step& s, WorkingSet ws) {
  if (const auto* n = std::get_if<step::WhereNot>(&s)) {
    WorkingSet in = run_steps_within(st, std::span<const Step>(&*n->inner, 1), ws);
    absl::flat_hash_set<NodeId> drop(in.begin(), in.end());
    std::erase_if(ws, [&](NodeId id) { return drop.contains(id); });
    return ws;
  }
  const auto& branches = std::get<step::WhereOr>(s).branches;
  auto ranks = [](const StepList& b) { return std::any_of(b.begin(), b.end(), nests_vector_near); };
  absl::flat_hash_set<NodeId> held;
  WorkingSet rest = ws;  // the rows no plain branch has taken yet
  for (const StepList& branch : branches) {
    if (rest.empty()) break;
    if (ranks(branch)) continue;
    WorkingSet got = run_steps_within(st, branch, rest);
    held.insert(got.begin(), got.end());
    std::erase_if(rest, [&](NodeId id) { return held.contains(id); });
  }
  for (const StepList& branch : branches) {
    if (rest.empty() || !ranks(branch)) continue;
    WorkingSet got = run_steps_within(st, branch, rest);
    held.insert(got.begin(), got.end());
  }
  std::erase_if(ws, [&](NodeId id) { return !held.contains(id); });
  return ws;
}

namespace {

void index_predicate_step(RunState& st, size_t pos) {
  if (st.ws.empty()) return;
  const Step& s = st.steps[pos];
  // VECTOR_NEAR ranks the rows that meet the other conditions, as it does outside NOT and
  // OR, whichever side of it they are written on.
  if (nests_vector_near(s)) {
    nearest_sets(st, pos);
    return;
  }
  st.ws = holding(st, s, std::move(st.ws));
}

void predicate_step(RunState& st, const Step& s) {
  if (st.ws.empty()) return;
  st.db.read_ahead_payloads(st.ws);
  NodeReader reader(st.db);
  std::vector<std::string> roots;
  bool partial = collect_filter_roots(s, roots);
  keep_if(st.ws, [&](NodeId id) {
    std::optional<JsonValue> doc = partial ? reader.members(id, roots) : reader.document(id);
    return eval_filter_on_doc(doc ? &*doc : nullptr, s);
  });
}

}  // namespace

bool eval_filter_on_doc(const JsonValue* doc, const Step& step) {
  bool negate = false;
  const Step* s = &step;
  while (const auto* n = std::get_if<step::WhereNot>(s)) {
    negate = !negate;
    s = &*n->inner;
  }
  return eval_leaf(doc, *s) != negate;
}

bool index_filter_pays(const RunState& st) {
  if (!st.has_collection) return false;
  IdListRef members = st.db.collection_node_ids(st.collection);
  return members && st.ws.size() * 8 >= members->size();
}

void run_filter_step(RunState& st, size_t pos) {
  const Step& s = st.steps[pos];
  StepKind k = step_kind(s);
  if (k == StepKind::WhereIsNull || k == StepKind::WhereNot || k == StepKind::WhereOr) {
    if (nests_index_filter(s)) index_predicate_step(st, pos);
    else predicate_step(st, s);
    return;
  }
  if (st.ws.empty()) return;
  // Index path: the working set still belongs to the context's collection.
  if (k != StepKind::WhereNeq && index_filter_pays(st)) {
    if (auto ids = index_filter_ids(st.db, st.collection, s)) {
      keep_in(st.ws, *ids);
      return;
    }
  }
  st.db.read_ahead_payloads(st.ws);
  NodeReader reader(st.db);
  const std::string& field = *filter_field(s);
  switch (k) {
    case StepKind::WhereEq: {
      const JsonValue& value = std::get<step::WhereEq>(s).value;
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field);
        return v && eq_test(*v, value);
      });
      break;
    }
    case StepKind::WhereNeq: {
      const JsonValue& value = std::get<step::WhereNeq>(s).value;
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field);
        return !v || !eq_test(*v, value);
      });
      break;
    }
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: {
      Range r = *range_of(s);
      keep_if(st.ws, [&](NodeId id) {
        auto x = reader.exact(id, field);
        return x && r.holds(*x);
      });
      break;
    }
    case StepKind::WhereIn: {
      const ValueKeySet& values = std::get<step::WhereIn>(s).set();
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field);
        return v && values.contains(*v);
      });
      break;
    }
    case StepKind::WhereTextOrder: {
      const auto& f = std::get<step::WhereTextOrder>(s);
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field);
        return v && text_order_test(*v, f);
      });
      break;
    }
    case StepKind::ArrayContains: {
      const auto& values = std::get<step::ArrayContains>(s).values;
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field);
        return v && array_contains_test(*v, values);
      });
      break;
    }
    case StepKind::Like: {
      if (like_index_filter(st, pos)) break;
      // Scan path: the value is read by path alone (a "__FUNC__" text names a member).
      const auto& l = std::get<step::Like>(s);
      keep_if(st.ws, [&](NodeId id) {
        auto v = reader.field(id, field, /*eval_functions=*/false);
        return v && like_test(*v, l);
      });
      break;
    }
    default: break;
  }
}

}  // namespace qd::steps

namespace qd {

bool eval_node_predicate(const Database& db, NodeId id, const Step& step) {
  if (steps::nests_index_filter(step)) {
    RunContext ctx;
    return !steps::run_steps_over(db, std::span<const Step>(&step, 1), WorkingSet{id}, ctx).empty();
  }
  steps::NodeReader reader(db);
  std::vector<std::string> roots;
  std::optional<JsonValue> doc =
      steps::collect_filter_roots(step, roots) ? reader.members(id, roots) : reader.document(id);
  return steps::eval_filter_on_doc(doc ? &*doc : nullptr, step);
}

bool eval_row_predicate(const Step& step, const JsonValue& row) { return steps::eval_filter_on_doc(&row, step); }

}  // namespace qd
