#include "query/index_order.h"

#include <algorithm>
#include <cmath>

#include "core/field_indexes.h"
#include "query/node_scan.h"
#include "query/value_compare.h"
#include "util/json_raw.h"

namespace qd::steps {
namespace {

using Entry = BtreeIndex::const_iterator;

// Places the groups in order: the first `skip` places are passed over, and placing stops
// at `limit` places (skipped ones included).
class Emitter {
 public:
  Emitter(uint64_t skip, uint64_t limit, absl::FunctionRef<std::optional<uint64_t>(NodeId)> position,
          absl::FunctionRef<bool(NodeId)> counts, bool all_count)
      : skip_(skip), limit_(limit), position_(position), counts_(counts), all_count_(all_count) {}

  bool full() const { return placed_ >= limit_; }
  // Places left before the limit.
  uint64_t room() const { return full() ? 0 : limit_ - placed_; }

  // Adds the ids of one group of equal sort values, in working-set order.
  void group(std::vector<std::pair<uint64_t, NodeId>>& members) {
    if (full() || members.empty()) return;
    const uint64_t room = limit_ - placed_;
    if (room < members.size()) {
      std::nth_element(members.begin(), members.begin() + ptrdiff_t(room), members.end());
      members.resize(size_t(room));
    }
    std::sort(members.begin(), members.end());
    for (const auto& m : members) {
      if (placed_++ >= skip_) out_.push_back(m.second);
    }
  }

  // Adds ids already in their order.
  void in_order(const std::vector<std::pair<uint64_t, NodeId>>& members) {
    for (const auto& m : members) {
      if (full()) return;
      if (placed_++ >= skip_) out_.push_back(m.second);
    }
  }

  // Whether a group of at most `n` ids falls wholly inside the skipped places: then only
  // how many of its ids are in the set matters, not their order.
  bool skips(size_t n) const { return placed_ + n <= skip_; }
  void count(const PostingList& ids) {
    if (all_count_) {
      placed_ += ids.size();
      return;
    }
    for (NodeId id : ids) placed_ += counts_(id);
  }

  // The members of the set among `ids`, with their positions, appended to `members`. A
  // long run of equal values looks up every id: each node's table probe and entry are
  // loaded ahead of its lookup, as a walk's are.
  void locate(const Database& db, const PostingList& ids, std::vector<std::pair<uint64_t, NodeId>>& members) {
    constexpr size_t kAhead = 8;
    auto probe = ids.begin(), entry = ids.begin();
    const auto end = ids.end();
    for (size_t j = 0; j < 2 * kAhead && probe != end; ++j, ++probe) db.prefetch_node(*probe);
    for (size_t j = 0; j < kAhead && entry != end; ++j, ++entry) db.prefetch_node_entry(*entry);
    for (NodeId id : ids) {
      if (probe != end) db.prefetch_node(*probe++);
      if (entry != end) db.prefetch_node_entry(*entry++);
      if (auto p = position_(id)) members.emplace_back(*p, id);
    }
  }

  std::vector<NodeId> take() { return std::move(out_); }

 private:
  uint64_t skip_;
  uint64_t limit_;
  uint64_t placed_ = 0;
  absl::FunctionRef<std::optional<uint64_t>(NodeId)> position_;
  absl::FunctionRef<bool(NodeId)> counts_;
  bool all_count_;
  std::vector<NodeId> out_;
};

// The members the index lists under no key (arrays and objects, `members` as (position, id)),
// put in the general Sort's order: by value (sort_compare), equal values in working-set order.
void order_unlisted(const Database& db, const std::string& field, bool ascending,
                    std::vector<std::pair<uint64_t, NodeId>>& members) {
  if (members.size() < 2) return;
  std::vector<std::optional<JsonValue>> values(members.size());
  std::string scratch;
  for (size_t i = 0; i < members.size(); ++i) {
    NodeRef ref = db.node_data(members[i].second);
    auto text = node_text(db, ref ? ref.get() : nullptr, scratch);
    if (!text) continue;
    if (auto raw = find_json_value_raw(*text, field))
      if (auto v = parse_json(*raw)) values[i] = std::move(*v);
  }
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto cmp = [&](size_t x, size_t y) {
    if (!values[x] || !values[y]) return int(bool(values[x])) - int(bool(values[y]));
    return sort_compare(*values[x], *values[y]);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const int c = cmp(x, y);
    if (c != 0) return ascending ? c < 0 : c > 0;
    return members[x].first < members[y].first;
  });
  std::vector<std::pair<uint64_t, NodeId>> sorted;
  sorted.reserve(members.size());
  for (size_t i : order) sorted.push_back(members[i]);
  members = std::move(sorted);
}

// The general Sort's order over an index's entries, written once for both walks so that
// they can never disagree. `It` steps over the entries in key order (`key(e)`
// is entry e's key); [bools, numbers) hold the booleans, [numbers, texts) the numbers and
// [texts, end) the texts, and an entry before `bools` is the null key's. Calls, in the order
// the sort places them, until `visit.full()`:
//   visit.null_entry(e, absent_first): the null key's entry, whose members without the
//     member sort before (`absent_first`) or after those holding null;
//   visit.group(a, b, c, d): the entries [a, b) and [c, d), one value of the sort (c == d
//     unless the group is the NaNs, which sit at both ends of the numbers by sign bit);
//   visit.unlisted(): the members listed under no key (arrays and objects).
template <typename It, typename Key, typename Visit>
void walk_sort_order(It begin, It bools, It numbers, It texts, It end, bool ascending, Key key, Visit& visit) {
  // NaNs sort above every number whatever their sign bit, and -0.0 equals 0.0; the index
  // keeps them apart by IEEE total order.
  It finite_begin = numbers, finite_end = texts;
  while (finite_begin != texts && std::isnan(key(finite_begin).num)) ++finite_begin;
  while (finite_end != finite_begin && std::isnan(key(std::prev(finite_end)).num)) --finite_end;
  auto group = [&](It a, It b, It c, It d) {
    if (!visit.full() && (a != b || c != d)) visit.group(a, b, c, d);
  };
  auto one = [&](It e) { group(e, std::next(e), e, e); };
  auto nans = [&] { group(numbers, finite_begin, finite_end, texts); };
  // Finite numbers in runs of equal value. The descending run steps back once per entry.
  auto finite = [&] {
    if (ascending) {
      for (It e = finite_begin; e != finite_end && !visit.full();) {
        It f = std::next(e);
        while (f != finite_end && key(f).num == key(e).num) ++f;
        group(e, f, f, f);
        e = f;
      }
    } else {
      for (It e = finite_end; e != finite_begin && !visit.full();) {
        It f = std::prev(e);
        const double v = key(f).num;
        for (It g; f != finite_begin && key(g = std::prev(f)).num == v;) f = g;
        group(f, e, e, e);
        e = f;
      }
    }
  };
  auto null_entry = [&] {
    if (begin != bools && !visit.full()) visit.null_entry(begin, ascending);
  };
  auto unlisted = [&] {
    if (!visit.full()) visit.unlisted();
  };
  if (ascending) {
    null_entry();
    for (It e = bools; e != numbers && !visit.full(); ++e) one(e);
    finite();
    nans();
    for (It e = texts; e != end && !visit.full(); ++e) one(e);
    unlisted();
  } else {
    unlisted();
    for (It e = end; e != texts && !visit.full(); --e) one(std::prev(e));
    nans();
    finite();
    for (It e = numbers; e != bools && !visit.full(); --e) one(std::prev(e));
    null_entry();
  }
}

// The first entry within a range's lower bound, and the first past its upper bound.
Entry range_from(const BtreeIndex& index, const Bound& lower) {
  return lower.kind == Bound::Kind::Included ? index.lower_bound(lower.key) : index.upper_bound(lower.key);
}
Entry range_to(const BtreeIndex& index, const Bound& upper) {
  return upper.kind == Bound::Kind::Included ? index.upper_bound(upper.key) : index.lower_bound(upper.key);
}

}  // namespace

std::vector<NodeId> index_order_ids(const Database& db, const BtreeIndex& index, const std::string& field,
                                    bool ascending, uint64_t skip, uint64_t limit,
                                    absl::FunctionRef<std::optional<uint64_t>(NodeId)> position,
                                    absl::FunctionRef<bool(NodeId)> counts, bool all_listed_count,
                                    absl::FunctionRef<std::vector<std::pair<uint64_t, NodeId>>()> unlisted,
                                    const std::pair<Bound, Bound>* range) {
  Emitter emit(skip, limit, position, counts, all_listed_count);
  if (limit <= skip) return {};

  struct Visit {
    const Database& db;
    const std::string& field;
    Emitter& emit;
    absl::FunctionRef<std::vector<std::pair<uint64_t, NodeId>>()> unlisted_ids;
    std::vector<std::pair<uint64_t, NodeId>> members = {};

    bool full() const { return emit.full(); }
    // The null key holds both nodes whose member is null and nodes without the member (or
    // without a readable payload). Only the payloads that decide the page are read: the ids
    // in working-set order until the kind that comes first fills the room left.
    void null_entry(Entry e, bool absent_first) {
      if (emit.skips(e->second.size())) {
        emit.count(e->second);
        return;
      }
      std::vector<std::pair<uint64_t, NodeId>> located, first, second;
      emit.locate(db, e->second, located);
      std::sort(located.begin(), located.end());
      const uint64_t room = emit.room();
      std::string scratch;
      for (const auto& m : located) {
        if (first.size() >= room) break;
        NodeRef ref = db.node_data(m.second);
        auto text = node_text(db, ref ? ref.get() : nullptr, scratch);
        const bool null = text && find_json_value_raw(*text, field);
        (null == absent_first ? second : first).push_back(m);
      }
      emit.group(first);
      emit.group(second);
    }
    void group(Entry a, Entry b, Entry c, Entry d) {
      size_t n = 0;
      for (Entry e = a; e != b; ++e) n += e->second.size();
      for (Entry e = c; e != d; ++e) n += e->second.size();
      if (emit.skips(n)) {
        for (Entry e = a; e != b; ++e) emit.count(e->second);
        for (Entry e = c; e != d; ++e) emit.count(e->second);
        return;
      }
      members.clear();
      for (Entry e = a; e != b; ++e) emit.locate(db, e->second, members);
      for (Entry e = c; e != d; ++e) emit.locate(db, e->second, members);
      emit.group(members);
    }
    bool ascending;
    bool listed_only;
    void unlisted() {
      if (listed_only) return;
      std::vector<std::pair<uint64_t, NodeId>> rest = unlisted_ids();
      order_unlisted(db, field, ascending, rest);
      emit.in_order(rest);
    }
  } visit{db, field, emit, unlisted, {}, ascending, range != nullptr};
  if (range) {
    Entry a = range_from(index, range->first), b = range_to(index, range->second);
    walk_sort_order(a, a, a, b, b, ascending, [](Entry e) -> const FieldKey& { return e->first; }, visit);
    return emit.take();
  }
  walk_sort_order(index.begin(), index.lower_bound(FieldKey::boolean(false)), index.upper_bound(FieldKey::boolean(true)),
                  index.lower_bound(FieldKey::string(std::string())), index.end(), ascending,
                  [](Entry e) -> const FieldKey& { return e->first; }, visit);
  return emit.take();
}

std::vector<NodeId> index_order_page(const Database& db, const std::string& field,
                                     const FieldIndexes::MemberOrder& order, bool ascending, uint64_t skip,
                                     uint64_t limit, const std::pair<Bound, Bound>* range) {
  std::vector<NodeId> out;
  if (limit <= skip) return out;
  using It = const FieldKey* const*;

  struct Visit {
    const FieldIndexes::MemberOrder& order;
    uint64_t skip, limit;
    std::vector<NodeId>& out;
    It keys;
    const uint32_t* base;
    uint64_t placed = 0;
    std::vector<uint32_t> merged = {};

    bool full() const { return placed >= limit; }
    // One run of positions in working-set order.
    void run(const uint32_t* first, const uint32_t* last) {
      uint64_t n = uint64_t(last - first);
      if (full() || n == 0) return;
      if (placed + n <= skip) {
        placed += n;
        return;
      }
      if (placed < skip) {
        first += skip - placed;
        placed = skip;
      }
      for (; first != last && !full(); ++first, ++placed) out.push_back(order.entries->ids[*first]);
    }
    const uint32_t* from(It e) const { return base + order.start[size_t(e - keys)]; }
    void null_entry(It e, bool absent_first) {
      const uint32_t* split = base + order.absent;
      if (absent_first) {
        run(from(e), split);
        run(split, from(e + 1));
      } else {
        run(split, from(e + 1));
        run(from(e), split);
      }
    }
    // Entries [a, b) and [c, d) that sort as one value: one entry's positions as they are,
    // more entries' merged.
    void group(It a, It b, It c, It d) {
      if (b - a + (d - c) == 1) return a != b ? run(from(a), from(b)) : run(from(c), from(d));
      merged.clear();
      merged.insert(merged.end(), from(a), from(b));
      merged.insert(merged.end(), from(c), from(d));
      std::sort(merged.begin(), merged.end());
      run(merged.data(), merged.data() + merged.size());
    }
    const Database& db;
    const std::string& field;
    bool ascending;
    bool listed_only;
    void unlisted() {
      if (listed_only) return;
      if (order.unlisted.size() < 2) return run(order.unlisted.data(), order.unlisted.data() + order.unlisted.size());
      std::vector<std::pair<uint64_t, NodeId>> rest;
      for (uint32_t at : order.unlisted) rest.emplace_back(at, order.entries->ids[at]);
      order_unlisted(db, field, ascending, rest);
      merged.clear();
      for (const auto& m : rest) merged.push_back(uint32_t(m.first));
      run(merged.data(), merged.data() + merged.size());
    }
  } visit{order, skip, limit, out, order.entries->keys.data(), order.positions.data(), 0, {}, db, field, ascending, range != nullptr};

  // The keys run by kind: the first entry of each kind is found by halving.
  const It begin = visit.keys, end = begin + order.entries->keys.size();
  if (range) {
    // The number entries within the range, found by halving as the map's bounds are.
    const FieldKeyLess less;
    const It a = std::partition_point(begin, end, [&](const FieldKey* k) {
      return range->first.kind == Bound::Kind::Included ? less(*k, range->first.key) : !less(range->first.key, *k);
    });
    const It b = std::partition_point(a, end, [&](const FieldKey* k) {
      return range->second.kind == Bound::Kind::Included ? !less(range->second.key, *k) : less(*k, range->second.key);
    });
    walk_sort_order(a, a, a, b, b, ascending, [](It e) -> const FieldKey& { return **e; }, visit);
    return out;
  }
  auto kind_from = [&](FieldKey::Kind kind) {
    return std::partition_point(begin, end, [&](const FieldKey* key) { return key->kind < kind; });
  };
  walk_sort_order(begin, kind_from(FieldKey::Kind::Bool), kind_from(FieldKey::Kind::Number),
                  kind_from(FieldKey::Kind::String), end, ascending, [](It e) -> const FieldKey& { return **e; }, visit);
  return out;
}

std::vector<std::pair<uint64_t, NodeId>> unlisted_members(const Database& db, CollectionHash collection,
                                                          const std::string& field) {
  std::vector<std::pair<uint64_t, NodeId>> out;
  for (NodeId id : field_indexes(db).unlisted_members(db, collection, field))
    if (NodeRef ref = db.node_data(id)) out.emplace_back(ref->member_pos, id);
  return out;
}

}  // namespace qd::steps
