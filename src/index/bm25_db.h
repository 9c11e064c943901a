// The BM25 indexes by field name of a Database, with their share of the per-node upkeep.
//
// An index of field f covers every node of the database whose payload holds a string under
// the top-level key f, whatever its collection, for as long as some table declares a bm25
// index on f. Writes keep it in place (add or remove one document), so that it always
// equals a fresh build from the payloads; a deferred batch that grows large queues one
// rebuild instead.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "format/ids.h"
#include "index/bm25_index.h"

namespace qd {

class Database;
class NodeData;
class OldMembers;
struct IndexPut;

struct Bm25Indexes {
  // Filled in on first use for the fields in `unbuilt` (bm25_index_of), hence mutable.
  mutable absl::flat_hash_map<std::string, Bm25Index> by_field;
  // Declared fields left for the first query that needs them; a build that could not read
  // every payload leaves its field here.
  mutable absl::flat_hash_set<std::string> unbuilt;
  // Documents changed in place per field since deferral began; past a share of the index
  // the field is queued for one rebuild instead.
  absl::flat_hash_map<std::string, size_t> deferred_changes;

  void add_member_names(std::vector<std::string_view>& names) const;
  // A put, with the old payload's members to tell which indexed members it changes.
  void on_put(Database& db, const IndexPut& put, OldMembers& was);
  void on_remove(Database& db, NodeId id, const NodeData& old);
  // Postings, term texts and slots, document maps and lengths of every index.
  uint64_t memory_bytes() const;
  // The end of a deferral: each queued field rebuilt once.
  void flush(Database& db, const absl::flat_hash_set<std::string>& fields);
};

// The database's BM25 index of a field built from every node, its build version recorded,
// and bm25.bin written anew in a database with a directory.
void build_bm25_index(Database& db, std::string_view field);
// After the field's declarations changed: kept while some table declares it, else gone.
// Nothing is built: the index holds every node with the field, whatever its collection,
// and follows every write, so it is what a build would make. (A build of only the
// declaring collections would take in the others again at their next write, so its
// answers would hang on write history.)
void rebuild_collection_bm25(Database& db, std::string_view field);
// Every declared field's index built afresh; undeclared ones go.
void rebuild_all_bm25_indexes(Database& db);
// Every declared field left to be built by the first query that needs its index.
void defer_all_bm25_indexes(Database& db);
// Drops every BM25 index whose field no table declares any more (after DROP TABLE).
void drop_undeclared_bm25_indexes(Database& db);
// The BM25 index of a field, built now when it was left for its first use; null when there
// is none, or when its build could not read every payload (the read failure says why).
const Bm25Index* bm25_index_of(const Database& db, std::string_view field);

// Every live node whose field text holds a query term, with its score, best first (ties by
// ascending id). Empty without an index.
std::vector<Bm25Hit> bm25_scores(const Database& db, std::string_view field, std::string_view query);

// The bm25.bin image of every BM25 index (records by ascending field name); empty when the
// database has none, so an existing file is left alone. Nothing reads the file back: every
// open builds the indexes from the payloads.
std::string bm25_file_bytes(const Database& db);

// DB.bm25_search: the best `top_k` matches whose nodes exist, best first. Nodes gone from
// the database are dropped before the cut, so top_k pairs come back whenever that many
// live matches exist. Empty without an index or for top_k 0.
std::vector<Bm25Hit> bm25_search_impl(const Database& db, std::string_view field, std::string_view query,
                                      size_t top_k);

}  // namespace qd
