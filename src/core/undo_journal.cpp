// The undo journal of a COMMIT: recording before-images and putting them back.
#include "core/undo_journal.h"

#include <algorithm>
#include <utility>

#include "core/database.h"

namespace qd {

namespace {

// Returns a copy of the value stored under key, or nullopt when the key is absent. The
// before-image records take it so that put_back can later tell "had this value" apart from "had no
// entry".
template <class Map, class Key>
auto copy_of(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

// Puts a saved entry back, or takes the entry out when there was none.
template <class Map, class Key, class Value>
void put_back(Map& map, const Key& key, std::optional<Value>& saved) {
  // Moves the saved value out, so each saved record can be put back only once. When nothing was
  // saved, the key is erased so that a key that was absent before the change is absent again.
  if (saved) map.insert_or_assign(key, std::move(*saved));
  else map.erase(key);
}

// Takes the newest entry equal to `entry` out of id's list (parallel entries keep the order
// they came in, so the newest is the last), and the list when it empties.
void drop_newest_entry(AdjMap& map, NodeId id, const AdjEntry& entry) {
  auto it = map.find(id);
  if (it == map.end()) return;
  AdjList& list = it->second;
  // Scans from the back, so for list [A, B, A] and entry A only index 2 goes. The `i-- > 0` form
  // also stops at once on an empty list.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i] == entry) {
      list.erase(list.begin() + ptrdiff_t(i));
      break;
    }
  }
  // An emptied list is removed, so the map holds no empty lists, the same as before the entry was
  // added.
  if (list.empty()) map.erase(it);
}

}  // namespace

// Each recorded step gets a record to undo it. The node's before-image is recorded, or nullopt for
// a new node, so that undo removes it again. If the node leaves its collection (`stays` false),
// its old position and a copy of the collection name are kept. If it joins, the record notes
// whether the member list and the name existed, so undo can drop them again.
void UndoJournal::before_put(const Database& db, NodeId id, const NodeData* old, bool joins,
                             CollectionHash new_collection, bool stays) {
  records_.push_back(NodeBefore{id, old ? std::optional<NodeData>(old->clone()) : std::nullopt});
  if (old) touch(*old);
  if (old && old->collection_ptr() && !stays) {
    CollectionHash c = collection_hash_of(old->collection());
    // A MemberLeft is recorded only when the collection still has a member list to rejoin.
    if (db.collection_members_.contains(c))
      records_.push_back(MemberLeft{c, old->member_pos, id, copy_of(db.collection_names_by_hash_, c)});
  }
  if (joins) {
    touched_.insert(new_collection);
    records_.push_back(MemberJoined{new_collection, !db.collection_members_.contains(new_collection),
                                    !db.collection_names_by_hash_.contains(new_collection)});
  }
}

// A present node gets a before-image and a membership record. Its edges are saved whether or not
// the node exists.
void UndoJournal::before_remove(const Database& db, NodeId id) {
  if (const NodeData* node = db.nodes_.find(id)) {
    records_.push_back(NodeBefore{id, node->clone()});
    touch(*node);
    if (node->collection_ptr()) {
      CollectionHash c = collection_hash_of(node->collection());
      if (db.collection_members_.contains(c)) {
        records_.push_back(MemberLeft{c, node->member_pos, id, copy_of(db.collection_names_by_hash_, c)});
      }
    }
  }
  // A slug without a node still loses its edges. Both lists of the node, the opposite lists of its neighbours (once each) and the keys
  // of the sources whose edges go.
  const EdgeStore& edges = db.edges_;
  // The set holds (node, direction) pairs, so each adjacency list is copied at most once, even for
  // a neighbour reached through several edges.
  absl::flat_hash_set<std::pair<NodeId, bool>> saved;
  auto save = [&](bool outgoing, NodeId n) {
    if (saved.insert({n, outgoing}).second) save_adjacency(db, outgoing, n);
  };
  absl::flat_hash_set<std::pair<NodeId, EdgeTypeHash>> keyed;
  auto keys = [&](NodeId from, EdgeTypeHash type) {
    // Key records are taken only when some key index exists, once per (source, type).
    if (!edges.key_index.empty() && keyed.insert({from, type}).second) save_keys(db, from, type);
  };
  // The node's own lists are saved whole, since every entry in them goes.
  save(true, id);
  save(false, id);
  // Of a neighbour's list only the run of entries pointing back at the node goes.
  auto save_run = [&](bool outgoing, NodeId n) {
    // `n != id` skips self-loops, because the node's own lists were already saved whole above.
    if (n != id && saved.insert({n, outgoing}).second) save_pair(db, outgoing, n, id);
  };
  // An outgoing edge sits in the neighbour's in-list, and its key belongs to this node as source.
  if (auto out = edges.out_edges.find(id); out != edges.out_edges.end()) {
    for (const AdjEntry& e : out->second) {
      save_run(false, e.neighbour);
      keys(id, e.type);
    }
  }
  // An incoming edge sits in the neighbour's out-list, and its key belongs to the neighbour as
  // source.
  if (auto in = edges.in_edges.find(id); in != edges.in_edges.end()) {
    for (const AdjEntry& e : in->second) {
      save_run(true, e.neighbour);
      keys(e.neighbour, e.type);
    }
  }
}

// The touched set feeds member-list compaction at commit and index repair at rollback.
void UndoJournal::touch(const NodeData& node) {
  if (node.collection_ptr()) touched_.insert(collection_hash_of(node.collection()));
}

void UndoJournal::before_rewrite(NodeId id, const NodeData& node) {
  touch(node);
  records_.push_back(NodeBefore{id, node.clone()});
}

void UndoJournal::before_edges(const Database& db, std::string_view from, std::string_view to,
                               std::string_view edge_type) {
  // Slugs and the type name are hashed to the ids that the edge store is keyed by.
  save_edges(db, node_id_of(from), node_id_of(to), edge_type_hash_of(edge_type));
}

// Saves the from->to run of the out-list and the to->from run of the in-list, the source's keys
// for the type, and the type's registered name.
void UndoJournal::save_edges(const Database& db, NodeId from, NodeId to, EdgeTypeHash type) {
  save_pair(db, true, from, to);
  save_pair(db, false, to, from);
  save_keys(db, from, type);
  records_.push_back(TypeNameBefore{type, copy_of(db.edges_.type_names, type)});
}

void UndoJournal::before_link(const Database& db, NodeId from, NodeId to, EdgeTypeHash type,
                              std::string_view type_name) {
  // A type-name record is needed only when the name is new or differs from the registered one.
  auto name = db.edges_.type_names.find(type);
  if (name == db.edges_.type_names.end() || name->second != type_name)
    records_.push_back(TypeNameBefore{type, copy_of(db.edges_.type_names, type)});
  if (!records_.empty()) {
    // Consecutive plain links share one LinkRun over links_[start, end). For example, three links
    // in a row give one LinkRun{0, 3}. A record pushed in between, such as a TypeNameBefore, makes
    // the back no LinkRun, so the next link opens a new run. `end == links_.size()` checks that
    // the run is still the tail of links_.
    if (auto* run = std::get_if<LinkRun>(&records_.back()); run && run->end == links_.size()) {
      links_.push_back(LinkAdded{from, to, type});
      ++run->end;
      return;
    }
  }
  records_.push_back(LinkRun{links_.size(), links_.size() + 1});
  links_.push_back(LinkAdded{from, to, type});
}

// Bags appended after the recorded count are cut off on undo. A string `_key` also needs the key
// slot and, if the key already points at a row, that row's contents.
void UndoJournal::before_link_meta(const Database& db, NodeId from, EdgeTypeHash type, const JsonValue& meta) {
  records_.push_back(TypeNameBefore{type, copy_of(db.edges_.type_names, type)});
  records_.push_back(BagsBefore{type, db.edges_.meta_bags.size()});
  // A keyed link whose key the source already has replaces that edge's metadata in place.
  const JsonValue* key = meta.is_object() ? meta.find("_key") : nullptr;
  if (!key || !key->is_string()) return;
  EdgeStore::SourceType source{from, type};
  // Key slots are looked up by the seahash of the key string.
  const uint64_t hash = seahash(key->as_string());
  // held stays empty when the source has no slot for this key, and undo then erases the slot.
  std::optional<uint32_t> held;
  if (auto src = db.edges_.key_index.find(source); src != db.edges_.key_index.end()) {
    if (auto hit = src->second.find(hash); hit != src->second.end()) held = hit->second;
  }
  records_.push_back(KeySlotBefore{source, hash, held});
  if (held) save_meta_row(db, type, *held);
}

void UndoJournal::after_link_meta(NodeId from, NodeId to, EdgeTypeHash type, EdgeRef ref) {
  // Recorded after the link so the assigned ref is known. Undo removes the newest entry with
  // exactly this ref in both lists.
  records_.push_back(MetaLinkAdded{from, to, type, ref});
}

void UndoJournal::before_update_edge(const Database& db, std::string_view from_slug, std::string_view to_slug,
                                     std::string_view edge_type) {
  const NodeId from = node_id_of(from_slug), to = node_id_of(to_slug);
  const EdgeTypeHash type = edge_type_hash_of(edge_type);
  // The edge store is settled before pair_entries is read here.
  db.settle_edges();
  const EdgeStore& edges = db.edges_;
  std::span<const AdjEntry> pair = edges.pair_entries(true, from, to);
  bool bare = false;
  for (const AdjEntry& e : pair) {
    if (e.type != type) continue;
    // Every metadata row of a matching edge is saved, since the update may rewrite it in place.
    if (e.ref >= 0) save_meta_row(db, type, uint32_t(e.ref));
    // bare is true when at least one matching edge has no metadata (kNoMeta).
    bare = bare || e.ref == kNoMeta;
  }
  // An edge without attributes may get a bag: the pair's references and the new bags go back too.
  if (!bare) return;
  // The refs of matching entries are kept in list order, for both directions, so undo can hand
  // them back by position.
  auto refs = std::make_unique<PairRefsBefore>(PairRefsBefore{from, to, type, {}, {}});
  for (const AdjEntry& e : pair) {
    if (e.type == type) refs->out.push_back(e.ref);
  }
  for (const AdjEntry& e : edges.pair_entries(false, to, from)) {
    if (e.type == type) refs->in.push_back(e.ref);
  }
  records_.push_back(std::move(refs));
  // New bags created for the bare edges are truncated away by this count on undo.
  records_.push_back(BagsBefore{type, edges.meta_bags.size()});
}

void UndoJournal::before_rename_collection(const Database& db, CollectionHash from, CollectionHash to) {
  save_collection(db, from);
  save_collection(db, to);
  NodeCollections members;
  if (auto m = db.collection_members_.find(from); m != db.collection_members_.end()) {
    // Each member's collection pointer and position are kept, so undo can point the nodes back at
    // the old collection.
    m->second.for_each([&](NodeId id) {
      if (const NodeData* n = db.nodes_.find(id)) members.nodes.push_back({id, n->collection_ptr(), n->member_pos});
    });
  }
  records_.push_back(std::move(members));
}

void UndoJournal::before_drop_collection(const Database& db, CollectionHash collection) {
  save_collection(db, collection);
}

void UndoJournal::before_catalog_change(const Catalog& catalog) {
  // Only the first snapshot is kept: the catalog as it was before the unit's first change.
  if (!catalog_) catalog_ = catalog;
}

void UndoJournal::before_lift_node(const Database& db, NodeId id, CollectionHash collection) {
  // The node had no entry before the lift, so undo extracts it.
  records_.push_back(NodeBefore{id, std::nullopt});
  // A collection of 0 means there is no collection to record a join for.
  if (collection != 0) {
    records_.push_back(MemberJoined{collection, !db.collection_members_.contains(collection),
                                    !db.collection_names_by_hash_.contains(collection)});
  }
  before_hidden_change(db, id);
}

void UndoJournal::before_lift_edges(const Database& db, NodeId id, bool outgoing, std::span<const AdjEntry> list) {
  save_adjacency(db, outgoing, id);
  absl::flat_hash_set<std::pair<NodeId, EdgeTypeHash>> keyed;
  absl::flat_hash_set<EdgeTypeHash> types;
  for (const AdjEntry& e : list) {
    // Entries without metadata need neither keys nor bags restored.
    if (e.ref == kNoMeta) continue;
    NodeId source = outgoing ? id : e.neighbour;
    if (keyed.insert({source, e.type}).second) save_keys(db, source, e.type);
    // One bag count per type is enough, since undo truncates to the earliest count recorded.
    if (types.insert(e.type).second) records_.push_back(BagsBefore{e.type, db.edges_.meta_bags.size()});
  }
  std::vector<uint32_t> stored;
  for (const AdjEntry& e : list) {
    if (e.ref == kNoMeta) continue;
    // The entry index is the ref with kTopologyRefBit cleared. Only entries not yet in
    // lifted_meta_ are listed, so undo erases just the ones the lift adds.
    uint32_t entry = uint32_t(e.ref) & ~kTopologyRefBit;
    if (!db.lifted_meta_.contains(entry)) stored.push_back(entry);
  }
  // The current lifted_view_edges_ is stored; undo restores it only for an OutList record.
  records_.push_back(OverlayBefore{id, outgoing ? OverlayBefore::OutList : OverlayBefore::InList, std::nullopt,
                                   db.lifted_view_edges_, std::move(stored)});
}

void UndoJournal::before_hidden_change(const Database& db, NodeId id) {
  records_.push_back(OverlayBefore{id, OverlayBefore::Hidden, copy_of(db.view_hidden_, id), 0, {}});
}

void UndoJournal::save_adjacency(const Database& db, bool outgoing, NodeId id) {
  const AdjMap& map = outgoing ? db.edges_.out_edges : db.edges_.in_edges;
  records_.push_back(AdjBefore{outgoing, id, copy_of(map, id)});
}

void UndoJournal::save_pair(const Database& db, bool outgoing, NodeId id, NodeId neighbour) {
  // pair_entries is called through a non-const store, and the run is copied out as a vector.
  std::span<const AdjEntry> run = const_cast<EdgeStore&>(db.edges_).pair_entries(outgoing, id, neighbour);
  records_.push_back(PairBefore{outgoing, id, neighbour, std::vector<AdjEntry>(run.begin(), run.end())});
}

void UndoJournal::save_keys(const Database& db, NodeId from, EdgeTypeHash type) {
  EdgeStore::SourceType source{from, type};
  records_.push_back(KeysBefore{source, copy_of(db.edges_.key_index, source)});
}

void UndoJournal::save_meta_row(const Database& db, EdgeTypeHash type, uint32_t ref) {
  auto row = std::make_unique<MetaRowBefore>(MetaRowBefore{type, ref, db.edges_.meta_bags[ref], {}});
  const FastLane& lane = db.edges_.fast_lane;
  // Fast-lane cells are copied with their names, kinds and values, so set_all can rebuild the row.
  for (const FastCell& cell : lane.row(EdgeRef(ref))) row->fast.push_back({lane.name_of(cell), cell.kind, cell.value});
  records_.push_back(std::move(row));
}

void UndoJournal::save_collection(const Database& db, CollectionHash collection) {
  // A saved collection also counts as touched, so commit and rollback visit it.
  touched_.insert(collection);
  records_.push_back(std::make_unique<CollectionBefore>(CollectionBefore{
      collection, copy_of(db.collection_members_, collection), copy_of(db.collection_names_by_hash_, collection)}));
}

// Undoes one record. roll_back feeds records newest first, so each record sees the state that
// followed its own step.
void UndoJournal::undo(Database& db, Record& record) {
  EdgeStore& edges = db.edges_;
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, NodeBefore>) {
          if (r.node) db.nodes_.insert_or_assign(r.id, std::move(*r.node));
          else db.nodes_.extract(r.id);
        } else if constexpr (std::is_same_v<R, MemberJoined>) {
          // No presence check is made: the join being undone created or kept this list, and later
          // records have already been undone.
          auto m = db.collection_members_.find(r.collection);
          m->second.unjoin();
          if (r.list_was_absent) db.collection_members_.erase(m);
          if (r.name_was_absent) db.collection_names_by_hash_.erase(r.collection);
        } else if constexpr (std::is_same_v<R, MemberLeft>) {
          // operator[] recreates a list that was removed after the node left. The node rejoins at
          // its saved position.
          db.collection_members_[r.collection].rejoin(r.pos, r.id);
          if (r.name) db.collection_names_by_hash_.insert_or_assign(r.collection, std::move(*r.name));
        } else if constexpr (std::is_same_v<R, AdjBefore>) {
          put_back(r.outgoing ? edges.out_edges : edges.in_edges, r.id, r.list);
          edges.note_order(r.outgoing, r.id);  // the copy may predate a settle
          edges.touch();
        } else if constexpr (std::is_same_v<R, PairBefore>) {
          edges.restore_entries(r.outgoing, r.id, r.neighbour, r.entries);
        } else if constexpr (std::is_same_v<R, KeysBefore>) {
          put_back(edges.key_index, r.source, r.keys);
        } else if constexpr (std::is_same_v<R, TypeNameBefore>) {
          put_back(edges.type_names, r.type, r.name);
        } else if constexpr (std::is_same_v<R, BagsBefore>) {
          // Cuts the bags back to their recorded count. For example, count 5 with 8 bags now
          // leaves bags 0 to 4. The fast lane is cut to match.
          edges.meta_bags.erase(edges.meta_bags.begin() + ptrdiff_t(r.count), edges.meta_bags.end());
          edges.fast_lane.truncate(r.count);
        } else if constexpr (std::is_same_v<R, std::unique_ptr<MetaRowBefore>>) {
          // The row is cleared first, so cells added after the save do not survive set_all.
          edges.fast_lane.clear_row(r->ref);
          edges.fast_lane.set_all(r->ref, r->fast);
          edges.meta_bags[r->ref] = std::move(r->bag);
        } else if constexpr (std::is_same_v<R, std::unique_ptr<CollectionBefore>>) {
          put_back(db.collection_members_, r->collection, r->list);
          put_back(db.collection_names_by_hash_, r->collection, r->name);
        } else if constexpr (std::is_same_v<R, NodeCollections>) {
          for (const NodeCollections::Member& m : r.nodes) {
            if (NodeData* n = db.nodes_.find(m.id)) {
              n->set_collection(m.collection);
              n->member_pos = m.pos;
            }
          }
        } else if constexpr (std::is_same_v<R, KeySlotBefore>) {
          if (r.ref) {
            // A held ref is written back. Otherwise the slot goes, and the source's map too if it
            // empties.
            edges.key_index[r.source][r.hash] = *r.ref;
          } else if (auto src = edges.key_index.find(r.source); src != edges.key_index.end()) {
            src->second.erase(r.hash);
            if (src->second.empty()) edges.key_index.erase(src);
          }
        } else if constexpr (std::is_same_v<R, MetaLinkAdded>) {
          drop_newest_entry(edges.out_edges, r.from, AdjEntry{r.to, r.type, r.ref});
          drop_newest_entry(edges.in_edges, r.to, AdjEntry{r.from, r.type, r.ref});
          edges.touch();
        } else if constexpr (std::is_same_v<R, std::unique_ptr<PairRefsBefore>>) {
          for (bool outgoing : {true, false}) {
            const std::vector<EdgeRef>& saved = outgoing ? r->out : r->in;
            size_t next = 0;
            for (AdjEntry& e : edges.pair_entries(outgoing, outgoing ? r->from : r->to, outgoing ? r->to : r->from)) {
              // Saved refs go back, in order, to entries of the type. `next` stops at the saved
              // count if more entries exist now.
              if (e.type == r->type && next < saved.size()) e.ref = saved[next++];
            }
          }
          edges.touch();
        } else if constexpr (std::is_same_v<R, LinkRun>) {
          // Links in the run are undone newest first. links_ is then cut to start, which holds
          // because later runs were already undone.
          for (size_t i = r.end; i-- > r.start;) undo_link(db, links_[i]);
          links_.resize(r.start);
        } else {
          static_assert(std::is_same_v<R, OverlayBefore>);
          if (r.what == OverlayBefore::Hidden) {
            put_back(db.view_hidden_, r.id, r.hidden);
            return;
          }
          (r.what == OverlayBefore::OutList ? db.out_lifted_ : db.in_lifted_).erase(r.id);
          if (r.what == OverlayBefore::OutList) db.lifted_view_edges_ = r.lifted_view_edges;
          for (uint32_t entry : r.stored_entries) db.lifted_meta_.erase(entry);
        }
      },
      record);
}

// ---------------- the Database's side ----------------

Catalog& Database::mutable_catalog() {
  // The catalog is snapshotted before a mutable reference escapes, while a journal is active.
  if (undo_) undo_->before_catalog_change(catalog_);
  return catalog_;
}

void UndoJournal::undo_link(Database& db, const LinkAdded& link) {
  EdgeStore& edges = db.edges_;
  // Plain links carry no metadata, so the entries to drop have kNoMeta refs.
  drop_newest_entry(edges.out_edges, link.from, AdjEntry{link.to, link.type, kNoMeta});
  drop_newest_entry(edges.in_edges, link.to, AdjEntry{link.from, link.type, kNoMeta});
  edges.touch();
}

// Empties every part, so commit_undo can keep the journal as the spare for the next unit.
void UndoJournal::clear() {
  records_.clear();
  links_.clear();
  restores_.clear();
  touched_.clear();
  catalog_.reset();
}

bool Database::begin_unit() {
  // Returns false instead of nesting: a unit is already open, a replay is running, or a journal
  // exists.
  if (unit_open_ || replaying_ || undo_) return false;
  unit_open_ = true;
  begin_undo();
  if (log_) log_->begin_unit();
  return true;
}

void Database::end_unit(bool keep) {
  if (keep) {
    // The unit's frames reach the operating system here, in one write, before it counts as
    // done, and the force it asked for follows them; a write that fails there undoes the unit
    // like any other failure.
    try {
      // seal_unit reports whether the unit asked for a forced sync, which runs only after the
      // flush succeeds.
      const bool force_due = log_ && log_->seal_unit();
      flush_log();
      if (force_due) wal_sync();
    } catch (...) {
      // A failed write rolls the unit back through the discard path, then rethrows the error to
      // the caller.
      end_unit(false);
      throw;
    }
    unit_open_ = false;
    if (log_) log_->end_unit(false);
    commit_undo();
    // std::exchange clears the flag before after_write runs, so it runs once per kept unit.
    if (std::exchange(after_write_due_, false)) after_write();
    return;
  }
  unit_open_ = false;
  // A discarded unit drops any pending after-write work.
  after_write_due_ = false;
  rollback_undo();
  if (log_) log_->end_unit(true);
}

void Database::begin_undo() {
  // A spare journal from an earlier unit is reused when there is one.
  undo_ = spare_journal_ ? std::move(spare_journal_) : std::make_unique<UndoJournal>();
  indexes_.begin_undo(*this);
  // Old payloads and unlinked edges' metadata stay where they are until the COMMIT ends.
  undo_payload_mark_ = payloads_.mark();
  edges_.hold_releases = true;
}

void Database::commit_undo() {
  // Without an active journal there is nothing to commit.
  if (!undo_) return;
  std::unique_ptr<UndoJournal> journal = std::move(undo_);
  // The member lists that left their holes open while the journal ran close them now.
  for (CollectionHash c : journal->touched()) {
    auto m = collection_members_.find(c);
    if (m != collection_members_.end() && m->second.compaction_due()) m->second.compact(member_moved());
  }
  journal->clear();
  spare_journal_ = std::move(journal);
  indexes_.end_undo();
  // end_hold(true) lets the held releases go through now that the unit is kept.
  edges_.end_hold(true);
  compact_payloads_if_due();
}

void Database::rollback_undo() {
  // Taken out first: the restoring calls must not journal themselves.
  std::unique_ptr<UndoJournal> journal = std::move(undo_);
  if (!journal) return;
  // An empty journal changed nothing, so the payloads need not be rewound and the indexes need not
  // be repaired.
  if (journal->empty()) {
    // Nothing changed (a unit that failed before its first change): nothing to rebuild.
    indexes_.end_undo();
    edges_.end_hold(false);
    spare_journal_ = std::move(journal);
    return;
  }
  journal->roll_back(*this);
  // Lists put back may again name nodes that the rollback took away.
  edge_ends_.store(EdgeEnds::Unknown);
  payloads_.roll_back_to(undo_payload_mark_);
  edges_.end_hold(false);
  // The indexes follow what was put back, which bypassed their upkeep.
  indexes_.roll_back(*this, journal->touched());
}

void UndoJournal::roll_back(Database& db) {
  // Newest first: each before-image was taken after the earlier steps, so undoing in reverse walks
  // the state back one step at a time. The oldest image of any slot is applied last.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) undo(db, *it);
  records_.clear();
  db.forget_prefixes();
  // The catalog and the registered restore callbacks come after all records; the callbacks run in
  // reverse order of registration.
  if (catalog_) db.catalog_ = std::move(*catalog_);
  for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) (*it)(db);
  restores_.clear();
}

void Database::on_undo(std::function<void(Database&)> restore) {
  // Callbacks are registered only while a journal is active; otherwise they are dropped.
  if (undo_) undo_->on_roll_back(std::move(restore));
}

}  // namespace qd
