// The search indexes by collection name of a Database, with their share of the per-node upkeep.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "format/ids.h"
#include "index/search_index.h"

namespace qd {

class Database;
class NodeData;
class OldMembers;
struct IndexPut;
struct TableSchema;

struct SearchIndexes {
  // One index per collection name, over the fields of all the collection's declarations.
  absl::flat_hash_map<std::string, SearchIndex> indexes;
  // Every field some declaration names: a put hands these members to the upkeep, also for
  // a collection whose index is not built yet.
  std::vector<std::string> declared_fields;
  // Documents changed in place per collection since deferral began; past a share of the
  // index the collection is queued for one rebuild instead.
  absl::flat_hash_map<std::string, size_t> deferred_changes;

  void refresh_declared_fields(const Database& db);

  const SearchIndex* find(std::string_view collection) const {
    auto it = indexes.find(std::string(collection));
    return it == indexes.end() ? nullptr : &it->second;
  }

  void add_member_names(std::vector<std::string_view>& names) const;
  // A put, with the old payload's members to tell which indexed members it changes.
  void on_put(Database& db, const IndexPut& put, OldMembers& was);
  void on_remove(Database& db, NodeId id, const NodeData& old);
};

// The fields a collection's search index covers: those of every declaration, in the order
// they were first declared.
std::vector<std::string> search_fields_of(const TableSchema& schema);
// The search index of the collection built over search_fields_of; nothing when it declares
// none or has no member list.
void update_search_indexes_for(Database& db, std::string_view collection);
// Every declaring collection's index built afresh; the others go.
void rebuild_all_search_indexes(Database& db);
// A collection renamed: its index moves to the new name when the renamed table declares
// one (its documents and their members are unchanged), else it goes.
void rename_search_index(Database& db, CollectionHash from, CollectionHash to);
// The collection's search index goes; nothing when it has none.
void drop_search_index(Database& db, std::string_view collection);

// The index of a collection built whole from its members' payloads (the reference the
// upkeep keeps equal); none when the database holds no member list for the collection.
std::optional<SearchIndex> build_search_index(const Database& db, std::string_view collection,
                                              const std::vector<std::string>& fields);

}  // namespace qd
