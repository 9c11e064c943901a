// The spatial grid of a Database as one index kind: absent until rebuild() makes it (at every
// open of a directory and by CREATE INDEX ... USING spatial), then kept current by every put,
// rewrite and removal. Queries give the same rows without it, by reading every node's box.
#pragma once
#include <memory>

#include "core/index_set.h"
#include "core/spatial_grid.h"

namespace qd {

class SpatialIndex final : public Index {
 public:
  static constexpr IndexKind kKind = IndexKind::Spatial;

  const SpatialGrid* grid() const { return grid_.get(); }

  void on_put(Database& db, const IndexPut& put) override;
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  // A new grid from the SpatialMeta of every node; the polygon rings are cached too while the
  // topology is in memory.
  void rebuild(Database& db) override;
  // Boxes and rings came back with the nodes: a grid there is made again from them.
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) override;
  // spatialgrid.bin (Beside) while a grid is built, made from the checkpoint's boxes: an image
  // for readers of the files, as every open builds its own (after_replay).
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override { return name == "spatialgrid.bin"; }
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) override;

 private:
  std::unique_ptr<SpatialGrid> grid_;
};

// The database's grid, or null while none is built.
const SpatialGrid* spatial_grid(const Database& db);
// SpatialIndex::rebuild of the database's grid.
void rebuild_spatial_grid(Database& db);

}  // namespace qd
