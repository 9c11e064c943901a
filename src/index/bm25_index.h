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

#include "core/ids.h"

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

struct Bm25Index {
  std::vector<uint32_t> doc_lengths;  // by document number; never shrinks
  std::string name;
  uint64_t doc_count = 0;  // live documents
  double avg_doc_len = 1.0;
  std::string postings;
  absl::flat_hash_map<std::string, Bm25Block> term_dir;
  absl::flat_hash_map<NodeId, size_t> doc_numbers;  // live documents only
  uint64_t total_len = 0;
  // The distinct terms of each live document by document number, so a removal can take
  // the document's postings out instead of leaving them to count in df.
  std::vector<std::vector<std::string>> doc_terms;
  // Bytes of `postings` no longer reached from `term_dir`; the buffer is laid out afresh
  // once they outweigh the live blocks.
  uint64_t dead_bytes = 0;

  // Every live document holding a known query term, best first (ties by ascending id).
  std::vector<Bm25Hit> score_query(std::string_view query) const;
  // The first k entries of score_query.
  std::vector<Bm25Hit> search(std::string_view query, size_t k) const;
  // The entries of score_query in no particular order.
  std::vector<Bm25Hit> unsorted_scores(std::string_view query) const;
  // Indexes `text` under `id`; a document already held under `id` is replaced whole.
  void add_document(NodeId id, std::string_view text);
  // Takes the document out, its postings included; false when `id` is not held.
  bool remove_document(NodeId id);

 private:
  void write_block(const std::string& term, const std::vector<std::pair<NodeId, uint32_t>>& list);
  void relayout();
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
