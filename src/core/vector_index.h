// The vectors of a Database and the HNSW graphs over them, as one index kind. Each table is
// keyed by the field name alone: one vector space per name, shared by every collection. A
// node's vectors go with the node; a graph exists for a field some table declares an hnsw
// index on. Writes come through Database::put_vector, which logs them first.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/index_set.h"
#include "core/settings.h"
#include "util/json.h"
#include "util/result.h"
#include "vector/compact_index.h"
#include "vector/hnsw_graph.h"
#include "vector/metric.h"
#include "vector/vector_store.h"

namespace qd {

class VectorIndexes final : public Index {
 public:
  static constexpr IndexKind kKind = IndexKind::Vector;
  struct HnswParams {
    uint64_t m = 16;
    uint64_t ef_construction = 200;
  };
  using VectorTable = absl::flat_hash_map<std::string, VectorStore>;
  using HnswTable = absl::flat_hash_map<std::string, HnswGraph>;

  // Searches read the breadth set in `settings` (hnsw_ef_search).
  explicit VectorIndexes(const DbSettings& settings) : settings_(settings) {}

  // The store step alone (replay, snapshot load): no log, no graph; a vector the field's
  // dimension refuses is passed over.
  void apply_put_vector(NodeId id, std::string_view field, std::vector<float> data);
  // Stores and, for a field some table declares an hnsw index on, inserts into the graph
  // (put_vector after its log); journaled while a COMMIT runs.
  void store_vector(Database& db, NodeId id, std::string_view field, std::vector<float> data);
  // The refusals of put_vector that depend on the data alone (dimension and values), for the
  // vector of node `id`: the one it replaces fixes no length.
  Status check_vector(std::string_view field, std::span<const float> data, NodeId id) const;
  // Those of the values alone (each a finite 32-bit float), whatever the store holds.
  static Status check_vector_values(std::string_view field, std::span<const float> data);
  std::optional<std::vector<float>> get_vector(std::string_view slug, std::string_view field) const;
  std::optional<std::vector<float>> get_vector_by_id(NodeId id, std::string_view field) const;
  void ensure_vector_index(std::string_view field);
  // The field's dimension: the length of its first stored non-empty vector; 0 before it.
  size_t vector_dimension(std::string_view field) const;
  // ... held by the vectors of every node but `id`.
  size_t vector_dimension_beside(std::string_view field, NodeId id) const;
  // Builds the field's graph from all its vectors and records the parameters. Error
  // "no vectors stored for field '{}'" when the field has no store (nothing changes).
  Status build_hnsw_index(std::string_view field, uint64_t m, uint64_t ef_construction, Metric metric);
  // Every declared field's graph, each name once, Cosine, with its recorded parameters.
  void rebuild_all_hnsw_indexes(const Database& db);
  // The declared fields that have vectors but no graph (a declaration replayed from the log
  // after the vectors reached the snapshot) get one, with their recorded parameters.
  void build_missing_hnsw_indexes(const Database& db);
  // Every graph given every non-empty vector of its field that it lacks (a stored graph
  // need not hold them all); a graph that cannot take one is built anew.
  void complete_hnsw_graphs();
  // After the field's declarations changed: built afresh from the vectors of the declaring
  // collections' members, or removed when none remain.
  void rebuild_field_hnsw(const Database& db, std::string_view field);
  // The graphs follow the hnsw declarations: a field no table declares any longer loses its
  // graph (a graph nothing keeps up would miss the vectors written after), and a declared
  // field with vectors and no graph gets one. Run wherever declarations go or move (DROP
  // TABLE, RENAME COLUMN, an undone unit, a rebuild).
  void follow_hnsw_declarations(const Database& db);
  // A graph as a snapshot stored it, with its parameters and metric; built anew from the
  // field's vectors when its lists name vectors it holds no entry for.
  void install_hnsw_graph(std::string field, HnswGraph graph, uint64_t m, uint64_t ef_construction, Metric metric);
  const VectorTable& vector_stores() const { return stores_; }
  const HnswTable& hnsw_graphs() const { return graphs_; }
  const HnswGraph* hnsw_graph(std::string_view field) const;
  // The field's graph when a search may answer from it: it has an entry and holds every stored
  // vector of the field (the rows of a table it misses would drop out of the answer); else null,
  // and the caller ranks exactly.
  const HnswGraph* searchable_hnsw_graph(std::string_view field) const;
  HnswParams hnsw_params(std::string_view field) const;
  Metric hnsw_metric(std::string_view field) const;
  // The k nearest of the field's graph at the breadth of the settings (else the graph's
  // default); empty without a graph.
  HnswHits hnsw_search(std::string_view field, std::span<const float> query, uint64_t k) const;
  // The field's stored vectors, or null when it has none.
  const VectorStore* vector_store(std::string_view field) const;
  // The rows the field's graph answers for: its nodes and the copies they stand for.
  uint64_t hnsw_rows(std::string_view field) const;

  // Names the fields that hold vectors, so that a put hands on_put their members.
  void add_member_names(std::vector<std::string_view>& names) const override;
  // A vector its node's member held goes when a write replaces that member with anything
  // else or removes it: the row and the vector store answer alike what the field holds.
  void on_put(Database& db, const IndexPut& put) override;
  // The node's vectors go (journaled while a COMMIT runs), from every graph too.
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  void rebuild(Database& db) override { rebuild_all_hnsw_indexes(db); }
  // Vectors come back through the journal's restores (Database::on_undo); a graph the undone
  // unit rebuilt or dropped takes back the vectors it then lost.
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) override {
    (void)touched;
    follow_hnsw_declarations(db);
    complete_hnsw_graphs();
  }
  void report_memory(std::vector<MemoryReportEntry>& report) const override;
  // The packed copies of the vectors are let go.
  void trim() override;
  // The compact forms of fields' graphs, written to vecidx.bin beside each snapshot (Beside);
  // nothing makes one yet, and an empty table leaves the directory's file alone.
  const CompactIndexTable& compact_indexes() const { return compact_; }
  CompactIndexTable& compact_indexes() { return compact_; }
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override { return name == "vecidx.bin"; }
  // Vectors and graphs travel in the snapshot record. After the log: graphs the snapshot
  // carried stay unless the log changed the data, completed with the vectors they miss; the
  // rest are built.
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) override {
    (void)files;
    if (how.writes_replayed) {
      rebuild_all_hnsw_indexes(db);
      return;
    }
    complete_hnsw_graphs();
    build_missing_hnsw_indexes(db);
  }

 private:
  void drop_undeclared_graphs(const Database& db);
  // Puts a vector back as it was (none: absent) when a COMMIT rolls back.
  void restore_vector(NodeId id, const std::string& field, const std::optional<std::vector<float>>& v);
  // Takes the node's vector out of the field's store (journaled while a COMMIT runs); the
  // graphs are the caller's.
  void drop_vector(Database& db, NodeId id, const std::string& field, VectorStore& store);

  // Copies of one vector stand behind a single graph node: linked among themselves at
  // distance 0 they formed islands that searches could not leave or reach, so rows at the
  // exact answer's distances went missing. A node's hits bring its copies with them.
  struct HnswCopies {
    absl::flat_hash_map<uint64_t, std::vector<NodeId>> nodes_by_hash;  // graph nodes by their vector's hash
    absl::flat_hash_map<NodeId, absl::flat_hash_set<NodeId>> copies;  // graph node -> the other rows
    absl::flat_hash_map<NodeId, NodeId> node_of;                      // copy -> its graph node
  };
  // Every graph change goes through these, so that the copies stay in step.
  void graph_insert(const std::string& field, HnswGraph& graph, NodeId id, FloatSpan v);
  void graph_remove(const std::string& field, HnswGraph& graph, NodeId id);
  bool graph_holds(const std::string& field, const HnswGraph& graph, NodeId id) const;
  // Builds the field's graph over the distinct vectors of (ids, flat), with the copies of each.
  void build_graph(const std::string& field, Metric metric, std::span<const float> flat, size_t dim,
                   std::span<const NodeId> ids, uint64_t m, uint64_t ef);
  void drop_graph(std::string_view field);

  const DbSettings& settings_;
  VectorTable stores_;
  absl::flat_hash_map<std::string, HnswCopies> copies_;
  HnswTable graphs_;
  CompactIndexTable compact_;
  absl::flat_hash_map<std::string, HnswParams> params_;
  absl::flat_hash_map<std::string, Metric> metrics_;
};

// What Database::put_vector refuses before it logs: a field put_vector may not name, a
// vector check_vector refuses, a slug that holds no node.
Status check_vector_write(const Database& db, std::string_view slug, std::string_view field,
                          std::span<const float> data);

// The database's vectors and graphs (installed with it).
const VectorIndexes& vector_indexes(const Database& db);
VectorIndexes& vector_indexes(Database& db);

// A stored vector as a value: its 32-bit floats as numbers (those beyond the float range
// null). SELECT shows a VECTOR column so, and the column's row keeps the same member beside
// the vector store, where every other reader finds it.
JsonValue vector_member(std::span<const float> data);

}  // namespace qd
