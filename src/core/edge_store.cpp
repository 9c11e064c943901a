/*
 * Holds edges as paired adjacency entries kept in neighbour order, with each edge's metadata split
 * between a JSON bag and a fast-lane row of f64 cells. The row is sorted by interned name number
 * and found by binary search. Short lists take new entries in place. Long lists are appended to
 * and noted, and settle() sorts them before any mutable pair lookup. Removal finds one pair's run
 * by halving, takes it out of both lists, forgets its `_key` entries and frees its references.
 * While hold_releases is set, freed references are only noted, and end_hold either frees them or
 * returns the references a bag took.
 */
#include "core/edge_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/numeric.h"

namespace qd {

// Bool reads back as v != 0, so a cell written from true (1.0) returns true. UInt and Int go back
// through the sat_ conversions. None and Float fall through to a plain f64.
JsonValue fast_cell_value(const FastCell& cell) {
  const double v = cell.value;
  switch (cell.kind) {
    case FastKind::Bool: return JsonValue(v != 0);
    case FastKind::UInt: return JsonValue(static_cast<unsigned long long>(sat_f64_to_u64(v)));
    case FastKind::Int: return JsonValue(static_cast<long long>(sat_f64_to_i64(v)));
    case FastKind::None:
    case FastKind::Float: break;
  }
  return JsonValue(v);
}

namespace {

// Comparator for lower_bound over a row; it holds only because every row stays sorted by name
// number.
bool name_before(const FastCell& c, uint32_t name) { return c.name < name; }

}  // namespace

// Looks up without interning, so reading or clearing an unknown name never grows names_.
std::optional<uint32_t> FastLane::id_of(std::string_view name) const {
  auto it = ids_.find(absl_view(name));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::span<const FastCell> FastLane::row(EdgeRef r) const {
  // A negative reference such as kNoMeta, or one past the rows, reads as an empty row.
  if (r < 0 || size_t(r) >= rows_.size()) return {};
  return std::span<const FastCell>(rows_[size_t(r)].data(), rows_[size_t(r)].size());
}

std::optional<JsonValue> FastLane::value_at(EdgeRef r, std::string_view name) const {
  std::span<const FastCell> cells = row(r);
  if (cells.empty()) return std::nullopt;
  std::optional<uint32_t> id = id_of(name);
  if (!id) return std::nullopt;
  auto it = std::lower_bound(cells.begin(), cells.end(), *id, name_before);
  if (it == cells.end() || it->name != *id) return std::nullopt;
  return fast_cell_value(*it);
}

// Writing kind None removes the member. A new name gets the next number, names_.size(), and names_
// grows with it, so names_[id] is always the name of id. An existing cell is overwritten;
// otherwise the cell is inserted at its sorted place.
void FastLane::set(uint32_t r, std::string_view name, double value, FastKind kind) {
  if (kind == FastKind::None) {
    clear(r, name);
    return;
  }
  auto [it, added] = ids_.try_emplace(absl_view(name), uint32_t(names_.size()));
  if (added) names_.emplace_back(name);
  const uint32_t id = it->second;
  if (rows_.size() <= r) rows_.resize(size_t(r) + 1);
  Row& cells = rows_[r];
  auto at = std::lower_bound(cells.begin(), cells.end(), id, name_before);
  if (at != cells.end() && at->name == id) *at = FastCell{id, kind, value};
  else cells.insert(at, FastCell{id, kind, value});
}

void FastLane::set_all(uint32_t r, std::span<const NumericField> fields) {
  if (fields.empty()) return;
  if (rows_.size() <= r) rows_.resize(size_t(r) + 1);
  Row& cells = rows_[r];
  // New cells are appended after the row's existing ones, so after the stable sort a field written
  // now follows an older cell of the same name and wins.
  const size_t kept = cells.size();
  cells.reserve(kept + fields.size());
  for (const NumericField& f : fields) {
    auto [it, added] = ids_.try_emplace(absl_view(f.name), uint32_t(names_.size()));
    if (added) names_.emplace_back(f.name);
    cells.push_back(FastCell{it->second, f.kind, f.number});
  }
  // Stable, so of equal names the one written last ends last and is kept.
  std::stable_sort(cells.begin(), cells.end(), [](const FastCell& a, const FastCell& b) { return a.name < b.name; });
  // In-place compaction that keeps only the last cell of each name run and then drops it if its
  // kind is None. Example: row {a:1}, fields {a:2, b:None} sorts to a:1, a:2, b:None and leaves
  // just a:2; a None field also erases an older value of that name.
  size_t out = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size() && cells[i + 1].name == cells[i].name) continue;
    if (cells[i].kind == FastKind::None) continue;
    cells[out++] = cells[i];
  }
  cells.resize(out);
}

void FastLane::clear(uint32_t r, std::string_view name) {
  // Returns before id_of when there is nothing to clear.
  if (r >= rows_.size() || rows_[r].empty()) return;
  std::optional<uint32_t> id = id_of(name);
  if (!id) return;
  Row& cells = rows_[r];
  auto at = std::lower_bound(cells.begin(), cells.end(), *id, name_before);
  if (at != cells.end() && at->name == *id) cells.erase(at);
}

void FastLane::clear_row(uint32_t r) {
  // The row is emptied rather than removed, so every other reference keeps its index.
  if (r < rows_.size()) rows_[r] = Row();
}

void FastLane::truncate(size_t count) {
  if (rows_.size() > count) rows_.resize(count);
}

// Strings, null, arrays and objects give none and stay in the bag.
std::optional<std::pair<double, FastKind>> fast_value_of(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool:
      return std::pair{v.as_bool() ? 1.0 : 0.0, FastKind::Bool};
    case JsonValue::Kind::U64: {
      uint64_t u = v.as_u64();
      // Example: 2^53 + 1 converts to 2^53, which does not convert back to the same integer, so it
      // stays in the bag.
      double d = double(u);
      // 2^64 itself is past the range; below it the conversion back is exact or not.
      if (d >= 18446744073709551616.0 || uint64_t(d) != u) return std::nullopt;
      return std::pair{d, FastKind::UInt};
    }
    case JsonValue::Kind::I64: {
      int64_t i = v.as_i64();
      double d = double(i);  // within [-2^63, 2^63]; only 2^63 could overflow the way back
      if (d >= 9223372036854775808.0 || int64_t(d) != i) return std::nullopt;
      return std::pair{d, FastKind::Int};
    }
    case JsonValue::Kind::F64:
      if (std::isnan(v.as_f64())) return std::nullopt;  // NaN marks an empty row
      return std::pair{v.as_f64(), FastKind::Float};
    default:
      return std::nullopt;
  }
}

// Members are moved out of the object. Fields and the remaining members keep the order they came
// in.
std::pair<std::vector<NumericField>, std::optional<JsonValue>> split_numeric_fields(JsonObject members) {
  std::vector<NumericField> fields;
  JsonObject rest;
  for (auto& [name, value] : members) {
    if (auto fast = fast_value_of(value)) {
      fields.push_back({std::move(name), fast->second, fast->first});
    } else {
      rest.emplace_back(std::move(name), std::move(value));
    }
  }
  std::optional<JsonValue> rest_value;
  if (!rest.empty()) rest_value = JsonValue::object(std::move(rest));
  return {std::move(fields), std::move(rest_value)};
}

void EdgeStore::add(NodeId from, NodeId to, EdgeTypeHash type, std::string_view type_name) {
  // The last name given for a type hash replaces an earlier, different one.
  auto [it, inserted] = type_names.try_emplace(type, type_name);
  if (!inserted && it->second != type_name) it->second.assign(type_name);
  add_with_ref(from, to, type, kNoMeta);
}

namespace {

bool neighbour_before(const AdjEntry& a, const AdjEntry& b) { return a.neighbour < b.neighbour; }

// Below this length an entry out of order is moved into place at once.
constexpr size_t kPlaceInList = 64;

}  // namespace

// An entry not before the list's back is appended, so parallel entries keep the order they were
// added. A list shorter than kPlaceInList that is not already noted takes the entry at
// upper_bound, after any equal neighbours. Otherwise the entry is appended and the list noted,
// including a short list that is already noted, where a binary search would no longer be valid.
void EdgeStore::place(AdjMap& map, absl::flat_hash_set<NodeId>& unsorted, NodeId id, AdjEntry e) {
  AdjList& list = map[id];
  if (list.empty() || !neighbour_before(e, list.back())) {
    list.push_back(e);
  } else if (list.size() < kPlaceInList && (unsorted.empty() || !unsorted.contains(id))) {
    list.insert(std::upper_bound(list.begin(), list.end(), e, neighbour_before), e);
  } else {
    list.push_back(e);
    unsorted.insert(id);
  }
}

void EdgeStore::add_with_ref(NodeId from, NodeId to, EdgeTypeHash type, EdgeRef r) {
  // Both halves of the edge carry the same type and reference, and the version changes once for
  // the pair.
  place(out_edges, unsorted_out_, from, {to, type, r});
  place(in_edges, unsorted_in_, to, {from, type, r});
  touch();
}

void EdgeStore::note_order(bool outgoing, NodeId id) {
  const AdjMap& map = outgoing ? out_edges : in_edges;
  auto it = map.find(id);
  // Only a list that really is out of order is noted; a missing list is ignored.
  if (it == map.end() || std::is_sorted(it->second.begin(), it->second.end(), neighbour_before)) return;
  (outgoing ? unsorted_out_ : unsorted_in_).insert(id);
}

void EdgeStore::settle() {
  for (bool outgoing : {true, false}) {
    AdjMap& map = outgoing ? out_edges : in_edges;
    absl::flat_hash_set<NodeId>& unsorted = outgoing ? unsorted_out_ : unsorted_in_;
    for (NodeId id : unsorted) {
      // A noted id whose list has since left the map is skipped.
      auto it = map.find(id);
      if (it == map.end()) continue;
      // The ordered head and the appended tail: stable both, so parallel entries keep the
      // order they were added in.
      AdjList& list = it->second;
      auto tail = std::is_sorted_until(list.begin(), list.end(), neighbour_before);
      std::stable_sort(tail, list.end(), neighbour_before);
      // inplace_merge takes equal neighbours from the head first, so older parallel entries stay
      // ahead of appended ones.
      std::inplace_merge(list.begin(), tail, list.end(), neighbour_before);
    }
    unsorted.clear();
  }
}

std::span<const AdjEntry> EdgeStore::pair_entries(bool outgoing, NodeId id, NodeId neighbour) const {
  const AdjMap& map = outgoing ? out_edges : in_edges;
  auto it = map.find(id);
  if (it == map.end()) return {};
  const AdjList& list = it->second;
  // The comparator looks only at neighbours, so the type and reference in the probe do not matter;
  // the list must be sorted.
  auto [lo, hi] = std::equal_range(list.begin(), list.end(), AdjEntry{neighbour, 0, kNoMeta}, neighbour_before);
  return std::span<const AdjEntry>(list.data() + (lo - list.begin()), size_t(hi - lo));
}

std::span<AdjEntry> EdgeStore::pair_entries(bool outgoing, NodeId id, NodeId neighbour) {
  // Settles first, so the const lookup's precondition holds. The const_cast is sound because *this
  // is not const here.
  if (!settled()) settle();
  std::span<const AdjEntry> found = std::as_const(*this).pair_entries(outgoing, id, neighbour);
  return std::span<AdjEntry>(const_cast<AdjEntry*>(found.data()), found.size());
}

size_t EdgeStore::remove(NodeId from, NodeId to, EdgeTypeHash type) {
  return remove_if(from, to, type, [](EdgeRef) { return true; });
}

size_t EdgeStore::remove_if(NodeId from, NodeId to, EdgeTypeHash type, absl::FunctionRef<bool(EdgeRef)> take) {
  touch();
  auto of_type = [&](const AdjEntry& e) { return e.type == type && take(e.ref); };
  // The same predicate is applied to the source's outgoing run and the target's incoming run. Only
  // the outgoing result supplies references and the count.
  std::vector<AdjEntry> removed = take_entries(true, from, to, of_type);
  take_entries(false, to, from, of_type);
  std::vector<EdgeRef> refs;
  for (const AdjEntry& e : removed) {
    // Entries without metadata (kNoMeta) have no reference to forget or free.
    if (e.ref >= 0) refs.push_back(e.ref);
  }
  forget_keys_of_refs(from, type, refs);
  // Keys pointing at these references are forgotten first, then each reference is freed or, while
  // holding, noted.
  for (EdgeRef r : refs) release_ref(type, r);
  return removed.size();
}

std::vector<AdjEntry> EdgeStore::take_entries(bool outgoing, NodeId id, NodeId neighbour,
                                              absl::FunctionRef<bool(const AdjEntry&)> take) {
  std::vector<AdjEntry> taken;
  std::span<AdjEntry> run = pair_entries(outgoing, id, neighbour);
  if (run.empty()) return taken;
  // A non-empty run means the list exists, so this find cannot miss.
  AdjList& list = (outgoing ? out_edges : in_edges).find(id)->second;
  auto first = list.begin() + (run.data() - list.data());
  auto last = first + ptrdiff_t(run.size());
  // stable_partition moves the kept entries to the front and the taken ones to the back, with both
  // groups in their original order. That lets the taken ones be copied out and erased in one
  // range.
  auto kept = std::stable_partition(first, last, [&](const AdjEntry& e) { return !take(e); });
  taken.assign(kept, last);
  // An emptied list stays in the map.
  list.erase(kept, last);
  touch();
  return taken;
}

void EdgeStore::restore_entries(bool outgoing, NodeId id, NodeId neighbour, std::span<const AdjEntry> entries) {
  AdjMap& map = outgoing ? out_edges : in_edges;
  // Avoids creating an empty list through map[id] when there is nothing to restore.
  if (!map.contains(id) && entries.empty()) return;
  std::span<AdjEntry> run = pair_entries(outgoing, id, neighbour);
  AdjList& list = map[id];
  // With no existing run, lower_bound by neighbour finds the place that keeps the list in order.
  // Otherwise the current run is replaced whole.
  auto first = run.empty() ? std::lower_bound(list.begin(), list.end(), AdjEntry{neighbour, 0, kNoMeta}, neighbour_before)
                           : list.begin() + (run.data() - list.data());
  first = list.erase(first, first + ptrdiff_t(run.size()));
  list.insert(first, entries.begin(), entries.end());
  touch();
}

void EdgeStore::end_hold(bool free_noted) {
  // Cleared first so that release_ref below frees immediately instead of noting again.
  hold_releases = false;
  std::vector<std::pair<EdgeTypeHash, uint32_t>> noted = std::move(held_refs);
  // The vectors are cleared after the move so they start empty for the next hold.
  held_refs.clear();
  std::vector<uint32_t> taken = std::move(taken_refs);
  taken_refs.clear();
  if (free_noted) {
    for (auto [type, r] : noted) release_ref(type, EdgeRef(r));
  } else {
    // When the unit is undone, noted references are dropped because their edges are back. Taken
    // references are emptied and pushed back in reverse. Example: with free_refs [5,7], a unit
    // takes 7 then 5, so taken is [7,5]; pushing 5 then 7 restores [5,7].
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      meta_bags[*it] = JsonValue(nullptr);
      fast_lane.clear_row(*it);
      free_refs.push_back(*it);
    }
  }
}

std::optional<uint32_t> EdgeStore::store_bag(JsonValue bag) {
  // A free reference was freed before any hold began, so it may serve while holding too:
  // without that, every unit (each call is one) appended, and link_meta after unlink grew
  // the bags without bound.
  if (!free_refs.empty()) {
    // Free references are reused last-freed first.
    uint32_t r = free_refs.back();
    free_refs.pop_back();
    if (hold_releases) taken_refs.push_back(r);
    meta_bags[r] = std::move(bag);
    return r;
  }
  // References are 31-bit; past that they would read as topology-file references.
  if (meta_bags.size() >= kMaxBags) return std::nullopt;
  meta_bags.push_back(std::move(bag));
  return uint32_t(meta_bags.size() - 1);
}

void EdgeStore::release_ref(EdgeTypeHash type, EdgeRef r) {
  // An out-of-range or negative reference is ignored.
  if (r < 0 || size_t(r) >= meta_bags.size()) return;
  if (hold_releases) {
    // The type is kept with the reference so end_hold can pass it to release_ref.
    held_refs.emplace_back(type, uint32_t(r));
    return;
  }
  meta_bags[size_t(r)] = JsonValue(nullptr);
  fast_lane.clear_row(uint32_t(r));
  free_refs.push_back(uint32_t(r));
}

void EdgeStore::forget_keys(NodeId from, EdgeTypeHash type) { key_index.erase(SourceType{from, type}); }

// Removes inner entries whose reference is among refs, and drops the (source, type) entry once it
// is empty, so no source/type pair maps to an empty key set.
void EdgeStore::forget_keys_of_refs(NodeId from, EdgeTypeHash type, std::span<const EdgeRef> refs) {
  if (refs.empty() || key_index.empty()) return;
  auto it = key_index.find(SourceType{from, type});
  if (it == key_index.end()) return;
  absl::erase_if(it->second, [&](const auto& kv) {
    return std::find(refs.begin(), refs.end(), EdgeRef(kv.second)) != refs.end();
  });
  if (it->second.empty()) key_index.erase(it);
}

void EdgeStore::set_fast_fields(uint32_t r, std::span<const NumericField> fields) { fast_lane.set_all(r, fields); }

// The pointer is into meta_bags, so it is valid only until that vector grows.
const JsonValue* EdgeStore::bag_ptr(EdgeRef r) const {
  if (r < 0 || size_t(r) >= meta_bags.size()) return nullptr;
  return &meta_bags[size_t(r)];
}

std::optional<JsonValue> EdgeStore::bag(EdgeRef r) const {
  const JsonValue* b = bag_ptr(r);
  if (!b) return std::nullopt;
  return *b;
}

std::optional<JsonValue> EdgeStore::property(EdgeRef r, std::string_view name) const {
  // The fast lane is checked first, so a bag member of the same name is hidden.
  if (auto v = fast_lane.value_at(r, name)) return v;
  const JsonValue* b = bag_ptr(r);
  if (!b || !b->is_object()) return std::nullopt;
  if (const JsonValue* m = b->find(name)) return *m;
  return std::nullopt;
}

// An absent or non-object bag acts as the empty kNone. The merge expects the bag's members to be
// in json_key_less order already.
JsonValue EdgeStore::attributes(EdgeRef r) const {
  static const JsonObject kNone;
  const JsonValue* b = bag_ptr(r);
  const JsonObject& bag = b && b->is_object() ? b->as_object() : kNone;
  std::span<const FastCell> cells = fast_lane.row(r);
  // The row is in interning order, the bag in key order: sort the row's names once and
  // merge, so a wide edge costs its width, not its width squared.
  std::vector<std::pair<std::string_view, const FastCell*>> fast;
  fast.reserve(cells.size());
  for (const FastCell& c : cells) fast.emplace_back(fast_lane.name_of(c), &c);
  std::sort(fast.begin(), fast.end(), [](const auto& a, const auto& b) { return json_key_less(a.first, b.first); });
  JsonValue result = JsonValue::empty_object();
  JsonObject& out = result.as_object();
  out.reserve(bag.size() + fast.size());
  size_t i = 0, j = 0;
  while (i < bag.size() || j < fast.size()) {
    if (j == fast.size() || (i < bag.size() && json_key_less(bag[i].first, fast[j].first))) {
      out.push_back(bag[i++]);
      continue;
    }
    // On a shared name the bag member is skipped and the fast-lane value is written. Example: bag
    // {a:"x", c:[1]} with cells b:2, a:3 gives {a:3, b:2, c:[1]}.
    if (i < bag.size() && bag[i].first == fast[j].first) ++i;
    out.emplace_back(std::string(fast[j].first), fast_cell_value(*fast[j].second));
    ++j;
  }
  return result;
}

// Only outgoing lists are counted, since each edge also has an incoming entry.
uint64_t EdgeStore::edge_count() const {
  uint64_t n = 0;
  for (const auto& [id, list] : out_edges) n += list.size();
  return n;
}

}  // namespace qd
