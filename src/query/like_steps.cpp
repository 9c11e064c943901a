// The index paths of the Like step: the GIN index of the field, else the trigram signature
// map, narrows the nodes to test, and every node left is tested with the pattern on its
// current value, as the scan tests it. The rows and their order are the scan's: the working
// set is walked in its own order, and with a bound ahead the walk stops at that many matches.
#include <absl/container/flat_hash_set.h>

#include "index/text_indexes.h"
#include "index/like.h"
#include "query/field_path.h"
#include "query/node_scan.h"
#include "util/json_raw.h"
#include "query/step_internal.h"
#include "query/step_runner.h"

namespace qd::steps {
namespace {

// What narrows the nodes a Like step must test.
struct LikeIndex {
  const GinIndex* gin = nullptr;
  const GistIndex* gist = nullptr;
};

// The index a Like step may use: one over the plain top-level member (a JSON path or a
// function column reads something else), only while no rebuild is pending (a deferred
// batch has not told the index about its writes yet).
LikeIndex like_index(const Database& db, const step::Like& l) {
  LikeIndex out;
  const TextIndexes* t = text_indexes(db);
  if (!t || db.text_indexes_deferred()) return out;
  const std::string& f = l.field;
  if (is_func_column(f) || field_path_root(f).size() != f.size()) return out;
  if ((out.gin = t->gin.find_current(f))) return out;
  // Signature paths write nested members with "." and elements with "[": a plain name has
  // neither, and "<root>" stands for the empty one.
  if (f.empty() || f == "<root>" || f.find_first_of(".[") != std::string::npos) return out;
  out.gist = t->gin.find_gist(f);
  return out;
}

// Tests ids in order on their current values, keeping at most `limit` matches.
class LikeConfirm {
 public:
  LikeConfirm(const Database& db, const step::Like& l) : reader_(db), like_(l) {}
  // The field is a plain member name (like_index): a string without escapes is tested
  // straight from the stored text.
  bool matches(NodeId id) {
    auto text = reader_.text(id);
    if (!text) return false;
    auto raw = find_json_value_raw(*text, like_.field);
    if (!raw) return false;
    std::string_view plain;
    if (raw_plain_string(*raw, plain))
      return like_.case_insensitive ? ilike_matches(plain, like_.pattern) : like_matches(plain, like_.pattern);
    auto v = parse_raw_member(*raw);
    return v && like_test(*v, like_);
  }

 private:
  NodeReader reader_;
  const step::Like& like_;
};

uint64_t bound_of(const RunState& st, size_t pos) {
  return lookahead_limit(st.steps, pos).value_or(std::numeric_limits<uint64_t>::max());
}

}  // namespace

bool like_has_index(const RunState& st, const Step& s) {
  const auto* l = std::get_if<step::Like>(&s.base());
  if (!l) return false;
  LikeIndex ix = like_index(st.db, *l);
  if (ix.gin) return ix.gin->candidate_docs(l->pattern).has_value();
  return ix.gist && pattern_signature(l->pattern).has_value();
}

std::optional<uint64_t> like_candidate_count(const Database& db, const step::Like& l) {
  LikeIndex ix = like_index(db, l);
  if (!ix.gin) return std::nullopt;
  std::optional<Roaring> docs = ix.gin->candidate_docs(l.pattern);
  if (!docs) return std::nullopt;
  return docs->cardinality();
}

bool like_index_filter(RunState& st, size_t pos) {
  const auto& l = std::get<step::Like>(st.steps[pos]);
  LikeIndex ix = like_index(st.db, l);
  if (!ix.gin && !ix.gist) return false;
  uint64_t bound = bound_of(st, pos);
  LikeConfirm confirm(st.db, l);
  WorkingSet out;
  auto walk = [&](auto&& candidate) {
    WorkingSet candidates;
    for (NodeId id : st.ws)
      if (candidate(id)) candidates.push_back(id);
    out = keep_passing(st.db, candidates, bound, [&](NodeId id) { return confirm.matches(id); });
  };
  if (ix.gin) {
    // A pattern without a trigram narrows nothing: the scan tests every node anyway.
    std::optional<Roaring> docs = ix.gin->candidate_docs(l.pattern);
    if (!docs) return false;
    if (docs->cardinality() * 4 < st.ws.size()) {
      // Few candidates: a set of their ids is cheaper to probe than the document numbers.
      absl::flat_hash_set<NodeId> ids;
      ids.reserve(docs->cardinality());
      const auto& doc_ids = ix.gin->doc_ids();
      for (uint32_t d : *docs)
        if (d < doc_ids.size()) ids.insert(doc_ids[d]);
      walk([&](NodeId id) { return ids.contains(id); });
    } else {
      walk([&](NodeId id) {
        std::optional<uint32_t> d = ix.gin->doc_of(id);
        return d && docs->contains(*d);
      });
    }
  } else {
    std::optional<TrigramSignature> want = pattern_signature(l.pattern);
    if (!want) return false;
    walk([&](NodeId id) {
      auto it = ix.gist->signatures.find(id);
      return it != ix.gist->signatures.end() && it->second.covers(*want);
    });
  }
  st.ws = std::move(out);
  return true;
}

bool like_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c) {
  if (next >= st.steps.size() || st.done[next]) return false;
  const auto* l = std::get_if<step::Like>(&st.steps[next].base());
  if (!l) return false;
  LikeIndex ix = like_index(st.db, *l);
  if (!ix.gin) return false;
  std::optional<Roaring> docs = ix.gin->candidate_docs(l->pattern);
  if (!docs) return false;
  // Counted, not listed: a member list with holes would be copied whole to be listed.
  // Worth it while the candidates are fewer than the members the scan would start from.
  if (docs->cardinality() >= members_at_most(st.db, c)) return false;
  uint64_t bound = drives_alone(st, pos, next) ? bound_of(st, next) : std::numeric_limits<uint64_t>::max();
  LikeConfirm confirm(st.db, *l);
  // A page of many candidates is sought among the members in order first: putting every
  // candidate in member order costs the candidates however short the page.
  if (std::optional<size_t> budget = bound == std::numeric_limits<uint64_t>::max()
                                         ? std::nullopt
                                         : page_scan_budget(bound, members_at_most(st.db, c), docs->cardinality())) {
    if (IdListRef members = st.db.collection_node_ids(c)) {
      WorkingSet page;
      size_t at = 0;
      for (; at < members->size() && at < *budget && page.size() < bound; ++at) {
        const NodeId id = (*members)[at];
        std::optional<uint32_t> d = ix.gin->doc_of(id);
        if (d && docs->contains(*d) && confirm.matches(id)) page.push_back(id);
      }
      if (page.size() >= bound || at >= members->size()) {
        st.ws = std::move(page);
        st.done[next] = true;
        return true;
      }
    }
  }
  std::vector<NodeId> ids;
  ids.reserve(docs->cardinality());
  const auto& doc_ids = ix.gin->doc_ids();
  for (uint32_t d : *docs)
    if (d < doc_ids.size()) ids.push_back(doc_ids[d]);
  WorkingSet in_order = in_member_order(st.db, ids, c);
  st.ws = keep_passing(st.db, in_order, bound, [&](NodeId id) { return confirm.matches(id); });
  st.done[next] = true;
  return true;
}

}  // namespace qd::steps
