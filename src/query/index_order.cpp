#include "query/index_order.h"

#include <algorithm>
#include <cmath>

#include "core/field_indexes.h"
#include "query/node_scan.h"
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

  // Whether a group of at most `n` ids falls wholly inside the skipped places: then only
  // how many of its ids are in the set matters, not their order.
  bool skips(size_t n) const { return placed_ + n <= skip_; }
  void count(const std::vector<NodeId>& ids) {
    if (all_count_) {
      placed_ += ids.size();
      return;
    }
    for (NodeId id : ids) placed_ += counts_(id);
  }

  // The members of the set among `ids`, with their positions, appended to `members`.
  void locate(const std::vector<NodeId>& ids, std::vector<std::pair<uint64_t, NodeId>>& members) {
    for (NodeId id : ids)
      if (auto p = position_(id)) members.emplace_back(*p, id);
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

// A descending walk that finds each entry once: std::reverse_iterator steps back to its
// entry again on every access, a tree walk each time.
class Down {
 public:
  Down(Entry base, Entry floor) : base_(base), floor_(floor) { settle(); }
  const BtreeIndex::value_type& operator*() const { return *cur_; }
  const BtreeIndex::value_type* operator->() const { return &*cur_; }
  Down& operator++() {
    base_ = cur_;
    settle();
    return *this;
  }
  bool operator==(const Down& o) const { return base_ == o.base_; }

 private:
  void settle() {
    if (base_ != floor_) cur_ = std::prev(base_);
  }
  Entry base_, floor_, cur_;
};

bool is_nan_number(const FieldKey& k) { return k.kind == FieldKey::Kind::Number && std::isnan(k.num); }

}  // namespace

std::vector<NodeId> index_order_ids(const Database& db, const BtreeIndex& index, const std::string& field,
                                    bool ascending, uint64_t skip, uint64_t limit,
                                    absl::FunctionRef<std::optional<uint64_t>(NodeId)> position,
                                    absl::FunctionRef<bool(NodeId)> counts, bool all_listed_count,
                                    absl::FunctionRef<std::vector<std::pair<uint64_t, NodeId>>()> unlisted) {
  Emitter emit(skip, limit, position, counts, all_listed_count);
  if (limit <= skip) return {};
  std::vector<std::pair<uint64_t, NodeId>> group;

  // The null key holds both nodes whose member is null and nodes without the member (or
  // without a readable payload): the general sort puts the second kind first.
  // Only the payloads that decide the page are read: the ids in working-set order until the
  // kind that comes first (absent ones ascending, nulls descending) fills the room left.
  auto null_groups = [&](Entry e) {
    if (emit.skips(e->second.size())) {
      emit.count(e->second);
      return;
    }
    std::vector<std::pair<uint64_t, NodeId>> located, first, second;
    emit.locate(e->second, located);
    std::sort(located.begin(), located.end());
    const uint64_t room = emit.room();
    std::string scratch;
    for (const auto& m : located) {
      if (first.size() >= room) break;
      NodeRef ref = db.node_data(m.second);
      auto text = node_text(db, ref ? ref.get() : nullptr, scratch);
      const bool null = text && find_json_value_raw(*text, field);
      (null != ascending ? first : second).push_back(m);
    }
    emit.group(first);
    emit.group(second);
  };

  // Number keys: NaNs sort above every number whatever their sign bit, and -0.0 equals
  // 0.0; the index keeps them apart by IEEE total order.
  const Entry numbers_begin = index.upper_bound(FieldKey::boolean(true));
  const Entry numbers_end = index.lower_bound(FieldKey::string(std::string()));
  Entry finite_begin = numbers_begin, finite_end = numbers_end;
  while (finite_begin != numbers_end && is_nan_number(finite_begin->first)) ++finite_begin;
  while (finite_end != finite_begin && is_nan_number(std::prev(finite_end)->first)) --finite_end;
  auto nan_group = [&] {
    group.clear();
    for (Entry e = numbers_begin; e != finite_begin; ++e) emit.locate(e->second, group);
    for (Entry e = finite_end; e != numbers_end; ++e) emit.locate(e->second, group);
    emit.group(group);
  };
  // One group from the entries [first, last) (in either direction).
  auto entries_group = [&](auto first, auto last) {
    size_t n = 0;
    for (auto e = first; e != last; ++e) n += (*e).second.size();
    if (emit.skips(n)) {
      for (auto e = first; e != last; ++e) emit.count((*e).second);
      return;
    }
    group.clear();
    for (auto e = first; e != last; ++e) emit.locate((*e).second, group);
    emit.group(group);
  };
  auto number_groups = [&] {
    auto walk = [&](auto begin, auto end) {
      for (auto e = begin; e != end && !emit.full();) {
        auto first = e;
        for (double v = e->first.num; e != end && e->first.num == v;) ++e;
        entries_group(first, e);
      }
    };
    if (ascending) walk(finite_begin, finite_end);
    else walk(Down(finite_end, finite_begin), Down(finite_begin, finite_begin));
  };
  auto one_entry = [&](Entry e) { entries_group(e, std::next(e)); };
  auto unlisted_group = [&] {
    if (emit.full()) return;
    std::vector<std::pair<uint64_t, NodeId>> rest = unlisted();
    emit.group(rest);
  };

  const Entry bools_begin = index.lower_bound(FieldKey::boolean(false));
  if (ascending) {
    if (index.begin() != bools_begin) null_groups(index.begin());
    for (Entry e = bools_begin; e != numbers_begin && !emit.full(); ++e) one_entry(e);
    number_groups();
    if (!emit.full()) nan_group();
    for (Entry e = numbers_end; e != index.end() && !emit.full(); ++e) one_entry(e);
    unlisted_group();
  } else {
    unlisted_group();
    for (Entry e = index.end(); e != numbers_end && !emit.full(); --e) one_entry(std::prev(e));
    if (!emit.full()) nan_group();
    number_groups();
    for (Entry e = numbers_begin; e != bools_begin && !emit.full(); --e) one_entry(std::prev(e));
    if (!emit.full() && index.begin() != bools_begin) null_groups(index.begin());
  }
  return emit.take();
}

std::vector<NodeId> index_order_page(const FieldIndexes::MemberOrder& order, bool ascending, uint64_t skip,
                                     uint64_t limit) {
  std::vector<NodeId> out;
  if (limit <= skip) return out;
  uint64_t placed = 0;
  auto full = [&] { return placed >= limit; };
  // One run of positions in working-set order.
  auto run = [&](const uint32_t* first, const uint32_t* last) {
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
  };
  const std::vector<const FieldKey*>& keys = order.entries->keys;
  const uint32_t* base = order.positions.data();
  auto entry = [&](size_t e) { run(base + order.start[e], base + order.start[e + 1]); };
  // Entries [a, b) that sort as one value: their positions merged.
  std::vector<uint32_t> merged;
  auto together = [&](size_t a, size_t b) {
    if (b - a == 1) return entry(a);
    merged.clear();
    for (size_t e = a; e < b; ++e) merged.insert(merged.end(), base + order.start[e], base + order.start[e + 1]);
    std::sort(merged.begin(), merged.end());
    run(merged.data(), merged.data() + merged.size());
  };

  const size_t k = keys.size();
  // The keys run by kind: the first entry of each kind is found by halving.
  auto kind_from = [&](FieldKey::Kind kind) {
    return size_t(std::partition_point(keys.begin(), keys.end(), [&](const FieldKey* key) { return key->kind < kind; }) -
                  keys.begin());
  };
  const size_t bools = kind_from(FieldKey::Kind::Bool);
  const size_t numbers = kind_from(FieldKey::Kind::Number);
  const size_t texts = kind_from(FieldKey::Kind::String);
  // NaNs sit at both ends of the number keys (by sign) and sort above every number.
  size_t finite_begin = numbers, finite_end = texts;
  while (finite_begin < finite_end && std::isnan(keys[finite_begin]->num)) ++finite_begin;
  while (finite_end > finite_begin && std::isnan(keys[finite_end - 1]->num)) --finite_end;
  auto nans = [&] {
    merged.clear();
    auto add = [&](size_t a, size_t b) {
      for (size_t e = a; e < b; ++e) merged.insert(merged.end(), base + order.start[e], base + order.start[e + 1]);
    };
    add(numbers, finite_begin);
    add(finite_end, texts);
    std::sort(merged.begin(), merged.end());
    run(merged.data(), merged.data() + merged.size());
  };
  // Finite numbers in runs of equal value (-0.0 with 0.0).
  auto number_runs = [&] {
    if (ascending) {
      for (size_t e = finite_begin; e < finite_end && !full();) {
        size_t f = e + 1;
        while (f < finite_end && keys[f]->num == keys[e]->num) ++f;
        together(e, f);
        e = f;
      }
    } else {
      for (size_t e = finite_end; e > finite_begin && !full();) {
        size_t f = e - 1;
        while (f > finite_begin && keys[f - 1]->num == keys[e - 1]->num) --f;
        together(f, e);
        e = f;
      }
    }
  };
  const uint32_t* null_first = base;
  const uint32_t* null_split = base + order.absent;
  const uint32_t* null_last = bools ? base + order.start[1] : base;
  const uint32_t* unlisted = order.unlisted.data();
  if (ascending) {
    run(null_first, null_split);
    run(null_split, null_last);
    for (size_t e = bools; e < numbers && !full(); ++e) entry(e);
    number_runs();
    if (!full()) nans();
    for (size_t e = texts; e < k && !full(); ++e) entry(e);
    run(unlisted, unlisted + order.unlisted.size());
  } else {
    run(unlisted, unlisted + order.unlisted.size());
    for (size_t e = k; e > texts && !full(); --e) entry(e - 1);
    if (!full()) nans();
    number_runs();
    for (size_t e = numbers; e > bools && !full(); --e) entry(e - 1);
    run(null_split, null_last);
    run(null_first, null_split);
  }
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
