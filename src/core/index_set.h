// The secondary indexes of a Database as one set. Every kind (field indexes, text indexes,
// the spatial grid, vectors with their graphs) implements `Index`, and the database drives
// them all alike: the per-node upkeep of puts, rewrites and removals, the flush of deferred
// rebuilds, collection rename and drop, the COMMIT rollback, trimming and the memory report.
// The set holds one index per kind. Core's kinds are installed with the Database; a kind whose
// code lives in a higher layer (the text indexes) installs itself on first use, so core never
// names it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "format/ids.h"

namespace qd {

class Database;
class JsonValue;
class NodeData;
struct SpatialMeta;

// One entry of DB.memory_report(): a label and a byte count.
struct MemoryReportEntry {
  std::string label;
  uint64_t bytes = 0;
};

// The slot of each kind in the set, which is also the order the set visits them in.
enum class IndexKind : uint8_t { Field, Text, Spatial, Vector };
inline constexpr size_t kIndexKinds = 4;

// One node write as the indexes see it. Called after the node's membership changed and
// before the node points at its new payload, so `old` still reads the payload before.
struct IndexPut {
  NodeId id = 0;
  const NodeData* old = nullptr;  // the node before the write; null for a new node
  // The old payload's members when the writer read them already (null: not read; an empty
  // optional: unreadable, which counts as a payload without members).
  const std::optional<JsonValue>* old_value = nullptr;
  const std::string* new_collection = nullptr;
  // The new payload's members, holding at least those the set's member_names() lists; null
  // when the write leaves them to no member index (a rewrite of a node in no collection).
  const JsonValue* value = nullptr;
  // The value the geometry was read from, with its box `spatial` (null: none); `geometry` is
  // null when the write leaves the box as it was.
  const JsonValue* geometry = nullptr;
  const SpatialMeta* spatial = nullptr;
};

class Index {
 public:
  virtual ~Index() = default;
  // The top-level members a put must hand to on_put as values.
  virtual void add_member_names(std::vector<std::string_view>& names) const { (void)names; }
  virtual void on_put(Database& db, const IndexPut& put) = 0;
  // After the node left the node table; `old` is null when the id held no node.
  virtual void on_remove(Database& db, NodeId id, const NodeData* old) = 0;
  // Every built index of the kind made again from the stored data.
  virtual void rebuild(Database& db) = 0;
  // The end of a deferral of rebuilds (Database::flush_pending_text_indexes).
  virtual void flush(Database& db) { (void)db; }
  // A collection moved whole from one name to another; its members hold the new name.
  virtual void on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                     std::span<const NodeId> members) {
    (void)db, (void)from, (void)to, (void)members;
  }
  // A collection is about to be dropped: its member list is gone and its nodes follow.
  virtual void on_collection_dropping(Database& db, CollectionHash collection) { (void)db, (void)collection; }
  // ... and its nodes went.
  virtual void on_collection_dropped(Database& db, std::string_view name) { (void)db, (void)name; }
  // A COMMIT starts / ends well / rolls back. Rollback comes after the nodes, edges, catalog
  // and payload store were put back, bypassing the upkeep; `touched` are the collections
  // whose membership may have changed. By default the kind is rebuilt whole.
  virtual void begin_undo(const Database& db) { (void)db; }
  virtual void end_undo() {}
  virtual void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) {
    (void)touched;
    rebuild(db);
  }
  // Adds the kind's bytes to the report's entries (report_bytes).
  virtual void report_memory(std::vector<MemoryReportEntry>& report) const { (void)report; }
  // Gives back spare room.
  virtual void trim() {}
};

// Adds `bytes` to the entry labelled `label`, appending one when there is none.
void report_bytes(std::vector<MemoryReportEntry>& report, std::string_view label, uint64_t bytes);

class IndexSet {
 public:
  // Installs the index of `kind`, replacing any there.
  void install(IndexKind kind, std::unique_ptr<Index> index) { slots_[size_t(kind)] = std::move(index); }
  Index* find(IndexKind kind) const { return slots_[size_t(kind)].get(); }
  // The concrete kind T (which names its slot as T::kKind), or null when not installed.
  template <class T>
  T* get() const {
    return static_cast<T*>(slots_[size_t(T::kKind)].get());
  }

  // Each name once, in slot order.
  std::vector<std::string_view> member_names() const;
  void on_put(Database& db, const IndexPut& put);
  void on_remove(Database& db, NodeId id, const NodeData* old);
  void flush(Database& db);
  void on_collection_renamed(Database& db, CollectionHash from, CollectionHash to, std::span<const NodeId> members);
  void on_collection_dropping(Database& db, CollectionHash collection);
  void on_collection_dropped(Database& db, std::string_view name);
  void begin_undo(const Database& db);
  void end_undo();
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched);
  void report_memory(std::vector<MemoryReportEntry>& report) const;
  void trim();

 private:
  std::array<std::unique_ptr<Index>, kIndexKinds> slots_;
};

}  // namespace qd
