/*
 * Scores one document against a query's distinct terms, caching each term's exact, fuzzy,
 * per-field and position postings in a SearchDocScorer so repeated score() calls on one index and
 * query reuse them. The score sums criteria weighted by falling powers of ten: share of terms
 * matched, typos, proximity of adjacent query terms, earliest field, and how closely a field's
 * length matches the query. SearchScorer keeps one scorer per index and query text and scores a
 * node in the first search index that holds it.
 */
#include "index/search_score.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "index/text_indexes.h"

namespace qd {

SearchDocScorer::SearchDocScorer(const SearchIndex& index, std::string_view query)
    : index_(index), terms_(SearchIndex::query_terms(query)) {}

const Roaring& SearchDocScorer::exact(const std::string& term) {
  TermPostings& p = of(term);
  if (!p.exact) p.exact = index_.exact_term_postings(term);
  return *p.exact;
}

const SearchIndex::Fuzzy& SearchDocScorer::fuzzy(const std::string& term, uint32_t distance) {
  TermPostings& p = of(term);
  // Distances 1 and 2 use slots 0 and 1.
  auto& slot = p.fuzzy[distance - 1];
  if (!slot) slot = index_.fuzzy_term_postings(term, distance);
  return *slot;
}

const Roaring& SearchDocScorer::field(const std::string& term, uint8_t field_byte) {
  TermPostings& p = of(term);
  auto it = p.fields.find(field_byte);
  if (it == p.fields.end()) it = p.fields.emplace(field_byte, index_.field_postings(term, field_byte)).first;
  return it->second;
}

// Returns the lowest field index whose postings hold the document, or the field count when none
// does.
size_t SearchDocScorer::first_field(const std::string& term, uint32_t doc) {
  const size_t nf = index_.fields().size();
  for (size_t f = 0; f < nf; ++f)
    if (field(term, uint8_t(f)).contains(doc)) return f;
  return nf;
}

void SearchDocScorer::search_term_postings_next(const std::vector<std::string>& list, uint32_t doc,
                                                std::vector<uint16_t>& out) {
  out.clear();
  for (const std::string& t : list) {
    TermPostings& p = of(t);
    if (!p.positions) p.positions = index_.position_postings(t);
    for (const auto& [bucket, docs] : *p.positions)
      if (docs.contains(doc)) out.push_back(bucket);
  }
}

// Each term counts as matched exactly, or at the smallest allowed distance up to 2, adding that
// distance as typos. lists keeps the terms that matched, for proximity.
double SearchDocScorer::score(uint32_t doc) {
  const size_t n = terms_.size();
  const size_t nf = index_.fields().size();
  uint32_t matched = 0, typos = 0;
  size_t best = nf;
  std::vector<std::vector<std::string>> lists(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& q = terms_[i];
    if (exact(q).contains(doc)) {
      lists[i] = {q};
      ++matched;
      best = std::min(best, first_field(q, doc));
      continue;
    }
    for (uint32_t distance = 1; distance <= 2; ++distance) {
      if (!fuzzy_allowed(q, distance)) break;
      const SearchIndex::Fuzzy& fz = fuzzy(q, distance);
      if (!fz.docs.contains(doc)) continue;
      lists[i] = fz.terms;
      ++matched;
      typos += distance;
      for (const std::string& t : fz.terms) {
        if (best == 0) break;
        best = std::min(best, first_field(t, doc));
      }
      break;
    }
  }
  if (matched == 0) return 0.0;

  double proximity;
  if (n < 2) {
    proximity = 1'000'000.0;
  } else {
    double sum = 0;
    uint32_t counted = 0;
    std::vector<uint16_t> a, c;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (lists[i].empty() || lists[i + 1].empty()) continue;
      search_term_postings_next(lists[i], doc, a);
      search_term_postings_next(lists[i + 1], doc, c);
      if (a.empty() || c.empty()) continue;
      int best_gap = std::numeric_limits<int>::max();
      for (uint16_t x : a)
        for (uint16_t y : c) best_gap = std::min(best_gap, std::abs(int(x) - int(y)));
      // Buckets {0, 3} against {2} give a gap of 1 and add 0.5; with no pair counted, proximity is
      // 500000.
      sum += 1.0 / (double(best_gap) + 1.0);
      ++counted;
    }
    proximity = counted ? sum / double(counted) * 1'000'000.0 : 500'000.0;
  }

  // With three fields and best field 1 this gives 500.
  const double attribute = nf >= 2 && best < nf ? (1.0 - double(best) / (double(nf) - 1.0)) * 1000.0 : 1000.0;

  double exactness = 0.0;
  std::span<const uint16_t> lengths = index_.field_lengths(doc);
  const uint16_t nn = uint16_t(n);
  // A field whose length equals the query's term count scores 1; otherwise with two terms and a
  // shortest non-empty field of 4, exactness is 0.5.
  if (std::find(lengths.begin(), lengths.end(), nn) != lengths.end()) {
    exactness = 1.0;
  } else {
    uint16_t smallest = 0;
    for (uint16_t c : lengths)
      if (c != 0 && (smallest == 0 || c < smallest)) smallest = c;
    if (smallest > nn) exactness = double(nn) / double(smallest);
  }

  const double m = double(matched);
  // Two matched terms with one typo give 1 - 1/4 = 0.75 on the typo criterion.
  return ((((1.0 - double(typos) / (m + m)) * 1e9 + (m / double(n)) * 1e12) + proximity) + attribute) + exactness;
}

// Dead numbers are included, as the postings hold them.
Roaring SearchDocScorer::scored_docs() {
  Roaring out;
  for (const std::string& q : terms_) {
    out |= exact(q);
    for (uint32_t distance = 1; distance <= 2 && fuzzy_allowed(q, distance); ++distance) out |= fuzzy(q, distance).docs;
  }
  return out;
}

double score_document(const SearchIndex& index, std::string_view query, uint32_t doc) {
  return SearchDocScorer(index, query).score(doc);
}

double SearchScorer::score(std::string_view query, uint64_t node) const {
  const TextIndexes* ti = text_indexes(db_);
  if (!ti) return 0.0;
  for (const auto& [name, index] : ti->search.indexes) {
    auto doc = index.doc_of(node);
    if (!doc) continue;
    // The key is the index's address and the query text, so each index gets its own cached scorer.
    auto key = std::make_pair(&index, std::string(query));
    auto it = scorers_.find(key);
    if (it == scorers_.end()) it = scorers_.emplace(key, std::make_unique<SearchDocScorer>(index, query)).first;
    return it->second->score(*doc);
  }
  return 0.0;
}

}  // namespace qd
