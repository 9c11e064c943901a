// Database: the engine object of one open database. Owns the node table, the payload store,
// the edge store, the indexes, the change listeners, the settings and the catalog of declared
// tables for its whole life. Its state is private: other layers read the stores through
// const accessors and change them only through the calls below.
//
// Every call runs to completion on the caller's thread; the binding's borrow flag keeps
// writers exclusive. Borrowed results (string views, NodeRef, NeighborList, IdListRef) stay
// valid until the next write to the Database.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_set.h>

#include "core/change_set.h"
#include "core/database_types.h"
#include "core/edge_store.h"
#include "core/index_set.h"
#include "format/ids.h"
#include "core/log_sink.h"
#include "core/node_table.h"
#include "core/payload_store.h"
#include "core/settings.h"
#include "catalog/catalog.h"
#include "util/json.h"
#include "util/json_raw.h"
#include "util/result.h"

namespace qd {

class Database {
 public:
  // An empty in-memory database (Memory payload store, no directory, no log).
  Database();
  // Runs the close-time checkpoint, then lets go of the files, db.lock last.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // ---------------- node writes ----------------

  // Stores one node: validates `json` in one pass that builds values only for the members
  // the indexes need (a reader failure is returned with its position and nothing
  // changes), logs it, applies it (validation, system fields, tables, indexes) and runs
  // the after-write hook. Errors: "payload must be a JSON object", the hash-collision
  // refusal, a slug or payload of 4 GiB or more, a full node table; on every error the
  // tables, indexes and payload store are left as they were.
  Status put(std::string_view slug, std::string_view json);
  // put() of a rewritten row (UPDATE's per-node road): a node that stays in its collection
  // keeps its place there, as the splicing rewrite keeps it, and its record says so.
  Status put_in_place(std::string_view slug, std::string_view json);
  // put() for a text the engine wrote itself: `json` is known to be a valid JSON object
  // ending at `end` whose top-level members, with plain names and no repeats, are
  // `members`; the validating pass is skipped.
  Status put_written(std::string_view slug, std::string_view json, std::span<const RawMemberSlice> members,
                     RawObjectEnd end);
  // put_written() for a text whose members are in key order, kept so: the system members
  // it lacks go in at their places in key order. The creation time is `created` (JSON
  // text) over the row's own when not empty, else the row's own, else the write time; the
  // stored node's is not looked up.
  Status put_written_in_order(std::string_view slug, std::string_view json, std::span<const RawMemberSlice> members,
                              RawObjectEnd end, std::string_view created);
  // The apply step alone (no log, no GIN upkeep, no hook); shared with replay and snapshot
  // load. `text` is what gets stored (after stamping), `value` its parse.
  Status apply_put(std::string_view slug, std::string_view text, const JsonValue& value);
  // The apply step of a replayed Put: the text is read as put() reads it (one pass, no
  // tree); a `stored` text is kept byte for byte, system fields included, others are
  // stamped as a live put stamps them. A `checked` one (a replayed record) goes through the
  // live put's check_put and is refused for what a live put refuses. An `in_place` one (a
  // logged rewrite) keeps the node's place in its collection when it stays there.
  Status apply_logged_put(std::string_view slug, std::string_view text, bool stored, bool checked = false,
                          bool in_place = false);
  // DB.put_many: every pair through put() inside a bulk scope with one batch time, then one
  // sync, the deferred text-index rebuilds and one after-write hook. Stops at the first
  // failing pair and returns its error, led by "pairs[i] ('slug'): "; the write unit undoes
  // the pairs before it. Else the number of pairs stored. `stored`, when given, is the
  // number of pairs put before the end (none stay when it fails).
  Result<uint64_t> put_many(std::span<const PutPair> pairs, uint64_t* stored = nullptr);
  // DB.remove: logs a Remove record (also for an unknown slug), removes, runs the hook.
  Status remove(std::string_view slug);
  // The removal alone (no log record); never fails. A slug without a node loses the edges
  // that join it; one without either changes nothing.
  void apply_remove(std::string_view slug);
  // remove() of every slug in order (DELETE of many rows).
  Status remove_many(std::span<const std::string> slugs);
  // For writers that edit payload texts themselves (UPDATE's in-place edit, ALTER TABLE):
  // with `log`, first logs one stored Put record per node; then stores every text as
  // given, in one batch before any node changes (each a JSON object shorter than 4 GiB;
  // nothing is validated or stamped and membership stays); then, node by node in order,
  // runs the index upkeep of put and points the node at its new text; then, unless
  // replaying, notes the written collections. Ids not in the node table are skipped; the
  // texts must not point into the payload store. The log is not forced and no hook runs:
  // that is the caller's scope's work. Errors (nothing changed): a record the log refuses.
  Status rewrite_payloads(std::span<const PayloadRewrite> rewrites, bool log);
  // The top-level payload members whose values the secondary indexes' upkeep reads.
  std::vector<std::string_view> indexed_member_names() const { return index_member_names(); }
  // Reports the node to the change listeners at the next dispatch, as every write does.
  void note_node_changed(std::string_view slug);
  // Reports an edge type written (link, unlink) to the listeners at the next dispatch.
  void note_edge_type(std::string_view edge_type);
  // Room in the node table for `more` nodes beyond those it holds.
  void reserve_nodes(size_t more) { nodes_.reserve(nodes_.size() + more); }

  // Adds the nodes and edges of topology files to the in-memory tables (nodes replace those
  // of the same id; members join their collections in file order; edge ends that are no
  // node keep their edges). Nothing is logged. Errors (invalid data): a damaged adjacency
  // list; what was added before it stays.
  Status load_topology(const TopologyView& view);
  // A node as a snapshot's reference record gives it: its payload already in the store at
  // (offset, length), read nowhere here and stamped with nothing. It replaces an entry of the
  // same id and joins its collection (none when `collection` is empty). Nothing is logged and
  // no index is touched. Errors: "node table is full".
  Status load_stored_node(std::string_view slug, std::string_view collection, const std::optional<SpatialMeta>& spatial,
                          uint64_t offset, uint32_t length);
  // For topology files without spatial.bin: gives the view each stored node's box as a put
  // of its payload in this database's store would derive it, for load_topology or as a
  // paged view. Nothing for a set that has the file.
  void derive_topology_spatial(TopologyView& view) const;

  // A paged database: nodes and edges stay in the topology files behind the view and are
  // read in place. Writes go to the in-memory tables, which shadow the files: a node or an
  // adjacency list is copied into memory before its first change, and a removed file node
  // is hidden. Installing a view over a database that holds nodes of its own (a checkpoint
  // that wrote them into the files) lets the in-memory copies go.
  void install_topology_view(std::unique_ptr<TopologyView> view);
  // Core's own question; the layers above ask the reads (core/node_reads.h) instead.
  bool has_topology_view() const { return topology_ != nullptr; }
  const TopologyView* topology_view() const { return topology_.get(); }
  // Calls f(id, node) for every node of the view that memory neither holds nor removed, in
  // file order; nothing without a view.
  void for_each_view_node(const std::function<void(NodeId, const TopologyNode&)>& f) const;
  // Every node, memory first, then the files' (as owned entries valid for the call).
  void for_each_node_entry(const std::function<void(NodeId, const NodeData&)>& f) const;

  // ---------------- node reads ----------------

  // DB.contains: the node is in the node table (or the topology view).
  bool exists(std::string_view slug) const;
  bool contains(std::string_view slug) const { return exists(slug); }
  bool contains_id(NodeId id) const;
  // True when both ends of every edge are stored nodes, so that a graph read may take an
  // adjacency entry's node as existing without a lookup. Conservative: false may also mean
  // "not known" (a paged database's files are never scanned for it).
  bool edge_ends_are_nodes() const;
  // DB.get: the stored JSON text of a node (binary form re-encoded), none for an unknown
  // node or a payload that reads as none. The view points into the store or `scratch` and
  // is valid until the next write.
  std::optional<std::string_view> get_json_text(std::string_view slug, std::string& scratch) const;
  std::optional<std::string> get_json_text(std::string_view slug) const;
  // The parsed payload of a slug / id; none as above or when the text does not parse.
  std::optional<JsonValue> get_value(std::string_view slug) const;
  std::optional<JsonValue> payload_value(NodeId id) const;

  // Memory first, then the topology view; none when neither has the node.
  NodeRef node_data(NodeId id) const;
  // Cache hints for a lookup of `id` coming soon (node_data, contains_id, the neighbour
  // lists): a loop over many ids issues them a few ids ahead, prefetch_node_entry after
  // prefetch_node. No effect on results.
  void prefetch_node(NodeId id) const { nodes_.prefetch(id); }
  void prefetch_node_entry(NodeId id) const { nodes_.prefetch_entry(id); }
  void prefetch_neighbors(NodeId id, bool incoming) const;
  // The payload of a stored node, best issued once prefetch_node_entry has loaded its entry.
  void prefetch_payload(NodeId id) const {
    if (const NodeData* n = nodes_.find(id)) payloads_.prefetch(n->payload_offset, n->payload_len);
  }
  // The list's entries themselves, best issued once prefetch_neighbors has loaded its slot.
  void prefetch_neighbor_entries(NodeId id, bool incoming) const;
  std::optional<PayloadLocation> payload_location(NodeId id) const;
  std::optional<std::string> node_slug(NodeId id) const;
  std::optional<std::string_view> node_slug_in_memory(NodeId id) const;  // borrowed from table or files
  // The NodeId of a slug written through the node table, none otherwise.
  std::optional<NodeId> slug_id(std::string_view slug) const;
  // Members of a collection in insertion order (topology file members first when a view
  // exists); none when the collection has no member list. scan_place: where that list holds
  // id (ascending with it, not its index), found without the list; none for a non-member.
  // Unordered, a file member's place is 0: membership alone, read from its record, where its
  // place would need every member's (the files list members by scan order, not by record).
  IdListRef collection_node_ids(CollectionHash hash) const;
  std::optional<uint64_t> scan_place(NodeId id, CollectionHash hash, bool ordered = true) const;
  // Whether some member of the collection has a slug that begins with another name than the
  // collection's: members_keyed_elsewhere then answers a key lookup.
  bool keeps_other_prefixes(CollectionHash hash) const;
  // What the checkpoint of the opened files noted of keeps_other_prefixes: the tables that
  // keep other prefixes (every other table keeps none). It answers until forget_prefixes
  // drops it, whole: a write that may change one table's answer ends the note.
  void set_file_other_prefixes(absl::flat_hash_set<CollectionHash> tables) { file_other_prefixes_ = std::move(tables); }
  const absl::flat_hash_set<CollectionHash>* file_other_prefixes() const {
    return file_other_prefixes_ ? &*file_other_prefixes_ : nullptr;
  }
  // keeps_other_prefixes worked out from the nodes' slugs, whatever the note says.
  bool scans_other_prefixes(CollectionHash hash) const;
  // keeps_other_prefixes as a writer asks it, for every row it writes into a table: the answer
  // for the table last asked is kept until a write may change it. Writers only.
  bool keeps_other_prefixes_writing(CollectionHash hash);
  // A name the store already interned as the last written collection passed the name rule then.
  bool is_last_collection(std::string_view name) const { return last_collection_ && *last_collection_ == name; }
  // The members of a collection whose slug's key is one of `keys`, in member order, when some
  // member's slug begins with another name than the collection's (a renamed table keeps its
  // rows' slugs); none otherwise, where `<collection>/<key>` finds each.
  std::optional<std::vector<NodeId>> members_keyed_elsewhere(CollectionHash hash,
                                                             const absl::flat_hash_set<std::string_view>& keys) const;
  // Every node id once, ascending: one order on every open.
  std::vector<NodeId> all_node_ids() const;
  // DB.all_slugs: the slug of every node, in no fixed order.
  std::vector<std::string> all_slugs() const;
  uint64_t node_count() const;
  // The in-memory node table, for scans and lookups by id; entries are valid until the next
  // write. A paged database holds further nodes in its view (node_data, for_each_view_node).
  const NodeTable& nodes() const { return nodes_; }
  // The member list of a collection (null when it has none) / every collection's.
  const MemberList* member_list(CollectionHash collection) const {
    auto it = collection_members_.find(collection);
    return it == collection_members_.end() ? nullptr : &it->second;
  }
  const CollectionMembers& collection_members() const { return collection_members_; }
  // The name of every collection that has members, by hash.
  const absl::flat_hash_map<CollectionHash, std::string>& collection_names_by_hash() const {
    return collection_names_by_hash_;
  }
  // The payload store, for reads at the locations the node entries hold.
  const PayloadStore& payloads() const { return payloads_; }

  // Raw payload reads for the query engine.
  std::optional<std::string_view> payload_text_view(NodeId id, std::string& scratch) const;
  // Before a scan reads the payloads of `ids` one by one: a remote store takes in the blocks
  // they lie in, a run of neighbouring blocks per request (while a hold keeps them); other
  // stores do nothing.
  void read_ahead_payloads(std::span<const NodeId> ids) const;

  // ---------------- edges ----------------

  // Each logs its record first, then changes the edge store, then runs the after-write hook.
  // Stored nodes are not asked for; repeated links make parallel edges. Errors: check_link_names'.
  Status link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Errors (nothing logged): the JSON reader's, "meta_json must be a JSON object", those of
  // check_link_names and check_edge_key_free (edge_keys.h); too many metadata edges.
  Status link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta_json);
  // DB.link_many: link() per triple in a bulk scope (names checked before the first), one sync.
  Status link_many(std::span<const EdgeTriple> edges);
  // Removes every from->to edge of the type; returns how many went.
  Result<uint64_t> unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // Removes the from->to edges of the type whose properties equal every member of
  // props_json ({} removes them all, plain links included); returns how many went.
  // Errors (nothing logged or changed): the JSON reader's error for an invalid text,
  // "props must be a JSON object" for any other value.
  Result<uint64_t> unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                std::string_view props_json);
  // Sets the members of sets_json on the metadata edges from->to of the type that match
  // props_json; returns how many were updated. Errors as unlink_where, for each text
  // ("props must be a JSON object", "sets must be a JSON object").
  Result<uint64_t> update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                               std::string_view props_json, std::string_view sets_json);
  // What link_meta refuses of a call, and its replay of a logged record (the errors above but
  // the reader's); lifts from the topology files the edges the `_key` check reads.
  Status check_link_meta_write(std::string_view from, std::string_view to, std::string_view edge_type,
                               const JsonValue& meta);
  // Apply steps shared with replay (no log, no hook).
  Status apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json);
  Result<uint64_t> apply_unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                                      std::string_view props_json);
  Result<uint64_t> apply_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                     std::string_view props_json, std::string_view sets_json);
  void apply_link(std::string_view from, std::string_view to, std::string_view edge_type);
  size_t apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type);

  // Outgoing (neighbour = target) / incoming (neighbour = source) adjacency of a node, in
  // neighbour order (EdgeStore) on every open.
  NeighborList out_neighbors(NodeId id) const;
  NeighborList in_neighbors(NodeId id) const;
  // Puts the lists that writes left out of neighbour order in order; every read of the lists
  // calls it first (the neighbour reads do). A read may: calls on a database run one at a
  // time, and no list is held across a write.
  void settle_edges() const {
    if (!edges_.settled()) const_cast<EdgeStore&>(edges_).settle();
  }
  // The edge's metadata object with fast-lane values put back; none when it has no member.
  std::optional<JsonValue> edge_properties(const AdjEntry& entry) const;
  // The stored metadata value (bag) of a reference, without fast-lane values.
  std::optional<JsonValue> edge_metadata(EdgeRef ref) const;
  // Name of an edge type hash, none when unknown.
  std::optional<std::string_view> edge_type_name(EdgeTypeHash type) const;

  // Edge listings (DB.edges_from / edges_to / edges_between).
  std::vector<EdgeRecord> edges_from(std::string_view key) const;
  std::vector<EdgeRecord> edges_to(std::string_view key) const;
  std::vector<EdgeRecord> edges_between(std::string_view from_collection,
                                        std::string_view to_collection) const;
  uint64_t edge_count() const;
  // Every node whose outgoing list may hold an edge, ascending: an edge may start at a slug
  // never stored, so the node table alone misses some. Their out_neighbors hold every edge.
  std::vector<NodeId> edge_sources() const;
  // The edge store, for reads.
  const EdgeStore& edges() const { return edges_; }
  // The compact adjacency of the in-memory graph when current, else (with `build`) built now
  // and kept until the next change to the nodes or edges; null without `build` when not
  // current, and always on a paged database (its lists live in files). Concurrent-reader safe.
  std::shared_ptr<const CompactAdjacency> compact_adjacency(bool build) const;
  // The compact adjacency for a caller that has just made `reads` reads of the in-memory
  // lists (list entries plus node and list lookups): built once such reads since the last
  // change are worth what a build costs, half the entries it reads, so that repeated small
  // walks pay about one build at most for waiting. Null until then and on a paged database.
  std::shared_ptr<const CompactAdjacency> compact_adjacency_after(uint64_t reads) const;
  // The one edge type every in-memory adjacency entry has; none when there are several,
  // no edges, on a paged database, or (when more than one type was ever named) while the
  // reads reported through compact_adjacency_after since the last edge change are fewer
  // than the lists (the answer then costs one pass over them, kept until the next change).
  std::optional<EdgeTypeHash> sole_edge_type() const;

  // ---------------- introspection ----------------

  // Distinct non-empty collection names of the nodes, ascending by bytes.
  std::vector<std::string> collection_names() const;
  // The ten entries of DB.memory_report (labels exact), in no particular order.
  std::vector<MemoryReportEntry> memory_report() const;
  // Shrinks the node table, collection tables and btree id lists to fit; an in-memory
  // payload store gives back its dead bytes and spare room (payload views end); the packed
  // copies of the vectors are let go.
  void trim_memory();

  // ---------------- bulk scopes, hooks, settings ----------------

  // Bulk scope: no per-write sync, no listener dispatch, no checkpoint counting. Scopes do
  // not nest, as transactions do not: begin_bulk inside a scope is refused ("begin_bulk()
  // inside an active bulk scope (nested bulk scopes not supported)"), and so is end_bulk
  // outside one ("end_bulk() without an active bulk scope"), changing nothing; an inner end
  // would end the caller's scope. end_bulk syncs the log and runs the after-write hook.
  Status begin_bulk();
  Status end_bulk();
  // The bulk flag alone (no sync, no hook), for scopes that put back an outer value.
  bool bulk() const { return bulk_; }
  void set_bulk(bool on) { bulk_ = on; }
  // While set, text-index rebuilds go to the pending sets (flush_pending_text_indexes).
  bool text_indexes_deferred() const { return defer_text_indexes_; }
  void set_defer_text_indexes(bool on) { defer_text_indexes_ = on; }
  // The batch clock: one write time for every node a batch stamps; none = the wall clock.
  std::optional<int64_t> batch_now_ms() const { return batch_now_ms_; }
  void set_batch_now_ms(std::optional<int64_t> ms) { batch_now_ms_ = ms; }
  // A COMMIT applying its queued statements: no listener dispatch until the outermost ends.
  void begin_txn_apply() { ++txn_apply_depth_; }
  void end_txn_apply() { --txn_apply_depth_; }
  int32_t txn_apply_depth() const { return txn_apply_depth_; }
  // Changes not yet handed to the listeners; discard drops them (ROLLBACK, a failed COMMIT).
  const ChangeSet& pending_changes() const { return pending_changes_; }
  void discard_pending_changes() { pending_changes_ = ChangeSet{}; }
  // Whether a write-ahead log is open.
  bool has_log() const { return log_ != nullptr; }
  LogSink* log() { return log_.get(); }
  // Appends tried on the log (failed ones too) since the open: a checkpoint that finds the
  // count where its last one left it has nothing new to write.
  uint64_t log_appends() const { return log_appends_; }
  // Opened read-only (a directory beside a writer, or S3): every write, call or statement,
  // is refused before anything it names is read, whatever it would match.
  bool read_only() const { return log_ && !log_->writable(); }
  // Appends records to the log before the change they describe; no-op without a log.
  // Outside bulk scopes the log is forced (or the force deferred, see defer_forces).
  // Errors (nothing written): a record the log's reader would refuse. A failed write
  // throws Fatal.
  Status wal_append(WalEntry record);
  Status wal_append_batch(std::span<const WalEntry> records);
  // Unless syncing is off or there is no log: force the log (or defer the force).
  void wal_sync();
  // Hands frames held back by a bulk scope to the operating system (no disk flush).
  void flush_log();
  // The texts a failure of the log stops the current write path with (records by default);
  // returns the texts before, for the path to put back when it ends.
  const LogFailureTexts& set_log_texts(const LogFailureTexts& texts) { return *std::exchange(log_texts_, &texts); }
  // With deferral on, a due force is not run inside the call: the caller takes it with
  // take_deferred_force() and runs it outside its hold on the database (the binding waits
  // for it without the interpreter lock, so threads share disk flushes).
  void set_defer_forces(bool on) { defer_forces_ = on; }
  std::function<void()> take_deferred_force();
  // Set while the log is replayed at open: the write paths skip work the open redoes.
  bool replaying() const { return replaying_; }
  void set_replaying(bool on) { replaying_ = on; }
  // The directory of a database opened on one; none in memory.
  const std::optional<std::string>& dir() const { return dir_; }
  // The error of a read that failed since the last call, if one did: a payload that could
  // not be fetched or does not decode, a record of the topology files found damaged. Such a
  // read gives none like an absent node or payload, so whatever ran since cannot be
  // trusted: the caller reports this error instead of its answer.
  std::optional<Error> take_read_failure() const;
  // After every mutating call: listener dispatch, then the auto-checkpoint test.
  void after_write();
  // Hands the pending change set to the listeners (not in bulk or while applying a COMMIT).
  void dispatch_pending_changes();
  // Registers a listener; returns its number.
  uint64_t add_change_listener(std::unique_ptr<ChangeListener> listener);
  // Ends the deferral and runs the rebuilds the indexes deferred (IndexSet::flush).
  void flush_pending_text_indexes();
  // Checkpoint of a directory database; without a directory, trim_memory() and success.
  Status checkpoint();
  // Refused on a read-only open (a file or an object store), for the write calls that would
  // otherwise reach no log record to refuse: an empty batch, a bulk scope, a checkpoint.
  Status check_writable() const;
  // The checkpoint of a closing database that allows one (checkpoint_on_close) whose log holds
  // more than close_checkpoint_floor() bytes: 4,096, or an eighth of the payloads and
  // topology where that is more. Run once; close() raises its failure, the destructor drops it.
  static constexpr uint64_t kCloseCheckpointLogBytes = 4096;
  static constexpr uint64_t kCloseCheckpointDataShare = 8;
  uint64_t close_checkpoint_floor() const;
  Status close_checkpoint() noexcept;
  // Replaces a kind's file in the directory between checkpoints, for files that nothing reads
  // back (errors are dropped); installed by the writable opens (FileSetup), nothing happens
  // without it.
  using IndexFileWriter = std::function<void(std::string_view name, const std::string& bytes)>;
  // `make_bytes` runs only where a writer takes the file: an encode would be lost elsewhere.
  template <class MakeBytes>
  void write_index_file(std::string_view name, MakeBytes&& make_bytes) const {
    if (index_file_writer_) index_file_writer_(name, make_bytes());
  }
  void set_hnsw_ef_search(std::optional<uint64_t> ef) { settings_.hnsw_ef_search = ef; }
  std::optional<uint64_t> hnsw_ef_search() const { return settings_.hnsw_ef_search; }
  // The plain settings; changing them takes effect at the next call that reads them.
  const DbSettings& settings() const { return settings_; }
  DbSettings& mutable_settings() { return settings_; }

  // ---------------- declared tables ----------------

  // The declared tables with their index declarations. Changes through mutable_catalog()
  // change declarations only: the built indexes they name are the caller's to follow.
  const Catalog& catalog() const { return catalog_; }
  Catalog& mutable_catalog();

  // ---------------- write units ----------------

  // Every write road, a store call or a statement, runs as one unit (core/write_unit.h):
  // begin_unit opens the journal below and marks the log; end_unit(true) hands the unit's
  // frames to the operating system and drops the journal, end_unit(false) puts memory back
  // as it was and takes the unit's frames out of the log, held or written. A unit opened
  // inside another joins it: begin_unit returns false and the outer one decides. Nothing
  // opens while the log is replayed (the open redoes nothing it meets) or a COMMIT's own
  // journal runs without a unit (a C++ caller's).
  bool begin_unit();
  void end_unit(bool keep);
  bool unit_open() const { return unit_open_; }

  // ---------------- all-or-nothing COMMIT ----------------

  // Between begin_undo and commit_undo / rollback_undo every change to the nodes, their
  // collections, the edges and the catalog is journaled. commit_undo drops the journal;
  // rollback_undo puts that state back as it was at begin_undo, without logging, stamping
  // or telling the listeners, drops the journal, and then has every index kind follow
  // (Index::roll_back). Both do nothing without a journal; begin_undo must not nest.
  void begin_undo();
  void commit_undo();
  void rollback_undo();
  // While a COMMIT runs: `restore` runs if it rolls back, after everything the journal
  // restores itself (for state the statement layer keeps here). Dropped otherwise.
  void on_undo(std::function<void(Database&)> restore);
  // Whether a COMMIT's journal is open.
  bool undo_running() const { return undo_ != nullptr; }

  // ---------------- parts owned for the statement layer ----------------

  // The statements queued by the open transaction; null exactly while none is open.
  const TxnBuffer* txn_buffer() const { return txn_buffer_.get(); }
  TxnBuffer* txn_buffer() { return txn_buffer_.get(); }
  void set_txn_buffer(OwnedPart<TxnBuffer> buffer) { txn_buffer_ = std::move(buffer); }
  // The open transaction's buffer, leaving none open.
  OwnedPart<TxnBuffer> take_txn_buffer() { return std::exchange(txn_buffer_, OwnedPart<TxnBuffer>{nullptr, nullptr}); }
  // The statement cache; null until the first execute with parameters installs one.
  StatementCache* statement_cache() { return statement_cache_.get(); }
  void set_statement_cache(OwnedPart<StatementCache> cache) { statement_cache_ = std::move(cache); }
  // The materialized view definitions; null until the first CREATE MATERIALIZED VIEW.
  // They live as long as the Database: nothing logs or checkpoints them.
  const ViewTable* view_table() const { return view_table_.get(); }
  ViewTable* view_table() { return view_table_.get(); }
  void set_view_table(OwnedPart<ViewTable> views) { view_table_ = std::move(views); }
  // Called with the id of every node a removal takes out or a write replaces (put, put_many,
  // INSERT, UPDATE): the views forget it as their row, which is then the writer's.
  void set_row_hook(void (*hook)(Database&, NodeId)) { row_hook_ = hook; }
  void note_row_replaced(NodeId id) {
    if (row_hook_) row_hook_(*this, id);
  }

  // ---------------- collections as a whole ----------------

  // Moves the collection `from` whole to the name `to`: its member list (members keep their
  // positions), its name, its field indexes and every member's collection. Payload texts
  // are left as they are. Returns the number of members moved. The caller makes sure that
  // `to` names no populated collection.
  uint64_t rename_collection(std::string_view from, std::string_view to);
  // Removes the collection: its member list, name and field indexes go first, whole, then
  // its nodes with their edges, then its pending search rebuild. Returns the number of nodes
  // removed. The text-index rebuilds the removals queue run at the end unless an enclosing
  // scope defers them; then the changes go to the listeners.
  uint64_t drop_collection(std::string_view name);

  // ---------------- vectors ----------------

  // Stores `data` as the vector of the node `slug` under `field`, logged first, and inserts
  // it into the field's graph when some table declares an hnsw index on the field. Errors
  // (nothing logged or stored): no node for the slug, a non-empty vector whose length is not
  // the field's dimension, a component that is NaN, infinite or beyond the f32 range (the
  // caller's doubles, as they narrow to infinity), a log that refuses writes. The vectors
  // and graphs themselves are an index kind (core/vector_index.h).
  Status put_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  // Fails ("{road}: ...") when `field` cannot name a vector: the name rule's refusals, a
  // system member's name. put_vector asks it first, and so does an hnsw index's declaration.
  // Fails (repeated_member_message) when an object of the text, at any depth, names a member
  // twice; every put asks it, before any declaration reads one of the two values.
  static Status check_names_once(std::string_view text);
  static Status check_vector_field(std::string_view field, std::string_view road = "put_vector");

  // ---------------- secondary indexes ----------------

  // Every index kind of the database (core/index_set.h): the field indexes, the spatial grid
  // and the vectors are installed with it, the text indexes by index/ on first use. The
  // database calls them from its writes, removals, collection moves, COMMIT rollback,
  // deferral flush, trim and memory report; readers look a kind up here.
  const IndexSet& indexes() const { return indexes_; }
  IndexSet& indexes() { return indexes_; }
  // Records `version` under "kind:field" in every table whose list for the kind holds field.
  void mark_index_built(std::string_view kind, std::string_view field, uint32_t version);
  // The same for each of `fields`, each table's list read once.
  void mark_indexes_built(std::string_view kind, std::span<const std::string> fields, uint32_t version);
  // The interned collection string for a name (stable for the Database's life).
  const std::string* intern_collection(std::string_view name);
  // The write time: the batch clock when set, else the wall clock.
  int64_t write_time_ms() const;

 private:
  friend struct DatabaseTestPeer;  // tests stage states no call makes (a hash collision)
  friend class UndoJournal;        // reads before-images and writes them back
  friend struct FileSetup;         // the opens and the checkpoint wire it to its files

  // ================= state (members in release order) =================
  // The node table; it also serves as the slug map (see slug_id), so no second table
  // keyed by slug text is kept.
  NodeTable nodes_;
  EdgeStore edges_;
  // Whether some edge end may name no stored node: links note it as they go, writes that put
  // whole lists back leave it unknown until a read needs it (one scan of the lists).
  enum class EdgeEnds : uint8_t { AllNodes, SomeMissing, Unknown };
  mutable std::atomic<EdgeEnds> edge_ends_{EdgeEnds::AllNodes};
  mutable std::mutex compact_mutex_;  // guards compact_
  mutable std::shared_ptr<const CompactAdjacency> compact_;
  // Reads reported to compact_adjacency_after at the versions noted.
  mutable uint64_t compact_reads_ = 0;
  mutable std::pair<uint64_t, uint64_t> compact_reads_versions_{0, 0};
  mutable std::optional<uint64_t> compact_build_reads_;  // what a build reads, once counted
  // sole_edge_type's answer and the edge version it holds for.
  mutable std::optional<std::pair<uint64_t, std::optional<EdgeTypeHash>>> sole_edge_type_;
  void note_edge_ends(NodeId from, NodeId to);
  // Adds an edge with metadata (apply_link_meta_value), journals it and notes its ends.
  Status link_meta_value(NodeId from, NodeId to, std::string_view edge_type, JsonValue value);
  ChangeSet pending_changes_;
  std::vector<std::pair<uint64_t, std::unique_ptr<ChangeListener>>> listeners_;
  OwnedPart<TopologyView> topology_{nullptr, nullptr};  // a paged database's files
  // What shadows the view. A view node that memory holds or that was removed, with its
  // collection index in the files (kept so that its file membership is not counted twice).
  absl::flat_hash_map<NodeId, uint32_t> view_hidden_;
  // Nodes whose outgoing / incoming list lives in memory (copied from the view, or new).
  absl::flat_hash_set<NodeId> out_lifted_;
  absl::flat_hash_set<NodeId> in_lifted_;
  // edgemeta.bin entries copied into memory, by entry number: both ends of an edge share one.
  absl::flat_hash_map<uint32_t, EdgeRef> lifted_meta_;
  std::vector<const std::string*> view_collections_;  // interned names by file index
  mutable std::optional<uint64_t> view_nodes_;  // stored nodes of the files, counted once
  mutable std::optional<uint64_t> view_edges_;  // edges of the files, counted once
  uint64_t lifted_view_edges_ = 0;  // file edges whose outgoing list moved into memory
  CollectionMembers collection_members_;
  absl::flat_hash_map<CollectionHash, std::string> collection_names_by_hash_;
  std::unique_ptr<LogSink> log_;
  uint64_t log_appends_ = 0;
  std::function<Status(Database&)> checkpointer_;
  IndexFileWriter index_file_writer_;
  std::optional<std::string> dir_;
  int lock_fd_ = -1;
  PayloadStore payloads_;

  // Run state.
  std::optional<int64_t> batch_now_ms_;
  int32_t txn_apply_depth_ = 0;
  uint32_t write_count_ = 0;
  // Per collection, whether a member's slug begins with another name, found by a scan of its
  // members at the first key lookup; a write that may change the answer drops the entry.
  mutable std::mutex other_prefixes_mu_;
  mutable absl::flat_hash_map<CollectionHash, bool> other_prefixes_;
  std::optional<absl::flat_hash_set<CollectionHash>> file_other_prefixes_;
  void forget_prefixes(std::optional<CollectionHash> hash = std::nullopt);
  // keeps_other_prefixes_writing's answer for the table it last asked about (none when -1),
  // dropped with the entries above.
  CollectionHash writing_prefixes_hash_ = 0;
  int8_t writing_prefixes_ = -1;
  bool checkpoint_running_ = false;
  bool replaying_ = false;
  bool bulk_ = false;
  bool defer_text_indexes_ = false;
  bool defer_forces_ = false;
  bool force_due_ = false;
  const LogFailureTexts* log_texts_ = &kRecordLogTexts;
  const LogFailureTexts* due_texts_ = &kRecordLogTexts;  // of the path that made the force due

  // Present exactly while a transaction is open (BEGIN until COMMIT or ROLLBACK).
  OwnedPart<TxnBuffer> txn_buffer_{nullptr, nullptr};
  // Created by the first execute with parameters.
  OwnedPart<StatementCache> statement_cache_{nullptr, nullptr};
  OwnedPart<ViewTable> view_table_{nullptr, nullptr};
  void (*row_hook_)(Database&, NodeId) = nullptr;

  DbSettings settings_;
  Catalog catalog_;
  // The secondary indexes; made after the settings, which the vector kind reads.
  IndexSet indexes_;

  // Present exactly while a COMMIT or a write unit runs; every write hook tests it once.
  std::unique_ptr<UndoJournal> undo_;
  std::unique_ptr<UndoJournal> spare_journal_;  // a closed journal kept for the next unit
  bool unit_open_ = false;
  bool after_write_due_ = false;  // after_write ran inside the unit: run it once at its end
  PayloadStore::Mark undo_payload_mark_;  // the payload store when the journal began

  // The top-level payload members that the secondary indexes read on a put; a put builds
  // values for these members only.
  std::vector<std::string_view> index_member_names() const { return indexes_.member_names(); }
  // The apply step over facts gathered from the payload (by a scan of the text, or from
  // its parsed value).
  // With `log`, the stored text is logged (as a stored Put) before anything changes.
  Status apply_put_facts(std::string_view slug, std::string_view text, const PutFacts& facts, bool log);
  // The refusals of a put that no earlier pair of its batch `batch` can lift, so that the
  // batch finds them before its first change: those its slug and text decide alone, and a row
  // of its key held under a slug the batch does not write.
  Status check_put_text(std::string_view slug, std::string_view text, const PutFacts& facts,
                        const BatchSlugs& batch);
  // The refusals of a put after its slug's, before anything changes; `same_collection`: its
  // `_collection` is the last one written, whose name passed then and whose hash is kept.
  // With `text_checked`, those its slug and text decide passed already. With `batch`, a row
  // of its key under a slug the batch writes is left to the put itself.
  Status check_put(std::string_view slug, std::string_view text, const PutFacts& facts, NodeId id,
                   bool same_collection, bool text_checked = false, const BatchSlugs* batch = nullptr);
  // Reads a put's text in one pass into `scan`; the reader's error for an invalid text.
  Status scan_put_text(std::string_view json, ScannedPayload& scan);
  // The apply step of a scanned text (logged first with `log`).
  Status apply_scanned(std::string_view slug, std::string_view json, ScannedPayload& scan, bool log);
  // The rest of put once the text's facts are known: apply step (logged first), hook.
  Status put_scanned(std::string_view slug, std::string_view json, ScannedPayload& scan);
  // The interned collection string of a name and its hash, remembering the last one.
  std::pair<const std::string*, CollectionHash> intern_collection_hashed(std::string_view name);
  // Moves every node's payload to the front of the memory store, dropping the dead bytes
  // (PayloadStore::compact); `keep_room` keeps backed room past them for the appends to
  // come. Only at the end of a write, where the write itself holds no view into the store;
  // never while a COMMIT's journal may point nodes back at their old payloads.
  void compact_payloads(bool keep_room = false);
  void compact_payloads_if_due();

  void note_collection_write(std::string_view collection);
  EdgeRecord make_edge_record(const AdjEntry& e, std::optional<std::string> from,
                              std::optional<std::string> to) const;
  // The edges leaving (outgoing) or reaching the node of `key`, as edges_from / edges_to.
  std::vector<EdgeRecord> edge_records_at(std::string_view key, bool outgoing) const;

  absl::node_hash_set<std::string> interned_collections_;
  std::string stamp_buf_;  // reused buffer of the system-field stamping
  std::vector<RawMemberSlice> scan_members_;  // reused by the payload scan of put
  // The decimal text of the last write time (a batch stamps one time throughout).
  int64_t now_text_ms_ = 0;
  char now_text_[24] = {};
  size_t now_text_len_ = 0;
  const std::string* last_collection_ = nullptr;  // batches mostly write one collection
  CollectionHash last_collection_hash_ = 0;
  uint64_t next_listener_id_ = 1;
  // Copy-up of view data before a write changes it; nothing without a view. Errors
  // (invalid data): a damaged list in the files.
  Status lift_node(NodeId id);
  Status lift_edges(NodeId id, bool outgoing);
  Status lift_edge_ends(NodeId from, NodeId to);
  // A keyed link_meta may replace the metadata of an edge to another target: that edge's
  // incoming side comes into memory too.
  Status lift_meta_link(NodeId from, NodeId to, std::string_view edge_type, const JsonValue& meta);
  // Whether the files still hold a member of the collection that memory does not shadow.
  bool has_file_members(CollectionHash collection) const;
  // A removal takes the node's edges out of its neighbours' lists too.
  Status lift_for_remove(NodeId id);
  // A file node that memory holds left its place in its file collection's scan order (it
  // was written again or removed, which appends it when it comes back, as in memory).
  void forget_file_place(NodeId id);
  // Every edge that starts or ends at id, with the other ends' lists and the edges' keys.
  void drop_edges_of(NodeId id);
  // The view's node as an owned entry; none when memory shadows it or the files lack it.
  NodeRef view_node(NodeId id) const;
  // The files' node of an id that memory neither holds nor removed.
  std::optional<TopologyNode> visible_file_node(NodeId id) const;
  NodeData node_data_of(const TopologyNode& n) const;
  // Keeps node entries' member positions right when a member list closes its holes.
  auto member_moved() {
    return [this](NodeId id, uint32_t pos) {
      if (NodeData* n = nodes_.find(id)) n->member_pos = pos;
    };
  }
};

}  // namespace qd
