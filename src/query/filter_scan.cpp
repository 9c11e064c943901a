// Consecutive filter steps carried out on one scan of each payload. Each step keeps the
// rules of its own handler (filter_steps.cpp); only the reading is shared: the node is
// looked up once, the members all steps need are found in one pass over the stored text,
// and numbers and plain strings are tested straight from their text.
#include <memory>

#include <absl/container/flat_hash_map.h>

#include "index/like.h"
#include "query/field_index_steps.h"
#include "query/field_path.h"
#include "query/node_scan.h"
#include "query/step_internal.h"
#include "query/value_compare.h"
#include "util/ascii.h"
#include "util/json_raw.h"

namespace qd::steps {
namespace {

bool is_plain_filter(StepKind k) { return is_field_filter(k); }

bool is_predicate(StepKind k) {
  return k == StepKind::WhereIsNull || k == StepKind::WhereNot || k == StepKind::WhereOr;
}

// A field as a filter sees it on one node.
struct View {
  enum class Kind : uint8_t { Absent, Text, Number, Null, Value };
  Kind kind = Kind::Absent;
  std::string_view text;       // Text: the string's contents (written without escapes)
  ExactNumber num;             // Number
  const JsonValue* value = nullptr;  // Value: any other value, parsed
};

class FusedFilters {
 public:
  // Adds a top-level step; false (and nothing added) when it cannot take part.
  bool add(const RunState& st, const Step& s) {
    StepKind k = step_kind(s);
    if (!is_plain_filter(k) && !is_predicate(k)) return false;
    if (is_predicate(k) && nests_index_filter(s)) return false;  // its handler asks the index
    std::vector<std::string> probe;
    if (!collect_filter_roots(s, probe)) return false;  // a "__FUNC__" field needs the document
    // `_key` is read from the slug, not the payload's text.
    if (std::find(probe.begin(), probe.end(), kKeyMember) != probe.end()) return false;
    if (k == StepKind::Like && like_has_index(st, s)) return false;  // its handler reads the index
    // A field filter on an indexed field of the context's collection keeps its own handler,
    // which answers from the index (inequality and array filters have no field index path,
    // LIKE's is the text index above).
    const bool index_path = k != StepKind::WhereNeq && k != StepKind::ArrayContains && k != StepKind::Like;
    if (is_plain_filter(k) && index_path && index_filter_pays(st) &&
        index_for_filter_field(st.db, st.collection, *filter_field(s)))
      return false;
    top_.push_back(compile(s));
    if (top_.size() == 1) first_roots_ = roots_.size();
    return true;
  }

  const std::vector<std::string>& roots() const { return roots_; }

  // The first step reads roots()[0 .. first_roots()), the members of the others follow.
  size_t first_roots() const { return first_roots_; }

  // Tests one node whose member texts (by root) are `raws`: every step, or only the first
  // (then only the first step's roots need be filled in).
  bool test(std::span<const std::optional<std::string_view>> raws, bool first_only = false) {
    raws_ = raws;
    holders_.assign(roots_.size(), std::nullopt);
    holder_ready_.assign(roots_.size(), false);
    for (size_t i = 0; i < (first_only ? 1 : top_.size()); ++i)
      if (!eval(top_[i])) return false;
    return true;
  }

 private:
  // Measure: a measure or a geometry test of one top-level member.
  enum class Op : uint8_t { True, Eq, Neq, Range, TextOrder, In, ArrayContains, Like, IsNull, Not, Or, Measure };

  struct Node {
    Op op = Op::True;
    const Step* step = nullptr;
    const std::string* field = nullptr;
    uint32_t root = 0;
    bool plain = true;  // the field is its root member itself (no path walk)
    Range range;
    uint32_t child = 0;                              // Not
    std::vector<std::vector<uint32_t>> branches;     // Or
    const ValueKeySet* in_list = nullptr;            // In: the step's own, built once
  };

  uint32_t root_index(std::string_view root) {
    auto [at, added] = root_at_.try_emplace(std::string(root), uint32_t(roots_.size()));
    if (added) roots_.emplace_back(root);
    return at->second;
  }

  uint32_t compile(const Step& s) {
    Node node;
    node.step = &s;
    StepKind k = step_kind(s);
    if (const auto* n = std::get_if<step::WhereNot>(&s)) {
      uint32_t child = compile(*n->inner);
      node.op = Op::Not;
      node.child = child;
    } else if (const auto* o = std::get_if<step::WhereOr>(&s)) {
      node.op = Op::Or;
      for (const StepList& branch : o->branches) {
        std::vector<uint32_t> b;
        for (const Step& inner : branch) b.push_back(compile(inner));
        node.branches.push_back(std::move(b));
      }
    } else if (is_plain_filter(k) || k == StepKind::WhereIsNull) {
      node.field = filter_field(s);
      std::string_view root = field_path_root(*node.field);
      node.root = root_index(root);
      node.plain = root.size() == node.field->size();
      switch (k) {
        case StepKind::WhereEq: node.op = Op::Eq; break;
        case StepKind::WhereNeq: node.op = Op::Neq; break;
        case StepKind::WhereIn:
          node.op = Op::In;
          node.in_list = &std::get<step::WhereIn>(s).set();
          break;
        case StepKind::ArrayContains: node.op = Op::ArrayContains; break;
        case StepKind::Like: node.op = Op::Like; break;
        case StepKind::WhereIsNull: node.op = Op::IsNull; break;
        case StepKind::WhereTextOrder: node.op = Op::TextOrder; break;
        default:
          node.op = Op::Range;
          node.range = *range_of(s);
          break;
      }
    } else if (is_measure_step(k) || is_geometry_test(k)) {
      node.field = filter_field(s);
      node.root = root_index(*node.field);  // one top-level member, never a path
      node.op = Op::Measure;
    }
    // Any other step inside a predicate tests true, as its evaluator has it.
    nodes_.push_back(std::move(node));
    return uint32_t(nodes_.size() - 1);
  }

  // The root member parsed and held under its name, as a partial document of one member.
  const JsonValue* holder(uint32_t root) {
    if (!holder_ready_[root]) {
      holder_ready_[root] = true;
      if (const auto& raw = raws_[root]) {
        if (auto v = parse_raw_member(*raw)) {
          JsonValue h = JsonValue::empty_object();
          h.as_object().emplace_back(roots_[root], std::move(*v));
          holders_[root] = std::move(h);
        }
      }
    }
    return holders_[root] ? &*holders_[root] : nullptr;
  }

  View view(const Node& n, std::optional<JsonValue>& owned) {
    View v;
    if (n.plain) {
      const auto& raw = raws_[n.root];
      if (!raw || raw->empty()) return v;
      char c = raw->front();
      if (c == '"') {
        if (raw_plain_string(*raw, v.text)) {
          v.kind = View::Kind::Text;
          return v;
        }
      } else if (c == '-' || is_ascii_digit(c)) {
        if (auto d = raw_exact_number(*raw)) {
          v.kind = View::Kind::Number;
          v.num = *d;
        }
        return v;
      } else if (c == 'n') {
        v.kind = View::Kind::Null;
        return v;
      }
      const JsonValue* h = holder(n.root);
      if (!h) return v;
      v.kind = View::Kind::Value;
      v.value = &h->as_object().front().second;
      return v;
    }
    const JsonValue* h = holder(n.root);
    if (!h) return v;
    owned = lookup_field_path(*n.field, *h);
    if (!owned) return v;
    v.kind = View::Kind::Value;
    v.value = &*owned;
    return v;
  }

  static bool eq(const View& v, const JsonValue& value) {
    switch (v.kind) {
      case View::Kind::Absent: return false;
      case View::Kind::Text: return value.is_string() && value.as_string() == v.text;
      case View::Kind::Number: return value.is_number() && compare_numbers(*exact_number(value), v.num) == 0;
      case View::Kind::Null: return eq_test(JsonValue(nullptr), value);
      case View::Kind::Value: return eq_test(*v.value, value);
    }
    return false;
  }

  static bool in(const View& v, const ValueKeySet& values) {
    switch (v.kind) {
      case View::Kind::Absent: return false;
      case View::Kind::Text: return values.contains_text(v.text);
      case View::Kind::Number: return values.contains_number(v.num);
      case View::Kind::Null: return values.contains(JsonValue(nullptr));
      case View::Kind::Value: return values.contains(*v.value);
    }
    return false;
  }

  bool eval(uint32_t index) {
    const Node& n = nodes_[index];
    switch (n.op) {
      case Op::True: return true;
      case Op::Not: return !eval(n.child);
      case Op::Or:
        for (const auto& branch : n.branches) {
          bool all = true;
          for (uint32_t b : branch)
            if (!eval(b)) {
              all = false;
              break;
            }
          if (all) return true;
        }
        return false;
      case Op::Measure: {
        const JsonValue* h = holder(n.root);
        if (is_measure_step(step_kind(*n.step))) return measure_step_passes(h, *n.step);
        return h && spatial_doc_test(*h, *n.step);
      }
      default: break;
    }
    std::optional<JsonValue> owned;
    View v = view(n, owned);
    switch (n.op) {
      case Op::Eq: return eq(v, std::get<step::WhereEq>(*n.step).value);
      case Op::Neq: return !eq(v, std::get<step::WhereNeq>(*n.step).value);
      case Op::Range:
        if (v.kind == View::Kind::Number) return n.range.holds(v.num);
        return v.kind == View::Kind::Value && v.value->is_number() && n.range.holds(*exact_number(*v.value));
      case Op::TextOrder: {
        const auto& t = std::get<step::WhereTextOrder>(*n.step);
        if (v.kind == View::Kind::Text) return text_order_holds(v.text, t.op, t.text);
        return v.kind == View::Kind::Value && text_order_test(*v.value, t);
      }
      case Op::In: return in(v, *n.in_list);
      case Op::ArrayContains:
        return v.kind == View::Kind::Value && array_contains_test(*v.value, std::get<step::ArrayContains>(*n.step).values);
      case Op::Like: {
        const auto& l = std::get<step::Like>(*n.step);
        if (v.kind == View::Kind::Text)
          return l.case_insensitive ? ilike_matches(v.text, l.pattern) : like_matches(v.text, l.pattern);
        return v.kind == View::Kind::Value && like_test(*v.value, l);
      }
      case Op::IsNull: {
        bool is_null = v.kind == View::Kind::Absent || v.kind == View::Kind::Null ||
                       (v.kind == View::Kind::Value && v.value->is_null());
        return is_null != std::get<step::WhereIsNull>(*n.step).negated;
      }
      default: return true;
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> top_;
  std::vector<std::string> roots_;
  absl::flat_hash_map<std::string, uint32_t> root_at_;  // roots_ by name
  size_t first_roots_ = 0;
  std::span<const std::optional<std::string_view>> raws_;
  std::vector<std::optional<JsonValue>> holders_;
  std::vector<bool> holder_ready_;
};

// `_collection = 'name'` over nodes of the memory table, answered from the table: it holds
// the collection each payload names (its string `_collection` member), so no payload is
// read. A vector or text search opens its plan with such a filter on a handful of nodes,
// where reading every payload was the larger part of the filter's cost. False, with
// nothing done, for any other step, an empty name (the table does not tell "" from no
// member), or a node outside the table.
bool collection_filter(RunState& st, size_t pos) {
  const auto* eq = std::get_if<step::WhereEq>(&st.steps[pos].base());
  if (!eq || eq->field != "_collection" || !eq->value.is_string() || st.ws.empty()) return false;
  const std::string& name = eq->value.as_string();
  if (name.empty()) return false;
  constexpr size_t kBlock = 256;
  const NodeData* block[kBlock];
  WorkingSet kept;
  for (size_t at = 0; at < st.ws.size(); at += kBlock) {
    const size_t m = std::min(kBlock, st.ws.size() - at);
    st.db.nodes().find_many(std::span<const NodeId>(st.ws).subspan(at, m), block);
    for (size_t j = 0; j < m; ++j) {
      if (!block[j]) return false;
      if (block[j]->collection() == name) kept.push_back(st.ws[at + j]);
    }
  }
  st.ws = std::move(kept);
  return true;
}

}  // namespace

size_t run_fused_filters(RunState& st, size_t pos) {
  if (collection_filter(st, pos)) return 1;
  FusedFilters filters;
  size_t end = pos;
  while (end < st.steps.size() && !st.done[end] && filters.add(st, st.steps[end])) ++end;
  if (end == pos) return 0;
  for (size_t k = pos + 1; k < end; ++k) st.done[k] = true;
  if (st.ws.empty()) return end - pos;
  const std::vector<std::string>& roots = filters.roots();
  std::vector<std::optional<std::string_view>> raws(roots.size());
  std::string scratch;
  WorkingSet kept;
  kept.reserve(st.ws.size() / 4);
  // When the first step reads fewer members than all, it is tried on those first: the
  // scan of a node it rejects can stop sooner.
  const size_t first = filters.first_roots();
  const bool first_alone = first < roots.size();
  const std::span<const std::string> first_names(roots.data(), first);
  const std::span<std::optional<std::string_view>> first_raws(raws.data(), first);
  for_each_node(st.db, st.ws, [&](size_t, NodeId id, const NodeData* node) {
    auto text = node_text(st.db, node, scratch);
    if (!text) {
      for (auto& r : raws) r.reset();
      if (filters.test(raws)) kept.push_back(id);
      return;
    }
    if (first_alone) {
      for (size_t k = first; k < raws.size(); ++k) raws[k].reset();
      find_json_values_raw(*text, first_names, first_raws, node->names_unique);
      if (!filters.test(raws, /*first_only=*/true)) return;
    }
    find_json_values_raw(*text, roots, raws, node->names_unique);
    if (filters.test(raws)) kept.push_back(id);
  });
  st.ws = std::move(kept);
  return end - pos;
}

}  // namespace qd::steps
