// The spatial grids of a Database as one index kind: absent until made (at every open of a
// directory, by CREATE INDEX ... USING spatial and by rebuild()), then kept current by every
// put, rewrite and removal. One grid holds each node's box (the document's geometry, which
// the files record); one more per (collection, member) a spatial index is declared on holds
// the boxes of that member's geometry (as_geometry) for the collection's nodes only, so a
// shape stored elsewhere under the same name never costs its searches. Queries give the
// same rows without them, by reading every payload.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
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
  // grid() for an empty name; else the grid of the member over the collection's nodes, or
  // null when none is built there (no collection: null, as no member grid holds every node).
  // A member grid left for its first use (an S3 open) is built here, from the collection's
  // payloads; none when a payload could not be fetched.
  const SpatialGrid* grid_for(const Database& db, std::string_view field, std::optional<CollectionHash> collection) const;
  // Whether a grid is declared there, built or not (EXPLAIN builds nothing); `built`, when
  // given, is set to the grid where it is built, else to null.
  bool member_declared(std::string_view field, std::optional<CollectionHash> collection,
                       const SpatialGrid** built = nullptr) const;
  void add_member_names(std::vector<std::string_view>& names) const override;

  void on_put(Database& db, const IndexPut& put) override;
  void on_remove(Database& db, NodeId id, const NodeData* old) override;
  // A new grid from the SpatialMeta of every node, the polygon rings cached too while the
  // topology is in memory; and a new grid of each member declared spatial, from the payloads.
  void rebuild(Database& db) override;
  // The member grids as the catalog declares them: a grid of a new declaration is built from
  // its own table's payloads, one dropped goes, the others stay as they are; the grid of the
  // nodes' boxes is made from the boxes where there is none.
  void declare_members(Database& db);
  // Boxes and rings came back with the nodes: a grid there is made again from them.
  void roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) override;
  // The member grids follow their collection's name and nodes: made again.
  void on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                             std::span<const NodeId> members) override;
  void on_collection_dropped(Database& db, std::string_view name) override;
  // spatialgrid.bin (Beside) while a grid is built, made from the checkpoint's boxes: an image
  // for readers of the files, as every open builds its own (after_replay).
  void save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const override;
  bool owns_file(std::string_view name) const override { return name == "spatialgrid.bin"; }
  void after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) override;

 private:
  // Drops and adds the node's box of each member grid from the written members.
  void put_members(const IndexPut& put);
  // The grid of every node's box (the files' and the live nodes'), no rings cached.
  static std::unique_ptr<SpatialGrid> box_grid(const Database& db);
  // Caches the hole-free rings of each node's geometry from its payload (in-memory topology only).
  static void cache_document_rings(const Database& db, SpatialGrid& grid);
  // A new grid of each member declared spatial, from its table's payloads; with
  // `members_on_first_use` each is left for grid_for to build.
  void build_members(Database& db, bool members_on_first_use);

  std::unique_ptr<SpatialGrid> grid_;
  struct MemberGrid {
    std::string field;
    CollectionHash collection = 0;
    // Null until its first use where the open left it so; filled in by a const read.
    mutable std::unique_ptr<SpatialGrid> grid;
  };
  std::vector<MemberGrid> members_;
};

// The database's grid, or null while none is built.
const SpatialGrid* spatial_grid(const Database& db);
// The grid of a member over a collection (SpatialIndex::grid_for), or null.
const SpatialGrid* spatial_grid(const Database& db, std::string_view field, std::optional<CollectionHash> collection);
// Whether a member grid is declared over the collection (SpatialIndex::member_declared).
bool spatial_grid_declared(const Database& db, std::string_view field, std::optional<CollectionHash> collection,
                           const SpatialGrid** built = nullptr);
// SpatialIndex::rebuild of the database's grid.
void rebuild_spatial_grid(Database& db);
// SpatialIndex::declare_members: what CREATE and DROP INDEX ... USING spatial build or drop.
void declare_spatial_members(Database& db);

}  // namespace qd
