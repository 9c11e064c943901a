// The spatial grids of a Database as one index kind: absent until rebuild() makes them (at
// every open of a directory and by CREATE INDEX ... USING spatial), then kept current by every
// put, rewrite and removal. One grid holds each node's box (the document's geometry, which
// the files record); one more per member a spatial index is declared on holds the boxes of
// that member's geometry (as_geometry) for every node. Queries give the
// same rows without them, by reading every payload.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include "core/index_set.h"
#include "core/spatial_grid.h"

namespace qd {

class SpatialIndex final : public Index {
 public:
  static constexpr IndexKind kKind = IndexKind::Spatial;

  const SpatialGrid* grid() const { return grid_.get(); }
  // The grid of the member (grid() for an empty name), or null when none is built.
  const SpatialGrid* grid_for(std::string_view field) const;
  void add_member_names(std::vector<std::string_view>& names) const override;

  void on_put(Database& db, const IndexPut& put) override;
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  // A new grid from the SpatialMeta of every node, the polygon rings cached too while the
  // topology is in memory; and a new grid of each member declared spatial, from the payloads.
  void rebuild(Database& db) override;
  // Boxes and rings came back with the nodes: a grid there is made again from them.
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) override;
  // spatialgrid.bin (Beside) while a grid is built, made from the checkpoint's boxes: an image
  // for readers of the files, as every open builds its own (after_replay).
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override { return name == "spatialgrid.bin"; }
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) override;

 private:
  // Drops and adds the node's box of each member grid from the written members.
  void put_members(const IndexPut& put);

  std::unique_ptr<SpatialGrid> grid_;
  std::map<std::string, std::unique_ptr<SpatialGrid>, std::less<>> members_;
};

// The database's grid, or null while none is built.
const SpatialGrid* spatial_grid(const Database& db);
// The grid of a member (SpatialIndex::grid_for), or null.
const SpatialGrid* spatial_grid(const Database& db, std::string_view field);
// SpatialIndex::rebuild of the database's grid.
void rebuild_spatial_grid(Database& db);

}  // namespace qd
