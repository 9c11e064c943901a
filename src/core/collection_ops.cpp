// Whole-collection changes: a collection renamed (ALTER TABLE ... RENAME TO) and a
// collection dropped (DROP TABLE).
#include <optional>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/undo_journal.h"

namespace qd {

uint64_t Database::rename_collection(std::string_view from, std::string_view to) {
  CollectionHash h_old = collection_hash_of(from);
  CollectionHash h_new = collection_hash_of(to);
  // Members in the files move through memory, where the new name is kept. Lifting appends
  // them to memory's list, after the rows written since the files: the scan order they had
  // (the files' members first) is taken before and given to the moved list.
  std::optional<IdList> scan_order;
  if (topology_) {
    if (IdListRef ids = collection_node_ids(h_old)) {
      scan_order = *ids;
      for (NodeId id : *scan_order) (void)lift_node(id);
    }
  }
  if (undo_) undo_->before_rename_collection(*this, h_old, h_new);
  // The list moves whole: its members keep their positions.
  MemberList members;
  if (auto m = collection_members_.find(h_old); m != collection_members_.end()) {
    members = std::move(m->second);
    collection_members_.erase(m);
  }
  if (scan_order && scan_order->size() == members.size()) {
    members = MemberList();
    for (NodeId id : *scan_order) {
      const uint32_t pos = members.join(id, member_moved());
      if (NodeData* n = nodes_.find(id)) n->member_pos = pos;
    }
  }
  uint64_t moved = members.size();
  std::vector<NodeId> member_ids = members.ids();
  collection_members_.insert_or_assign(h_new, std::move(members));
  collection_names_by_hash_.erase(h_old);
  const std::string* interned = intern_collection(to);
  if (moved > 0) collection_names_by_hash_.insert_or_assign(h_new, *interned);

  for (NodeId id : member_ids) {
    if (NodeData* n = nodes_.find(id)) n->set_collection(interned);
  }
  // The indexes follow the collection to its new name.
  indexes_.on_collection_renamed(*this, h_old, h_new, member_ids);
  forget_prefixes(h_old);
  forget_prefixes(h_new);
  return moved;
}

uint64_t Database::drop_collection(std::string_view name) {
  CollectionHash h = collection_hash_of(name);
  if (topology_) {
    if (IdListRef ids = collection_node_ids(h)) {
      for (NodeId id : *ids) (void)lift_for_remove(id);
    }
  }
  if (undo_) undo_->before_drop_collection(*this, h);
  // The slugs of the member nodes, once each, in membership order.
  std::vector<std::string> slugs;
  if (auto m = collection_members_.find(h); m != collection_members_.end()) {
    m->second.for_each([&](NodeId id) {
      if (const NodeData* node = nodes_.find(id)) slugs.emplace_back(node->slug());
    });
  }
  // One rebuild per text index at the end instead of one per removed node, unless an
  // enclosing scope (COMMIT, a bulk statement) already defers them and will rebuild.
  bool was_deferred = defer_text_indexes_;
  defer_text_indexes_ = true;
  // The member list, the name and the collection's index entries go first, whole: the
  // removals then have no list to leave and no entries to take out one by one.
  collection_members_.erase(h);
  collection_names_by_hash_.erase(h);
  forget_prefixes(h);
  indexes_.on_collection_dropping(*this, h);
  for (const std::string& slug : slugs) apply_remove(slug);
  indexes_.on_collection_dropped(*this, name);

  if (!was_deferred) flush_pending_text_indexes();
  dispatch_pending_changes();
  return slugs.size();
}

}  // namespace qd
