// BM25 ranking over one text field: postings kept delta- and LEB128-encoded in one buffer,
// Okapi BM25 scoring (k1 1.2, b 0.75, idf with one added inside the logarithm), per-document
// add and remove, and the bm25.bin record form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"

namespace qd {

struct Bm25Block {
  uint64_t offset = 0;  // in `postings`, a multiple of 8
  uint32_t length = 0;  // the 4-byte count and the varints
};

struct Bm25Hit {
  NodeId id = 0;
  double score = 0.0;
  bool operator==(const Bm25Hit&) const = default;
};

// The order of bm25_search's hits: the higher score first, equal scores by node id, as every
// ORDER BY a score ranks its rows (score_rank, query/score_order.h).
inline bool ranks_before(double score_a, NodeId id_a, double score_b, NodeId id_b) {
  return score_a != score_b ? score_a > score_b : id_a < id_b;
}

// One posting of the working form: a document number and the term's frequency in it.
struct Bm25Posting {
  uint32_t doc = 0;
  uint32_t tf = 0;
};

// A term's postings in ascending document number. Postings of removed documents stay until
// the next renumbering; `live` counts the others and is the term's df.
struct Bm25Term {
  std::vector<Bm25Posting> list;
  uint32_t live = 0;
};

// The block form of the postings: one LEB128 block per term, ascending NodeId inside a
// block, blocks in ascending term order at 8-byte aligned offsets.
struct Bm25Blocks {
  std::string postings;
  absl::flat_hash_map<std::string, Bm25Block> term_dir;
};

// A score table by document number for one scoring, zero outside it: reused, so a query
// costs its postings rather than the size of the index.
struct Bm25Scratch {
  std::vector<double> score;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> touched;
};

// Writes append postings to the end of the terms' lists (a new document gets the next
// number), so a put costs its own words rather than the length of their lists; scoring
// walks the lists in document-number order into a dense table.
struct Bm25Index {
  std::vector<uint32_t> doc_lengths;  // by document number
  std::string name;
  uint64_t doc_count = 0;  // live documents
  double avg_doc_len = 1.0;
  absl::flat_hash_map<NodeId, size_t> doc_numbers;  // live documents only
  uint64_t total_len = 0;

  absl::flat_hash_map<std::string, uint32_t> term_ids;
  std::vector<std::string> term_names;  // by term id
  std::vector<Bm25Term> terms;          // by term id
  std::vector<NodeId> doc_ids;          // by document number
  std::vector<uint8_t> live;            // by document number
  // The distinct term ids of each document: those of document d from doc_term_start[d] to
  // doc_term_start[d + 1].
  std::vector<uint32_t> doc_term_ids;
  std::vector<uint64_t> doc_term_start = {0};
  uint64_t dead_docs = 0;  // numbered documents no longer live

  // Every live document holding a known query term, best first (ties by ascending id).
  std::vector<Bm25Hit> score_query(std::string_view query) const;
  // The first k entries of score_query.
  std::vector<Bm25Hit> search(std::string_view query, size_t k) const;
  // The entries of score_query whose score reaches the k-th best, ties with it included, in
  // no particular order: the first k of any tie-break are among them.
  std::vector<Bm25Hit> best_with_ties(std::string_view query, size_t k) const;
  // The entries of score_query in no particular order.
  std::vector<Bm25Hit> unsorted_scores(std::string_view query) const;
  // Indexes `text` under `id`; a document already held under `id` is replaced whole.
  void add_document(NodeId id, std::string_view text);
  // Takes the document out: it no longer counts in N, df or the lengths; false when `id`
  // is not held.
  bool remove_document(NodeId id);
  // The block form of the live postings (bm25.bin's offsets and lengths point into it).
  Bm25Blocks blocks() const;
  // Where each live term's block lies in blocks().postings, terms (by id) in ascending order,
  // without laying the postings out.
  std::vector<std::pair<uint32_t, Bm25Block>> block_directory() const;
  // Between these two, added documents only note their terms; the postings lists are laid
  // out once at the end, each at its final size. Queries wait for the end.
  void begin_bulk();
  void end_bulk();

 private:
  using Postings = std::vector<std::pair<NodeId, uint32_t>>;
  // The ids of the terms with live postings, in ascending term order.
  std::vector<uint32_t> live_terms_in_order() const;
  // Term t's live postings as (NodeId, tf), ascending NodeId.
  void live_postings(uint32_t t, Postings& list) const;

  bool bulk_ = false;
  // Working buffers, reused from call to call (calls never overlap: the interpreter lock is
  // held for each).
  mutable Bm25Scratch scratch_;
  std::string lower_buf_;
  std::vector<std::string_view> token_buf_;
  std::vector<uint32_t> id_buf_;
  size_t bulk_first_ = 0;          // doc_term_ids entries from here on came in the bulk
  std::vector<uint32_t> bulk_tf_;  // their frequencies
  template <class Visit>
  void accumulate(std::string_view query, Visit&& visit) const;
  void renumber();
};

// Builds an index from (id, text) documents in the given order; document numbers follow
// that order. An id given again replaces its earlier text.
Bm25Index bm25_build(std::string name, std::span<const std::pair<NodeId, std::string>> docs);

// The postings of the block at (offset, length): (id, term frequency) in stored order.
// Empty when the block lies outside the buffer or is shorter than its count; a varint that
// does not decode ends the list.
std::vector<std::pair<NodeId, uint32_t>> decode_postings(std::string_view postings, uint64_t offset,
                                                         uint32_t length);
// (value, bytes used), or nullopt when the bytes end first or the tenth byte continues.
std::optional<std::pair<uint64_t, size_t>> decode_leb128_u64(std::string_view bytes);

// ---- bm25.bin ----

inline constexpr std::string_view kBm25FileMagic = "QDBM2501";

// One index record as the file holds it (the postings buffer is not in the file).
struct Bm25FileRecord {
  std::string name;
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
  std::vector<uint32_t> doc_lengths;
  std::vector<std::pair<NodeId, uint32_t>> doc_numbers;  // ascending id
  std::vector<std::pair<std::string, Bm25Block>> terms;
};

// The whole file: magic, record count, one record per index. A name or term longer than
// 65,535 bytes (u16 lengths) is left out with its record or its entry.
std::string encode_bm25_file(std::span<const Bm25Index* const> indexes);
// nullopt when any count, length or document number runs past the data or is out of range,
// or when bytes are left over.
std::optional<std::vector<Bm25FileRecord>> decode_bm25_file(std::string_view bytes);

}  // namespace qd
