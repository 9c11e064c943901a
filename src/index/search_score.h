// SEARCH_SCORE: the ranking score of one node for a query text, from the search index that
// holds the node. A scorer lives for one query: it decodes each postings list it needs once
// and then answers every node with membership tests.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "index/search_index.h"

namespace qd {

class Database;

// The score of one document of one index for one query, with the postings it reads cached.
class SearchDocScorer {
 public:
  SearchDocScorer(const SearchIndex& index, std::string_view query);
  double score(uint32_t doc);
  // Every document that may score above 0: those holding a query term as typed or within
  // the typos score() allows it (dead documents among them too).
  Roaring scored_docs();

 private:
  struct TermPostings {
    std::optional<Roaring> exact;
    std::optional<SearchIndex::Fuzzy> fuzzy[2];  // distance 1, 2
    absl::flat_hash_map<uint8_t, Roaring> fields;
    std::optional<std::vector<std::pair<uint16_t, Roaring>>> positions;
  };
  TermPostings& of(const std::string& term) { return cache_[term]; }
  const Roaring& exact(const std::string& term);
  const SearchIndex::Fuzzy& fuzzy(const std::string& term, uint32_t distance);
  const Roaring& field(const std::string& term, uint8_t field_byte);
  // Whether score() looks for `term` within `distance` typos.
  static bool fuzzy_allowed(const std::string& term, uint32_t distance) {
    return term.size() > (distance == 1 ? 4u : 8u);
  }
  // The first field (0 .. F-1) whose postings of the term hold the document; F when none.
  size_t first_field(const std::string& term, uint32_t doc);
  // The position buckets of a match list in the document, term by term (not merged).
  void search_term_postings_next(const std::vector<std::string>& list, uint32_t doc,
                                 std::vector<uint16_t>& out);

  const SearchIndex& index_;
  std::vector<std::string> terms_;
  // Node-based: a term's entry stays put while entries for other terms are added.
  std::unordered_map<std::string, TermPostings> cache_;
};

// The score of one document for a query, on its own (a scorer for a single use).
double score_document(const SearchIndex& index, std::string_view query, uint32_t doc);

// SEARCH_SCORE over the database's search indexes: the index that holds the node scores it;
// a node that no index holds scores 0.
class SearchScorer {
 public:
  explicit SearchScorer(const Database& db) : db_(db) {}
  double score(std::string_view query, uint64_t node) const;

 private:
  const Database& db_;
  mutable absl::flat_hash_map<std::pair<const SearchIndex*, std::string>, std::unique_ptr<SearchDocScorer>> scorers_;
};

}  // namespace qd
