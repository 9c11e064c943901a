// The btree field indexes of a Database as one index kind: per (collection, field) an ordered
// map from key to ids, built from the collection's members and kept by every write (hash
// declarations share them), beside the read-only field index files a paged open loads. Kept
// in core: the store stamps system fields after this upkeep reads a payload, and rollback
// rebuilds them from the node table.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/field_index.h"
#include "core/field_index_file.h"
#include "format/ids.h"
#include "core/index_set.h"
#include "core/version_stamp.h"

namespace qd {

class FieldIndexes final : public Index {
 public:
  static constexpr IndexKind kKind = IndexKind::Field;

  // Creates (or rebuilds) the in-memory btree index of (collection, field) from the
  // collection's current members.
  void build(Database& db, CollectionHash collection, std::string_view field);
  // The same for each of `fields`, their build versions recorded at once.
  void build(Database& db, CollectionHash collection, std::span<const std::string> fields);
  // The in-memory btree index of the pair, or null.
  const BtreeIndex* btree_index(CollectionHash collection, std::string_view field) const;
  // Every built btree index by (collection, field).
  const BtreeIndexes& built() const { return btree_; }
  // Installs a built index as it was stored (a snapshot's entries), replacing one there.
  void install(CollectionHash collection, std::string field, BtreeIndex index);
  // Drops the built index of the pair (and its loaded file); nothing when there is none.
  void drop(CollectionHash collection, std::string_view field);
  // Moves the built index of (collection, from) to (collection, to), replacing any there;
  // nothing when there is none.
  void rename(CollectionHash collection, std::string_view from, std::string_view to);
  // The field index files a read-only or paged open loaded (load_field_index_files). They never change:
  // file_changed() lists the nodes written or removed since they were loaded.
  const FileFieldIndexes& files() const { return files_; }
  FileFieldIndexes& mutable_files() { return files_; }
  const absl::flat_hash_set<NodeId>& file_changed() const { return file_changed_; }
  // The damage a search found in a loaded file since the last call (Database::take_read_failure).
  std::optional<std::string> take_damage() const;
  // The index of the pair: in memory first, then the loaded files, else none. System fields
  // (_key, _id, ...) have none: the store stamps them after the index upkeep reads the payload.
  FieldIndexHandle find(CollectionHash collection, std::string_view field) const;
  // Whether the index of the pair, as its readers see it (a loaded file with the nodes changed
  // since it was written at their current keys), holds a number of 2^53 or more in magnitude:
  // its f64 keys may then put two integers (2^53 and 2^53 + 1) under one key, so its answers
  // are not those of a scan, which compares exactly, and the readers pass it over. False
  // without an index. The changed nodes are read once per change of the indexes.
  bool rounds_numbers(const Database& db, CollectionHash collection, std::string_view field) const;

  // The members of `collection` that its btree index on `field` lists under no key (their
  // member is an array or an object), in member order; empty without such an index. Worked
  // out once per change of the indexes and kept, so an ordered walk of the index can place
  // them without a pass over every entry.
  std::vector<NodeId> unlisted_members(const Database& db, CollectionHash collection, std::string_view field) const;
  // Whether every id that the btree index of (collection, field) lists is a stored node, so
  // that a walk may count an entry's ids without looking each one up. `lookups` is how many
  // lookups the caller would make instead; the check itself (one lookup per listed id) runs
  // once those requests add up to the size of the index since its last change, so asking
  // never costs more than twice the lookups it saves. False until then, and without an index.
  bool lists_live_nodes(const Database& db, CollectionHash collection, std::string_view field,
                        uint64_t lookups) const;

  // Whether every node that the btree index of (collection, field) lists under a whole-number
  // key (`whole_ids` gives them) holds the member written as an integer (5, not 5.0): the kind
  // of a SUM, which the index's f64 keys do not keep. Worked out by reading those members once
  // per change of the indexes, and kept; a member that cannot be read counts as no integer.
  bool whole_numbers_are_integers(const Database& db, CollectionHash collection, std::string_view field,
                                  absl::FunctionRef<std::vector<NodeId>()> whole_ids) const;

  // The index by member position: for each position of the collection's members in
  // working-set order (the member list's positions, holes included, while memory lists every
  // node; else the places of collection_node_ids), the member there (`ids`, 0 for a hole) and
  // the entry (numbered in key order) that lists it, or kNoEntry (a hole, or a member listed
  // under no key); and each entry's key. A loaded index file is read with the nodes changed
  // since it was written at their current keys. Valid until the next change of the indexes.
  // Worked out (one lookup per listed id) once the work the asks since the last change would
  // do without it (`work` each: ids looked up, payloads read) adds up to the members' count,
  // so it never costs more than twice what it saves; none before that, or without the index.
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct MemberEntries {
    std::vector<NodeId> ids;
    std::vector<uint32_t> entry_at;
    std::vector<const FieldKey*> keys;
    BtreeIndex from_file;  // the keys' home when the index is a loaded file
  };
  std::shared_ptr<const MemberEntries> member_entries(const Database& db, CollectionHash collection,
                                                      std::string_view field, uint64_t work) const;
  // The same index as each entry's members in working-set order: the positions of entry e
  // are positions[start[e], start[e + 1]), ascending, except that the null entry lists first
  // (ascending) the `absent` members without the member, then those holding null; `unlisted`
  // the positions of members listed under no key (arrays and objects), ascending. Worked out
  // with member_entries, under the same rule (the null entry's payloads are read once).
  // Writes on a database with loaded index files change the indexes too, for these facts.
  struct MemberOrder {
    std::shared_ptr<const MemberEntries> entries;
    std::vector<uint32_t> start;
    std::vector<uint32_t> positions;
    uint32_t absent = 0;
    std::vector<uint32_t> unlisted;
  };
  std::shared_ptr<const MemberOrder> member_order(const Database& db, CollectionHash collection, std::string_view field,
                                                  uint64_t work) const;

  void add_member_names(std::vector<std::string_view>& names) const override;
  void on_put(Database& db, const IndexPut& put) override;
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  void rebuild(Database& db) override;
  void on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                             std::span<const NodeId> members) override;
  void on_collection_dropping(Database& db, CollectionHash collection) override;
  // Indexes built since begin_undo go; those built before are rebuilt where their entries
  // may have moved, or where they were dropped or renamed away.
  void begin_undo(const Database& db) override;
  void end_undo() override { built_at_undo_.clear(); }
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) override;
  void trim() override;
  // One file per built index (Recorded), only with payloads on disk, since only then does the
  // snapshot point at them; every other field index file of the directory is retired, those of
  // dropped indexes and of dropped or renamed collections.
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override;
  // With `how.from_files`: load_field_index_files, of the files of the btree and hash
  // indexes the catalog declares that `how.recorded_files` lists (all of them without it).
  // Without: the in-memory index of each such recorded file that reads whole and that the
  // snapshot did not give.
  Status load(Database& db, const IndexFileReader& files, const IndexOpen& how) override;

 private:
  BtreeIndexes btree_;
  FileFieldIndexes files_;
  absl::flat_hash_set<NodeId> file_changed_;
  std::vector<FieldIndexKey> built_at_undo_;
  // Taken afresh by every change of a btree index (writes, builds, drops, renames, rollback);
  // what unlisted_members worked out is current while it holds.
  uint64_t stamp_ = fresh_version_stamp();
  void changed() { stamp_ = fresh_version_stamp(); }
  // What the readers of one index worked out at a stamp.
  struct Facts {
    uint64_t stamp = 0;
    std::optional<std::vector<NodeId>> unlisted;
    uint64_t lookups = 0;  // asked for by lists_live_nodes since the stamp
    std::optional<uint64_t> listed;  // ids listed, all keys together
    std::optional<bool> live;
    uint64_t entry_work = 0;
    std::shared_ptr<const MemberEntries> entries;
    std::shared_ptr<const MemberOrder> order;
    std::optional<bool> whole_integers;
    std::optional<bool> changed_round;  // a loaded file's changed nodes hold a rounding key
  };
  mutable std::mutex facts_mutex_;
  mutable absl::flat_hash_map<FieldIndexKey, Facts> facts_;
  // The entries of a loaded file with the nodes changed since at their current keys.
  BtreeIndex current_entries(const Database& db, const FieldIndexKey& key, const FieldIndex& file) const;
  // The facts of the pair at the current stamp (fresh ones when the stamp moved on).
  Facts& facts(CollectionHash collection, std::string_view field) const;
  // member_entries under facts_mutex_.
  std::shared_ptr<const MemberEntries> member_entries_locked(const Database& db, CollectionHash collection,
                                                             std::string_view field, uint64_t work) const;
};

// The database's field indexes (installed with it).
const FieldIndexes& field_indexes(const Database& db);
FieldIndexes& field_indexes(Database& db);

// Whether `name` stands for a field index file: the names the loader takes.
bool is_field_index_file_name(std::string_view name);

// Loads each field index file among `files` into db's table of file field indexes under the
// (collection hash, field) its name gives, replacing one held there; other names and files
// that are no field index (shorter than the header, another magic) are passed over. Files
// that cannot be listed load nothing. The in-memory btree indexes stay as they are. Errors:
// the OS error of a file that exists but cannot be read; an invalid-data error naming a file
// whose header is a field index's but whose entries do not fit it. The files loaded before
// an error stay. With `only`, the names it holds and no others.
// With `fetch_whole`, each file is read whole through files.read() and checked whole, and
// one that cannot be read or does not check out is passed over (a remote database's).
// A file read in place that `how` records is summed against that record on first use.
Status load_field_index_files(Database& db, const IndexFileReader& files,
                              const absl::flat_hash_set<std::string>* only = nullptr, bool fetch_whole = false,
                              const IndexOpen* how = nullptr);

}  // namespace qd
