#include "storage/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/node_reads.h"
#include "core/file_setup.h"
#include "core/field_indexes.h"
#include "core/topology_files.h"
#include "core/topology_view.h"
#include "core/vector_index.h"
#include "exec/ddl_exec.h"
#include "exec/views.h"
#include "format/index_stamp.h"
#include "format/topology_format.h"
#include "storage/atomic_file.h"
#include "storage/file_checks.h"
#include "storage/file_commit.h"
#include "storage/index_files.h"
#include "storage/refusing_log.h"
#include "storage/wal_file.h"
#include "util/beside.h"
#include "util/clock.h"
#include "util/crc.h"
#include "util/posix_file.h"
#include "util/variant_list.h"

namespace qd {

namespace {

FieldKey key_of(const Literal& l) {
  return std::visit(Overloaded{
                        [](const Literal::Null&) { return FieldKey::null(); },
                        [](bool b) { return FieldKey::boolean(b); },
                        [](double d) { return FieldKey::number(d); },
                        [](const std::string& s) { return FieldKey::string(s); },
                    },
                    l.v);
}

// The log of a database whose checkpoint passed its commit point but could not put the new
// log in place: the old log no longer stands for the state, so nothing may be added to it
// until the checkpoint is finished (by the next checkpoint call or the next open). It does not
// refuse the checkpoint, which is how the database gets back to work.
std::unique_ptr<LogSink> unavailable_log(const std::string& why) {
  return std::make_unique<RefusingLog>("quendal: the log is unavailable after a checkpoint failed (" + why +
                                           "); writes are refused until compact() finishes that checkpoint or "
                                           "the database is reopened",
                                       /*read_only=*/false);
}

// The live payloads of a disk store written back to back into payloads.bin.tmp, forced,
// with each node's new offset. Only when repack_due, and never when a payload does not read
// (its bytes could not be carried over).
struct Repack {
  absl::flat_hash_map<NodeId, uint64_t> offsets;
  uint64_t size = 0;
  uint32_t crc = 0;  // CRC-32C of the file
};

// Whether a disk store's file holds at least as many bytes besides the live payloads as
// live ones: replaced and removed payloads of this session or of any before. Counted from
// the nodes rather than from the releases since the open, which know nothing of earlier
// sessions' dead bytes.
bool repack_due(const PayloadStore& store, const TopologyInput& input) {
  if (store.kind() != PayloadStore::Kind::Disk) return false;
  uint64_t live = 0;
  for (const TopologyNodeRow& node : input.nodes) live += node.payload_len;
  uint64_t end = store.end_offset();
  return end > live && end - live >= live;
}

Result<std::optional<Repack>> repack_payloads(const Database& db, const TopologyInput& input, const std::string& dir,
                                               FileSystem& fs) {
  const PayloadStore& store = db.payloads();
  Repack repack;
  repack.offsets.reserve(input.nodes.size());
  std::string temp = path_in(dir, "payloads.bin.tmp");
  QD_ASSIGN_OR_RETURN(OpenedFile file, create_fresh_file(temp, fs));
  int fd = file.fd;
  Status st = [&]() -> Status {
    std::string buf, scratch;
    uint64_t at = 0, written = 0;
    for (const TopologyNodeRow& node : input.nodes) {
      auto bytes = store.read_payload(node.payload_offset, node.payload_len, scratch);
      if (!bytes) return fail(Error::invalid_data("a payload does not read"));
      repack.offsets.emplace(node.id, at);
      buf.append(*bytes);
      at += bytes->size();
      if (buf.size() >= (size_t(4) << 20)) {
        repack.crc = crc32c(buf.data(), buf.size(), repack.crc);
        QD_TRY(write_all_at(fs, fd, buf, written));
        written += buf.size();
        buf.clear();
      }
    }
    repack.crc = crc32c(buf.data(), buf.size(), repack.crc);
    repack.size = at;
    QD_TRY(write_all_at(fs, fd, buf, written));
    QD_TRY(fs.sync(fd));
    return {};
  }();
  (void)fs.close(fd);
  if (!st) {
    (void)fs.remove(temp);
    // A payload that does not read leaves the file as it is; an I/O failure stops the checkpoint.
    if (st.error().kind == ErrorKind::InvalidData) return std::optional<Repack>();
    return fail(naming_file(temp, std::move(st.error())));
  }
  return std::optional<Repack>(std::move(repack));
}

SnapFile file_check(std::string_view name, std::string_view bytes) {
  return SnapFile{std::string(name), bytes.size(), crc32c(bytes.data(), bytes.size())};
}

// A fresh generation for a snapshot whose index files carry its stamp, unlikely to repeat
// across processes.
uint64_t snapshot_generation() {
  uint64_t r = 0;
  random_bytes(&r, sizeof r);
  return r;
}

}  // namespace

Snapshot build_snapshot(const Database& db) {
  Snapshot snap;
  const bool disk = db.payloads().kind() == PayloadStore::Kind::Disk;
  snap.is_disk_backed = disk;
  snap.topology_in_files = disk;
  if (!disk) {
    for (const auto& [id, node] : db.nodes()) {
      auto value = db.payloads().read_value(node.payload_offset, node.payload_len);
      if (!value) continue;
      SnapNode n;
      n.slug = std::string(node.slug());
      n.payload = std::move(*value);
      snap.nodes.push_back(std::move(n));
    }
    for (const auto& [from, list] : db.edges().out_edges) {
      auto from_slug = db.node_slug_in_memory(from);
      if (!from_slug) continue;
      for (const AdjEntry& e : list) {
        auto to_slug = db.node_slug_in_memory(e.neighbour);
        if (!to_slug) continue;
        SnapEdge edge;
        edge.from = std::string(*from_slug);
        edge.to = std::string(*to_slug);
        auto name = db.edge_type_name(e.type);
        edge.edge_type = name ? std::string(*name) : std::to_string(e.type);
        edge.meta = db.edge_properties(e);
        snap.edges.push_back(std::move(edge));
      }
    }
  }
  std::vector<TableSchema>& schemas = snap.schemas.emplace();
  for (const auto& [name, schema] : db.catalog().tables()) schemas.push_back(schema);
  if (!db.catalog().all_view_columns().empty()) {
    std::vector<TableSchema>& views = snap.view_columns.emplace();
    for (const auto& [name, schema] : db.catalog().all_view_columns()) views.push_back(view_record_to_keep(db, schema));
  }
  if (disk) {
    std::vector<std::string>& other = snap.other_prefix_tables.emplace();
    for (const auto& [hash, name] : db.collection_names_by_hash())
      if (db.keeps_other_prefixes(hash)) other.push_back(name);
    std::sort(other.begin(), other.end());
  }
  // Vectors go by their node's slug; put_vector stores none for a slug without a node.
  for (const auto& [field, store] : vector_indexes(db).vector_stores()) {
    for (const auto& [id, data] : store) {
      std::optional<std::string> slug = db.node_slug(id);
      if (!slug) continue;
      if (!snap.vectors) snap.vectors.emplace();
      snap.vectors->push_back(SnapVector{std::move(*slug), field, std::vector<float>(data.begin(), data.end())});
    }
  }
  for (const auto& [field, graph] : vector_indexes(db).hnsw_graphs()) {
    if (!snap.hnsw_indexes) snap.hnsw_indexes.emplace();
    VectorIndexes::HnswParams p = vector_indexes(db).hnsw_params(field);
    snap.hnsw_indexes->push_back(
        SnapHnsw{field, 1, p.m, p.ef_construction, vector_indexes(db).hnsw_metric(field), graph.to_record()});
  }
  // The btree indexes' entries go to their field index files alone (FieldIndexes::save, in
  // the same committed set), where an open reads them by the page instead of parsing them.
  return snap;
}

Result<DeclaredIndexBuilds> load_snapshot(Database& db, Snapshot snapshot, bool take_nodes,
                                          const std::string& snapshot_path) {
  if (take_nodes) {
    for (SnapNode& n : snapshot.nodes) {
      if (snapshot.is_disk_backed) {
        // The reference form: the payload is in payloads.bin, kept for this snapshot.
        if (!n.payload_offset || !n.payload_len) continue;
        (void)db.load_stored_node(n.slug, n.collection.value_or(std::string()), n.spatial_meta, *n.payload_offset,
                                  *n.payload_len);
        continue;
      }
      // The payload form goes in as a replayed put does, its system fields stamped.
      if (!n.payload) continue;
      (void)db.apply_logged_put(n.slug, n.payload->to_json(), /*stored=*/false);
    }
    for (SnapEdge& e : snapshot.edges) {
      if (e.meta) {
        (void)db.apply_link_meta(e.from, e.to, e.edge_type, e.meta->to_json());
      } else {
        db.apply_link(e.from, e.to, e.edge_type);
      }
    }
  }
  if (snapshot.schemas) {
    for (TableSchema& s : *snapshot.schemas) db.mutable_catalog().load(std::move(s));
  }
  if (snapshot.view_columns) {
    for (TableSchema& s : *snapshot.view_columns) load_view_record(db, std::move(s));
  }
  if (snapshot.topology_in_files && snapshot.other_prefix_tables) {
    absl::flat_hash_set<CollectionHash> tables;
    for (const std::string& name : *snapshot.other_prefix_tables) tables.insert(collection_hash_of(name));
    db.set_file_other_prefixes(std::move(tables));
  }
  if (snapshot.vectors && !snapshot.has_vector_files) {
    for (SnapVector& v : *snapshot.vectors) {
      // The store would leave out a vector that does not fit its field; put_vector refuses it.
      if (Status fits = vector_indexes(db).check_vector(v.field, v.data, node_id_of(v.slug)); !fits)
        return fail(damaged_file(snapshot_path, "the vector of " + JsonValue(v.slug).to_json() + ": " + fits.error().message));
      vector_indexes(db).apply_put_vector(node_id_of(v.slug), v.field, std::move(v.data));
    }
  }
  if (snapshot.hnsw_indexes) {
    for (SnapHnsw& h : *snapshot.hnsw_indexes) {
      if (h.version == 1) {
        // A record a later insert or search could not use safely is built anew instead.
        if (Result<HnswGraph> graph = HnswGraph::from_record(h.graph, h.metric)) {
          vector_indexes(db).install_hnsw_graph(h.field, std::move(*graph), h.m, h.ef_construction, h.metric);
          continue;
        }
      }
      (void)vector_indexes(db).build_hnsw_index(h.field, h.m, h.ef_construction, h.metric);
    }
  }
  if (snapshot.btree_indexes) {
    for (SnapBtree& b : *snapshot.btree_indexes) {
      BtreeIndex index;
      for (auto& [key, ids] : b.entries) {
        auto [at, fresh] = index.try_emplace(key_of(key), std::move(ids));
        if (fresh) continue;
        // A checkpoint writes each key once; a snapshot made elsewhere may repeat one, and
        // the nodes of every such entry hold the key.
        for (NodeId id : ids) at->second.insert(id);
      }
      field_indexes(db).install(b.collection_hash, std::move(b.field), std::move(index));
    }
  }
  // A range index marked built is provided by the btree entries only when the snapshot
  // holds them (an empty list counts); any other declared one is built from the nodes.
  DeclaredIndexBuilds builds;
  for (const auto& [name, schema] : db.catalog().tables()) {
    CollectionHash h = collection_hash_of(schema.collection);
    for (const std::string& field : schema.indexes.range) {
      auto mark = schema.indexes.build_versions.find("btree:" + field);
      bool built = mark != schema.indexes.build_versions.end() && mark->second == 1;
      if (built && snapshot.btree_indexes) continue;
      // Entries the snapshot holds for the pair were saved whole by the checkpoint that
      // wrote it, so a reopen (a paged one above all) does not read every payload again.
      if (field_indexes(db).btree_index(h, field)) continue;
      builds.range.push_back(FieldIndexKey{h, field});
    }
  }
  return builds;
}

Status check_loaded_snapshot(const Database& db, const std::string& snapshot_path, bool nodes_held, bool read_rows) {
  // Each table's declaration meets what CREATE TABLE and its replay hold one to; its rows too
  // where the open reads them all anyway (a paged or S3 open would read every payload for it).
  for (const auto& [name, schema] : db.catalog().tables()) {
    if (QResult<void> st = check_table_declaration(db, schema, read_rows); !st)
      return fail(damaged_file(snapshot_path, "the declaration of table " + JsonValue(name).to_json() + ": " +
                                                  st.error().message()));
  }
  // A view's definition as its record in the log is held to it.
  for (const auto& [name, record] : db.catalog().all_view_columns()) {
    if (QResult<void> st = check_view_record(db, record); !st)
      return fail(damaged_file(snapshot_path, "the record of materialized view " + JsonValue(name).to_json() + ": " +
                                                  st.error().message()));
  }
  // put_vector refuses a slug with no node and a removal takes the node's vectors along, so a
  // vector without its node would only wait for a later put of that slug to inherit it.
  for (const auto& [field, store] : vector_indexes(db).vector_stores()) {
    for (const auto& [id, data] : store) {
      if (db.contains_id(id)) continue;
      // A lookup that found its node's record damaged answers none: the damage is the fault.
      if (std::optional<Error> damage = db.take_read_failure()) return fail(std::move(*damage));
      return fail(damaged_file(snapshot_path, "it holds a vector of field " + JsonValue(field).to_json() +
                                                  " for a slug that is no node"));
    }
  }
  // The note of the tables that keep rows under other prefixes answers key lookups in their
  // place: a table it leaves out would have such rows missed. (One it names needlessly only
  // makes its lookups read more.) Only where the nodes are held: a paged open takes the note
  // so as not to read every slug.
  if (const auto* noted = nodes_held ? db.file_other_prefixes() : nullptr) {
    for (const auto& [hash, name] : db.collection_names_by_hash()) {
      if (noted->contains(hash) || !db.scans_other_prefixes(hash)) continue;
      return fail(damaged_file(snapshot_path, "other_prefix_tables leaves out the table " + JsonValue(name).to_json() +
                                                  ", which keeps rows whose slugs begin with another name"));
    }
  }
  return {};
}

void build_declared_indexes(Database& db, const DeclaredIndexBuilds& builds) {
  // One whose file the open loaded is there already.
  for (const FieldIndexKey& key : builds.range)
    if (!field_indexes(db).find(key.collection, key.field)) field_indexes(db).build(db, key.collection, key.field);
}

std::vector<std::string> checkpoint_file_names() {
  std::vector<std::string> names = {"snapshot.json", "wal.log", "payloads.bin", "spatialgrid.bin", "vecidx.bin",
                                    "bm25.bin", "gin.bin", "search.bin"};
  for (std::string_view name : kFieldTableFiles) names.emplace_back(name);
  for (const TopologyFileInfo& f : kTopologyFiles) names.emplace_back(f.name);
  return names;
}

bool is_checkpoint_file(std::string_view name) {
  static const std::vector<std::string> fixed = checkpoint_file_names();
  return std::find(fixed.begin(), fixed.end(), name) != fixed.end() || is_field_index_file_name(name);
}

namespace {

// What a checkpoint still has to do in memory once its set is committed. Kept when a step of
// it fails, for the next checkpoint call to finish.
struct AfterCommit {
  std::optional<Repack> repack;  // the nodes' offsets in the repacked payloads.bin, until moved
  // The committed log, on the descriptor of the file the checkpoint created: once renamed,
  // the name could stand for anything by the time it were opened again.
  std::unique_ptr<WalWriter> log;
};

// Moves memory over to the committed set: the paged view over the new files, the repacked
// payload file, the new log. Each step can be taken again after a failure.
Status adopt_committed_set(Database& db, const std::string& dir, FileSystem& fs, AfterCommit& after) {
  // A paged database serves the new files from now on, and its in-memory nodes and edges,
  // which they hold, go: memory then starts empty again. Opened before the payload store
  // moves, so that a failure leaves the old view and store, which still agree.
  QD_ASSIGN_OR_RETURN(std::unique_ptr<TopologyView> view, reopen_paged_view(db, dir));
  if (after.repack) {
    // The nodes move to the repacked file's offsets, which the committed topology holds.
    std::string payload_path = path_in(dir, "payloads.bin");
    auto file = fs.open(payload_path, O_RDWR | O_NOFOLLOW);
    if (!file) return fail(naming_file(payload_path, std::move(file.error())));
    DiskPayloads disk(file->fd, file->size);
    disk.set_file_crc(after.repack->crc);
    FileSetup::install_repacked_payloads(db, std::move(disk), after.repack->offsets);
    after.repack.reset();
  }
  if (view) db.install_topology_view(std::move(view));
  if (!after.log) return fail(Error::io("quendal: the committed log of `" + dir + "` is no longer open"));
  after.log->set_sync_mode(db.settings().wal_sync_mode);
  FileSetup::install_log(db, std::move(after.log));
  db.trim_memory();
  return {};
}

// The checkpoint proper. A failure past the commit point leaves `unfinished` set and the
// unavailable log installed.
Status checkpoint_directory(Database& db, const std::string& dir, FileSystem& fs,
                            std::optional<AfterCommit>& unfinished) {
  keep_index_files(db);
  // Nodes in the new topology files point into payloads.bin: it is forced while the set is
  // built and staged, and reaches the disk before the set's commit point.
  FileCommit set(dir, fs);
  std::optional<Repack> repack;
  Status payloads_forced;
  std::jthread force_payloads;
  // The fresh log is made while the rest of the set is staged (their forced writes overlap)
  // and kept open; the snapshot records the tie in its header.
  const uint32_t tie = draw_wal_tie();
  Result<std::unique_ptr<WalWriter>> log = fail(Error::io("not started"));
  std::jthread start_log;
  // Forces payloads.bin on another thread, after the force begun before.
  auto force_beside = [&](int fd) {
    if (force_payloads.joinable()) force_payloads.join();
    if (fd < 0 || !payloads_forced) return;
    force_payloads = run_beside([&payloads_forced, &fs, &dir, fd] {
      payloads_forced = fs.sync(fd);
      if (!payloads_forced) payloads_forced = fail(naming_file(path_in(dir, "payloads.bin"), std::move(payloads_forced.error())));
    });
  };
  // What the file holds is forced at once; the buffered payloads are written only once the
  // reads below found nothing that refuses the checkpoint, which then leaves the file as it was.
  force_beside(FileSetup::payloads_descriptor_for_force(db));
  Status staged = [&]() -> Status {
    TopologyInput input = topology_input_of(db);
    if (repack_due(db.payloads(), input)) {
      QD_ASSIGN_OR_RETURN(repack, repack_payloads(db, input, dir, fs));
    }
    if (repack) {
      set.stage_written("payloads.bin", StagedCheck{repack->size, repack->crc});
      for (TopologyNodeRow& row : input.nodes) {
        if (auto it = repack->offsets.find(row.id); it != repack->offsets.end()) row.payload_offset = it->second;
      }
    }
    QD_ASSIGN_OR_RETURN(TopologyImages topology, encode_topology_files(input));
    set_topology_tie(topology[TopologyFile::Nodes], tie);
    // The index kinds' files: the first group is recorded in the snapshot, the second goes
    // beside it, the last carries its stamp.
    QD_ASSIGN_OR_RETURN(std::vector<std::string> dir_names, list_directory(dir, fs));
    IndexSave how{&input, dir_names, 0};
    IndexSaveFiles recorded = index_files_of(db, IndexFileGroup::Recorded, how);
    // An index file read in place that turned out damaged must not be written afresh, under
    // a fresh checksum, from what it holds: the checkpoint is refused before it stages anything.
    if (std::optional<Error> failed = db.take_read_failure()) return fail(std::move(*failed));
    try {
      force_beside(FileSetup::flush_payloads_for_force(db));
    } catch (const Fatal& f) {
      return fail(Error::io(f.message));  // the staged files are removed as for any failure
    }
    // The snapshot records what each data file of the set holds, so that an open can tell
    // a damaged file from data. Of payloads.bin, the part written by now.
    Snapshot record = build_snapshot(db);
    record.wal_tie = tie;
    std::vector<SnapFile>& checks = record.data_files.emplace();
    if (repack) {
      checks.push_back(SnapFile{"payloads.bin", repack->size, repack->crc});
    } else if (DiskPayloads* disk = FileSetup::disk_payloads(db)) {
      Result<uint32_t> crc = disk->file_crc();
      if (!crc) return fail(naming_file(path_in(dir, "payloads.bin"), std::move(crc.error())));
      checks.push_back(SnapFile{"payloads.bin", disk->size(), *crc});
    }
    // The commit record takes the topology files' checks too, rather than summing them again.
    std::vector<StagedCheck> known;
    for (const TopologyFileInfo& f : kTopologyFiles) {
      checks.push_back(file_check(f.name, topology[f.file]));
      known.push_back(StagedCheck{checks.back().size, checks.back().crc32c});
    }
    for (const IndexFile& f : recorded.files) checks.push_back(file_check(f.name, f.bytes));
    std::string snapshot = db.indexes().stamps_snapshot() ? record.to_file_bytes(snapshot_generation())
                                                          : record.to_file_bytes();
    std::vector<std::pair<std::string, std::string_view>> files;
    for (const TopologyFileInfo& f : kTopologyFiles) files.emplace_back(f.name, topology[f.file]);
    files.emplace_back("snapshot.json", snapshot);
    IndexSaveFiles beside = index_files_of(db, IndexFileGroup::Beside, how);
    for (const IndexFile& f : beside.files) files.emplace_back(f.name, f.bytes);
    // Binary payloads left by other writers need their field names; nothing here adds names.
    std::string blob;
    if (const FieldTable& names = db.payloads().key_dictionary();
        db.payloads().kind() == PayloadStore::Kind::Disk && !names.names.empty()) {
      blob = encode_field_table(names);
      for (std::string_view name : kFieldTableFiles) files.emplace_back(name, blob);
    }
    start_log = run_beside([&log, &dir, &fs, tie, binary = db.settings().wal_format == 1] {
      log = WalWriter::start(path_in(dir, "wal.log.tmp"), path_in(dir, "wal.log"), binary, tie, fs);
    });
    QD_TRY(set.stage_all(files, known));
    // Renamed after the snapshot, as before; until the set is adopted it holds its header.
    const std::string log_header = wal_header(db.settings().wal_format == 1, tie);
    set.stage_written("wal.log", StagedCheck{log_header.size(), crc32c(log_header.data(), log_header.size())});
    for (const std::string& name : beside.retire) set.remove_on_commit(name);
    // wal.old: the log that a checkpoint renaming wal.log aside leaves when cut short. The
    // set holds everything it held. (A directory of that name is not ours to remove.)
    if (struct stat st; stat_retried(path_in(dir, kSetAsideLogName), st, Links::Stay) == 0 && !S_ISDIR(st.st_mode)) {
      set.remove_on_commit(kSetAsideLogName);
    }
    how.snapshot_stamp = snapshot_stamp(snapshot);
    QD_TRY(stage_index_files(index_files_of(db, IndexFileGroup::Stamped, how), set));
    return stage_index_files(recorded, set, &checks);
  }();
  if (force_payloads.joinable()) force_payloads.join();
  if (start_log.joinable()) start_log.join();
  if (staged && !payloads_forced) staged = std::move(payloads_forced);
  // The log starts empty with the set: everything it held is in the files above.
  if (staged && !log) staged = fail(std::move(log.error()));
  if (!staged) {
    log = fail(Error::io("dropped"));  // closes the staged log before it is removed
    set.discard();
    (void)fs.remove(path_in(dir, "wal.log.tmp"));
    return staged;
  }
  Status committed = set.commit();
  if (!committed && !set.committed()) {
    set.discard();
    return committed;
  }
  AfterCommit after{std::move(repack), std::move(*log)};
  if (committed) committed = adopt_committed_set(db, dir, fs, after);
  if (!committed) {
    FileSetup::install_log(db, unavailable_log(committed.error().message));
    unfinished = std::move(after);
  }
  return committed;
}

// The rest of a checkpoint that stopped past its commit point: the set's renames and
// removals as an open finishes them, then memory. No write was taken meanwhile (the log
// refused them), so memory still is the committed state.
Status finish_checkpoint(Database& db, const std::string& dir, FileSystem& fs, AfterCommit& after) {
  QD_TRY(recover_file_commit(dir, is_checkpoint_file, fs));
  return adopt_committed_set(db, dir, fs, after);
}

}  // namespace

std::function<Status(Database&)> directory_checkpointer(std::string dir, FileSystem& fs) {
  auto unfinished = std::make_shared<std::optional<AfterCommit>>();
  // Where the last checkpoint of this open left the log: with no append tried since and the
  // log in the format asked for, the files already hold this state.
  struct Clean {
    uint64_t appends;
    const LogSink* log;
  };
  auto clean = std::make_shared<std::optional<Clean>>();
  return [dir = std::move(dir), fs = &fs, unfinished, clean](Database& db) -> Status {
    // Whatever this call writes, nothing at all included: an entry at a scratch name that the
    // next open would refuse goes now, or this call is refused naming it.
    QD_TRY(clear_scratch_names(dir, *fs));
    if (!*unfinished) {
      if (*clean && (*clean)->appends == db.log_appends() && (*clean)->log == db.log() &&
          db.log()->binary() == (db.settings().wal_format == 1)) {
        // Memory too is as the last checkpoint trimmed it: trimming again would walk every index.
        return {};
      }
      clean->reset();
      Status st = checkpoint_directory(db, dir, *fs, *unfinished);
      if (st) *clean = Clean{db.log_appends(), db.log()};
      return st;
    }
    if (Status st = finish_checkpoint(db, dir, *fs, **unfinished); !st) {
      FileSetup::install_log(db, unavailable_log(st.error().message));
      return st;
    }
    unfinished->reset();
    // The committed log has the format of its day; a SET WAL_FORMAT since asks for another.
    if (db.log()->binary() != (db.settings().wal_format == 1)) return checkpoint_directory(db, dir, *fs, *unfinished);
    return {};
  };
}

}  // namespace qd
