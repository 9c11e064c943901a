// UndoJournal: the before-images of the changes made while a write unit (a store call, a
// statement, a COMMIT) runs, so that a unit that fails can put the Database back as it was
// before it began.
//
// The Database owns one exactly while a unit runs (Database::begin_undo) and calls the
// before_* hooks from its mutation primitives just before they change anything; each hook
// appends records that restore the state the primitive is about to change. Rollback
// replays the records newest first, so each one meets the state its change left behind.
// Payload bytes are never copied: the payload store only appends and does not compact
// while a journal is open, so a node's old location still holds its old text, timestamps
// included; unlinked edges keep their metadata until the COMMIT ends. Member lists do not compact
// while a journal is open, so positions stay good for the undo. Indexes are not journaled:
// each kind follows the rollback itself (Index::roll_back), given the touched collections.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "catalog/catalog.h"
#include "core/edge_store.h"
#include "format/ids.h"
#include "core/member_list.h"
#include "core/node_table.h"
#include "format/ids.h"
#include "util/json.h"

namespace qd {

class Database;

class UndoJournal {
 public:
  // A node about to be stored under `id` (`old` is its entry, null for a new node), joining
  // the collection `new_collection` when `joins`; one that `stays` keeps its member place.
  void before_put(const Database& db, NodeId id, const NodeData* old, bool joins, CollectionHash new_collection,
                  bool stays = false);
  // The node `id` about to be removed with its edges; nothing when it is not stored.
  void before_remove(const Database& db, NodeId id);
  // The payload location of a node about to change (membership stays).
  void before_rewrite(NodeId id, const NodeData& node);
  // The from->to edges of the type about to be added or removed.
  void before_edges(const Database& db, std::string_view from, std::string_view to, std::string_view edge_type);
  // A plain link about to be appended (no metadata): its undo takes the newest such entry
  // out again, without copying the lists.
  void before_link(const Database& db, NodeId from, NodeId to, EdgeTypeHash type, std::string_view type_name);
  // A link with metadata `meta` about to be made (a new edge or a keyed replacement): what
  // it changes besides the lists, by the one key slot and reference it touches, so that a
  // link at a hub journals as little as one anywhere else.
  void before_link_meta(const Database& db, NodeId from, EdgeTypeHash type, const JsonValue& meta);
  // The new edge that link made under reference `ref`: its undo takes that entry out.
  void after_link_meta(NodeId from, NodeId to, EdgeTypeHash type, EdgeRef ref);
  // The metadata of the from->to edges of the type about to be updated.
  void before_update_edge(const Database& db, std::string_view from, std::string_view to,
                          std::string_view edge_type);
  // A collection about to be renamed / dropped as a whole.
  void before_rename_collection(const Database& db, CollectionHash from, CollectionHash to);
  void before_drop_collection(const Database& db, CollectionHash collection);
  // The declared tables about to change; only the first call of a COMMIT keeps a copy.
  void before_catalog_change(const Catalog& catalog);
  // Copy-ups from a paged database's files: rollback takes them back, and the files serve
  // the node or list again. A node joins the member list of `collection` (0: none).
  void before_lift_node(const Database& db, NodeId id, CollectionHash collection);
  // The list about to be copied up; `meta_types` are the edge types of its entries with
  // metadata, whose bags the copy stores.
  void before_lift_edges(const Database& db, NodeId id, bool outgoing, std::span<const AdjEntry> list);
  // A file node's entry among those memory shadows, about to change.
  void before_hidden_change(const Database& db, NodeId id);

  // A part of the state that the statement layer owns (and this journal cannot see) changed;
  // `restore` puts it back. Run at rollback after the records, newest first.
  void on_roll_back(std::function<void(Database&)> restore) { restores_.push_back(std::move(restore)); }

  // Puts every change back, newest first, then the catalog and what on_roll_back was given.
  void roll_back(Database& db);
  // Forgets every record, keeping the room for the next unit.
  void clear();
  // Whether nothing was journaled: a rollback would put nothing back.
  bool empty() const { return records_.empty() && restores_.empty() && !catalog_; }
  // The collections whose rows the journaled changes may have changed or moved: their field
  // indexes are rebuilt at rollback, so every road that changes a stored row must name it here.
  const absl::flat_hash_set<CollectionHash>& touched() const { return touched_; }

 private:
  struct NodeBefore {
    NodeId id;
    std::optional<NodeData> node;  // none: the node did not exist
  };
  struct MemberJoined {
    CollectionHash collection;
    bool list_was_absent, name_was_absent;
  };
  struct MemberLeft {
    CollectionHash collection;
    uint32_t pos;
    NodeId id;
    std::optional<std::string> name;  // the collection's name entry before
  };
  struct AdjBefore {
    bool outgoing;
    NodeId id;
    std::optional<AdjList> list;
  };
  // The run of id's entries whose neighbour is `neighbour`: an edge change at a hub keeps
  // the pair's entries, not a copy of the hub's list.
  struct PairBefore {
    bool outgoing;
    NodeId id, neighbour;
    std::vector<AdjEntry> entries;
  };
  struct KeysBefore {
    EdgeStore::SourceType source;
    std::optional<absl::flat_hash_map<uint64_t, uint32_t>> keys;
  };
  struct KeySlotBefore {
    EdgeStore::SourceType source;
    uint64_t hash;
    std::optional<uint32_t> ref;  // none: the key was free
  };
  struct MetaLinkAdded {
    NodeId from, to;
    EdgeTypeHash type;
    EdgeRef ref;
  };
  // The references of one pair's entries of a type, in list order, both lists.
  struct PairRefsBefore {
    NodeId from, to;
    EdgeTypeHash type;
    std::vector<EdgeRef> out, in;
  };
  struct TypeNameBefore {
    EdgeTypeHash type;
    std::optional<std::string> name;
  };
  struct BagsBefore {
    EdgeTypeHash type;
    size_t count;  // metadata edges stored before
  };
  struct MetaRowBefore {
    EdgeTypeHash type;
    uint32_t ref;
    JsonValue bag;
    std::vector<NumericField> fast;
  };
  struct CollectionBefore {
    CollectionHash collection;
    std::optional<MemberList> list;
    std::optional<std::string> name;
  };
  struct NodeCollections {
    struct Member {
      NodeId id;
      const std::string* collection;
      uint32_t pos;  // a paged rename puts the list in scan order
    };
    std::vector<Member> nodes;
  };
  // What shadows a paged database's files: one node's entry, or one lifted list.
  struct OverlayBefore {
    NodeId id;
    enum What : uint8_t { Hidden, OutList, InList } what;
    std::optional<uint32_t> hidden;  // Hidden: the entry before
    uint64_t lifted_view_edges = 0;  // OutList: the count before
    // Lists: the edgemeta entries the copy stores first. Their bags may take references that
    // were free, so the entries go by number, not by where their bags landed.
    std::vector<uint32_t> stored_entries;
  };
  struct LinkAdded {
    NodeId from, to;
    EdgeTypeHash type;
  };
  // A run of plain links in a row, links_[start, end): a batch of links costs one small
  // entry each, not one record.
  struct LinkRun {
    size_t start, end;
  };
  using Record = std::variant<NodeBefore, MemberJoined, MemberLeft, AdjBefore, KeysBefore, TypeNameBefore, BagsBefore,
                              std::unique_ptr<MetaRowBefore>, std::unique_ptr<CollectionBefore>, NodeCollections,
                              OverlayBefore, LinkRun, KeySlotBefore, MetaLinkAdded, std::unique_ptr<PairRefsBefore>, PairBefore>;

  // Names the collection `node` belongs to among the touched ones.
  void touch(const NodeData& node);
  void save_edges(const Database& db, NodeId from, NodeId to, EdgeTypeHash type);
  void save_adjacency(const Database& db, bool outgoing, NodeId id);
  void save_pair(const Database& db, bool outgoing, NodeId id, NodeId neighbour);
  void save_keys(const Database& db, NodeId from, EdgeTypeHash type);
  void save_meta_row(const Database& db, EdgeTypeHash type, uint32_t ref);
  void save_collection(const Database& db, CollectionHash collection);
  void undo(Database& db, Record& record);

  void undo_link(Database& db, const LinkAdded& link);

  std::vector<Record> records_;
  std::vector<LinkAdded> links_;
  std::vector<std::function<void(Database&)>> restores_;
  absl::flat_hash_set<CollectionHash> touched_;  // collections whose membership may have moved
  std::optional<Catalog> catalog_;
};

}  // namespace qd
