// The typo-tolerant search index of one collection: documents made of the string values of
// the indexed fields, cut into terms, and three key maps (term; term and field; term and
// position bucket) whose values point into Roaring postings of document numbers.
//
// Writes are kept incrementally: a new document goes into a small ordered delta beside the
// built maps, a removed one is marked dead, and compact() folds both into fresh maps once
// they grow. Every answer (match sets, scores) is the one a whole rebuild would give; only
// document numbers differ, and they never leave the index.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "format/ids.h"
#include "index/search_postings.h"
#include "util/json.h"

namespace qd {

// The kept tokens of a text in order, each with its ordinal among the kept tokens.
std::vector<std::pair<std::string, uint32_t>> tokenize_positions(std::string_view text);

class SearchIndex {
 public:
  explicit SearchIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  // The document of `id` from `value` (an object holding at least the indexed members; any
  // other value indexes every field as empty), replacing the one it had.
  void add_document(NodeId id, const JsonValue& value);
  // Forgets the document of `id`; false when it had none.
  bool remove_document(NodeId id);
  // Whether the delta (by tokens, against the maps') or the removals (by documents) have grown
  // enough to fold them in.
  bool wants_compaction() const;
  // Folds the delta and the removals into the maps, numbering the live documents densely
  // in their order.
  void compact();
  bool compacted() const { return delta_.empty() && dead_.isEmpty() && base_docs_ == doc_ids_.size(); }

  // ---- queries ----
  // The distinct terms of a query, in order of first occurrence.
  static std::vector<std::string> query_terms(std::string_view text);
  // The live documents that hold every term of the query: with `max_typos`, each term
  // exactly or within that many typos; without, exactly or, when no live document holds it
  // so, within a budget by its length in bytes.
  Roaring match(std::string_view query, std::optional<uint32_t> max_typos) const;
  // The documents holding the term (dead ones included).
  Roaring exact_term_postings(std::string_view term) const;
  struct Fuzzy {
    Roaring docs;
    std::vector<std::string> terms;  // ascending byte order
  };
  // Every indexed term within `distance`, with the union of their documents; the exact
  // lookup alone when the automaton would be too large.
  Fuzzy fuzzy_term_postings(std::string_view term, uint32_t distance) const;
  // The documents holding `term` in the field with this field byte.
  Roaring field_postings(std::string_view term, uint8_t field_byte) const;
  // The position buckets of `term`, each with its documents.
  std::vector<std::pair<uint16_t, Roaring>> position_postings(std::string_view term) const;

  std::optional<uint32_t> doc_of(NodeId id) const {
    auto it = doc_of_node_.find(id);
    return it == doc_of_node_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  NodeId doc_id(uint32_t doc) const { return doc_ids_[doc]; }
  uint32_t doc_slots() const { return uint32_t(doc_ids_.size()); }
  size_t live_count() const { return doc_of_node_.size(); }
  // The kept-token counts of the document's fields; empty for a number beyond the table.
  std::span<const uint16_t> field_lengths(uint32_t doc) const;

  const std::vector<std::string>& fields() const { return fields_; }
  const std::vector<NodeId>& doc_ids() const { return doc_ids_; }
  const std::vector<uint16_t>& all_field_lengths() const { return field_lengths_; }
  const PostingsMap& term_map() const { return term_map_; }
  const PostingsMap& field_map() const { return field_map_; }
  const PostingsMap& position_map() const { return position_map_; }

  // An index as a file holds it (compacted): document ids, F counts per document, maps.
  static SearchIndex from_parts(std::vector<std::string> fields, std::vector<NodeId> doc_ids,
                                std::vector<uint16_t> field_lengths, PostingsMap term_map, PostingsMap field_map,
                                PostingsMap position_map);

 private:
  // A term's places in the delta's documents, in the order they were added (ascending
  // document numbers): a put appends, and the bitmaps are made when a query or a fold asks.
  struct DeltaPlace {
    uint32_t doc;
    uint16_t bucket;
    uint8_t field;
    bool operator==(const DeltaPlace&) const = default;
  };
  struct DeltaTerm {
    std::vector<DeltaPlace> places;
    Roaring docs() const;
    Roaring field_docs(uint8_t field) const;
    // Each position bucket with its documents, ascending buckets.
    std::vector<std::pair<uint16_t, Roaring>> buckets() const;
    // Each field byte with its documents, ascending field bytes.
    std::vector<std::pair<uint8_t, Roaring>> fields() const;
  };
  template <class Visit>
  void delta_fuzzy(const LevenshteinAutomaton& aut, Visit&& visit) const;
  const DeltaTerm* delta_term(std::string_view term) const;

  std::vector<std::string> fields_;
  std::vector<NodeId> doc_ids_;          // every document number, dead ones included
  std::vector<uint16_t> field_lengths_;  // fields_.size() per document number
  absl::flat_hash_map<NodeId, uint32_t> doc_of_node_;  // live documents only
  Roaring dead_;
  uint32_t base_docs_ = 0;  // documents the maps were built over
  // Kept tokens the maps were built over, and those added to the delta since: a fold costs
  // about the maps' size, so it waits until the delta is a share of them.
  uint64_t base_tokens_ = 0;
  uint64_t delta_tokens_ = 0;
  PostingsMap term_map_, field_map_, position_map_;
  absl::btree_map<std::string, DeltaTerm, std::less<>> delta_;
};

}  // namespace qd
