// UPDATE c SET f = v, ... [WHERE ...]. Two roads: the splicing road edits each selected
// payload's text in place (top-level members only) and appends all new texts in one batch;
// the per-node road reads each payload as a value, applies the SET list with the table's
// Geo and generated columns, and stores it through put. On both roads a row that stays in
// its table keeps its place in the table's scan order.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/database.h"
#include "core/vector_index.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "query/step_json.h"
#include "query/text_index_check.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"
#include "sql/compared_values.h"

namespace qd {

namespace {

// The per-node road is needed where the text cannot simply be edited: number lists (vector
// values or Geo columns), generated columns that must follow, a change of `_collection`
// (membership must follow the payload), and member names that need escapes.
bool needs_per_node_road(const Database& db, std::span<const Assignment> sets) {
  if (db.catalog().any_generated_column()) return true;
  const std::vector<std::string_view> geo = db.catalog().geo_column_names();
  for (const Assignment& a : sets) {
    if (writes_vector(a.value) && !a.quoted) return true;
    if (std::binary_search(geo.begin(), geo.end(), std::string_view(a.field))) return true;
    if (a.field == "_collection" || json_string_needs_escape(a.field)) return true;
  }
  return false;
}

ExecResult update_per_node(Database& db, const StepList& steps, std::span<const Assignment> sets) {
  QD_ASSIGN_OR_RETURN(auto selected, select_nodes(db, steps));
  // Every row is computed and checked before the first write: a bad row leaves no trace.
  std::vector<std::pair<std::string, std::string>> writes;
  writes.reserve(selected.ids.size());
  // Number lists for columns that are not Geo also go to the vector stores.
  std::vector<std::vector<std::pair<const std::string*, std::vector<float>>>> row_vectors;
  VectorChecks checks(db);
  // The columns of the last schema met: the nodes of one table share them.
  std::optional<ColumnsByName> columns;
  const TableSchema* columns_of = nullptr;
  for (const NodeData* node : selected.nodes) {
    std::optional<JsonValue> doc = db.payloads().read_value(node->payload_offset, node->payload_len);
    if (!doc || !doc->is_object()) continue;
    const TableSchema* schema = nullptr;
    if (const JsonValue* c = doc->find("_collection"); c && c->is_string()) schema = db.catalog().columns_of(c->as_string());
    if (schema != columns_of) columns.emplace(columns_of = schema);
    if (schema) {
      QD_TRY(check_assignments(*schema, sets));
      QD_TRY(check_vector_nulls(db, *schema, node->slug(), sets));
    }
    std::vector<std::pair<const std::string*, std::vector<float>>> vectors;
    for (const Assignment& a : sets) {
      const FieldDef* f = columns ? columns->find(a.field) : nullptr;
      // A quoted JSON list is a member only, as INSERT stores it.
      std::optional<PendingVector> pending;
      if (!a.quoted && writes_vector(a.value) && !(f && a.value.as_array().empty()))
        pending = pending_vector(a.field, a.value);
      if (pending && list_makes_vector(schema, f, *pending)) {
        QD_TRY(checks.check(*pending, node_id_of(node->slug())));
        std::vector<float> data = std::move(pending->data);
        // The row keeps the member written: a VECTOR column's numbers as stored, another
        // member's as given (left out, the SET changed nothing a reader sees).
        doc->set(a.field, f ? vector_member(data) : a.value);
        vectors.emplace_back(&a.field, std::move(data));
        continue;
      }
      doc->set(a.field, a.value);
    }
    // The generated members are computed again; a SET of one must give the computed value.
    if (schema) QD_TRY(fill_generated_columns(*schema, *doc, sets, /*whole_row=*/false));
    writes.emplace_back(std::string(node->slug()), doc->to_json());
    row_vectors.push_back(std::move(vectors));
  }
  LogTextsScope texts(db, kRewriteLogTexts);
  StatementClock clock(db);
  StatementScope scope(db, /*defer_text=*/true);
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto& [slug, text] = writes[i];
    Status st = db.put_in_place(slug, text);
    for (size_t v = 0; st && v < row_vectors[i].size(); ++v)
      st = db.put_vector(slug, *row_vectors[i][v].first, row_vectors[i][v].second);
    if (!st) {
      scope.close();
      return std::unexpected(store_error(st.error()));
    }
  }
  scope.close();
  return writes.size();
}

}  // namespace

ExecResult run_update(Database& db, const StepList& steps, std::span<const Assignment> sets, int64_t now_ms) {
  // With a log in logical mode the statement is logged as one Update record (steps, SET
  // list, now_ms), provided its step list reads back at replay and reads no text index
  // (replay runs before the open builds those, so the steps would select nothing); in every
  // other case each new payload is logged as a stored Put record.
  bool logical_record = db.has_log() && db.settings().wal_mode == 1 && steps_json_reads_back(steps) &&
                        !steps_read_text_indexes(db, steps);

  auto selected = select_nodes(db, steps);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const std::vector<NodeId>& ids = selected->ids;
  const std::vector<const NodeData*>& nodes = selected->nodes;
  if (ids.empty()) return 0;

  // Column types, per declared collection of the selected nodes, before anything changes; a
  // null for a VECTOR column, per row.
  const bool sets_null = std::any_of(sets.begin(), sets.end(), [](const Assignment& a) { return a.value.is_null(); });
  const std::string* checked = nullptr;
  const TableSchema* schema = nullptr;
  for (const NodeData* node : nodes) {
    const std::string* coll = node->collection_ptr();
    if (!coll) continue;
    if (coll != checked) {
      checked = coll;
      schema = db.catalog().columns_of(*coll);
      if (schema) QD_TRY(check_assignments(*schema, sets));
    }
    if (schema && sets_null) QD_TRY(check_vector_nulls(db, *schema, node->slug(), sets));
  }

  // The edits: every SET value written once, then the statement time.
  std::vector<std::string> value_texts;
  value_texts.reserve(sets.size());
  for (const Assignment& a : sets) value_texts.push_back(a.value.to_json());
  std::string now_text = std::to_string(now_ms);
  std::vector<RawMemberEdit> edits;
  edits.reserve(sets.size() + 1);
  for (size_t i = 0; i < sets.size(); ++i) edits.push_back({sets[i].field, value_texts[i]});
  edits.push_back({"_updated_unix", now_text});
  // An edit replaces a member or adds an absent one, so a text holding each name once
  // still does after it, when the names go in as they are (no escapes to tell them apart).
  const bool plain_names = std::all_of(edits.begin(), edits.end(),
                                       [](const RawMemberEdit& e) { return !json_string_needs_escape(e.name); });
  // Nor does it touch a member of another name: one the indexes do not read leaves them be.
  const std::vector<std::string_view> indexed = db.indexed_member_names();
  const bool index_members_kept = plain_names && std::none_of(edits.begin(), edits.end(), [&](const RawMemberEdit& e) {
    return std::find(indexed.begin(), indexed.end(), e.name) != indexed.end();
  });

  // A geometry is a top-level member's object value, whole: an edit whose value names no
  // "coordinates" cannot make one where there was none.
  const bool adds_no_geometry = std::none_of(edits.begin(), edits.end(), [](const RawMemberEdit& e) {
    return json_text_names(e.value_text, "coordinates");
  });

  // New texts, built into one buffer before anything changes.
  struct Edited {
    size_t at;  // index into the selection
    size_t begin, end;
    bool names_unique;
  };
  std::string buffer;
  {
    // Room for the texts as they stand and the edits, so the buffer is not copied as it grows.
    size_t edits_size = 0;
    for (const RawMemberEdit& e : edits) edits_size += e.name.size() + e.value_text.size() + 4;
    size_t total = 0;
    for (const NodeData* node : nodes) total += node->payload_len + edits_size;
    buffer.reserve(total);
  }
  std::vector<Edited> edited;
  edited.reserve(ids.size());
  std::string scratch;
  for (size_t at = 0; at < nodes.size(); ++at) {
    const NodeData* node = nodes[at];
    auto text = db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch);
    if (!text) continue;
    size_t begin = buffer.size();
    // A text that is no complete object is left as it is.
    if (!set_json_keys_raw(*text, edits, buffer)) continue;
    if (buffer.size() - begin > UINT32_MAX) {
      return std::unexpected(QueryError::invalid_value("payload too large: a payload must be shorter than 4 GiB"));
    }
    edited.push_back({at, begin, buffer.size(), plain_names && node->names_unique});
  }

  if (logical_record) {
    std::string updates = "[";
    for (size_t i = 0; i < sets.size(); ++i) {
      if (i) updates += ',';
      updates += '[';
      write_json_string(updates, sets[i].field);
      updates += ',';
      updates += value_texts[i];
      updates += ']';
    }
    updates += ']';
    // A record the log refuses (too large) falls back to the physical records.
    logical_record = db.wal_append(wal::Update{steps_to_json(steps), std::move(updates), now_ms}).has_value();
  }

  for (size_t at = 0; at < nodes.size(); ++at) {
    db.note_node_changed(nodes[at]->slug());
    db.note_row_replaced(ids[at]);
  }

  std::vector<PayloadRewrite> rewrites;
  rewrites.reserve(edited.size());
  for (const Edited& e : edited) {
    rewrites.push_back(
        {ids[e.at], std::string_view(buffer).substr(e.begin, e.end - e.begin), e.names_unique, index_members_kept,
         adds_no_geometry});
  }
  // The rewritten texts, when they are the log's records, fail as one batch.
  std::optional<LogTextsScope> texts;
  if (!logical_record) texts.emplace(db, kRewriteLogTexts);
  if (auto st = db.rewrite_payloads(rewrites, /*log=*/!logical_record); !st) {
    return std::unexpected(store_error(st.error()));
  }
  if (!db.bulk()) db.wal_sync();
  db.dispatch_pending_changes();
  return ids.size();
}

QResult<void> check_update(const Database& db, stmt::Update& s) {
  QD_TRY(bind_compared_values(db, s.steps));
  // The SET values as the table's columns read them, before either road sees them (and
  // before the log keeps them).
  const TableSchema* table = steps_table(db, s.steps);
  const ColumnsByName columns(table);
  for (Assignment& a : s.assignments) {
    const FieldDef* f = columns.find(a.field);
    if (!f) continue;
    if (a.now) a.value = now_statement_text(*f, std::move(a.value));
    QD_TRY(read_statement_value(*f, a.value, a.written));
  }
  // A value its column refuses is refused whether or not a row matches, as INSERT refuses it;
  // the roads check each selected row's own table again (UPDATE ALL names none).
  if (table) QD_TRY(check_assignments(*table, s.assignments));
  return {};
}

ExecResult execute_update(Database& db, stmt::Update s) {
  // Checked here, not in run_update: a logged UPDATE replays through run_update and must
  // not fail the open.
  if (auto st = require_text_indexes(db, s.steps); !st) return std::unexpected(store_error(st.error()));
  QD_TRY(check_update(db, s));
  if (needs_per_node_road(db, s.assignments)) return update_per_node(db, s.steps, s.assignments);
  return run_update(db, s.steps, s.assignments, db.write_time_ms());
}

}  // namespace qd
