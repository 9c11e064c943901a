// Facts about a btree index that its readers work out once and keep until the indexes change.
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/field_indexes.h"

namespace qd {

FieldIndexes::Facts& FieldIndexes::facts(CollectionHash collection, std::string_view field) const {
  Facts& facts = facts_[FieldIndexKey{collection, std::string(field)}];
  if (facts.stamp != stamp_) {
    facts = Facts();
    facts.stamp = stamp_;
  }
  return facts;
}

std::vector<NodeId> FieldIndexes::unlisted_members(const Database& db, CollectionHash collection,
                                                   std::string_view field) const {
  const BtreeIndex* index = btree_index(collection, field);
  const MemberList* members = db.member_list(collection);
  if (!index || !members) return {};
  std::lock_guard lock(facts_mutex_);
  Facts& facts = this->facts(collection, field);
  if (facts.unlisted) return *facts.unlisted;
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
  facts.unlisted = ids;
  return ids;
}

bool FieldIndexes::lists_live_nodes(const Database& db, CollectionHash collection, std::string_view field,
                                    uint64_t lookups) const {
  const BtreeIndex* index = btree_index(collection, field);
  if (!index) return false;
  std::lock_guard lock(facts_mutex_);
  Facts& facts = this->facts(collection, field);
  if (facts.live) return *facts.live;
  facts.lookups = lookups > UINT64_MAX - facts.lookups ? UINT64_MAX : facts.lookups + lookups;
  // Once the lookups asked for outgrow the index, one pass over it costs no more than they do.
  if (facts.lookups < index->size()) return false;
  if (!facts.listed) {
    uint64_t n = 0;
    for (const auto& [k, list] : *index) n += list.size();
    facts.listed = n;
  }
  if (facts.lookups < *facts.listed) return false;
  bool live = true;
  for (const auto& [k, list] : *index) {
    for (NodeId id : list)
      if (!db.node_data(id)) {
        live = false;
        break;
      }
    if (!live) break;
  }
  facts.live = live;
  return live;
}

}  // namespace qd
