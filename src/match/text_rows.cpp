#include "match/text_rows.h"

#include <algorithm>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/node_scan.h"
#include "query/row_build.h"
#include "util/hash_room.h"
#include "util/json_raw.h"
#include "util/name_set.h"

namespace qd {

namespace {

constexpr std::string_view kNull = "null";

// The canonical texts of the members `fields` of each node met, read once per node: what
// the value path's member object holds under each name, the empty text for a missing one
// (which no JSON value writes), whose column the row leaves out as set_member_column does.
class NodeMemberTexts {
 public:
  explicit NodeMemberTexts(const std::vector<std::string>& fields) : fields_(fields), found_(fields.size()) {}

  // Reads every node of `ids` not read yet, in payload-file order.
  void load(const Database& db, const std::vector<NodeId>& ids) {
    std::vector<std::pair<uint64_t, NodeId>> order;
    for (size_t i = 0; i < ids.size(); ++i) {
      prefetch_nodes_ahead(db, i, ids.size(), [&](size_t j) { return ids[j]; });
      auto [it, fresh] = first_.try_emplace(ids[i], 0);
      if (!fresh) continue;
      std::optional<PayloadLocation> loc = db.payload_location(ids[i]);
      order.emplace_back(loc ? loc->offset : 0, ids[i]);
    }
    std::sort(order.begin(), order.end());
    // Over a remote store their blocks come in together, one request per run.
    read_ahead_in_file_order(db, order);
    for (const auto& [offset, id] : order) read(db, id);
  }

  // The text of member `k` of node `id` (loaded).
  std::string_view text(NodeId id, size_t k) const {
    const uint32_t at = first_.at(id) + uint32_t(k);
    return std::string_view(arena_).substr(bounds_[at], bounds_[at + 1] - bounds_[at]);
  }

 private:
  void read(const Database& db, NodeId id) {
    first_[id] = uint32_t(bounds_.size());
    std::optional<PayloadLocation> loc = db.payload_location(id);
    if (loc && loc->length > kSmallPayloadBytes) {
      // Large payloads keep the head-first read of the value path, whose answer this is.
      std::optional<JsonValue> members = read_payload_members_at(db, id, loc->offset, loc->length, fields_);
      for (const std::string& f : fields_) {
        bounds_.push_back(uint32_t(arena_.size()));
        const JsonValue* v = members && members->is_object() ? members->find(f) : nullptr;
        if (v) v->write_json(arena_);
      }
    } else {
      std::optional<std::string_view> text;
      if (loc) text = db.payloads().read_json_text_view(loc->offset, loc->length, scratch_);
      if (text) find_json_values_raw(*text, fields_, found_);
      for (size_t k = 0; k < fields_.size(); ++k) {
        const size_t mark = arena_.size();
        bounds_.push_back(uint32_t(mark));
        // An absent member and one whose value does not parse are both missing.
        if (!text || !found_[k] || !write_raw_member_json(*found_[k], arena_)) arena_.resize(mark);
      }
    }
    bounds_.push_back(uint32_t(arena_.size()));
  }

  const std::vector<std::string>& fields_;
  std::vector<std::optional<std::string_view>> found_;
  std::string scratch_;
  // Node -> its first entry in bounds_; member k of it spans bounds_[first + k] up to the
  // next entry (each node ends with one closing bound).
  absl::flat_hash_map<NodeId, uint32_t> first_;
  std::vector<uint32_t> bounds_;
  std::string arena_;
};

// "_id" is the slug, "_key" the slug after its first "/" (every write stamps both so).
void write_slug_member(std::string_view slug, std::string_view field, std::string& out) {
  write_json_string(out, field == "_id" ? slug : slug_key_part(slug));
}

}  // namespace

std::optional<TextRowPlan> TextRowPlan::make(const std::vector<SelectExpr>& returns, const PatternSlots& slots) {
  if (returns.empty()) return std::nullopt;
  TextRowPlan plan;
  // Output names in key order; a later item of a name replaces an earlier one, as setting
  // the member again does.
  std::vector<std::pair<std::string_view, size_t>> names;
  for (size_t i = 0; i < returns.size(); ++i) {
    const auto* f = std::get_if<sel::Field>(&returns[i].expr);
    if (!f || f->field == "*") return std::nullopt;
    auto slot = slots.find(f->var);
    if (slot == slots.end() || slot->second.kind != VarSlot::Kind::Node) return std::nullopt;
    names.emplace_back(returns[i].name, i);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return json_key_less(a.first, b.first); });
  // Hashed, so that a list of many items over many hops costs its length.
  NamePositions field_positions;
  absl::flat_hash_set<uint32_t> positions_read;
  for (size_t n = 0; n < names.size(); ++n) {
    if (n + 1 < names.size() && names[n + 1].first == names[n].first) continue;  // a later item holds it
    const auto& f = std::get<sel::Field>(returns[names[n].second].expr);
    Member m;
    write_json_string(m.prefix, names[n].first);
    m.prefix.push_back(':');
    m.pos = slots.find(f.var)->second.index;
    auto field_at = [&](size_t i) -> std::string_view { return plan.fields_[i]; };
    if (std::optional<size_t> at = field_positions.find(f.field, plan.fields_.size(), field_at)) {
      m.field = uint32_t(*at);
    } else {
      m.field = uint32_t(plan.fields_.size());
      plan.fields_.push_back(f.field);
      field_positions.added(f.field, plan.fields_.size(), field_at);
    }
    if (add_new(positions_read, m.pos)) plan.positions_.push_back(m.pos);
    plan.members_.push_back(std::move(m));
  }
  return plan;
}

void TextRowPlan::write_rows(const Database& db, const WalkSet& walks, bool from_slug,
                             std::vector<ResultRow>& out) const {
  const size_t n = walks.size();
  std::optional<NodeMemberTexts> members;
  if (!from_slug) {
    std::vector<NodeId> ids;
    ids.reserve(n * positions_.size());
    for (size_t w = 0; w < n; ++w) {
      for (uint32_t pos : positions_) ids.push_back(walks.node(w, pos));
    }
    members.emplace(fields_);
    members->load(db, ids);
  }
  out.reserve(out.size() + n);
  std::string text;
  for (size_t w = 0; w < n; ++w) {
    if (from_slug) {
      for (uint32_t pos : positions_) {
        prefetch_nodes_ahead(db, w, n, [&](size_t j) { return walks.node(j, pos); });
      }
    }
    text.assign(1, '{');
    for (size_t k = 0; k < members_.size(); ++k) {
      const Member& m = members_[k];
      const NodeId id = walks.node(w, m.pos);
      if (!from_slug) {
        const std::string_view member = members->text(id, m.field);
        if (member.empty()) continue;
        if (text.size() > 1) text.push_back(',');
        text += m.prefix;
        text += member;
        continue;
      }
      if (text.size() > 1) text.push_back(',');
      text += m.prefix;
      if (std::optional<std::string_view> slug = db.node_slug_in_memory(id)) {
        write_slug_member(*slug, fields_[m.field], text);
      } else {
        text += kNull;
      }
    }
    text.push_back('}');
    ResultRow& row = out.emplace_back();
    row.text = text;
  }
}

}  // namespace qd
