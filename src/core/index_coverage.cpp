// Facts about a btree index that its readers work out once and keep until the indexes change.
#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "core/field_index_access.h"
#include "core/field_indexes.h"
#include "core/node_reads.h"
#include "util/json_raw.h"

namespace qd {

// Fetches the field's Facts, creating them on first use. An entry left from an older stamp_ is
// reset before it is returned, so every cached fact goes stale together once the stamp moves. Each
// caller in this file holds facts_mutex_ before calling.
FieldIndexes::Facts& FieldIndexes::facts(CollectionHash collection, std::string_view field) const {
  Facts& facts = facts_[FieldIndexKey{collection, std::string(field)}];
  if (facts.stamp != stamp_) {
    facts = Facts();
    facts.stamp = stamp_;
  }
  return facts;
}

// Returns the members that appear in no list of the btree index. A missing index or member list
// returns empty without locking or caching.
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
  // The first pass only counts. When the lists together hold at least as many ids as there are
  // members, the answer is empty and no set is built. For example, 10 members and 10 listed ids
  // give empty, while 9 listed ids lead to the set pass.
  if (listed < members->size()) {
    absl::flat_hash_set<NodeId> seen;
    seen.reserve(listed);
    for (const auto& [k, list] : *index) seen.insert(list.begin(), list.end());
    members->for_each([&](NodeId id) {
      if (!seen.contains(id)) ids.push_back(id);
    });
  }
  // Cached even when empty, so later calls skip both passes until the stamp changes.
  facts.unlisted = ids;
  return ids;
}

// True when the raw JSON text of the field is a plain decimal integer for every id. whole_ids runs
// only on a cache miss, and an empty id list gives true.
bool FieldIndexes::whole_numbers_are_integers(const Database& db, CollectionHash collection, std::string_view field,
                                              absl::FunctionRef<std::vector<NodeId>()> whole_ids) const {
  std::lock_guard lock(facts_mutex_);
  Facts& facts = this->facts(collection, field);
  if (facts.whole_integers) return *facts.whole_integers;
  const std::vector<NodeId> ids = whole_ids();
  std::string scratch;
  const bool integers = std::all_of(ids.begin(), ids.end(), [&](NodeId id) {
    NodeRef node = db.node_data(id);
    auto text = node ? db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch)
                     : std::nullopt;
    std::optional<std::string_view> raw = text ? find_json_value_raw(*text, field, node->names_unique) : std::nullopt;
    // A missing node, an unreadable payload, an absent field or empty raw text makes the whole
    // answer false.
    if (!raw || raw->empty()) return false;
    // Digits alone that a 64-bit integer holds ("-0" is the integer 0); longer ones the reader takes as floats.
    const bool neg = raw->front() == '-';
    const std::string_view digits = raw->substr(neg ? 1 : 0);
    // For example, "-5" passes, "1.0" fails the digit test, and a bare "-" leaves no digits and
    // fails.
    return !digits.empty() && digits.size() <= (neg ? 18u : 19u) &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  facts.whole_integers = integers;
  return integers;
}

// A handle that lists rounding keys answers at once. Otherwise only a file handle with changed
// nodes is checked, and each changed node is read at its current key. That answer is cached in
// changed_round.
bool FieldIndexes::rounds_numbers(const Database& db, CollectionHash collection, std::string_view field) const {
  const FieldIndexHandle handle = find(collection, field);
  if (!handle) return false;
  if (field_index_lists_rounding_keys(handle)) return true;
  if (handle.kind != FieldIndexHandle::Kind::File || file_changed_.empty()) return false;
  std::lock_guard lock(facts_mutex_);
  Facts& facts = this->facts(collection, field);
  if (!facts.changed_round) {
    facts.changed_round = std::any_of(file_changed_.begin(), file_changed_.end(), [&](NodeId id) {
      std::optional<FieldKey> key = current_field_key(db, collection, id, field);
      return key && key_rounds_number(*key);
    });
  }
  return *facts.changed_round;
}

// Lookups add up across calls, and the scan runs only once their sum reaches both the key count
// and the listed-id count. Until then the answer is false and not cached. Example: 100 keys and
// 1000 ids; calls asking 400, 400, 400 lookups return false, false, then scan at 1200.
bool FieldIndexes::lists_live_nodes(const Database& db, CollectionHash collection, std::string_view field,
                                    uint64_t lookups) const {
  const BtreeIndex* index = btree_index(collection, field);
  if (!index) return false;
  std::lock_guard lock(facts_mutex_);
  Facts& facts = this->facts(collection, field);
  if (facts.live) return *facts.live;
  // Saturating add: the sum stops at UINT64_MAX instead of wrapping.
  facts.lookups = lookups > UINT64_MAX - facts.lookups ? UINT64_MAX : facts.lookups + lookups;
  // Once the lookups asked for outgrow the index, one pass over it costs no more than they do.
  if (facts.lookups < index->size()) return false;
  // The listed count is cached apart, so later calls redo only the comparison.
  if (!facts.listed) {
    uint64_t n = 0;
    for (const auto& [k, list] : *index) n += list.size();
    facts.listed = n;
  }
  if (facts.lookups < *facts.listed) return false;
  // The scan stops at the first listed id with no node data. Either result is cached.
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

// Takes the lock once; member_order calls the locked form because it already holds it.
std::shared_ptr<const FieldIndexes::MemberEntries> FieldIndexes::member_entries(const Database& db,
                                                                               CollectionHash collection,
                                                                               std::string_view field,
                                                                               uint64_t work) const {
  std::lock_guard lock(facts_mutex_);
  return member_entries_locked(db, collection, field, work);
}

// Builds the key number ("entry") of each member position, with the keys in index order. As in
// lists_live_nodes, work adds up across calls. Null is returned, uncached, until the work reaches
// the member count, or when the member list or node ids are missing.
std::shared_ptr<const FieldIndexes::MemberEntries> FieldIndexes::member_entries_locked(const Database& db,
                                                                                      CollectionHash collection,
                                                                                      std::string_view field,
                                                                                      uint64_t work) const {
  const FieldIndexHandle handle = find(collection, field);
  if (!handle) return nullptr;
  Facts& facts = this->facts(collection, field);
  if (facts.entries) return facts.entries;
  const MemberList* members = db.member_list(collection);
  const bool in_memory = memory_lists_every_node(db);
  IdListRef listed = in_memory ? IdListRef() : db.collection_node_ids(collection);
  const uint64_t count = in_memory ? (members ? members->size() : 0) : (listed ? listed->size() : 0);
  facts.entry_work = work > UINT64_MAX - facts.entry_work ? UINT64_MAX : facts.entry_work + work;
  if (facts.entry_work < count || (in_memory ? !members : !listed)) return nullptr;
  auto out = std::make_shared<MemberEntries>();
  // The members' places: the member list's own positions, or a table from id to place.
  absl::flat_hash_map<NodeId, uint32_t> place;
  if (in_memory) {
    // Positions in the member list's extent that hold no member keep id 0.
    out->ids.resize(members->extent(), 0);
    for (uint32_t pos = 0; pos < out->ids.size(); ++pos)
      if (std::optional<NodeId> id = members->at(pos)) out->ids[pos] = *id;
  } else {
    out->ids = *listed;
    place.reserve(out->ids.size());
    // For a duplicated id, try_emplace keeps its first position.
    for (uint32_t pos = 0; pos < out->ids.size(); ++pos) place.try_emplace(out->ids[pos], pos);
  }
  // kNoEntry marks positions whose id no key lists.
  out->entry_at.assign(out->ids.size(), kNoEntry);
  const BtreeIndex* index = handle.map;
  if (!index) {
    // A loaded file, read with the nodes changed since it was written at their current keys.
    for (uint64_t i = 0; i < handle.file->size(); ++i) {
      std::vector<NodeId> ids = handle.file->ids_at(i);
      // Changed nodes are taken out of their file keys and re-added below under their current key.
      // Keys left without ids are skipped. The merged map lives in out, so the key pointers stay
      // valid for as long as the entries do.
      std::erase_if(ids, [&](NodeId id) { return file_changed_.contains(id); });
      if (!ids.empty()) out->from_file.emplace(handle.file->key_at(i), std::move(ids));
    }
    for (NodeId id : file_changed_)
      if (std::optional<FieldKey> key = current_field_key(db, collection, id, field))
        btree_add(out->from_file, std::move(*key), id, false);
    index = &out->from_file;
  }
  out->keys.reserve(index->size());
  // A block of ids at a time, so the lookups overlap instead of waiting on a miss each.
  constexpr size_t kBlock = 256;
  NodeId ids[kBlock];
  uint32_t entries[kBlock];
  const NodeData* found[kBlock];
  size_t n = 0;
  // The in-memory path finds the nodes of a whole block in one call. It writes an entry only when
  // the member list at the node's member_pos still holds that same id. Ids that are not members
  // are ignored on both paths.
  auto flush = [&] {
    if (in_memory) {
      db.nodes().find_many(std::span<const NodeId>(ids, n), found);
      for (size_t i = 0; i < n; ++i)
        if (found[i] && members->at(found[i]->member_pos) == ids[i]) out->entry_at[found[i]->member_pos] = entries[i];
    } else {
      for (size_t i = 0; i < n; ++i)
        if (auto it = place.find(ids[i]); it != place.end()) out->entry_at[it->second] = entries[i];
    }
    n = 0;
  };
  for (const auto& [key, list] : *index) {
    // A key's entry number is its place in keys. An id listed under several keys keeps the last
    // one written.
    const uint32_t e = uint32_t(out->keys.size());
    out->keys.push_back(&key);
    for (NodeId id : list) {
      ids[n] = id;
      entries[n] = e;
      if (++n == kBlock) flush();
    }
  }
  // Writes out the final, partial block.
  flush();
  facts.entries = std::move(out);
  return facts.entries;
}

// Groups member positions by entry: the positions of entry e are positions[start[e], start[e+1]),
// ascending. Example: entry_at [1, none, 0, 1] with k=2 gives start [0,1,3], positions [2,0,3] and
// unlisted [1].
std::shared_ptr<const FieldIndexes::MemberOrder> FieldIndexes::member_order(const Database& db,
                                                                           CollectionHash collection,
                                                                           std::string_view field,
                                                                           uint64_t work) const {
  std::lock_guard lock(facts_mutex_);
  std::shared_ptr<const MemberEntries> entries = member_entries_locked(db, collection, field, work);
  // Null until member_entries is built, and no order is cached then.
  if (!entries) return nullptr;
  Facts& facts = this->facts(collection, field);
  if (facts.order) return facts.order;
  auto out = std::make_shared<MemberOrder>();
  out->entries = entries;
  // A counting sort of the positions by entry keeps each entry's positions ascending.
  const size_t k = entries->keys.size();
  out->start.assign(k + 1, 0);
  for (uint32_t pos = 0; pos < entries->entry_at.size(); ++pos) {
    const uint32_t e = entries->entry_at[pos];
    if (e != kNoEntry) ++out->start[e + 1];
    else if (entries->ids[pos]) out->unlisted.push_back(pos);
  }
  for (size_t e = 0; e < k; ++e) out->start[e + 1] += out->start[e];
  out->positions.resize(out->start[k]);
  // fill[e] is the next free slot of entry e, starting at start[e].
  std::vector<uint32_t> fill(out->start.begin(), out->start.end() - 1);
  for (uint32_t pos = 0; pos < entries->entry_at.size(); ++pos)
    if (const uint32_t e = entries->entry_at[pos]; e != kNoEntry) out->positions[fill[e]++] = pos;
  // The null entry holds members without the member and members holding null, which sort
  // apart: the first kind goes first. A payload that cannot be read counts as without.
  if (k && entries->keys[0]->kind == FieldKey::Kind::Null) {
    auto first = out->positions.begin() + out->start[0], last = out->positions.begin() + out->start[1];
    std::string scratch;
    auto absent = std::stable_partition(first, last, [&](uint32_t pos) {
      NodeRef node = db.node_data(entries->ids[pos]);
      auto text = node ? db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch)
                       : std::nullopt;
      return !text || !find_json_value_raw(*text, field);
    });
    out->absent = uint32_t(absent - first);
  }
  facts.order = std::move(out);
  return facts.order;
}

}  // namespace qd
