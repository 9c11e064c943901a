// The spatial index kind: the grid's rebuild from every node's box and its upkeep on writes;
// the boxes a paged view derives for topology files without spatial.bin.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/geometry.h"
#include "core/spatial_index.h"
#include "core/topology_files.h"
#include "core/topology_view.h"

namespace qd {

namespace {
std::unique_ptr<SpatialGrid> build_member_grid(const Database& db, CollectionHash collection, const std::string& field);
}  // namespace

const SpatialGrid* spatial_grid(const Database& db) { return db.indexes().get<SpatialIndex>()->grid(); }

const SpatialGrid* spatial_grid(const Database& db, std::string_view field, std::optional<CollectionHash> collection) {
  return db.indexes().get<SpatialIndex>()->grid_for(db, field, collection);
}

bool spatial_grid_declared(const Database& db, std::string_view field, std::optional<CollectionHash> collection,
                           const SpatialGrid** built) {
  return db.indexes().get<SpatialIndex>()->member_declared(field, collection, built);
}

const SpatialGrid* SpatialIndex::grid_for(const Database& db, std::string_view field,
                                          std::optional<CollectionHash> collection) const {
  if (field.empty()) return grid_.get();
  if (!collection) return nullptr;
  for (const MemberGrid& m : members_) {
    if (m.collection != *collection || m.field != field) continue;
    if (!m.grid) {
      std::unique_ptr<SpatialGrid> built = build_member_grid(db, m.collection, m.field);
      // A grid missing a payload that could not be fetched would answer short for good: the
      // call reads the geometries (and raises), and the next one builds again.
      if (db.payloads().has_read_failure()) return nullptr;
      m.grid = std::move(built);
    }
    return m.grid.get();
  }
  return nullptr;
}

bool SpatialIndex::member_declared(std::string_view field, std::optional<CollectionHash> collection,
                                   const SpatialGrid** built) const {
  if (built) *built = nullptr;
  if (field.empty()) {
    if (built) *built = grid_.get();
    return grid_ != nullptr;
  }
  if (!collection) return false;
  for (const MemberGrid& m : members_) {
    if (m.collection != *collection || m.field != field) continue;
    if (built) *built = m.grid.get();
    return true;
  }
  return false;
}

void SpatialIndex::add_member_names(std::vector<std::string_view>& names) const {
  for (const MemberGrid& m : members_)
    if (std::find(names.begin(), names.end(), m.field) == names.end()) names.push_back(m.field);
}

namespace {

// The box, the parts' boxes and the hole-free rings of one member of a payload; none without
// a geometry there.
struct MemberBox {
  std::optional<SpatialMeta> meta;
  RingList rings;
  std::vector<SpatialMeta> parts;
};

// The parts' boxes of a payload's geometry (geojson_geometry).
std::vector<SpatialMeta> document_parts(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? geometry_part_boxes(*g) : std::vector<SpatialMeta>{};
}

MemberBox member_box(const JsonValue& members, const std::string& field) {
  MemberBox out;
  const JsonValue* m = members.is_object() ? members.find(field) : nullptr;
  JsonValue scratch;
  const JsonValue* g = m ? as_geometry(*m, scratch) : nullptr;
  if (!g) return out;
  out.meta = spatial_meta_of_geometry(*g);
  // A single point has no rings to cache, nor parts.
  if (out.meta && !is_single_point(*out.meta)) {
    out.rings = hole_free_rings(*g);
    out.parts = geometry_part_boxes(*g);
  }
  return out;
}

// A grid of the member's boxes over the collection's nodes, its rings cached.
std::unique_ptr<SpatialGrid> build_member_grid(const Database& db, CollectionHash collection, const std::string& field) {
  std::vector<std::pair<NodeId, MemberBox>> boxes;
  IdList ids;
  if (IdListRef members = db.collection_node_ids(collection)) ids = *members;
  db.read_ahead_payloads(ids);
  for (NodeId id : ids) {
    std::optional<PayloadLocation> at = db.payload_location(id);
    std::optional<JsonValue> value = at ? db.payloads().read_value(at->offset, at->length) : std::nullopt;
    if (!value) continue;
    MemberBox b = member_box(*value, field);
    if (b.meta) boxes.emplace_back(id, std::move(b));
  }
  std::vector<std::pair<NodeId, SpatialMeta>> records;
  records.reserve(boxes.size());
  SpatialGrid::PartMap parts;
  for (auto& [id, b] : boxes) {
    records.emplace_back(id, *b.meta);
    if (b.parts.size() > 1) parts.emplace(id, std::move(b.parts));
  }
  auto grid = std::make_unique<SpatialGrid>(SpatialGrid::build(records, &parts));
  for (auto& [id, b] : boxes) grid->cache_rings(id, std::move(b.rings));
  return grid;
}

}  // namespace

void SpatialIndex::put_members(const IndexPut& put) {
  // The written members, else the whole payload a rewrite read for its geometry; without
  // either the write left the indexed members as they were.
  const JsonValue* members = put.value ? put.value : put.geometry;
  // Most tables have no member grid built: spare every put the collection's hash.
  if (!members || std::none_of(members_.begin(), members_.end(), [](const MemberGrid& m) { return m.grid != nullptr; }))
    return;
  const std::optional<CollectionHash> now =
      put.new_collection ? std::optional<CollectionHash>(collection_hash_of(*put.new_collection)) : std::nullopt;
  for (MemberGrid& m : members_) {
    if (!m.grid) continue;  // built from the payloads as they then are
    // A node that left the collection (or never was in it) leaves its grid.
    if (now != m.collection) {
      m.grid->remove_node(put.id);
      continue;
    }
    MemberBox b = member_box(*members, m.field);
    m.grid->put_node(put.id, b.meta, std::move(b.rings), b.parts);
  }
}

void SpatialIndex::on_collection_renamed(Database& db, CollectionHash from, CollectionHash to,
                                         std::span<const NodeId> members) {
  (void)from, (void)to, (void)members;
  if (grid_) rebuild(db);
}

void SpatialIndex::on_collection_dropped(Database& db, std::string_view name) {
  (void)name;
  if (grid_) rebuild(db);
}

void rebuild_spatial_grid(Database& db) { db.indexes().get<SpatialIndex>()->rebuild(db); }

void declare_spatial_members(Database& db) { db.indexes().get<SpatialIndex>()->declare_members(db); }

void SpatialIndex::save(const Database& db, IndexFileGroup group, const IndexSave& how, IndexSaveFiles& out) const {
  (void)db;
  if (group != IndexFileGroup::Beside || !grid_ || !how.nodes) return;
  std::vector<std::pair<NodeId, SpatialMeta>> boxes;
  for (const TopologyNodeRow& row : how.nodes->nodes)
    if (row.spatial) boxes.emplace_back(row.id, *row.spatial);
  IndexFile& file = out.files.emplace_back();
  file.name = "spatialgrid.bin";
  SpatialGrid::build(boxes).encode(file.bytes);
}

void SpatialIndex::after_replay(Database& db, const IndexFileReader& files, const IndexOpen& how) {
  (void)files;
  // The boxes come with the nodes; an open reads no payload for the rings of this grid.
  grid_ = box_grid(db);
  build_members(db, how.build_on_first_use);
}

void SpatialIndex::rebuild(Database& db) {
  grid_ = box_grid(db);
  cache_document_rings(db, *grid_);
  build_members(db, false);
}

void SpatialIndex::declare_members(Database& db) {
  if (!grid_) grid_ = box_grid(db);
  std::vector<MemberGrid> kept;
  for (auto& [name, schema] : db.catalog().tables())
    for (const std::string& field : index_hint_list(schema.indexes, IndexMethod::Spatial)) {
      const CollectionHash c = collection_hash_of(name);
      auto was = std::find_if(members_.begin(), members_.end(),
                              [&](const MemberGrid& m) { return m.collection == c && m.field == field; });
      // A grid built before stays; a new declaration reads its own table's payloads alone.
      kept.push_back(was != members_.end() ? std::move(*was) : MemberGrid{field, c, build_member_grid(db, c, field)});
    }
  members_ = std::move(kept);
}

std::unique_ptr<SpatialGrid> SpatialIndex::box_grid(const Database& db) {
  std::vector<std::pair<NodeId, SpatialMeta>> records;
  // The files' boxes are walked only when the files hold any: a paged open stays cheap.
  for (const auto& [id, node] : db.nodes()) {
    if (const SpatialMeta* m = node.spatial()) records.emplace_back(id, *m);
  }
  const TopologyView* view = db.topology_view();
  if (view && view->spatial_count() > 0) {
    db.for_each_view_node([&](NodeId id, const TopologyNode& n) {
      if (n.spatial) records.emplace_back(id, *n.spatial);
    });
  }
  return std::make_unique<SpatialGrid>(SpatialGrid::build(records));
}

void SpatialIndex::cache_document_rings(const Database& db, SpatialGrid& grid) {
  // Rings are read from the payloads only while the topology and the payloads are at hand: a
  // paged database would read every geometry's payload from disk for a cache, a remote one
  // every block of its payload file, one request each.
  if (db.topology_view() || db.payloads().kind() == PayloadStore::Kind::Remote) return;
  for (const auto& [id, node] : db.nodes()) {
    const SpatialMeta* m = node.spatial();
    if (!m || is_single_point(*m)) continue;
    std::optional<JsonValue> value = db.payloads().read_value(node.payload_offset, node.payload_len);
    if (!value) continue;
    RingList rings = hole_free_rings_of(*value);
    const std::vector<SpatialMeta> parts = document_parts(*value);
    if (parts.size() > 1) grid.put_node(id, *m, std::move(rings), parts);
    else if (!rings.empty()) grid.cache_rings(id, std::move(rings));
  }
}

void SpatialIndex::build_members(Database& db, bool members_on_first_use) {
  members_.clear();
  for (const auto& [name, schema] : db.catalog().tables())
    for (const std::string& field : index_hint_list(schema.indexes, IndexMethod::Spatial)) {
      const CollectionHash c = collection_hash_of(name);
      // Over S3 the boxes of a member come from the payloads: the first query that needs
      // the grid reads them, so the open reads no payload.
      members_.push_back(MemberGrid{field, c, members_on_first_use ? nullptr : build_member_grid(db, c, field)});
    }
}

void SpatialIndex::roll_back(Database& db, const absl::flat_hash_set<CollectionHash>& touched) {
  (void)touched;
  if (grid_) rebuild(db);
}

void Database::derive_topology_spatial(TopologyView& view) const {
  std::string scratch;
  view.derive_spatial([&](uint64_t offset, uint32_t length) -> std::optional<SpatialMeta> {
    std::optional<std::string_view> text = payloads_.read_json_text_view(offset, length, scratch);
    if (!text || !may_hold_geometry(*text)) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return spatial_meta_from_geojson(*value);
  });
}

void SpatialIndex::on_put(Database& db, const IndexPut& put) {
  (void)db;
  put_members(put);
  if (!grid_ || !put.geometry || (!put.spatial && !(put.old && put.old->spatial()))) return;
  if (!put.spatial) {
    grid_->remove_node(put.id);
    return;
  }
  // A single point has no rings to cache, nor parts.
  RingList rings;
  std::vector<SpatialMeta> parts;
  if (!is_single_point(*put.spatial)) {
    rings = hole_free_rings_of(*put.geometry);
    parts = document_parts(*put.geometry);
  }
  grid_->put_node(put.id, *put.spatial, std::move(rings), parts);
}

void SpatialIndex::on_remove(Database& db, NodeId id, const NodeData* old) {
  (void)db;
  for (MemberGrid& m : members_)
    if (m.grid) m.grid->remove_node(id);
  if (grid_ && old && old->spatial()) grid_->remove_node(id);
}

}  // namespace qd
