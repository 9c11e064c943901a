/*
 * Keeps a collection's search index as three built postings maps plus an ordered in-memory delta
 * and a bitmap of dead document numbers. add_document files each indexed field's tokens in the
 * delta as (document, position bucket, field) places under their term, while remove_document only
 * marks the number dead. Lookups union the built map's bitmap with bitmaps made from the delta on
 * demand. match subtracts the dead set and intersects term by term. compact merges the delta into
 * new maps, drops dead numbers, renumbers the rest densely and resets the delta, dead set and
 * counters.
 */
#include "index/search_index.h"

#include <algorithm>
#include <deque>

#include <absl/container/flat_hash_set.h>

#include "index/tokenizer.h"

namespace qd {
namespace {

constexpr uint32_t kDeadDoc = UINT32_MAX;

// Term "cat" with field byte 2 gives "cat\0\x02"; with bucket bytes 1 and 44 it gives
// "cat\0\x01\x2C". position_postings finds a term's keys by the prefix of the term and the NUL,
// and the reserve covers the longest form.
std::string composite_key(std::string_view term, uint8_t a, std::optional<uint8_t> b = std::nullopt) {
  std::string key;
  key.reserve(term.size() + 3);
  key.append(term);
  key.push_back('\0');
  key.push_back(char(a));
  if (b) key.push_back(char(*b));
  return key;
}

// The typo budget of a term when the query gives none: by its length in bytes.
uint32_t default_budget(std::string_view term) { return term.size() < 5 ? 0 : term.size() <= 8 ? 1 : 2; }

// The smallest string above every string that begins with `prefix`; empty when there is none.
std::string prefix_successor(std::string prefix) {
  while (!prefix.empty() && uint8_t(prefix.back()) == 0xFF) prefix.pop_back();
  // Trailing 0xFF bytes cannot be raised, so they are dropped first: "ab\xFF" becomes "ac", and a
  // prefix made only of 0xFF bytes leaves nothing.
  if (!prefix.empty()) prefix.back() = char(uint8_t(prefix.back()) + 1);
  return prefix;
}

}  // namespace

std::vector<std::pair<std::string, uint32_t>> tokenize_positions(std::string_view text) {
  std::vector<std::string> tokens = tokenize(text);
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) out.emplace_back(std::move(tokens[i]), uint32_t(i));
  return out;
}

// "a b a" yields "a" then "b".
std::vector<std::string> SearchIndex::query_terms(std::string_view text) {
  std::vector<std::string> out;
  // A set of the terms kept so far: a query of many distinct words costs its length.
  absl::flat_hash_set<std::string> seen;
  for (std::string& t : tokenize(text))
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

// ---------------------------------------------------------------- upkeep

namespace {

// A bitmap of document numbers given in ascending order, repeats allowed.
Roaring bitmap_of(const std::vector<uint32_t>& docs) {
  Roaring out;
  out.addMany(docs.size(), docs.data());
  return out;
}

// Places grouped by a key of theirs, ascending keys, each with its documents.
template <class Key, class Place, class KeyOf>
std::vector<std::pair<Key, Roaring>> grouped(const std::vector<Place>& places, KeyOf key_of) {
  // The sort is stable, so within a group the documents keep their append order, which is
  // ascending. Places (doc 0, field 1), (doc 0, field 0), (doc 2, field 1) grouped by field give
  // (0, {0}) and (1, {0, 2}).
  std::vector<std::pair<Key, uint32_t>> keyed;
  keyed.reserve(places.size());
  for (const auto& p : places) keyed.emplace_back(key_of(p), p.doc);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<Key, Roaring>> out;
  std::vector<uint32_t> docs;
  for (size_t i = 0; i < keyed.size();) {
    docs.clear();
    size_t j = i;
    for (; j < keyed.size() && keyed[j].first == keyed[i].first; ++j) docs.push_back(keyed[j].second);
    out.emplace_back(keyed[i].first, bitmap_of(docs));
    i = j;
  }
  return out;
}

}  // namespace

Roaring SearchIndex::DeltaTerm::docs() const {
  std::vector<uint32_t> docs;
  docs.reserve(places.size());
  for (const DeltaPlace& p : places) docs.push_back(p.doc);
  return bitmap_of(docs);
}

Roaring SearchIndex::DeltaTerm::field_docs(uint8_t field) const {
  std::vector<uint32_t> docs;
  for (const DeltaPlace& p : places)
    if (p.field == field) docs.push_back(p.doc);
  return bitmap_of(docs);
}

std::vector<std::pair<uint16_t, Roaring>> SearchIndex::DeltaTerm::buckets() const {
  return grouped<uint16_t>(places, [](const DeltaPlace& p) { return p.bucket; });
}

std::vector<std::pair<uint8_t, Roaring>> SearchIndex::DeltaTerm::fields() const {
  return grouped<uint8_t>(places, [](const DeltaPlace& p) { return p.field; });
}

// remove_document runs first, so a replaced id's old number turns dead and the document always
// takes the next slot. doc_ids_ and field_lengths_ grow on every put until compact, one length per
// indexed field, keeping a document's lengths at d times the field count.
void SearchIndex::add_document(NodeId id, const JsonValue& value) {
  remove_document(id);
  const uint32_t d = uint32_t(doc_ids_.size());
  doc_ids_.push_back(id);
  doc_of_node_[id] = d;
  // One running ordinal across the fields, in declaration order.
  uint32_t ordinal = 0;
  for (size_t f = 0; f < fields_.size(); ++f) {
    // A non-object value, a missing member or a non-string member indexes the field as empty, yet
    // the field still gets its zero length.
    const JsonValue* v = value.is_object() ? value.find(fields_[f]) : nullptr;
    std::vector<std::string> tokens = v && v->is_string() ? tokenize(v->as_string()) : std::vector<std::string>{};
    field_lengths_.push_back(uint16_t(std::min<size_t>(tokens.size(), 65535)));
    delta_tokens_ += tokens.size();
    for (std::string& t : tokens) {
      std::vector<DeltaPlace>& places = delta_.try_emplace(std::move(t)).first->second.places;
      // The ordinal runs on across fields, so the twentieth kept token of the document (ordinal
      // 19) lands in bucket 2 whatever field holds it.
      const DeltaPlace place{d, uint16_t(std::min<uint32_t>(ordinal / 8, 65535)), uint8_t(f)};
      // A term's vector only grows at its end, so back() is that term's previous place; a repeat
      // in the same document, bucket and field adds nothing.
      if (places.empty() || !(places.back() == place)) places.push_back(place);
      ++ordinal;
    }
  }
}

// The old number stays in doc_ids_ and in every posting; queries drop it by subtracting dead_.
bool SearchIndex::remove_document(NodeId id) {
  auto it = doc_of_node_.find(id);
  if (it == doc_of_node_.end()) return false;
  dead_.add(it->second);
  doc_of_node_.erase(it);
  return true;
}

namespace {

// A delta below this many tokens is never folded on its own account.
constexpr uint64_t kMinDeltaTokens = uint64_t(1) << 16;

uint64_t token_sum(const std::vector<uint16_t>& lengths) {
  uint64_t sum = 0;
  for (uint16_t n : lengths) sum += n;
  return sum;
}

}  // namespace

// With 100000 live documents the removals trigger past 12500 dead numbers.
bool SearchIndex::wants_compaction() const {
  // Folding rewrites the whole maps: counted in documents, a stream of short documents
  // beside long ones would pay that every thousand puts, a cost of the index's size.
  if (dead_.cardinality() > std::max<uint64_t>(1024, doc_of_node_.size() / 8)) return true;
  return delta_tokens_ > std::max<uint64_t>(kMinDeltaTokens, base_tokens_ / 8);
}

// new_of sends each old number to its rank among the live ones: slots 0 to 4 with 1 and 3 dead map
// to 0, dead, 1, dead, 2. Renumbering happens only when something is dead.
void SearchIndex::compact() {
  const size_t slots = doc_ids_.size();
  const size_t nf = fields_.size();
  const bool renumber = !dead_.isEmpty();
  std::vector<uint32_t> new_of;
  std::vector<NodeId> ids;
  std::vector<uint16_t> lengths;
  if (renumber) {
    new_of.assign(slots, kDeadDoc);
    for (uint32_t d = 0; d < slots; ++d) {
      if (dead_.contains(d)) continue;
      new_of[d] = uint32_t(ids.size());
      ids.push_back(doc_ids_[d]);
      lengths.insert(lengths.end(), field_lengths_.begin() + ptrdiff_t(d * nf),
                     field_lengths_.begin() + ptrdiff_t((d + 1) * nf));
    }
  } else {
    ids = doc_ids_;
    lengths = field_lengths_;
  }
  const uint32_t live = uint32_t(ids.size());
  // new_of keeps the live documents' order, so mapped values come out ascending; dead numbers and
  // numbers beyond the table are dropped.
  auto remap = [&](const Roaring& r) {
    if (!renumber) {
      Roaring out = r;
      // Numbers past the table can only come from a damaged file; they go.
      if (!out.isEmpty() && out.maximum() >= live) roaring_bitmap_remove_range_closed(&out.roaring, live, UINT32_MAX);
      return out;
    }
    std::vector<uint32_t> vals;
    for (uint32_t v : r)
      if (v < new_of.size() && new_of[v] != kDeadDoc) vals.push_back(new_of[v]);
    Roaring out;
    out.addMany(vals.size(), vals.data());
    return out;
  };
  // One map: the built entries merged with the delta's, both in ascending key order.
  auto merge = [&](const PostingsMap& base, const std::vector<std::pair<std::string, const Roaring*>>& extra) {
    // Before each built key, every delta key below it is written, so the writer sees one strictly
    // ascending stream; this needs `extra` sorted without repeats. A key in both is written once
    // with the union.
    PostingsMapWriter w;
    size_t next = 0;
    auto put = [&](std::string_view key, const Roaring& docs) {
      Roaring r = remap(docs);
      if (!r.isEmpty()) w.add(key, r);
    };
    auto flush_below = [&](std::string_view key) {
      while (next < extra.size() && std::string_view(extra[next].first) < key) {
        put(extra[next].first, *extra[next].second);
        ++next;
      }
    };
    if (auto m = base.map()) {
      m->for_each([&](std::string_view key, uint64_t offset) {
        flush_below(key);
        const bool both = next < extra.size() && extra[next].first == key;
        if (!both && !renumber) {
          // Untouched records keep their bytes unless they hold numbers past the table.
          if (auto bytes = base.record_bytes(offset)) {
            auto docs = decode_portable_bitmap_checked(*bytes);
            if (docs && (docs->isEmpty() || docs->maximum() < live)) {
              if (!docs->isEmpty()) w.add_raw(key, *bytes);
              return true;
            }
          }
        }
        // A record that fails to decode counts as empty, so its key survives only when the delta
        // adds documents to it.
        Roaring docs = base.record(offset).value_or(Roaring());
        if (both) {
          docs |= *extra[next].second;
          ++next;
        }
        put(key, docs);
        return true;
      });
    }
    while (next < extra.size()) {
      put(extra[next].first, *extra[next].second);
      ++next;
    }
    return w.finish();
  };
  std::vector<std::pair<std::string, const Roaring*>> terms, fields, positions;
  std::deque<Roaring> bitmaps;  // the delta's bitmaps, at stable places while the maps merge
  // The btree yields terms ascending, and each term's field bytes and buckets come ascending,
  // which gives the merges their sorted inputs.
  for (const auto& [term, dt] : delta_) {
    terms.emplace_back(term, &bitmaps.emplace_back(dt.docs()));
    for (auto& [fb, docs] : dt.fields())
      fields.emplace_back(composite_key(term, fb), &bitmaps.emplace_back(std::move(docs)));
    // High byte first keeps the keys in numeric bucket order: bucket 300 becomes the bytes 1 and
    // 44.
    for (auto& [bucket, docs] : dt.buckets())
      positions.emplace_back(composite_key(term, uint8_t(bucket >> 8), uint8_t(bucket & 0xFF)),
                             &bitmaps.emplace_back(std::move(docs)));
  }
  // All three maps are built before any member is replaced, so a throwing merge leaves the index
  // as it was.
  PostingsMap t = merge(term_map_, terms);
  PostingsMap f = merge(field_map_, fields);
  PostingsMap p = merge(position_map_, positions);
  term_map_ = std::move(t);
  field_map_ = std::move(f);
  position_map_ = std::move(p);
  doc_ids_ = std::move(ids);
  field_lengths_ = std::move(lengths);
  doc_of_node_.clear();
  doc_of_node_.reserve(doc_ids_.size());
  for (uint32_t d = 0; d < doc_ids_.size(); ++d) doc_of_node_[doc_ids_[d]] = d;
  dead_ = Roaring();
  delta_.clear();
  // This, with dead_ and delta_ emptied, is what makes compacted() report true.
  base_docs_ = uint32_t(doc_ids_.size());
  base_tokens_ = token_sum(field_lengths_);
  delta_tokens_ = 0;
}

// A stored table may repeat an id: ids 7, 9, 7 give 7 the number 2 and 9 the number 1, and number
// 0 goes dead.
SearchIndex SearchIndex::from_parts(std::vector<std::string> fields, std::vector<NodeId> doc_ids,
                                    std::vector<uint16_t> field_lengths, PostingsMap term_map, PostingsMap field_map,
                                    PostingsMap position_map) {
  SearchIndex idx(std::move(fields));
  idx.doc_ids_ = std::move(doc_ids);
  idx.field_lengths_ = std::move(field_lengths);
  idx.term_map_ = std::move(term_map);
  idx.field_map_ = std::move(field_map);
  idx.position_map_ = std::move(position_map);
  idx.base_docs_ = uint32_t(idx.doc_ids_.size());
  idx.base_tokens_ = token_sum(idx.field_lengths_);
  // A later duplicate id wins, as in the file's own rule.
  for (uint32_t d = 0; d < idx.doc_ids_.size(); ++d) idx.doc_of_node_[idx.doc_ids_[d]] = d;
  // Earlier numbers of a duplicated id are never live.
  for (uint32_t d = 0; d < idx.doc_ids_.size(); ++d)
    if (idx.doc_of_node_[idx.doc_ids_[d]] != d) idx.dead_.add(d);
  return idx;
}

std::span<const uint16_t> SearchIndex::field_lengths(uint32_t doc) const {
  const size_t nf = fields_.size();
  // The lengths vector is checked too, since one loaded from a file can be short; with three
  // fields, document 2 reads entries 6 to 8.
  if (doc >= doc_ids_.size() || (uint64_t(doc) + 1) * nf > field_lengths_.size()) return {};
  return std::span<const uint16_t>(field_lengths_).subspan(size_t(doc) * nf, nf);
}

// ---------------------------------------------------------------- lookups

const SearchIndex::DeltaTerm* SearchIndex::delta_term(std::string_view term) const {
  auto it = delta_.find(term);
  return it == delta_.end() ? nullptr : &it->second;
}

// Dead documents stay in the result; a missing or undecodable built record counts as empty.
Roaring SearchIndex::exact_term_postings(std::string_view term) const {
  Roaring out = term_map_.get(term).value_or(Roaring());
  if (const DeltaTerm* dt = delta_term(term)) out |= dt->docs();
  return out;
}

Roaring SearchIndex::field_postings(std::string_view term, uint8_t field_byte) const {
  Roaring out = field_map_.get(composite_key(term, field_byte)).value_or(Roaring());
  if (const DeltaTerm* dt = delta_term(term)) out |= dt->field_docs(field_byte);
  return out;
}

// The bucket is read back from the last two key bytes, high byte first. Built and delta entries
// are appended, not merged, so one bucket can appear twice.
std::vector<std::pair<uint16_t, Roaring>> SearchIndex::position_postings(std::string_view term) const {
  std::vector<std::pair<uint16_t, Roaring>> out;
  std::string prefix(term);
  prefix.push_back('\0');
  position_map_.prefix_entries(prefix, [&](std::string_view key, const Roaring& docs) {
    const uint16_t bucket =
        key.size() < 2 ? 0 : uint16_t(uint8_t(key[key.size() - 2]) << 8 | uint8_t(key[key.size() - 1]));
    out.emplace_back(bucket, docs);
  });
  if (const DeltaTerm* dt = delta_term(term)) {
    for (auto& [bucket, docs] : dt->buckets()) out.emplace_back(bucket, std::move(docs));
  }
  return out;
}

// Accepted keys are visited ascending. A key dying at its first byte, say "xyz", sends the walk to
// the first key at or above "y"; an empty successor means no key can follow, so the walk ends.
template <class Visit>
void SearchIndex::delta_fuzzy(const LevenshteinAutomaton& aut, Visit&& visit) const {
  auto it = delta_.begin();
  while (it != delta_.end()) {
    const std::string& key = it->first;
    LevenshteinAutomaton::State st = aut.start(), next;
    size_t died = key.size();
    for (size_t i = 0; i < key.size(); ++i) {
      if (!aut.step(st, uint8_t(key[i]), next)) {
        died = i;
        break;
      }
      st = next;
    }
    if (died < key.size()) {
      // Every key that shares the bytes up to the one that failed fails there too.
      std::string next = prefix_successor(key.substr(0, died + 1));
      if (next.empty()) break;
      it = delta_.lower_bound(next);
      continue;
    }
    if (aut.accepts(st)) visit(key, it->second);
    ++it;
  }
}

// Distance 0, or an automaton over the state limit, uses the exact lookup, which lists the term
// only when an entry for it exists, even one with no documents. std::merge and std::unique need
// both term lists ascending; unique drops a term found in both.
SearchIndex::Fuzzy SearchIndex::fuzzy_term_postings(std::string_view term, uint32_t distance) const {
  Fuzzy out;
  auto exact = [&] {
    Roaring docs = exact_term_postings(term);
    if (!docs.isEmpty() || term_map_.get(term) || delta_term(term)) {
      out.docs = std::move(docs);
      out.terms.emplace_back(term);
    }
  };
  if (distance == 0) {
    exact();
    return out;
  }
  auto aut = LevenshteinAutomaton::build(term, distance, TermMap::kMaxAutomatonStates);
  if (!aut) {
    exact();
    return out;
  }
  std::vector<std::string> base_terms;
  if (auto m = term_map_.map()) {
    m->levenshtein_entries(*aut, [&](std::string_view key, uint64_t offset) {
      if (auto docs = term_map_.record(offset)) out.docs |= *docs;
      base_terms.emplace_back(key);
      return true;
    });
  }
  std::vector<std::string> delta_terms;
  delta_fuzzy(*aut, [&](const std::string& key, const DeltaTerm& dt) {
    out.docs |= dt.docs();
    delta_terms.push_back(key);
  });
  std::merge(base_terms.begin(), base_terms.end(), delta_terms.begin(), delta_terms.end(),
             std::back_inserter(out.terms));
  out.terms.erase(std::unique(out.terms.begin(), out.terms.end()), out.terms.end());
  return out;
}

Roaring SearchIndex::match(std::string_view query, std::optional<uint32_t> max_typos) const {
  std::vector<std::string> terms = query_terms(query);
  std::optional<Roaring> result;
  for (const std::string& t : terms) {
    // A budget the query gives holds whatever else is stored: another document holding the
    // term as typed must not take the typo matches away. (The score ranks exact ones first.)
    Roaring docs = max_typos ? fuzzy_term_postings(t, *max_typos).docs : exact_term_postings(t);
    // Dead numbers go before the emptiness test, so a term held only by removed documents still
    // falls back to typo matching.
    docs -= dead_;
    if (docs.isEmpty() && !max_typos) {
      // The budget is 0 below five bytes, which repeats the exact lookup, 1 up to eight and 2
      // beyond: "hello" may match within one typo.
      docs = fuzzy_term_postings(t, default_budget(t)).docs;
      docs -= dead_;
    }
    // An empty term set or an empty intersection ends the query at once.
    if (docs.isEmpty()) return Roaring();
    if (result) *result &= docs;
    else result = std::move(docs);
    if (result->isEmpty()) return Roaring();
  }
  if (!result) return Roaring();
  // Numbers past the document table can only come from a damaged file.
  if (!result->isEmpty() && result->maximum() >= doc_ids_.size())
    roaring_bitmap_remove_range_closed(&result->roaring, uint32_t(doc_ids_.size()), UINT32_MAX);
  return std::move(*result);
}

}  // namespace qd
