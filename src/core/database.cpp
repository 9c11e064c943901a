// Database construction, node reads, hooks and settings, introspection and memory upkeep.
#include "core/database.h"

#include <algorithm>
#include <exception>
#include <new>
#include <tuple>

#include <unistd.h>

#include "core/field_indexes.h"
#include "core/spatial_index.h"
#include "core/topology_view.h"
#include "core/undo_journal.h"
#include "core/vector_index.h"
#include "util/clock.h"

namespace qd {

Database::Database() {
  indexes_.install(IndexKind::Field, std::make_unique<FieldIndexes>());
  indexes_.install(IndexKind::Spatial, std::make_unique<SpatialIndex>());
  indexes_.install(IndexKind::Vector, std::make_unique<VectorIndexes>(settings_));
}
Database::~Database() {
  (void)close_checkpoint();  // the log still holds every write
  // The log goes first (its buffered frames reach the file), then payloads.bin (its buffer
  // too), the lock last: another writer may take it as soon as it goes.
  log_.reset();
  payloads_.close_file();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status Database::close_checkpoint() noexcept {
  if (!settings_.checkpoint_on_close || !dir_ || checkpoint_running_ || std::uncaught_exceptions() > 0) return {};
  if (!log_ || !log_->writable() || log_->size() <= close_checkpoint_floor()) return {};
  // Once: a refused checkpoint is not tried again by the destructor that follows close().
  settings_.checkpoint_on_close = false;
  checkpoint_running_ = true;
  Status st;
  try {
    st = checkpoint();
  } catch (const Fatal& f) {
    // A failed write of a file the checkpoint reached (payloads.bin's buffer): its own words
    // name the file and the operating system's error.
    st = fail(Error::io("the checkpoint of the closing database failed: " + f.message + "; the log keeps every write"));
  } catch (const std::bad_alloc&) {
    st = fail(Error::text("the checkpoint of the closing database failed (out of memory); the log keeps every write"));
  } catch (const std::exception& e) {
    st = fail(Error::io(std::string("the checkpoint of the closing database failed: ") + e.what() +
                        "; the log keeps every write"));
  }
  checkpoint_running_ = false;
  return st;
}

// A checkpoint rewrites about the whole database, a replay about the log: a log small beside
// the data is left for the next open, so that closing after a small change costs about it.
uint64_t Database::close_checkpoint_floor() const {
  constexpr uint64_t kTopologyBytesPerNode = 64;
  const uint64_t data = payloads_.end_offset() + node_count() * kTopologyBytesPerNode;
  return std::max(kCloseCheckpointLogBytes, data / kCloseCheckpointDataShare);
}

const std::string* Database::intern_collection(std::string_view name) {
  if (name.empty()) return nullptr;
  auto it = interned_collections_.find(absl_view(name));
  if (it == interned_collections_.end()) it = interned_collections_.emplace(std::string(name)).first;
  return &*it;
}

int64_t Database::write_time_ms() const {
  if (batch_now_ms_) return *batch_now_ms_;
  return now_unix_ms();
}

// ---------------- node reads ----------------

NodeRef Database::node_data(NodeId id) const {
  if (const NodeData* n = nodes_.find(id)) return NodeRef(n);
  return view_node(id);
}

std::optional<PayloadLocation> Database::payload_location(NodeId id) const {
  if (const NodeData* n = nodes_.find(id)) return PayloadLocation{n->payload_offset, n->payload_len};
  std::optional<TopologyNode> n = visible_file_node(id);
  if (!n) return std::nullopt;
  return PayloadLocation{n->payload_offset, n->payload_len};
}

bool Database::contains_id(NodeId id) const {
  return nodes_.contains(id) || visible_file_node(id).has_value();
}

bool Database::edge_ends_are_nodes() const {
  if (topology_) return false;
  EdgeEnds state = edge_ends_.load(std::memory_order_acquire);
  if (state == EdgeEnds::Unknown) {
    // Every edge has an outgoing entry: its key is the source and its neighbour the target.
    state = EdgeEnds::AllNodes;
    for (const auto& [from, list] : edges_.out_edges) {
      if (list.empty()) continue;
      bool ok = nodes_.contains(from);
      for (size_t i = 0; ok && i < list.size(); ++i) ok = nodes_.contains(list[i].neighbour);
      if (!ok) {
        state = EdgeEnds::SomeMissing;
        break;
      }
    }
    // Readers share the database, so racing scans store the same answer.
    edge_ends_.store(state, std::memory_order_release);
  }
  return state == EdgeEnds::AllNodes;
}

void Database::note_edge_ends(NodeId from, NodeId to) {
  if (edge_ends_.load(std::memory_order_relaxed) != EdgeEnds::AllNodes) return;
  if (!nodes_.contains(from) || !nodes_.contains(to)) edge_ends_.store(EdgeEnds::SomeMissing);
}

bool Database::exists(std::string_view slug) const { return contains_id(node_id_of(slug)); }

std::optional<std::string_view> Database::payload_text_view(NodeId id, std::string& scratch) const {
  auto loc = payload_location(id);
  if (!loc) return std::nullopt;
  return payloads_.read_json_text_view(loc->offset, loc->length, scratch);
}

std::optional<std::string_view> Database::get_json_text(std::string_view slug, std::string& scratch) const {
  return payload_text_view(node_id_of(slug), scratch);
}

std::optional<std::string> Database::get_json_text(std::string_view slug) const {
  std::string scratch;
  auto v = get_json_text(slug, scratch);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<JsonValue> Database::payload_value(NodeId id) const {
  auto loc = payload_location(id);
  if (!loc) return std::nullopt;
  return payloads_.read_value(loc->offset, loc->length);
}

std::optional<JsonValue> Database::get_value(std::string_view slug) const { return payload_value(node_id_of(slug)); }

std::optional<std::string> Database::node_slug(NodeId id) const {
  if (auto s = node_slug_in_memory(id)) return std::string(*s);
  return std::nullopt;
}

std::optional<std::string_view> Database::node_slug_in_memory(NodeId id) const {
  if (const NodeData* n = nodes_.find(id)) return n->slug();
  // Slugs of the files are borrowed from their mapped image, which lives as long as the view.
  if (std::optional<TopologyNode> n = visible_file_node(id)) return n->slug;
  return std::nullopt;
}

// The slug map is the node table itself: a slug is written through the table exactly when
// the table holds its id under that slug (puts refuse colliding slugs).
std::optional<NodeId> Database::slug_id(std::string_view slug) const {
  NodeId id = node_id_of(slug);
  if (auto s = node_slug_in_memory(id); s && *s == slug) return id;
  return std::nullopt;
}

bool Database::keeps_other_prefixes(CollectionHash hash) const {
  std::lock_guard lock(other_prefixes_mu_);
  if (auto it = other_prefixes_.find(hash); it != other_prefixes_.end()) return it->second;
  bool other = false;
  if (!collection_names_by_hash_.contains(hash)) {
  } else if (file_other_prefixes_) {
    // As the checkpoint of the opened files noted it, until a write that may change the
    // answer: a first key lookup after the open reads no slug.
    other = file_other_prefixes_->contains(hash);
  } else {
    other = scans_other_prefixes(hash);
  }
  other_prefixes_.insert_or_assign(hash, other);
  return other;
}

bool Database::scans_other_prefixes(CollectionHash hash) const {
  auto name = collection_names_by_hash_.find(hash);
  if (name == collection_names_by_hash_.end()) return false;
  IdListRef ids = collection_node_ids(hash);
  if (!ids) return false;
  return std::any_of(ids->begin(), ids->end(), [&](NodeId id) {
    std::optional<std::string> slug = node_slug(id);
    return slug && slug_collection_part(*slug) != name->second;
  });
}

bool Database::keeps_other_prefixes_writing(CollectionHash hash) {
  if (writing_prefixes_ < 0 || writing_prefixes_hash_ != hash) {
    writing_prefixes_ = keeps_other_prefixes(hash) ? 1 : 0;
    writing_prefixes_hash_ = hash;
  }
  return writing_prefixes_ == 1;
}

void Database::forget_prefixes(std::optional<CollectionHash> hash) {
  writing_prefixes_ = -1;
  std::lock_guard lock(other_prefixes_mu_);
  // The checkpoint's note goes whole; the answers already worked out stay.
  file_other_prefixes_.reset();
  if (hash) other_prefixes_.erase(*hash);
  else other_prefixes_.clear();
}

std::optional<std::vector<NodeId>> Database::members_keyed_elsewhere(
    CollectionHash hash, const absl::flat_hash_set<std::string_view>& keys) const {
  if (!keeps_other_prefixes(hash)) return std::nullopt;
  std::vector<NodeId> out;
  if (IdListRef ids = collection_node_ids(hash)) {
    for (NodeId id : *ids) {
      std::optional<std::string> slug = node_slug(id);
      if (slug && keys.contains(slug_key_part(*slug))) out.push_back(id);
    }
  }
  return out;
}

IdListRef Database::collection_node_ids(CollectionHash hash) const {
  auto it = collection_members_.find(hash);
  if (!topology_) {
    if (it == collection_members_.end()) return IdListRef();
    if (const IdList* dense = it->second.dense()) return IdListRef(dense);
    return IdListRef(it->second.ids());
  }
  // The files' members first, in file order: a member that memory holds keeps its place
  // while it stays in the collection, and is not listed again from memory.
  std::optional<uint32_t> file_index = topology_->collection_index_of(hash);
  auto file_members = topology_->member_ids(hash);
  if (it == collection_members_.end() && (!file_members || !*file_members)) return IdListRef();
  IdList out;
  if (file_members && *file_members && view_hidden_.empty()) {
    out = **file_members;
  } else if (file_members && *file_members) {
    out.reserve((*file_members)->size());
    for (NodeId id : **file_members) {
      auto h = view_hidden_.find(id);
      if (h == view_hidden_.end()) {
        out.push_back(id);
      } else if (h->second == *file_index) {
        // In memory but not moved: only a rename may have taken it elsewhere.
        const NodeData* n = nodes_.find(id);
        if (n && n->collection_ptr() && collection_hash_of(n->collection()) == hash) out.push_back(id);
      }
    }
  }
  if (it != collection_members_.end()) {
    it->second.for_each([&](NodeId id) {
      auto h = view_hidden_.find(id);
      if (h == view_hidden_.end() || !file_index || h->second != *file_index) out.push_back(id);
    });
  }
  return IdListRef(std::move(out));
}

std::optional<uint64_t> Database::scan_place(NodeId id, CollectionHash hash, bool ordered) const {
  // The files' members first, in their list's order (its places are worked out once per
  // view), then memory's by position: the order collection_node_ids gives, for one id.
  constexpr uint64_t kMemory = uint64_t(1) << 63;
  const NodeData* n = nodes_.find(id);
  const bool member = n && n->collection_ptr() && collection_hash_of(n->collection()) == hash;
  if (!topology_) return member ? std::optional<uint64_t>(n->member_pos) : std::nullopt;
  const std::optional<uint32_t> file_index = topology_->collection_index_of(hash);
  auto file_place = [&]() -> std::optional<uint64_t> {
    if (!ordered) {
      if (std::optional<bool> listed = file_index ? topology_->listed_member(id, *file_index) : std::optional<bool>(false))
        return *listed ? std::optional<uint64_t>(0) : std::nullopt;
    }
    auto places = file_index ? topology_->member_places(hash) : nullptr;
    auto it = places ? places->find(id) : TopologyView::MemberPlaces::const_iterator();
    if (!places || it == places->end()) return std::nullopt;
    return it->second;
  };
  auto h = view_hidden_.find(id);
  if (h != view_hidden_.end()) {
    if (!member) return std::nullopt;
    // Lifted but not moved: it keeps its file place.
    if (file_index && h->second == *file_index)
      if (std::optional<uint64_t> place = file_place()) return place;
    return kMemory + n->member_pos;
  }
  if (n) return member ? std::optional<uint64_t>(kMemory + n->member_pos) : std::nullopt;
  return file_place();
}

std::vector<NodeId> Database::all_node_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) ids.push_back(id);
  for_each_view_node([&](NodeId id, const TopologyNode&) { ids.push_back(id); });
  // The hash table's order and the files' order differ, and change with a checkpoint: the
  // ids' own order is one order on every open, so a LIMIT keeps the same nodes.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Database::all_slugs() const {
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.emplace_back(node.slug());
  for_each_view_node([&](NodeId, const TopologyNode& n) { out.emplace_back(n.slug); });
  return out;
}

void Database::for_each_node_entry(const std::function<void(NodeId, const NodeData&)>& f) const {
  for (const auto& [id, node] : nodes_) f(id, node);
  for_each_view_node([&](NodeId id, const TopologyNode& n) { f(id, node_data_of(n)); });
}

void Database::read_ahead_payloads(std::span<const NodeId> ids) const {
  if (payloads_.kind() != PayloadStore::Kind::Remote || ids.size() < 2) return;
  std::vector<PayloadRange> ranges;
  ranges.reserve(ids.size());
  for (NodeId id : ids) {
    if (auto loc = payload_location(id); loc && loc->length > 0) ranges.push_back({loc->offset, loc->length});
  }
  std::sort(ranges.begin(), ranges.end(), [](const PayloadRange& a, const PayloadRange& b) { return a.offset < b.offset; });
  payloads_.read_ahead(ranges);
}

// ---------------- hooks and settings ----------------

void Database::dispatch_pending_changes() {
  if (bulk_ || txn_apply_depth_ != 0) return;
  if (listeners_.empty() || pending_changes_.empty()) return;
  ChangeSet taken = std::move(pending_changes_);
  pending_changes_ = ChangeSet{};
  for (auto& [number, listener] : listeners_) listener->on_changes(taken);
}

uint64_t Database::add_change_listener(std::unique_ptr<ChangeListener> listener) {
  uint64_t n = next_listener_id_++;
  listeners_.emplace_back(n, std::move(listener));
  return n;
}

void Database::after_write() {
  // A unit's writes reach the listeners and the checkpoint test once it is kept.
  if (unit_open_) {
    after_write_due_ = true;
    return;
  }
  dispatch_pending_changes();
  // Never inside a COMMIT (its journal points into the state a checkpoint would rewrite) or
  // a bulk scope: the scope's end runs this hook again.
  if (settings_.auto_checkpoint != 2 || bulk_ || checkpoint_running_ || undo_ || txn_apply_depth_ != 0) return;
  if (++write_count_ < 64) return;
  write_count_ = 0;
  if (!dir_) return;
  // The log's own count of its bytes: the file also holds zero-filled room ahead.
  bool due = (log_ && log_->size() > settings_.wal_size_limit) ||
             (topology_ && nodes_.size() >= settings_.node_count_limit);
  if (!due) return;
  checkpoint_running_ = true;
  (void)checkpoint();
  checkpoint_running_ = false;
}

Status Database::wal_append(WalEntry record) { return wal_append_batch(std::span<const WalEntry>(&record, 1)); }

Status Database::wal_append_batch(std::span<const WalEntry> records) {
  if (!log_) return {};
  ++log_appends_;
  QD_TRY(log_->append(records, /*hold=*/bulk_, *log_texts_));
  if (!bulk_) wal_sync();
  return {};
}

void Database::flush_log() {
  if (log_) log_->flush(*log_texts_);
}

void Database::wal_sync() {
  if (!log_) return;
  log_->flush(*log_texts_);
  if (settings_.no_fsync) return;
  if (defer_forces_) {
    force_due_ = true;
    due_texts_ = log_texts_;
  } else {
    log_->force(*log_texts_);
  }
}

std::function<void()> Database::take_deferred_force() {
  if (!force_due_) return {};
  force_due_ = false;
  return log_ ? log_->deferred_force(*due_texts_) : std::function<void()>{};
}

Status Database::begin_bulk() {
  if (bulk_) return fail(Error::text("begin_bulk() inside an active bulk scope (nested bulk scopes not supported)"));
  bulk_ = true;
  return {};
}

Status Database::end_bulk() {
  if (!bulk_) return fail(Error::text("end_bulk() without an active bulk scope"));
  bulk_ = false;
  wal_sync();
  after_write();
  return {};
}

Status Database::check_writable() const {
  if (read_only()) return fail(Error::read_only(kReadOnlyRefusal));
  return {};
}

Status Database::checkpoint() {
  // Refused for every read-only database, one without a directory (opened from S3) too.
  QD_TRY(check_writable());
  if (!dir_) {
    // Nothing to write; what an in-memory database can still do is give memory back.
    trim_memory();
    return {};
  }
  if (!checkpointer_) return fail(Error::io("checkpoint of a database directory is not available in this build"));
  return checkpointer_(*this);
}

void Database::flush_pending_text_indexes() {
  defer_text_indexes_ = false;
  indexes_.flush(*this);
}

void Database::note_collection_write(std::string_view collection) {
  // Search indexes follow each node write and removal through the index set's upkeep,
  // which queues the collection while rebuilds are deferred; a collection's write leaves
  // nothing to refresh here.
  (void)collection;
}

void Database::note_node_changed(std::string_view slug) {
  if (listeners_.empty()) return;
  push_unique_string(pending_changes_.keys, slug);
  if (slug.find('/') != std::string_view::npos) push_unique_string(pending_changes_.collections, slug_collection_part(slug));
}

void Database::note_edge_type(std::string_view edge_type) {
  if (!listeners_.empty()) push_unique_string(pending_changes_.edge_types, edge_type);
}

// ---------------- introspection ----------------

namespace {
bool name_less(const std::string* a, const std::string* b) { return *a < *b; }
}  // namespace

std::vector<std::string> Database::collection_names() const {
  // Collection texts are interned, so distinct names are distinct pointers.
  absl::flat_hash_set<const std::string*> seen;
  for (const auto& [id, node] : nodes_) {
    if (node.collection_ptr()) seen.insert(node.collection_ptr());
  }
  // A collection of the files counts while one of its members is still there.
  for (const std::string* name : view_collections_) {
    if (!name || seen.contains(name)) continue;
    if (IdListRef ids = collection_node_ids(collection_hash_of(*name)); ids && !ids->empty()) seen.insert(name);
  }
  std::vector<const std::string*> names(seen.begin(), seen.end());
  std::sort(names.begin(), names.end(), name_less);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string* n : names) {
    if (out.empty() || out.back() != *n) out.push_back(*n);
  }
  return out;
}

std::vector<MemoryReportEntry> Database::memory_report() const {
  uint64_t node_strings = 0;
  for (const auto& [id, node] : nodes_) node_strings += node.slug_heap_bytes();
  for (const auto& c : interned_collections_) node_strings += c.capacity() + 1;

  uint64_t collections = uint64_t(collection_members_.capacity()) * (sizeof(CollectionHash) + sizeof(MemberList));
  for (const auto& [h, list] : collection_members_) collections += list.heap_bytes();

  constexpr uint64_t kAdjSlot = sizeof(NodeId) + sizeof(AdjList);
  uint64_t adjacency = (uint64_t(edges_.out_edges.capacity()) + edges_.in_edges.capacity()) * kAdjSlot;
  for (const auto& [id, list] : edges_.out_edges) adjacency += list.capacity() * sizeof(AdjEntry);
  for (const auto& [id, list] : edges_.in_edges) adjacency += list.capacity() * sizeof(AdjEntry);

  // Quantised codes and compact vector indexes are never filled; the index kinds add their
  // bytes to their own entries.
  std::vector<MemoryReportEntry> report = {
      {"nodes.map (NodeData inline)", nodes_.reserved_bytes()},
      {"nodes.strings (slug+collection heap)", node_strings},
      {"collections", collections},
      {"vector_store (id index + mmap)", 0},
      {"hnsw_graph (fat)", 0},
      {"int8_codes (fat)", 0},
      {"compact_index (disk-first CSR)", 0},
      {"bm25_index (in-RAM postings)", 0},
      {"edge_adjacency", adjacency},
      {"_sizeof NodeData", sizeof(NodeData)},
  };
  indexes_.report_memory(report);
  return report;
}

void Database::trim_memory() {
  nodes_.shrink_to_fit();
  collection_members_.rehash(0);
  for (auto& [h, list] : collection_members_) {
    list.compact(member_moved());
    list.shrink_to_fit();
  }
  collection_names_by_hash_.rehash(0);
  compact_payloads();
  indexes_.trim();
}

void Database::compact_payloads_if_due() {
  if (payloads_.compaction_due()) compact_payloads(/*keep_room=*/true);
}

void Database::compact_payloads(bool keep_room) {
  if (undo_) return;
  payloads_.compact([&](absl::FunctionRef<void(uint64_t&, uint32_t)> visit) {
    for (auto [id, node] : nodes_) {
      uint64_t offset = node.payload_offset;  // the same bytes move: what is known of them stays
      visit(offset, node.payload_len);
      node.payload_offset = offset;
    }
  }, keep_room);
}

}  // namespace qd
