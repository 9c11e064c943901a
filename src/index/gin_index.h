// Trigram index of one top-level string member: trigram key -> bitmap of document numbers,
// where a document number is a position in `doc_ids`. Every string is a document, even one
// too short to hold a trigram, so that a pattern without trigrams (which every such string
// may match) gets all of them back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"
#include "format/ids.h"
#include "util/result.h"

namespace qd {

class GinIndex {
 public:
  GinIndex() = default;
  explicit GinIndex(std::string name) : name_(std::move(name)) {}

  // A later pair of an id replaces its earlier string.
  static GinIndex build(const std::vector<std::pair<NodeId, std::string>>& pairs, std::string name);

  // Indexes `text` as the string of `id`, replacing the string it had.
  void add(NodeId id, std::string_view text);
  // Forgets `id`; false when it was not indexed. Its number is only marked gone, so a removal
  // costs no posting; past a share of the index the numbers are made dense again (compact).
  bool remove(NodeId id);

  // Moves `id` from the string it was indexed with (`was`; none: unknown or not a document)
  // to `now` (none: no longer one), touching only the postings of the trigrams that differ
  // when both are known. Gives the answers of remove() then add(), in a cost that does not
  // grow with the index.
  void update(NodeId id, std::optional<std::string_view> was, std::optional<std::string_view> now);
  // Numbers the live documents densely in their order and drops the removed ones from the
  // postings.
  void compact();

  // The ids whose string may match the LIKE or ILIKE pattern, in document order; a superset
  // of the matches, to be confirmed with like_matches / ilike_matches.
  std::vector<NodeId> candidates(std::string_view pattern, std::optional<size_t> limit = std::nullopt) const;
  // The document numbers that may match the pattern: the intersection of its trigrams'
  // postings, smallest first. None when the pattern has no trigram (every document may
  // match); empty when some trigram occurs nowhere.
  std::optional<Roaring> candidate_docs(std::string_view pattern) const;
  // The document number of an indexed id.
  std::optional<uint32_t> doc_of(NodeId id) const {
    auto it = doc_of_.find(id);
    if (it == doc_of_.end()) return std::nullopt;
    return it->second;
  }

  const std::string& name() const { return name_; }
  // By document number, removed ones included until the next compact().
  const std::vector<NodeId>& doc_ids() const { return doc_ids_; }
  // The live documents.
  size_t doc_count() const { return doc_of_.size(); }
  size_t posting_count() const;
  // The live document numbers under a trigram key (empty when the key has none).
  std::vector<uint32_t> posting(uint32_t key) const;

  // One record of gin.bin, appended to out; fails for a name longer than 65,535 bytes.
  Status encode(std::string& out) const;

 private:
  friend Result<std::vector<GinIndex>> decode_gin_file(std::string_view bytes);

  // Documents added under a key since they last went into its bitmap, held in the hash slot
  // itself: a put then touches one small slot per trigram rather than a bitmap's containers
  // (each a cache miss in an index of long texts), and a full tail goes in at once.
  struct Tail {
    uint32_t count = 0;
    uint32_t docs[14];  // with the key and the count, one cache line
  };
  // Adds `doc` under `key`, through its tail.
  void append(uint32_t key, uint32_t doc);
  // Moves the key's tail into its bitmap (made when missing); every tail, for settle_all.
  void settle(uint32_t key);
  void settle_all();
  // The key's documents, its tail included: its bitmap, or `scratch` filled with both; null
  // when the key has none.
  const Roaring* postings_of(uint32_t key, Roaring& scratch) const;

  std::string name_;
  std::vector<NodeId> doc_ids_;
  absl::flat_hash_map<NodeId, uint32_t> doc_of_;
  absl::flat_hash_map<uint32_t, Roaring> postings_;
  absl::flat_hash_map<uint32_t, Tail> tails_;  // a tail may be empty, a bitmap never is
  Roaring dead_;  // numbers of removed documents, still in `doc_ids_` and the postings
};

inline constexpr std::string_view kGinMagic = "QDGIN001";
inline constexpr uint32_t kGinSectionVersion = 4;

// The whole of gin.bin: magic, count, one record per index.
Result<std::string> encode_gin_file(const std::vector<const GinIndex*>& indexes);
// Reads gin.bin from untrusted bytes; every length, offset and bitmap is checked, and any
// fault gives an error. A name read twice: the later record wins. Bytes after the last
// record are ignored.
Result<std::vector<GinIndex>> decode_gin_file(std::string_view bytes);

}  // namespace qd
