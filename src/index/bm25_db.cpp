// BM25 indexes on a Database: builds, upkeep, rebuilds.
#include "core/database.h"
#include "index/text_indexes.h"

namespace qd {

void Database::build_bm25_index(std::string_view field) { (void)field; }
void Database::rebuild_collection_bm25(std::string_view field) { (void)field; }
void Database::rebuild_all_bm25_indexes() {}
void Bm25Indexes::add_member_names(std::vector<std::string_view>& names) const { (void)names; }

void Bm25Indexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                     const JsonValue& value) {
  (void)db, (void)id, (void)old, (void)new_collection, (void)value;
}

void Bm25Indexes::on_remove(Database& db, NodeId id, const NodeData& old) { (void)db, (void)id, (void)old; }

}  // namespace qd
