// The secondary indexes of a Database as one set. Every kind (field indexes, text indexes,
// the spatial grid, vectors with their graphs) implements `Index`, and the database drives
// them all alike: the per-node upkeep of puts, rewrites and removals, the flush of deferred
// rebuilds, collection rename and drop, the COMMIT rollback, trimming and the memory report,
// and at checkpoints and opens each kind gives and takes back its own files, whose contents
// it alone knows. The set holds one index per kind. Core's kinds are installed with the Database; a kind whose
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
#include "util/byte_image.h"
#include "util/result.h"

namespace qd {

class Database;
class JsonValue;
class NodeData;
struct SpatialMeta;
struct TopologyInput;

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

// A file of a kind as a checkpoint stages it.
struct IndexFile {
  std::string name;
  std::string bytes;
};

// When a checkpoint asks for a group of files, relative to the snapshot it writes beside them.
enum class IndexFileGroup : uint8_t {
  Recorded,  // before the snapshot, which records each file's size and CRC-32C for the open to check
  Beside,    // staged with the snapshot, unrecorded
  Stamped,   // after it: they carry the snapshot's stamp and are read only beside that snapshot
};

// What a checkpoint tells the kinds.
struct IndexSave {
  const TopologyInput* nodes = nullptr;  // the nodes as the new topology files hold them
  std::span<const std::string> dir_names;  // the files in the directory before the checkpoint
  uint64_t snapshot_stamp = 0;           // of the snapshot staged (the Stamped group)
};

// What a kind hands a checkpoint: files staged in this order, and files the commit removes.
struct IndexSaveFiles {
  std::vector<IndexFile> files;
  std::vector<std::string> retire;
};

// What an open tells the kinds.
struct IndexOpen {
  uint64_t snapshot_stamp = 0;   // of the snapshot the open read (0: none)
  bool writes_replayed = false;  // the log changed payloads or membership (known after replay)
  bool from_files = false;       // the open answers from the kinds' files where it can (read-only, paged)
  bool fetch_whole = false;      // those files are fetched whole (a remote database's)
  // Indexes that only a full read of the payloads could give are built when a query first
  // needs one (a remote open, where that read is the costliest part).
  bool build_on_first_use = false;
  // The data files the snapshot records (none: a snapshot without the record, or none read).
  // A file it does not list belongs to another checkpoint, even where its name fits.
  std::optional<std::vector<std::string>> recorded_files;
  // What it records of each (size, CRC-32C), for the kinds that read a file in place and
  // sum it only when first used.
  struct RecordedSum {
    std::string name;
    uint64_t size = 0;
    uint32_t crc32c = 0;
  };
  std::vector<RecordedSum> recorded_sums;
  const RecordedSum* recorded_sum(std::string_view name) const {
    for (const RecordedSum& r : recorded_sums)
      if (r.name == name) return &r;
    return nullptr;
  }
};

// The files of a database as an open reads them: a directory, or a remote database's objects.
class IndexFileReader {
 public:
  virtual ~IndexFileReader() = default;
  // The names there; none when they cannot be listed.
  virtual std::vector<std::string> names() const = 0;
  // Where the file is, for reads by path and for error texts.
  virtual std::string path(std::string_view name) const = 0;
  // The whole file; none when it is not there or cannot be had.
  virtual std::optional<ByteImage> read(std::string_view name) const = 0;
  virtual bool exists(std::string_view name) const = 0;
  // Whether the open may write files back: not read-only, paged or remote opens.
  virtual bool writable() const = 0;
  // Where writable(): replaces a file the open found stale with the bytes of the index it
  // rebuilt, or removes it when `bytes` is empty. Errors are dropped: a kind's file is only
  // ever a shortcut past a rebuild.
  virtual void write_back(std::string_view name, const std::string& bytes) const = 0;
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

  // The kind's files of `group` for a checkpoint, and which files of the directory go with it.
  virtual void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
    (void)db, (void)group, (void)how, (void)out;
  }
  // Whether `name` is one of the kind's files.
  virtual bool owns_file(std::string_view name) const { (void)name; return false; }
  // Whether the snapshot draws a generation of its own for the stamp of this kind's files.
  virtual bool stamps_snapshot() const { return false; }
  // At open, once the checkpoint's nodes are in place and before the log is replayed.
  // Errors: a file the kind cannot do without that does not read.
  virtual Status load(Database& db, const IndexFileReader& files, const IndexOpen& how) {
    (void)db, (void)files, (void)how;
    return {};
  }
  // At open, after the log was replayed: takes the files that still hold the state, builds
  // what they do not cover.
  virtual void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) {
    (void)db, (void)files, (void)how;
  }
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

  // A kind that installs itself on first use may own files before then: `keeper` answers for
  // its empty slot at checkpoints and opens (save, load, after_replay), consulting the database.
  void set_file_keeper(IndexKind kind, std::unique_ptr<Index> keeper) { keepers_[size_t(kind)] = std::move(keeper); }
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const;
  bool stamps_snapshot() const;
  bool owns_file(std::string_view name) const;
  Status load(Database& db, const IndexFileReader& files, const IndexOpen& how);
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how);

 private:
  // The installed index of the slot, else its keeper.
  Index* file_owner(size_t slot) const { return slots_[slot] ? slots_[slot].get() : keepers_[slot].get(); }

  std::array<std::unique_ptr<Index>, kIndexKinds> slots_;
  std::array<std::unique_ptr<Index>, kIndexKinds> keepers_;
};

}  // namespace qd
