// The GIN indexes by field name, and the trigram signature map of a Database, with their share of the per-node upkeep.
//
// A GIN index of field f holds every node of the database whose top-level member f is a
// string, whichever collection it sits in and whichever tables declare f: the Like step
// serves any working set from it. Puts and removals keep it node by node (or queue one
// rebuild while text-index rebuilds are deferred). The signature map of USING gist is not
// kept: the first write after its build drops it, and LIKE then reads the GIN index or scans.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_set.h>

#include "format/ids.h"
#include "index/gin_index.h"

namespace qd {

class Database;
class JsonValue;
class NodeData;
class OldMembers;
struct IndexPut;

// 96-bit trigram signature: bit (key mod 96) of every trigram of the string.
struct TrigramSignature {
  uint64_t low = 0;   // bits 0 to 63
  uint64_t high = 0;  // bits 64 to 95, in the low 32 bits
  // Whether every bit of `pattern` is set here.
  bool covers(const TrigramSignature& pattern) const {
    return (pattern.low & ~low) == 0 && (pattern.high & ~high) == 0;
  }
};

// The signature of a text's trigrams, or of a LIKE pattern's (like_pattern_trigrams); none
// when there is no trigram.
std::optional<TrigramSignature> text_signature(std::string_view text);
std::optional<TrigramSignature> pattern_signature(std::string_view pattern);

// The signatures of one path's strings, by node.
struct GistIndex {
  std::string path;
  absl::flat_hash_map<NodeId, TrigramSignature> signatures;
};

// Appends (id, string) to the group of the path of every string leaf of `value` ("k",
// "p.k", "p[i]"; "<root>" for the empty path), arrays in order, objects in key order.
void collect_string_leaves(const JsonValue& value, const std::string& path,
                           absl::flat_hash_map<std::string, std::vector<std::pair<NodeId, std::string>>>& groups,
                           NodeId id);

// The nodes written while rebuilds are deferred, each with the string the index holds for
// it (none: not a document), so that the flush brings just those up to date. Past a share
// of the index it gives up (`whole`) and the flush builds the index again from every node.
struct GinPending {
  absl::flat_hash_map<NodeId, std::optional<std::string>> indexed;
  bool whole = false;
};

struct GinIndexes {
  absl::flat_hash_map<std::string, GinIndex> by_field;
  // By field: the indexes whose upkeep waits for the flush; they are stale until then.
  absl::flat_hash_map<std::string, GinPending> pending;
  // The signature map of the last CREATE INDEX ... USING gist, by path; emptied by the
  // first write after it, since nothing keeps it.
  absl::flat_hash_map<std::string, GistIndex> gist;
  // The top-level members the signature map read, named to the writers so that every
  // rewrite of them reaches the upkeep that drops the map.
  std::vector<std::string> gist_roots;

 private:
  mutable absl::node_hash_set<std::string> stable_names_;
  std::string_view stable_name(const std::string& name) const { return *stable_names_.insert(name).first; }

 public:

  const GinIndex* find(std::string_view field) const {
    auto it = by_field.find(std::string(field));
    return it == by_field.end() ? nullptr : &it->second;
  }
  // The index of the field when it is current (no upkeep waiting for a flush).
  const GinIndex* find_current(std::string_view field) const {
    return pending.contains(std::string(field)) ? nullptr : find(field);
  }
  const GistIndex* find_gist(std::string_view path) const {
    auto it = gist.find(std::string(path));
    return it == gist.end() ? nullptr : &it->second;
  }

  // Names point into a set that only grows: a write batch holds them while its upkeep may
  // add indexes (rehashing `by_field`) or end the signature map.
  void add_member_names(std::vector<std::string_view>& names) const;
  // A put, with the old payload's members to tell which indexed members it changes.
  void on_put(Database& db, const IndexPut& put, OldMembers& was);
  void on_remove(Database& db, NodeId id, const NodeData& old);

  // The write of node `id` to the members `now_value` (null: a removal), applied to every
  // index whose member it changes or noted for the flush; `was` reads the members before.
  void upkeep(Database& db, NodeId id, const JsonValue* now_value, OldMembers& was);
  // Brings the index of the field up to date from what was noted while deferred; false
  // (nothing done) when it must be built whole.
  bool catch_up(const Database& db, const std::string& field);
};

// A GIN index of `field` over every node of the database (no build version recorded).
GinIndex gin_index_from_nodes(const Database& db, std::string_view field);

// The database's GIN index of a field built (or brought up to date after a deferral) and its
// build version recorded; a field no table declares any longer loses its index instead.
void build_gin_index(Database& db, std::string_view field);
// After the field's declarations changed: the index stays while some table declares it.
void rebuild_collection_gin(Database& db, std::string_view field);
// Every declared field's index built afresh; the others and the signature map go.
void rebuild_all_gin_indexes(Database& db);
// The signature map of USING gist, from every node's string leaves.
void build_gist_indexes(Database& db);

}  // namespace qd
