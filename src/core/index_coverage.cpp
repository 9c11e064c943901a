// Members that a btree index lists under no key, kept per index until the indexes change.
#include <absl/container/flat_hash_set.h>

#include "core/database.h"

namespace qd {

std::vector<NodeId> Database::unlisted_index_members(CollectionHash collection, std::string_view field) const {
  const BtreeIndex* index = btree_index(collection, field);
  const MemberList* members = member_list(collection);
  if (!index || !members) return {};
  FieldIndexKey key{collection, std::string(field)};
  std::lock_guard lock(unlisted_mutex_);
  if (auto it = unlisted_.find(key); it != unlisted_.end() && it->second.stamp == field_index_stamp_)
    return it->second.ids;
  std::vector<NodeId> ids;
  size_t listed = 0;
  for (const auto& [k, list] : *index) listed += list.size();
  if (listed < members->size()) {
    absl::flat_hash_set<NodeId> seen;
    seen.reserve(listed);
    for (const auto& [k, list] : *index) seen.insert(list.begin(), list.end());
    members->for_each([&](NodeId id) {
      if (!seen.contains(id)) ids.push_back(id);
    });
  }
  unlisted_.insert_or_assign(std::move(key), UnlistedMembers{field_index_stamp_, ids});
  return ids;
}

}  // namespace qd
