// Index declarations (CREATE INDEX, DROP INDEX, REINDEX and their replay) and the builds
// they start.
#include "core/database.h"

namespace qd {

namespace {

bool builds_field_index(IndexMethod m) { return m == IndexMethod::Btree || m == IndexMethod::Hash; }

}  // namespace

void Database::create_index(std::string_view collection, IndexMethod method, std::span<const std::string> fields) {
  mutable_catalog().declare_index(collection, method, fields);
  if (builds_field_index(method)) {
    // Also while the log is replayed: the open's later steps rebuild no field index.
    CollectionHash h = collection_hash_of(collection);
    for (const std::string& f : fields) build_field_index(h, f);
    return;
  }
  // The other builds redo the whole structure; the open rebuilds them after the replay.
  if (replaying_) return;
  switch (method) {
    case IndexMethod::Spatial: rebuild_spatial_grid(); break;
    case IndexMethod::Gin:
      for (const std::string& f : fields) build_gin_index(f);
      break;
    case IndexMethod::Gist: build_gist_indexes(); break;
    case IndexMethod::Bm25:
      for (const std::string& f : fields) build_bm25_index(f);
      break;
    case IndexMethod::Search: update_search_indexes_for(collection); break;
    case IndexMethod::Hnsw:
      // A field without vectors gets its graph from its first put_vector.
      for (const std::string& f : fields) (void)build_hnsw_index(f, 16, 200, Metric::Cosine);
      break;
    case IndexMethod::Btree:
    case IndexMethod::Hash: break;
  }
}

bool Database::drop_index(std::string_view collection, IndexMethod method, std::string_view field) {
  if (!catalog_.index_declared(collection, method, field)) return false;
  mutable_catalog().undeclare_index(collection, method, field);
  // A hash declaration leaves the field index in place (the store keeps it current); a
  // btree one takes it away. Build versions stay as they are.
  switch (method) {
    case IndexMethod::Btree: drop_field_index(collection_hash_of(collection), field); break;
    case IndexMethod::Gin:
    case IndexMethod::Gist: rebuild_collection_gin(field); break;
    case IndexMethod::Bm25: rebuild_collection_bm25(field); break;
    case IndexMethod::Search:
      drop_search_index(collection);
      rebuild_all_search_indexes();
      break;
    case IndexMethod::Hnsw:
      if (hnsw_graph(field)) rebuild_field_hnsw(field);
      break;
    case IndexMethod::Hash:
    case IndexMethod::Spatial: break;
  }
  return true;
}

}  // namespace qd
