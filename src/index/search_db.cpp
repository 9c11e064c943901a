// Search indexes on a Database: builds, upkeep, rebuilds.
#include "core/database.h"
#include "index/text_indexes.h"

namespace qd {

void Database::update_search_indexes_for(std::string_view collection) { (void)collection; }
void Database::rebuild_all_search_indexes() {}
void Database::drop_search_index(std::string_view collection) { (void)collection; }
void SearchIndexes::add_member_names(std::vector<std::string_view>& names) const { (void)names; }

void SearchIndexes::on_put(Database& db, NodeId id, const NodeData* old, const std::string* new_collection,
                       const JsonValue& value) {
  (void)db, (void)id, (void)old, (void)new_collection, (void)value;
}

void SearchIndexes::on_remove(Database& db, NodeId id, const NodeData& old) { (void)db, (void)id, (void)old; }

}  // namespace qd
