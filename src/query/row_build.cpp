#include "query/row_build.h"

#include <algorithm>

#include "core/database.h"
#include "core/node_reads.h"
#include "format/payload_form.h"
#include "index/search_score.h"
#include "query/aggregate.h"
#include "query/expr_lower.h"
#include "query/member_column.h"
#include "query/node_scan.h"
#include "query/projection_eval.h"
#include "util/json_canonical.h"
#include "util/json_raw.h"

namespace qd {

namespace {

constexpr size_t kHeadBytes = 512;
// Up to this many columns a row is built member by member; beyond, sorted once.
constexpr size_t kFewColumns = 16;

bool has_all(const JsonValue& obj, std::span<const std::string> names) {
  for (const std::string& n : names)
    if (!obj.find(n)) return false;
  return true;
}

bool head_answers(const Database& db, NodeId id) {
  NodeRef node = db.node_data(id);
  return node && node->names_unique;
}

// Rows are built in place: a row is large, and its text is written once into its own string.
ResultRow& start_row(std::vector<ResultRow>& out, NodeId id, const NodeData& node) {
  ResultRow& row = out.emplace_back();
  row.slug = node.slug();
  row.node_id = id;
  return row;
}

// The whole stored payload at (offset, length) of node `id`: from `ahead` when it holds the
// node (checked as a read is), else read now.
std::optional<std::string_view> stored_payload(const Database& db, const PayloadBatch* ahead, NodeId id,
                                               uint64_t offset, uint32_t length, std::string& scratch) {
  if (ahead) {
    if (auto it = ahead->find(id); it != ahead->end())
      return db.payloads().checked_payload(offset, length, std::string_view(it->second));
  }
  return db.payloads().read_payload(offset, length, scratch);
}

std::optional<std::string_view> payload_json_text(const Database& db, const PayloadBatch* ahead, NodeId id,
                                                  uint64_t offset, uint32_t length, std::string& scratch) {
  std::optional<std::string_view> stored = stored_payload(db, ahead, id, offset, length, scratch);
  if (!stored) return std::nullopt;
  return db.payloads().json_text_of(*stored, scratch);
}

// Head (512 bytes) and tail (16,384 bytes) of a large payload in stored form; both the
// whole JSON text for a payload of 16,896 bytes or fewer.
std::optional<std::pair<std::string, std::string>> read_payload_head_tail(const Database& db, NodeId id) {
  auto loc = db.payload_location(id);
  if (!loc) return std::nullopt;
  constexpr uint32_t kHead = 512, kTail = 16384;
  if (loc->length > kHead + kTail) {
    auto head = db.payloads().read_bytes(loc->offset, kHead);
    auto tail = db.payloads().read_bytes(loc->offset + loc->length - kTail, kTail);
    if (!head || !tail) return std::nullopt;
    return std::make_pair(std::move(*head), std::move(*tail));
  }
  auto text = db.payloads().read_json_text(loc->offset, loc->length);
  if (!text) return std::nullopt;
  std::string head = *text;
  return std::make_pair(std::move(head), std::move(*text));
}

// Stored bytes of many nodes, neighbouring payloads read in one span.
PayloadBatch read_payloads_batch(const Database& db, std::span<const NodeId> ids) {
  // The caller took the blocks in: the spans below are served from them.
  struct Entry {
    NodeId id;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Entry> entries;
  entries.reserve(ids.size());
  for (NodeId id : ids) {
    if (auto loc = db.payload_location(id)) entries.push_back({id, loc->offset, loc->length});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  absl::flat_hash_map<NodeId, std::string> out;
  out.reserve(ids.size());
  constexpr uint64_t kMaxGap = 16384, kMaxSpan = 33554432;
  size_t i = 0;
  while (i < entries.size()) {
    uint64_t s = entries[i].offset;
    uint64_t e = s + entries[i].length;
    size_t j = i + 1;
    while (j < entries.size()) {
      uint64_t off = entries[j].offset;
      uint64_t gap = off > e ? off - e : 0;
      uint64_t end = off + entries[j].length;
      if (gap > kMaxGap || end - s > kMaxSpan) break;
      e = std::max(e, end);
      ++j;
    }
    std::optional<std::string> span;
    if (e - s <= UINT32_MAX) span = db.payloads().read_bytes(s, static_cast<uint32_t>(e - s));
    for (size_t k = i; k < j; ++k) {
      const Entry& en = entries[k];
      if (span) {
        uint64_t rel = en.offset - s;
        if (rel + en.length > span->size()) continue;
        out.insert_or_assign(en.id, span->substr(rel, en.length));
      } else if (auto bytes = db.payloads().read_bytes(en.offset, en.length)) {
        out.insert_or_assign(en.id, std::move(*bytes));
      }
    }
    i = j;
  }
  return out;
}

}  // namespace

PayloadBatch read_payloads_ahead(const Database& db, std::span<const NodeId> ids) {
  if (db.payloads().kind() != PayloadStore::Kind::Remote) return {};
  // The blocks of every row come in first, one request per run, long payloads' too: planned
  // from the short payloads alone, the runs stopped short of each long one, and every gap
  // cost a request of its own when its row was built.
  db.read_ahead_payloads(ids);
  std::vector<NodeId> small;
  size_t pos = 0;
  while (std::optional<NodeId> id = find_first_present_node_limited(db, ids, pos)) small.push_back(*id);
  if (small.size() < 2) return {};
  return read_payloads_batch(db, small);
}

std::optional<JsonValue> read_payload_members_at(const Database& db, NodeId id, uint64_t offset, uint32_t length,
                                                 std::span<const std::string> names, const PayloadBatch* ahead) {
  // The head holds the members written first, which are the members only while no name
  // occurs twice: a later one of the same name is the value. A stored binary payload
  // (first byte 2) finds nothing there and is read whole below like any other miss.
  if (length > kSmallPayloadBytes && head_answers(db, id)) {
    if (auto ht = read_payload_head_tail(db, id)) {
      std::string_view head = std::string_view(ht->first).substr(0, kHeadBytes);
      if (!head.empty() && payload_form(head) == PayloadForm::Text) {
        JsonValue found = extract_json_keys_raw(head, names);
        if (found.is_object() && has_all(found, names)) return found;
      }
    }
  }
  std::string scratch;
  auto text = payload_json_text(db, ahead, id, offset, length, scratch);
  if (!text) return std::nullopt;
  JsonValue found = extract_json_keys_raw(*text, names);
  if (!found.is_object()) return JsonValue::empty_object();
  return found;
}

std::optional<JsonValue> read_payload_members(const Database& db, NodeId id, std::span<const std::string> names) {
  auto loc = db.payload_location(id);
  if (!loc) return std::nullopt;
  return read_payload_members_at(db, id, loc->offset, loc->length, names);
}

void build_plain_rows(const Database& db, std::span<const NodeId> ids, std::span<const ProjectionColumn> columns,
                      std::vector<ResultRow>& out, const PayloadBatch* ahead) {
  for_each_node(db, ids, [&](size_t, NodeId id, const NodeData* node) {
    if (!node) return;
    std::optional<JsonValue> members =
        read_payload_members_at(db, id, node->payload_offset, node->payload_len, columns, ahead);
    // A plain column is its own output name, so the members found are the row as it is.
    JsonValue row = members && members->is_object() ? std::move(*members) : JsonValue::empty_object();
    out.push_back(ResultRow{std::string(node->slug()), std::move(row), id});
  });
}

void build_plain_text_rows(const Database& db, std::span<const NodeId> ids, std::span<const ProjectionColumn> columns,
                           std::vector<ResultRow>& out, const PayloadBatch* ahead) {
  // The row object's members in key order, each name once, with its `"name":` prefix.
  std::vector<std::string_view> names(columns.begin(), columns.end());
  std::sort(names.begin(), names.end(), json_key_less);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> prefixes;
  prefixes.reserve(names.size());
  for (std::string_view n : names) {
    std::string p;
    write_json_string(p, n);
    p.push_back(':');
    prefixes.push_back(std::move(p));
  }
  std::vector<std::optional<std::string_view>> found(names.size());
  std::string scratch;
  for_each_node(db, ids, [&](size_t, NodeId id, const NodeData* node) {
    if (!node) return;
    ResultRow& row = start_row(out, id, *node);
    if (node->payload_len > kSmallPayloadBytes) {
      // Large payloads take the member read of the value path.
      std::optional<JsonValue> members =
          read_payload_members_at(db, id, node->payload_offset, node->payload_len, columns);
      row.text = members && members->is_object() ? members->to_json() : std::string("{}");
      return;
    }
    std::string& text = row.text.emplace(1, '{');
    if (auto t = payload_json_text(db, ahead, id, node->payload_offset, node->payload_len, scratch)) {
      find_json_values_raw(*t, names, found, node->names_unique);
      for (size_t k = 0; k < names.size(); ++k) {
        if (!found[k]) continue;
        const size_t mark = text.size();
        if (mark > 1) text.push_back(',');
        text += prefixes[k];
        if (!write_raw_member_json(*found[k], text)) text.resize(mark);  // left out, as an unparsable member is
      }
    }
    text.push_back('}');
  });
}

void build_payload_text_rows(const Database& db, std::span<const NodeId> ids, std::vector<ResultRow>& out,
                             const PayloadBatch* ahead) {
  std::string scratch;
  for_each_node(db, ids, [&](size_t, NodeId id, const NodeData* node) {
    if (!node) return;
    ResultRow& row = start_row(out, id, *node);
    auto stored = stored_payload(db, ahead, id, node->payload_offset, node->payload_len, scratch);
    if (!stored) return;
    // A binary payload's value is its own; a text one is written from its bytes when it can be.
    if (payload_form(*stored) == PayloadForm::Text) {
      std::string& text = row.text.emplace();
      if (write_canonical_json(*stored, text)) return;
      row.text.reset();
    }
    if (auto value = db.payloads().value_of(*stored)) row.text = value->to_json();
  });
}

void build_general_rows(const Database& db, std::span<const NodeId> ids, const std::vector<TypedColumn>* columns,
                        const std::vector<ScoreProjection>* score_items, const Bm25ScoreTables& bm25,
                        const VectorScoreTables& vectors, std::vector<ResultRow>& out, const PayloadBatch* ahead,
                        std::optional<std::string>& clash, DrawnColumns& drawn) {
  struct ScoreColumn {
    Expr expr;
    const std::string* alias;
    std::vector<const VectorLeafTable*> leaves;
  };
  std::vector<ScoreColumn> scores;
  if (score_items) {
    for (const ScoreProjection& item : *score_items) {
      std::vector<VectorScoreKey> keys;
      collect_vector_queries(item.expr, keys);
      scores.push_back({lower_score_expr(item.expr), &item.alias, vector_leaf_tables(keys, vectors)});
    }
  }
  // No value in, no value out: a missing member or vector gives the column null, not 0.
  auto score_value = [&](const ScoreColumn& c, const ExprScope& scope) {
    return f64_json(eval_order_score(c.expr, c.leaves, scope));
  };
  const bool with_columns = columns != nullptr;
  const SearchScorer search(db);
  std::string scratch;
  for (NodeId id : ids) {
    NodeRef node = db.node_data(id);
    if (!node) continue;
    std::optional<std::string_view> stored =
        stored_payload(db, ahead, id, node->payload_offset, node->payload_len, scratch);
    std::optional<JsonValue> payload = stored ? db.payloads().value_of(*stored) : std::nullopt;
    ResultRow row{std::string(node->slug()), std::nullopt, id};
    if (with_columns) {
      static const JsonValue kNull;
      const JsonValue& doc = payload ? *payload : kNull;
      JsonValue obj = JsonValue::empty_object();
      if (columns->size() <= kFewColumns) {
        for (const TypedColumn& c : *columns) set_member_column(obj, c.name, drawn.eval(c, doc, id));
      } else {
        // One sort for a long list: set one by one moves the members after each new one.
        JsonObject members;
        members.reserve(columns->size());
        for (const TypedColumn& c : *columns)
          if (std::optional<JsonValue> v = drawn.eval(c, doc, id)) members.emplace_back(c.name, std::move(*v));
        obj = JsonValue::object(std::move(members));
      }
      const ExprScope scope{&doc, nullptr, id, &bm25, &vectors, &search};
      for (const ScoreColumn& c : scores) obj.set(*c.alias, score_value(c, scope));
      row.value = std::move(obj);
    } else if (scores.empty()) {
      row.value = std::move(payload);
    } else {
      JsonValue base = payload && payload->is_object() ? std::move(*payload) : JsonValue::empty_object();
      for (const ScoreColumn& c : scores) {
        if (clash || !base.find(*c.alias)) continue;
        clash = "the select item \"" + *c.alias + "\" names a member of '" + std::string(node->slug()) +
                "' that * already selects; give it another name with AS";
      }
      // Each score sees the aliases that earlier items added.
      const ExprScope scope{&base, nullptr, id, &bm25, &vectors, &search};
      for (const ScoreColumn& c : scores) base.set(*c.alias, score_value(c, scope));
      row.value = std::move(base);
    }
    out.push_back(std::move(row));
  }
}

}  // namespace qd
