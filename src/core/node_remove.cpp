// Node removal: the node, its collection membership, its index entries and every edge that
// starts or ends at it.
#include <algorithm>

#include "core/database.h"
#include "core/write_unit.h"
#include "core/undo_journal.h"
#include "format/names.h"

namespace qd {

Status Database::remove(std::string_view slug) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    // A slug no put takes names no node: refused with put's words, not answered as removed.
    if (std::optional<std::string> refused = slug_refusal(slug)) return fail(Error::text(*refused));
    QD_TRY(lift_for_remove(node_id_of(slug)));
    QD_TRY(wal_append(wal::Remove{std::string(slug)}));
    apply_remove(slug);
    after_write();
    return {};
  }());
}

void Database::apply_remove(std::string_view slug) {
  note_node_changed(slug);
  NodeId id = node_id_of(slug);
  (void)lift_for_remove(id);
  if (undo_) undo_->before_remove(*this, id);
  std::optional<NodeData> taken = nodes_.extract(id);
  if (!taken) {
    indexes_.on_remove(*this, id, nullptr);
    // Edges may join a slug that holds no node; removing the slug takes them as it would a
    // node's, rather than answering success with them still there.
    drop_edges_of(id);
    return;
  }
  NodeData old = std::move(*taken);
  forget_file_place(id);
  note_row_replaced(id);

  if (old.collection_ptr()) {
    CollectionHash c = collection_hash_of(old.collection());
    if (auto m = collection_members_.find(c); m != collection_members_.end()) {
      m->second.leave(old.member_pos, member_moved(), /*may_compact=*/!undo_);
      // The empty list stays; the name goes with the last member.
      if (m->second.empty() && !has_file_members(c)) collection_names_by_hash_.erase(c);
    }
  }

  indexes_.on_remove(*this, id, &old);
  payloads_.release(old.payload_len);

  drop_edges_of(id);

  if (!replaying_) note_collection_write(old.collection());
  compact_payloads_if_due();
}

void Database::drop_edges_of(NodeId id) {
  if (!edges_.out_edges.contains(id) && !edges_.in_edges.contains(id)) return;
  // Outgoing edges: clean the targets' incoming lists. The removed node's `_key` entries go
  // too, so a later keyed link from the same slug makes a fresh edge instead of updating a
  // bag that no adjacency entry points at any more.
  edges_.touch();
  auto any = [](const AdjEntry&) { return true; };
  if (auto out = edges_.out_edges.extract(id); !out.empty()) {
    for (const AdjEntry& e : out.mapped()) {
      edges_.take_entries(/*outgoing=*/false, e.neighbour, id, any);
      if (!edges_.key_index.empty()) edges_.forget_keys(id, e.type);
      edges_.release_ref(e.type, e.ref);
    }
  }
  // Incoming edges: clean the sources' outgoing lists and the keys of the edges removed
  // there. A self-loop was already taken out of this node's incoming list above.
  if (auto in = edges_.in_edges.extract(id); !in.empty()) {
    for (const AdjEntry& e : in.mapped()) {
      for (const AdjEntry& x : edges_.take_entries(/*outgoing=*/true, e.neighbour, id, any)) {
        if (x.ref < 0) continue;
        edges_.forget_keys_of_refs(e.neighbour, x.type, std::span(&x.ref, 1));
        edges_.release_ref(x.type, x.ref);
      }
    }
  }
}

Status Database::remove_many(std::span<const std::string> slugs) {
  WriteUnit unit(*this);
  return unit.finish([&]() -> Status {
    // One batch of records, one write, then the removals.
    for (const std::string& slug : slugs) QD_TRY(lift_for_remove(node_id_of(slug)));
    std::vector<WalEntry> records;
    if (log_) {
      records.reserve(slugs.size());
      for (const std::string& slug : slugs) records.emplace_back(wal::Remove{slug});
      QD_TRY(wal_append_batch(records));
    }
    for (const std::string& slug : slugs) {
      apply_remove(slug);
      after_write();
    }
    return {};
  }());
}

}  // namespace qd
