// EdgeStore: the in-memory edges. An edge is a pair of adjacency entries (one in the source's
// outgoing list, one in the target's incoming list) with the same type and reference.
// Metadata numbers and booleans live in the fast lane, one short row of f64 cells per edge
// reference, each cell tagged with the kind it was written as so that it reads back exactly;
// the other members, and integers an f64 cannot hold exactly, stay in one JSON value per
// edge (the bag).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "core/version_stamp.h"
#include "format/ids.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

// Edge reference: -1 no metadata; 0..0x7FFFFFFF index into meta_bags; bit 31 set (only in
// lists read from topology files) an entry number of edgemeta.bin.
using EdgeRef = int32_t;
inline constexpr EdgeRef kNoMeta = -1;
inline constexpr uint32_t kTopologyRefBit = 0x80000000u;
inline constexpr uint32_t kMaxBags = 0x7FFFFFFFu;  // references 0 .. kMaxBags - 1

struct AdjEntry {
  NodeId neighbour = 0;
  EdgeTypeHash type = 0;
  EdgeRef ref = kNoMeta;
  bool operator==(const AdjEntry&) const = default;
};
using AdjList = std::vector<AdjEntry>;
using AdjMap = absl::flat_hash_map<NodeId, AdjList>;

// How a fast-lane value reads back. None marks a row without a value.
enum class FastKind : uint8_t { None, Bool, UInt, Int, Float };

// One fast-lane value of an edge: its member (a number into FastLane's names), the kind it
// was written as and its f64 (1.0 / 0.0 for booleans).
struct FastCell {
  uint32_t name = 0;
  FastKind kind = FastKind::Float;
  double value = 0;
};

// One number or boolean member split off a metadata object: its f64 and its kind.
struct NumericField {
  std::string name;
  FastKind kind = FastKind::Float;
  double number = 0;  // 1.0 / 0.0 for booleans
};

// The value of a cell as JSON, with the kind it was written as.
JsonValue fast_cell_value(const FastCell& cell);

// The numbers and booleans of edge metadata: a row of cells per edge reference (ordered by
// member number), member names interned once. A row holds only what its edge wrote, so
// memory and reads go with the members written: many edges each under a member name of
// its own cost one cell each, never edges x names.
class FastLane {
 public:
  using Row = absl::InlinedVector<FastCell, 2>;
  // The value of member `name` at reference r; none when the row holds no such member.
  std::optional<JsonValue> value_at(EdgeRef r, std::string_view name) const;
  // Writes member `name` of row r, growing the rows as needed.
  void set(uint32_t r, std::string_view name, double value, FastKind kind);
  // Writes every field into row r at once (a later field of a name wins): the row is
  // merged and sorted once, where a field at a time would move the row per field.
  void set_all(uint32_t r, std::span<const NumericField> fields);
  // Takes member `name` out of row r.
  void clear(uint32_t r, std::string_view name);
  // Empties row r.
  void clear_row(uint32_t r);
  // The cells of row r (empty past the end).
  std::span<const FastCell> row(EdgeRef r) const;
  const std::string& name_of(const FastCell& cell) const { return names_[cell.name]; }
  // Drops the rows from reference `count` on (an undone batch of new edges).
  void truncate(size_t count);
  // Rows stored (one past the highest reference written).
  size_t row_count() const { return rows_.size(); }

 private:
  std::optional<uint32_t> id_of(std::string_view name) const;
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> ids_;
  std::vector<Row> rows_;
};

// The fast-lane form of a value: booleans, floats, and integers that an f64 holds exactly.
// None for anything else (an integer beyond what an f64 holds stays in the bag, whole).
std::optional<std::pair<double, FastKind>> fast_value_of(const JsonValue& v);

// Splits an object's members (in key order) into fast-lane fields and the object of the
// remaining members (none when nothing remains).
std::pair<std::vector<NumericField>, std::optional<JsonValue>> split_numeric_fields(JsonObject members);

class EdgeStore {
 public:
  // Every write to either map must be followed by touch(): caches of the adjacency (the
  // compact form) are valid only while version() stays what it was when they were built.
  // Each list is in neighbour order: ascending neighbour NodeId, parallel entries in the
  // order they were added. The topology files keep that order, so a walk meets neighbours
  // alike in memory, after a reopen and on every open of the files. A writer that may leave
  // a list out of it calls note_order; settle() puts the noted lists in order, and every
  // read of the lists calls it first.
  AdjMap out_edges;  // source -> outgoing entries (neighbour = target)
  AdjMap in_edges;   // target -> incoming entries (neighbour = source)
  absl::flat_hash_map<EdgeTypeHash, std::string> type_names;
  // By edge reference. The references of unlinked edges wait in free_refs, their bags and
  // column rows emptied, for the next metadata edge; the vector never shrinks while open.
  std::vector<JsonValue> meta_bags;
  std::vector<uint32_t> free_refs;
  // While a unit runs, its rollback may bring unlinked edges back: their references are
  // only noted in held_refs until it ends.
  bool hold_releases = false;
  std::vector<std::pair<EdgeTypeHash, uint32_t>> held_refs;
  // Free references a bag took while holding: a unit that is undone frees them again.
  std::vector<uint32_t> taken_refs;
  // Fast lane: the numbers and booleans of each reference's metadata.
  FastLane fast_lane;
  // Keyed edges: (source, type) -> (SeaHash of the `_key` string -> reference).
  struct SourceType {
    NodeId from = 0;
    EdgeTypeHash type = 0;
    bool operator==(const SourceType&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const SourceType& k) { return H::combine(std::move(h), k.from, k.type); }
  };
  absl::flat_hash_map<SourceType, absl::flat_hash_map<uint64_t, uint32_t>> key_index;

  // Stores the type name, appends an edge without metadata (parallel edges allowed).
  void add(NodeId from, NodeId to, EdgeTypeHash type, std::string_view type_name);
  // Appends an edge with reference r (the bag must already be stored at r).
  void add_with_ref(NodeId from, NodeId to, EdgeTypeHash type, EdgeRef r);
  // Stores a bag under a free reference (else a new one) and returns the reference; none
  // when all kMaxBags references are taken. The reference's column rows are empty.
  std::optional<uint32_t> store_bag(JsonValue bag);
  // Frees the metadata of an unlinked edge of the type (a negative reference is no-op): its
  // bag and its column rows are emptied and the reference goes to free_refs (to held_refs
  // while holding). The caller has taken the edge's adjacency and `_key` entries out.
  void release_ref(EdgeTypeHash type, EdgeRef r);
  // Ends hold_releases: frees the noted references (the COMMIT stands) or forgets them
  // (their edges are back).
  void end_hold(bool free_noted);
  // Removes every from->to edge of the type (with or without metadata), forgets the `_key`
  // entries of the removed edges and frees their metadata. Returns the number removed.
  size_t remove(NodeId from, NodeId to, EdgeTypeHash type);
  // Removes the from->to edges of the type whose reference `take` accepts, from both lists,
  // as remove does. Each list is searched by halving: a call at a hub costs the entries of
  // the one pair (and the move of the list's tail), not a walk of the hub's list.
  size_t remove_if(NodeId from, NodeId to, EdgeTypeHash type, absl::FunctionRef<bool(EdgeRef)> take);
  // Takes the entries of id's list whose neighbour is `neighbour` and that `take` accepts out
  // of the list, and returns them. Only the adjacency changes.
  std::vector<AdjEntry> take_entries(bool outgoing, NodeId id, NodeId neighbour,
                                     absl::FunctionRef<bool(const AdjEntry&)> take);
  // Puts `entries` back as the whole run of id's entries whose neighbour is `neighbour` (the
  // undo of take_entries).
  void restore_entries(bool outgoing, NodeId id, NodeId neighbour, std::span<const AdjEntry> entries);
  // Forgets every `_key` of (from, type).
  void forget_keys(NodeId from, EdgeTypeHash type);
  // Forgets the `_key` entries of (from, type) that point at one of `refs`.
  void forget_keys_of_refs(NodeId from, EdgeTypeHash type, std::span<const EdgeRef> refs);
  // Writes the fields into the fast-lane row of reference r.
  void set_fast_fields(uint32_t r, std::span<const NumericField> fields);
  // A copy of the bag at r; none for a negative reference or one past the end.
  std::optional<JsonValue> bag(EdgeRef r) const;
  const JsonValue* bag_ptr(EdgeRef r) const;
  // Fast-lane value first, then the bag member; none otherwise.
  std::optional<JsonValue> property(EdgeRef r, std::string_view name) const;
  // Every attribute of reference r as one object: the bag's members and the fast-lane
  // values (which win on a shared name), merged in one pass.
  JsonValue attributes(EdgeRef r) const;

  // Total entries in the outgoing lists (each edge once).
  uint64_t edge_count() const;

  // Marks the adjacency maps changed.
  void touch() { version_ = fresh_version_stamp(); }
  uint64_t version() const { return version_; }

  // The entries of id's outgoing (or incoming) list whose neighbour is `neighbour`, found by
  // halving the settled list, so that a call on one pair costs the same at a hub. The
  // mutable form settles first; the const one needs settled() true.
  std::span<AdjEntry> pair_entries(bool outgoing, NodeId id, NodeId neighbour);
  std::span<const AdjEntry> pair_entries(bool outgoing, NodeId id, NodeId neighbour) const;

  // Notes a list that a writer may have left out of neighbour order.
  void note_order(bool outgoing, NodeId id);
  // Whether every list is in neighbour order.
  bool settled() const { return unsorted_out_.empty() && unsorted_in_.empty(); }
  // Puts the noted lists in neighbour order.
  void settle();

 private:
  // Appends e to the list of id in neighbour order: a short list takes it in place, a long
  // one at its end, noted for settle(), so that a run of appends to a hub costs one sort.
  void place(AdjMap& map, absl::flat_hash_set<NodeId>& unsorted, NodeId id, AdjEntry e);

  uint64_t version_ = fresh_version_stamp();
  absl::flat_hash_set<NodeId> unsorted_out_, unsorted_in_;
};

// The metadata half of a link_meta from `from_id` under `type`: stores the bag, the
// fast-lane values and the `_key`, and returns the reference for the new edge's entries;
// none when a keyed edge of that key already exists (its metadata is replaced, no entry is
// to be added). Errors: too many edges with metadata.
Result<std::optional<EdgeRef>> store_link_meta(EdgeStore& edges, NodeId from_id, EdgeTypeHash type,
                                               std::string_view edge_type, JsonValue value);

}  // namespace qd
