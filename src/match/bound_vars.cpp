/*
 * Binds the variables of a MATCH pattern to the walks found for it. pattern_slots maps each name
 * to a node position, a hop or the whole path, and WalkBinding resolves those slots against one
 * walk. Node values come from a payload table that load_positions fills beforehand; a node read
 * before it is loaded binds to the shared null. bind_into builds every edge and path value for a
 * row up front, while WalkVars builds them only when a name is asked for and keeps them. Edge and
 * path values read edge properties and slugs, and a budget, when set, can cut them short.
 */
#include "match/bound_vars.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "query/node_scan.h"
#include "query/row_build.h"

namespace qd {

namespace {

JsonValue slug_json(const Database& db, NodeId id) {
  // A node with no slug in memory shows as the empty string, not as null.
  std::optional<std::string_view> s = db.node_slug_in_memory(id);
  return s ? JsonValue(*s) : JsonValue("");
}

}  // namespace

JsonValue relationship(const Database& db, NodeId earlier, const WalkStep& st) {
  // "from" and "to" follow the edge, not the reading: an incoming step's edge leaves the
  // node it reached.
  NodeId from = st.incoming ? st.node() : earlier;
  NodeId to = st.incoming ? earlier : st.node();
  std::optional<std::string_view> type = db.edge_type_name(st.edge.type);
  std::optional<JsonValue> attrs = db.edge_properties(st.edge);
  // A missing type name becomes "", and attributes that are absent or not an object become an
  // empty object, so every relationship has all four members.
  JsonValue rel = JsonValue::empty_object();
  rel.set("attrs", attrs && attrs->is_object() ? std::move(*attrs) : JsonValue::empty_object());
  rel.set("from", slug_json(db, from));
  rel.set("to", slug_json(db, to));
  rel.set("type", type ? JsonValue(*type) : JsonValue(""));
  return rel;
}

PatternSlots pattern_slots(std::span<const MatchHop> hops, const std::optional<std::string>& start_var,
                           const std::optional<std::string>& path_var) {
  PatternSlots slots;
  // Each hop can name an edge and a target, and there is at most one start and one path name. With
  // a repeated name, the later assignment wins.
  slots.reserve(2 * hops.size() + 2);  // every name the pattern can bind, in one allocation
  if (start_var) slots[*start_var] = {VarSlot::Kind::Node, 0};
  for (uint32_t i = 0; i < hops.size(); ++i) {
    if (hops[i].edge_var) slots[*hops[i].edge_var] = {VarSlot::Kind::Edge, i};
    // Targets sit one position after their hop. For a-[r]->b->c this gives a:Node 0, r:Edge 0,
    // b:Node 1 and c:Node 2.
    slots[hops[i].target_var] = {VarSlot::Kind::Node, i + 1};
  }
  if (path_var) slots[*path_var] = {VarSlot::Kind::Path, 0};
  return slots;
}

void PayloadNeeds::add(std::string_view field) {
  if (field == "*") {
    whole = true;
    return;
  }
  // Fields are listed once, in the order they were first asked for.
  if (!listed.seen_or_add(field)) fields.emplace_back(field);
}

WalkBinding::WalkBinding(const Database& db, const WalkSet& walks, std::span<const MatchHop> hops,
                         const std::optional<std::string>& start_var, const std::optional<std::string>& path_var,
                         PayloadTable* shared)
    : db_(db), walks_(walks), hops_(hops), slots_(pattern_slots(hops, start_var, path_var)),
      start_var_(start_var), path_var_(path_var), payloads_(shared ? *shared : own_) {}

std::optional<VarSlot> WalkBinding::slot(std::string_view name) const {
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

const JsonValue* WalkBinding::payload(NodeId id) const {
  auto it = payloads_.find(id);
  return it == payloads_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const JsonValue> WalkBinding::shared_payload(NodeId id) const {
  auto it = payloads_.find(id);
  return it == payloads_.end() ? nullptr : it->second;
}

// The members a node's slug answers: every write stamps "_id" (the slug) and "_key" (the
// slug after its first "/").
bool slug_serves(const PayloadNeeds& needs) {
  // An empty field list also counts as served, and each node then gets an empty object.
  if (needs.whole) return false;
  for (const std::string& f : needs.fields) {
    if (f != "_key" && f != "_id") return false;
  }
  return true;
}

bool fill_members_from_slug(const Database& db, NodeId id, const PayloadNeeds& needs, JsonValue& out) {
  std::optional<std::string_view> slug = db.node_slug_in_memory(id);
  // False only when the slug is not in memory. The caller then stores the shared null.
  if (!slug) return false;
  if (!out.is_object()) out = JsonValue::empty_object();
  for (const std::string& f : needs.fields) {
    // By the rule above, a slug "users/ann" gives _id "users/ann" and _key "ann".
    out.set(f, JsonValue(f == "_id" ? *slug : slug_key_part(*slug)));
  }
  return true;
}

std::optional<JsonValue> members_from_slug(const Database& db, NodeId id, const PayloadNeeds& needs) {
  JsonValue out = JsonValue::empty_object();
  if (!fill_members_from_slug(db, id, needs, out)) return std::nullopt;
  return out;
}

void load_node_values(const Database& db, std::span<const NodeId> ids, const PayloadNeeds& needs,
                      PayloadTable& table) {
  if (slug_serves(needs)) {
    // No payload is read, so there is no file order to keep: each node once, as met.
    for (size_t i = 0; i < ids.size(); ++i) {
      prefetch_nodes_ahead(db, i, ids.size(), [&](size_t j) { return ids[j]; });
      auto [it, fresh] = table.try_emplace(ids[i]);
      // A node already in the table, from an earlier load or an earlier id in this list, is not
      // read again.
      if (!fresh) continue;
      std::optional<JsonValue> v = members_from_slug(db, it->first, needs);
      it->second = v ? std::make_shared<const JsonValue>(std::move(*v)) : shared_null();
    }
    return;
  }
  absl::flat_hash_set<NodeId> seen;
  std::vector<std::pair<uint64_t, NodeId>> order;
  for (size_t i = 0; i < ids.size(); ++i) {
    prefetch_nodes_ahead(db, i, ids.size(), [&](size_t j) { return ids[j]; });
    NodeId id = ids[i];
    // Both checks drop repeats, so each payload is read at most once.
    if (table.contains(id) || !seen.insert(id).second) continue;
    std::optional<PayloadLocation> loc = db.payload_location(id);
    // A node without a location sorts first, with offset 0, and ties go by id.
    order.emplace_back(loc ? loc->offset : 0, id);
  }
  // File order, so that a payload file on disk is read front to back.
  std::sort(order.begin(), order.end());
  read_ahead_in_file_order(db, order);
  table.reserve(table.size() + order.size());
  for (const auto& [offset, id] : order) {
    // Only the listed members are read unless the whole payload was asked for. A failed read
    // stores the shared null.
    std::optional<JsonValue> v = needs.whole ? db.payload_value(id) : read_payload_members(db, id, needs.fields);
    table.emplace(id, v ? std::make_shared<const JsonValue>(std::move(*v)) : shared_null());
  }
}

void WalkBinding::load_positions(const std::vector<uint32_t>& positions, const PayloadNeeds& needs) {
  if (positions.empty()) return;
  std::vector<NodeId> ids;
  ids.reserve(walks_.size() * positions.size());
  for (size_t w = 0; w < walks_.size(); ++w) {
    // Ids go walk by walk, and repeats across walks are removed by load_node_values.
    for (uint32_t pos : positions) ids.push_back(walks_.node(w, pos));
  }
  load_node_values(db_, ids, needs, payloads_);
}

JsonValue WalkBinding::edge_value(size_t w, uint32_t hop) const {
  // Past the cap the query fails: the walks after it are not read step by step.
  if (budget_ && budget_->exhausted()) return JsonValue();
  std::vector<const WalkStep*> steps = walks_.hop_steps(w, hop);
  if (hops_[hop].max_hops == 1) {
    // A hop with no step gives an empty object rather than null.
    if (steps.empty()) return JsonValue::empty_object();
    std::optional<JsonValue> attrs = db_.edge_properties(steps.front()->edge);
    return attrs && attrs->is_object() ? std::move(*attrs) : JsonValue::empty_object();
  }
  // Variable-length hops are charged one unit per step. A refused charge gives null for the whole
  // value, never a partial one.
  if (budget_ && !budget_->take_listed(steps.size())) return JsonValue();
  JsonValue out = JsonValue::empty_object();
  for (const WalkStep* st : steps) {
    std::optional<JsonValue> attrs = db_.edge_properties(st->edge);
    if (!attrs || !attrs->is_object()) continue;
    // Each key gathers its values across steps, in step order. Steps {w:1} and {w:2,x:3} give
    // {w:[1,2], x:[3]}, so a list is only as long as the number of steps that hold that key.
    for (auto& [key, value] : attrs->as_object()) {
      JsonValue* list = out.find(key);
      if (!list) {
        out.set(key, JsonValue(JsonArray{}));
        list = out.find(key);
      }
      list->as_array().push_back(std::move(value));
    }
  }
  return out;
}

// The last column of the walk is where it ends, and its depth is the total number of edges walked.
uint64_t WalkBinding::path_length(size_t w) const { return walks_.at(w, walks_.width - 1).depth; }

JsonValue WalkBinding::path_value(size_t w) const {
  if (budget_ && budget_->exhausted()) return JsonValue();
  JsonArray nodes;
  JsonArray rels;
  NodeId earlier = walks_.node(w, 0);
  nodes.push_back(slug_json(db_, earlier));
  // Each relationship reads its direction from the node before it, which is why earlier moves on
  // after every step.
  for (uint32_t hop = 0; hop < hops_.size(); ++hop) {
    std::vector<const WalkStep*> steps = walks_.hop_steps(w, hop);
    if (budget_ && !budget_->take_listed(steps.size())) return JsonValue();
    for (const WalkStep* st : steps) {
      rels.push_back(relationship(db_, earlier, *st));
      nodes.push_back(slug_json(db_, st->node()));
      earlier = st->node();
    }
  }
  JsonValue out = JsonValue::empty_object();
  // The length is the number of relationships, one fewer than the number of nodes.
  out.set("length", JsonValue(uint64_t(rels.size())));
  out.set("nodes", JsonValue(std::move(nodes)));
  out.set("relationships", JsonValue(std::move(rels)));
  return out;
}

void WalkBinding::bind_into(size_t w, BoundRow& row) const {
  auto node = [&](const std::string& name, size_t pos) {
    NodeId id = walks_.node(w, pos);
    std::shared_ptr<const JsonValue> v = shared_payload(id);
    row.bind(name, v ? std::move(v) : shared_null(), id);
  };
  if (start_var_) node(*start_var_, 0);
  for (uint32_t i = 0; i < hops_.size(); ++i) {
    // Edge and path values are built again on every call, with no caching here.
    if (hops_[i].edge_var) row.bind(*hops_[i].edge_var, std::make_shared<const JsonValue>(edge_value(w, i)));
    node(hops_[i].target_var, i + 1);
  }
  if (path_var_) row.bind(*path_var_, std::make_shared<const JsonValue>(path_value(w)));
}

const JsonValue* WalkVars::find(std::string_view name) const {
  std::optional<VarSlot> slot = b_.slot(name);
  if (!slot) return nullptr;
  // This returns null when the node's payload was not loaded.
  if (slot->kind == VarSlot::Kind::Node) return b_.payload(b_.walks().node(walk_, slot->index));
  for (const auto& [n, v] : built_) {
    if (n == name) return v.get();
  }
  JsonValue v = slot->kind == VarSlot::Kind::Edge ? b_.edge_value(walk_, slot->index) : b_.path_value(walk_);
  // Each edge or path value is built once per name and then reused. Boxing it keeps the returned
  // pointer valid while the list grows.
  built_.emplace_back(std::string(name), std::make_unique<JsonValue>(std::move(v)));
  return built_.back().second.get();
}

std::optional<uint64_t> WalkVars::path_length(std::string_view name) const {
  std::optional<VarSlot> slot = b_.slot(name);
  if (!slot || slot->kind != VarSlot::Kind::Path) return std::nullopt;
  return b_.path_length(walk_);
}

NodeId WalkVars::node_id(std::string_view name) const {
  std::optional<VarSlot> slot = b_.slot(name);
  // An unbound name, or one that names an edge or path, gives id 0.
  return slot && slot->kind == VarSlot::Kind::Node ? b_.walks().node(walk_, slot->index) : 0;
}

void BoundRow::bind(std::string_view name, std::shared_ptr<const JsonValue> value, NodeId node) {
  auto name_at = [&](size_t i) -> std::string_view { return vars[i].name; };
  if (std::optional<size_t> i = at.find(name, vars.size(), name_at)) {
    // Binding a name a second time keeps its place in vars and replaces its value and node.
    vars[*i].value = std::move(value);
    vars[*i].node = node;
    return;
  }
  vars.push_back(Var{std::string(name), std::move(value), node});
  at.added(name, vars.size(), name_at);
}

const BoundRow::Var* BoundRow::find(std::string_view name) const {
  std::optional<size_t> i = at.find(name, vars.size(), [&](size_t k) -> std::string_view { return vars[k].name; });
  return i ? &vars[*i] : nullptr;
}

const std::shared_ptr<const JsonValue>& shared_null() {
  // A single null value stands in for every missing payload, shared by reference rather than
  // allocated per node.
  static const std::shared_ptr<const JsonValue> null = std::make_shared<const JsonValue>();
  return null;
}

}  // namespace qd
