// Index declarations (CREATE INDEX, DROP INDEX, REINDEX and their replay) and the builds
// they start.
#include "index/index_decl.h"

#include "core/database.h"
#include "core/field_indexes.h"
#include "core/spatial_index.h"
#include "core/vector_index.h"
#include "index/bm25_db.h"
#include "index/gin_db.h"
#include "index/search_db.h"

namespace qd {

namespace {

bool builds_field_index(IndexMethod m) { return m == IndexMethod::Btree || m == IndexMethod::Hash; }

}  // namespace

void create_index(Database& db, std::string_view collection, IndexMethod method, std::span<const std::string> fields,
                  std::string_view name) {
  db.mutable_catalog().declare_index(collection, method, fields);
  if (!name.empty())
    db.mutable_catalog().name_index(collection, IndexName{std::string(name), method, {fields.begin(), fields.end()}});
  if (builds_field_index(method)) {
    // Also while the log is replayed: the open's later steps rebuild no field index.
    CollectionHash h = collection_hash_of(collection);
    field_indexes(db).build(db, h, fields);
    return;
  }
  // The other builds redo the whole structure; the open rebuilds them after the replay.
  if (db.replaying()) return;
  switch (method) {
    case IndexMethod::Spatial: declare_spatial_members(db); break;
    case IndexMethod::Gin:
      for (const std::string& f : fields) build_gin_index(db, f);
      break;
    case IndexMethod::Gist: build_gist_indexes(db); break;
    case IndexMethod::Bm25:
      for (const std::string& f : fields) build_bm25_index(db, f);
      break;
    case IndexMethod::Search: update_search_indexes_for(db, collection); break;
    case IndexMethod::Hnsw:
      // A field without vectors gets its graph from its first put_vector.
      for (const std::string& f : fields) (void)vector_indexes(db).build_hnsw_index(f, 16, 200, Metric::Cosine);
      break;
    case IndexMethod::Btree:
    case IndexMethod::Hash: break;
  }
}

bool drop_index(Database& db, std::string_view collection, IndexMethod method, std::string_view field) {
  if (!db.catalog().index_declared(collection, method, field)) return false;
  db.mutable_catalog().undeclare_index(collection, method, field);
  // Btree and hash declarations of a field share one field index: it goes with the last of
  // them. Build versions stay as they are.
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash: {
      const IndexMethod other = method == IndexMethod::Btree ? IndexMethod::Hash : IndexMethod::Btree;
      if (!db.catalog().index_declared(collection, other, field)) field_indexes(db).drop(collection_hash_of(collection), field);
      break;
    }
    case IndexMethod::Gin:
    case IndexMethod::Gist: rebuild_collection_gin(db, field); break;
    case IndexMethod::Bm25: rebuild_collection_bm25(db, field); break;
    case IndexMethod::Search:
      drop_search_index(db, collection);
      rebuild_all_search_indexes(db);
      break;
    case IndexMethod::Hnsw:
      if (vector_indexes(db).hnsw_graph(field)) vector_indexes(db).rebuild_field_hnsw(db, field);
      break;
    case IndexMethod::Spatial:
      // The member's grid goes with its last declaration.
      if (spatial_grid(db)) declare_spatial_members(db);
      break;
  }
  return true;
}

}  // namespace qd
