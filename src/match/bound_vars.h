// Pattern variables as row expressions see them. A walk binds its variables by position:
// node variables to payloads read once per node and query, edge variables to the taken
// edge's attributes and the path variable to a path value, both built only when read. The
// rows of WITH stages bind names to values of their own.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/database.h"
#include "match/walk.h"
#include "query/expr.h"
#include "sql/parsed_query.h"
#include "util/name_set.h"

namespace qd {

struct BoundRow;

// What a name of a pattern stands for: a node at a pattern position (0 the start, i + 1
// the end of hop i), the edge of hop i, or the whole path.
struct VarSlot {
  enum class Kind : uint8_t { Node, Edge, Path };
  Kind kind = Kind::Node;
  uint32_t index = 0;
};

// Each name of a pattern with what it stands for. Binding order is start, then per hop its
// edge variable and its node variable, then the path variable; a later use of a name wins.
// A pattern names a handful of variables: a list searched in order costs less than hashing
// every name looked up, and iterates in binding order.
class PatternSlots {
 public:
  using Entry = std::pair<std::string, VarSlot>;
  using const_iterator = std::vector<Entry>::const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  const_iterator find(std::string_view name) const {
    if (!at_.empty()) {
      auto it = at_.find(absl::string_view(name.data(), name.size()));
      return it == at_.end() ? entries_.end() : entries_.begin() + ptrdiff_t(it->second);
    }
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  }
  void reserve(size_t n) { entries_.reserve(n); }
  // The slot of `name`, added (in binding order) when new.
  VarSlot& operator[](std::string_view name) {
    if (auto it = find(name); it != entries_.end()) return entries_[size_t(it - entries_.begin())].second;
    entries_.emplace_back(std::string(name), VarSlot{});
    // A long pattern's names are found by hash, so that n hops cost n.
    if (!at_.empty() || entries_.size() > kShort) {
      make_table_room(at_, at_.empty() ? entries_.size() : 1);
      for (size_t i = at_.empty() ? 0 : entries_.size() - 1; i < entries_.size(); ++i) {
        std::string copy(entries_[i].first);
        at_.emplace(std::move(copy), i);
      }
    }
    return entries_.back().second;
  }

 private:
  static constexpr size_t kShort = 16;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t> at_;  // filled once the list is long
};
PatternSlots pattern_slots(std::span<const MatchHop> hops, const std::optional<std::string>& start_var,
                           const std::optional<std::string>& path_var);

// What the node variables of a pattern read of their nodes: whole payloads, or only some
// members (none at all: nothing is read).
struct PayloadNeeds {
  bool whole = false;
  std::vector<std::string> fields;
  bool any() const { return whole || !fields.empty(); }
  void add(std::string_view field);
  SeenNameCopies listed = {};  // `fields`, hashed once they are many
};

// Payloads read in one query, by node: whole or the members asked for.
using PayloadTable = absl::flat_hash_map<NodeId, std::shared_ptr<const JsonValue>>;

// True when the slug alone answers `needs` (only "_key" and "_id" are read).
bool slug_serves(const PayloadNeeds& needs);
// The object of the members `needs` names, from the node's slug; none for an unknown node.
std::optional<JsonValue> members_from_slug(const Database& db, NodeId id, const PayloadNeeds& needs);
// The same members set in `out` (made an object first unless it is one, so that one object
// serves node after node); false, `out` untouched, for an unknown node.
bool fill_members_from_slug(const Database& db, NodeId id, const PayloadNeeds& needs, JsonValue& out);

// Reads into `table`, for every id not in it yet, once each and in payload-file order,
// what `needs` asks: the whole payload, or an object of the named members (the slug gives
// "_key" and "_id" without a read). Nodes without a readable payload map to null.
void load_node_values(const Database& db, std::span<const NodeId> ids, const PayloadNeeds& needs,
                      PayloadTable& table);

// The variables of one pattern over its walks.
class WalkBinding {
 public:
  // With `shared`, payloads are kept in (and found in) that table, which must outlive the
  // binding and always be filled with the same needs; else in one of its own.
  WalkBinding(const Database& db, const WalkSet& walks, std::span<const MatchHop> hops,
              const std::optional<std::string>& start_var, const std::optional<std::string>& path_var,
              PayloadTable* shared = nullptr);

  // Reads, for every node that a node variable accepted by `wanted` binds in some walk,
  // once each and in payload-file order, what `needs` asks: the whole payload, or an
  // object of the named members (the slug gives "_key" and "_id" without a read). Nodes
  // without a readable payload bind null.
  template <class Wanted>
  void load_payloads(Wanted&& wanted, const PayloadNeeds& needs) {
    if (!needs.any()) return;
    std::vector<uint32_t> positions;
    for (const auto& [name, slot] : slots_) {
      if (slot.kind == VarSlot::Kind::Node && wanted(name)) positions.push_back(slot.index);
    }
    load_positions(positions, needs);
  }
  const PatternSlots& slots() const { return slots_; }

  const WalkSet& walks() const { return walks_; }
  std::span<const MatchHop> hops() const { return hops_; }
  std::optional<VarSlot> slot(std::string_view name) const;
  // The payload read for a node; null when it was not read.
  const JsonValue* payload(NodeId id) const;
  std::shared_ptr<const JsonValue> shared_payload(NodeId id) const;
  // The attribute object of hop `hop`'s edge in walk `w`: a single hop's edge properties
  // (empty without any); for a ranged hop, each attribute's values along the path as an
  // array.
  JsonValue edge_value(size_t w, uint32_t hop) const;
  // {"length", "nodes", "relationships"} of walk `w`: the slugs along the walk and, per
  // edge taken, the edge it took ("from" and "to" in the edge's own direction, its type
  // and attributes).
  JsonValue path_value(size_t w) const;
  // The edges of walk `w`, without building its path value.
  uint64_t path_length(size_t w) const;
  // Binds every variable of walk `w` into `row` in binding order; node variables keep
  // their node ids.
  void bind_into(size_t w, BoundRow& row) const;
  // Path and ranged-edge values cost the budget one listed entry per step they list (a
  // walk shares its steps with the shorter walks, its lists do not): a long path on every
  // walk would otherwise grow without bound. Past the budget they read as null.
  void set_budget(MatchBudget* budget) { budget_ = budget; }

 private:
  void load_positions(const std::vector<uint32_t>& positions, const PayloadNeeds& needs);

  const Database& db_;
  const WalkSet& walks_;
  std::span<const MatchHop> hops_;
  PatternSlots slots_;
  std::optional<std::string> start_var_;
  std::optional<std::string> path_var_;
  PayloadTable own_;
  PayloadTable& payloads_;
  MatchBudget* budget_ = nullptr;
};

// One walk's variables as a VarSource. Edge and path values are built when first read and
// kept until the view moves to another walk.
class WalkVars : public VarSource {
 public:
  explicit WalkVars(const WalkBinding& binding) : b_(binding) {}
  void reset(size_t walk) {
    walk_ = walk;
    built_.clear();
  }
  size_t walk() const { return walk_; }
  const JsonValue* find(std::string_view name) const override;
  NodeId node_id(std::string_view name) const override;
  std::optional<uint64_t> path_length(std::string_view name) const override;

 private:
  const WalkBinding& b_;
  size_t walk_ = 0;
  mutable std::vector<std::pair<std::string, std::unique_ptr<JsonValue>>> built_;
};

// A row of names bound to shared values (WITH stages and single-node patterns). A name
// bound to a stored node keeps the node's id.
struct BoundRow {
  struct Var {
    std::string name;
    std::shared_ptr<const JsonValue> value;
    NodeId node = 0;
  };
  std::vector<Var> vars;  // appended to by bind() alone: `at` indexes them
  NamePositions at;
  // Binds `name`, replacing an earlier binding of it.
  void bind(std::string_view name, std::shared_ptr<const JsonValue> value, NodeId node = 0);
  const Var* find(std::string_view name) const;
  const JsonValue* get(std::string_view name) const {
    const Var* v = find(name);
    return v ? v->value.get() : nullptr;
  }
};

class BoundVars : public VarSource {
 public:
  void reset(const BoundRow* row) { row_ = row; }
  const JsonValue* find(std::string_view name) const override { return row_ ? row_->get(name) : nullptr; }
  NodeId node_id(std::string_view name) const override {
    const BoundRow::Var* v = row_ ? row_->find(name) : nullptr;
    return v ? v->node : 0;
  }

 private:
  const BoundRow* row_ = nullptr;
};

// {"attrs", "from", "to", "type"} of the edge that step `st` took from node `earlier`;
// "from" and "to" in the edge's own direction.
JsonValue relationship(const Database& db, NodeId earlier, const WalkStep& st);

// A shared null, bound to nodes without a readable payload.
const std::shared_ptr<const JsonValue>& shared_null();

}  // namespace qd
