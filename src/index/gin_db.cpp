// GIN indexes and the trigram signature map on a Database: builds, upkeep, rebuilds.
#include "core/database.h"
#include "index/text_indexes.h"

namespace qd {

void Database::build_gin_index(std::string_view field) { (void)field; }
void Database::rebuild_collection_gin(std::string_view field) { (void)field; }
void Database::rebuild_all_gin_indexes() {}
void Database::build_gist_indexes() {}
void GinIndexes::add_member_names(std::vector<std::string_view>& names) const { (void)names; }

void GinIndexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                    const JsonValue& value) {
  (void)db, (void)id, (void)old, (void)new_collection, (void)value;
}

void GinIndexes::on_remove(Database& db, NodeId id, const NodeData& old) { (void)db, (void)id, (void)old; }

}  // namespace qd
