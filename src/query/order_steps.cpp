// Sort, SortByExpr, Skip and Take.
#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "core/field_indexes.h"
#include "query/column_text.h"
#include "query/field_index_steps.h"
#include "query/expr_lower.h"
#include "query/field_path.h"
#include "query/index_order.h"
#include "query/node_scan.h"
#include "query/projection_eval.h"
#include "query/score_eval.h"
#include "query/score_order.h"
#include "query/step_internal.h"
#include "query/value_compare.h"
#include "query/vector_scan.h"
#include "util/ascii.h"

namespace qd::steps {
namespace {

// One key value mapped to a total order: the kinds in sort_rank's order (arrays and objects
// as sort_compare); NaN above every other number. Mixed kinds need an explicit order for the
// sort to be a strict weak order.
// Texts are views: into the payload store (valid for the run, which only reads) or into
// the run's own copies of texts that had to be decoded or that a read left in its scratch
// buffer (a remote or binary payload), which the next read overwrites.
struct SortVal {
  SortRank rank = SortRank::Absent;
  ExactNumber num;  // a number; a boolean as 0 or 1
  std::string_view text;
  const JsonValue* composite = nullptr;  // an array or object, in the arena
};

// Decoded texts and composite values of one sort; a deque keeps every copy in place as it grows.
struct TextArena {
  std::deque<std::string> texts;
  std::deque<JsonValue> composites;
  std::string_view emplace_back(std::string s) { return texts.emplace_back(std::move(s)); }
  std::string_view emplace_back(std::string_view s) { return texts.emplace_back(s); }
};

SortVal sort_val(std::optional<JsonValue> v, TextArena& arena) {
  SortVal s;
  s.rank = sort_rank(v ? &*v : nullptr);
  switch (s.rank) {
    case SortRank::Bool: s.num.f = v->as_bool() ? 1 : 0; break;
    case SortRank::Number: s.num = *exact_number(*v); break;
    case SortRank::Text: s.text = arena.emplace_back(std::move(v->as_string())); break;
    case SortRank::Array:
    case SortRank::Object: s.composite = &arena.composites.emplace_back(std::move(*v)); break;
    default: break;
  }
  return s;
}

// The key value of a plain member read from its text, as sort_val of its parse would give.
SortVal sort_val_raw(std::optional<std::string_view> raw, TextArena& arena) {
  SortVal s;
  if (!raw || raw->empty()) return s;
  char c = raw->front();
  if (c == '-' || is_ascii_digit(c)) {
    if (auto d = raw_exact_number(*raw)) {
      s.rank = SortRank::Number;
      s.num = *d;
    }
    return s;
  }
  if (c == '"' && raw_plain_string(*raw, s.text)) {
    s.rank = SortRank::Text;
    return s;
  }
  return sort_val(parse_raw_member(*raw), arena);
}

// Reads the sort keys of nodes: each payload is scanned once for the members the keys
// start from.
class KeyReader {
 public:
  KeyReader(const Database& db, const std::vector<SortKey>& keys, DrawnColumns& drawn)
      : db_(db), keys_(keys), drawn_(drawn) {
    // Each root once; a long list finds them by hash, so that n keys cost n.
    absl::flat_hash_map<std::string_view, size_t> root_at;
    for (const SortKey& k : keys) {
      // A computed column is evaluated on the whole document; it adds no root.
      if (is_computed_column(k.field)) {
        computed_.push_back(decode_column(k.field));
        key_root_.push_back(kComputed + computed_.size() - 1);
        key_plain_.push_back(false);
        continue;
      }
      std::string_view r = field_path_root(k.field);
      size_t at = roots_.size();
      if (keys.size() > 16) at = root_at.try_emplace(r, at).first->second;
      else at = size_t(std::find(roots_.begin(), roots_.end(), r) - roots_.begin());
      key_root_.push_back(at);
      key_plain_.push_back(r.size() == k.field.size());
      if (at == roots_.size()) roots_.emplace_back(r);
    }
    raws_.resize(roots_.size());
  }

  // Fills out[0 .. keys) for one node; all absent when it has no readable payload.
  void read(NodeId id, const NodeData* node, SortVal* out) {
    auto text = node_text(db_, node, scratch_);
    for (size_t k = 0; k < keys_.size(); ++k) out[k] = SortVal{};
    if (!text) return;
    find_json_values_raw(*text, roots_, raws_, node->names_unique);
    std::optional<JsonValue> doc;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (key_root_[k] >= kComputed) {
        if (!doc) doc = parse_json(*text).value_or(JsonValue());
        out[k] = sort_val(drawn_.eval(computed_[key_root_[k] - kComputed], *doc, id), arena_);
        continue;
      }
      const auto& raw = raws_[key_root_[k]];
      if (key_plain_[k]) {
        out[k] = sort_val_raw(raw, arena_);
        if (out[k].rank == SortRank::Text && views_into(out[k].text, scratch_)) out[k].text = arena_.emplace_back(out[k].text);
        continue;
      }
      // A JSON path: walked inside the one member it starts from.
      if (!raw) continue;
      auto v = parse_raw_member(*raw);
      if (!v) continue;
      JsonValue holder = JsonValue::empty_object();
      holder.as_object().emplace_back(roots_[key_root_[k]], std::move(*v));
      out[k] = sort_val(lookup_field_path(keys_[k].field, holder), arena_);
    }
  }

 private:
  const Database& db_;
  const std::vector<SortKey>& keys_;
  DrawnColumns& drawn_;
  std::vector<std::string> roots_;
  // A key's root, or kComputed + its place in computed_.
  static constexpr size_t kComputed = size_t(1) << 62;
  std::vector<size_t> key_root_;
  std::vector<bool> key_plain_;
  std::vector<TypedColumn> computed_;
  std::vector<std::optional<std::string_view>> raws_;
  std::string scratch_;
  TextArena arena_;
};

int compare_sort_val(const SortVal& a, const SortVal& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  switch (a.rank) {
    case SortRank::Bool: return a.num.f == b.num.f ? 0 : (a.num.f < b.num.f ? -1 : 1);
    case SortRank::Number: return sort_numbers(a.num, b.num);
    case SortRank::Text: return text_compare(a.text, b.text);
    case SortRank::Array:
    case SortRank::Object: return sort_compare(*a.composite, *b.composite);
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

// The index answers a one-key Sort of the context collection's members with the ids and the
// order of the general sort (index_order_ids). It is taken when it reads less than the
// general sort would: the set is a good part of the collection, or the bound is small
// enough that the walk meets it early.
bool sort_by_index(RunState& st, size_t pos, const SortKey& key) {
  if (is_computed_column(key.field) || field_path_root(key.field).size() != key.field.size()) return false;
  // A paged database keeps members in its files that the member list (and so the list of
  // members the index leaves out) does not cover.
  if (!memory_lists_every_node(st.db)) return false;
  const BtreeIndex* idx = field_indexes(st.db).btree_index(st.collection, key.field);
  if (!idx || !index_for_filter_field(st.db, st.collection, key.field)) return false;
  const MemberList* members = st.db.member_list(st.collection);
  const double total = members ? double(members->size()) : 0.0;
  const double n = double(st.ws.size());
  std::optional<uint64_t> limit = lookahead_limit(st.steps, pos);
  const bool large = n * 4 >= total;
  const bool early = limit && double(*limit) * total <= n * n;
  if (!large && !early) return false;
  absl::flat_hash_map<NodeId, uint32_t> at;
  at.reserve(st.ws.size());
  for (size_t i = 0; i < st.ws.size(); ++i)
    if (!at.try_emplace(st.ws[i], uint32_t(i)).second) return false;  // duplicates: the general sort keeps them
  auto position = [&](NodeId id) -> std::optional<uint64_t> {
    auto it = at.find(id);
    if (it == at.end()) return std::nullopt;
    return it->second;
  };
  auto unlisted = [&] {
    std::vector<std::pair<uint64_t, NodeId>> rest;
    for (NodeId id : field_indexes(st.db).unlisted_members(st.db, st.collection, key.field))
      if (auto it = at.find(id); it != at.end()) rest.emplace_back(it->second, id);
    return rest;
  };
  auto counts = [&](NodeId id) { return at.contains(id); };
  WorkingSet out = index_order_ids(st.db, *idx, key.field, key.ascending, 0,
                                   limit ? *limit : std::numeric_limits<uint64_t>::max(), position, counts, false,
                                   unlisted);
  // Every id must come back from a whole walk; should one not, the general sort decides.
  if (!limit && out.size() != st.ws.size()) return false;
  st.ws = std::move(out);
  return true;
}

void sort_general(RunState& st, size_t pos, const std::vector<SortKey>& keys) {
  const size_t n = st.ws.size();
  if (n < 2 || keys.empty()) return;
  const size_t nk = keys.size();
  KeyReader reader(st.db, keys, st.ctx.drawn);
  // Key order, then working-set order among equals: a strict total order, so a bounded
  // selection and a full sort agree on every position they keep.
  auto compare = [&](const SortVal* a, const SortVal* b) {
    for (size_t k = 0; k < nk; ++k) {
      int c = compare_sort_val(a[k], b[k]);
      if (c != 0) return keys[k].ascending ? c : -c;
    }
    return 0;
  };
  const std::optional<uint64_t> limit = lookahead_limit(st.steps, pos);
  if (limit && *limit < n) {
    // Only the first `limit` positions survive the Skip and Take behind the sort: keep
    // them in a bounded heap (largest on top) instead of holding every key.
    const size_t k = size_t(*limit);
    struct Entry {
      uint32_t at;
      size_t vals;  // offset into heap_vals
    };
    std::vector<SortVal> heap_vals((k + 1) * nk);
    std::vector<Entry> heap;
    heap.reserve(k + 1);
    std::vector<size_t> free_slots;
    for (size_t i = 0; i <= k; ++i) free_slots.push_back(i * nk);
    auto less = [&](const Entry& a, const Entry& b) {
      int c = compare(&heap_vals[a.vals], &heap_vals[b.vals]);
      return c != 0 ? c < 0 : a.at < b.at;
    };
    if (k > 0) {
      for_each_node(st.db, st.ws, [&](size_t i, NodeId id, const NodeData* node) {
        size_t slot = free_slots.back();
        reader.read(id, node, &heap_vals[slot]);
        Entry e{uint32_t(i), slot};
        if (heap.size() < k) {
          free_slots.pop_back();
          heap.push_back(e);
          std::push_heap(heap.begin(), heap.end(), less);
        } else if (less(e, heap.front())) {
          free_slots.pop_back();
          std::pop_heap(heap.begin(), heap.end(), less);
          free_slots.push_back(heap.back().vals);
          heap.back() = e;
          std::push_heap(heap.begin(), heap.end(), less);
        }
      });
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    WorkingSet out;
    out.reserve(heap.size());
    for (const Entry& e : heap) out.push_back(st.ws[e.at]);
    st.ws = std::move(out);
    return;
  }
  std::vector<SortVal> vals(n * nk);
  for_each_node(st.db, st.ws, [&](size_t i, NodeId id, const NodeData* node) { reader.read(id, node, &vals[i * nk]); });
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  order_positions(order, std::nullopt,
                  [&](uint32_t a, uint32_t b) { return compare(&vals[a * nk], &vals[b * nk]); });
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
        if constexpr (std::is_same_v<T, score::Field>) add(std::string(escaped_member(v.name).value_or(v.name)));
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
  const size_t n = st.ws.size();
  if (n < 2 || bm25_top_k(st, pos, s)) return;
  std::vector<ExactNumber> scores(n);
  if (auto leaf = single_vector_leaf_scores(st.db, s.expr, st.ws)) {
    for (size_t i = 0; i < n; ++i) scores[i] = ExactNumber::of((*leaf)[i]);
  } else {
    NodeScorer scorer(st.db, s.expr);
    scorer.prepare(st.ws);
    for (size_t i = 0; i < n; ++i) scores[i] = scorer.key(st.ws[i]);
  }
  const std::vector<uint32_t> order =
      score_order(s.expr, scores, s.ascending, st.ws, lookahead_limit(st.steps, pos));
  WorkingSet out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(st.ws[i]);
  st.ws = std::move(out);
}

}  // namespace

NodeScorer::NodeScorer(const Database& db, const ScoreExpr& expr)
    : reader_(db), expr_(lower_score_expr(expr)), bm25_(bm25_score_tables(db, expr)), search_(db), db_(db) {
  score_roots(expr, roots_);
  collect_vector_queries(expr, vector_keys_);
  vector_leaves_ = vector_leaf_tables(vector_keys_, vectors_);
}

void NodeScorer::prepare(std::span<const NodeId> ids) {
  if (!roots_.empty()) db_.read_ahead_payloads(ids);
  fill_vector_scores(db_, vector_keys_, ids, vectors_);
  vector_leaves_ = vector_leaf_tables(vector_keys_, vectors_);
}

ExprScope NodeScorer::scope_of(NodeId id, std::optional<JsonValue>& doc) {
  if (!roots_.empty()) doc = reader_.members(id, roots_);
  return ExprScope{doc ? &*doc : &null_doc_, nullptr, id, &bm25_, &vectors_, &search_};
}

double NodeScorer::score(NodeId id) {
  std::optional<JsonValue> doc;
  return eval_order_score(expr_, vector_leaves_, scope_of(id, doc));
}

ExactNumber NodeScorer::key(NodeId id) {
  std::optional<JsonValue> doc;
  return eval_order_key(expr_, vector_leaves_, scope_of(id, doc));
}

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
