#include "exec/table_schema.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "catalog/declaration_rules.h"
#include "core/database.h"
#include "core/geometry.h"
#include "core/vector_index.h"
#include "exec/dml_support.h"
#include "function/datetime.h"
#include "util/json_raw.h"
#include "format/system_members.h"
#include "function/uuid.h"
#include "sql/gen_expr_eval.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"

namespace qd {

const TableSchema* find_table_schema(const Database& db, std::string_view collection) {
  return db.catalog().find(collection);
}

TableSchema* find_table_schema(Database& db, std::string_view collection) {
  return db.mutable_catalog().find(collection);
}

namespace {

QueryError generated_written(const FieldDef& f) {
  return QueryError::invalid_value("column '" + f.name + "' is generated: its value is computed from the row and cannot be written");
}

}  // namespace

QueryError vector_nulled(const FieldDef& field) {
  return QueryError::invalid_value("column '" + field.name + "' is VECTOR: a null cannot remove its stored vector; " +
                                   "write another vector, or remove the row");
}

std::optional<std::vector<float>> held_vector(const Database& db, std::string_view slug, std::string_view field) {
  if (vector_indexes(db).vector_store(field) == nullptr) return std::nullopt;
  return vector_indexes(db).get_vector(slug, field);
}

std::optional<NodeId> first_vector_holder(const Database& db, std::string_view collection, std::string_view field) {
  if (vector_indexes(db).vector_store(field) == nullptr) return std::nullopt;
  IdListRef members = db.collection_node_ids(collection_hash_of(collection));
  if (!members) return std::nullopt;
  for (NodeId id : *members) {
    if (vector_indexes(db).get_vector_by_id(id, field)) return id;
  }
  return std::nullopt;
}

QueryError vector_held(const Database& db, std::string_view action, NodeId holder, std::string_view field) {
  return QueryError::invalid_value("cannot " + std::string(action) + ": the row '" +
                                   db.node_slug(holder).value_or(std::string()) +
                                   "' holds a vector, which the store keeps under '" + std::string(field) + "'");
}

namespace {

// Why the row's stored vector under a VECTOR column and its member disagree, or nothing.
std::optional<std::string> vector_member_drift(const Database& db, NodeId id, const FieldDef& f) {
  std::optional<std::vector<float>> held = vector_indexes(db).get_vector_by_id(id, f.name);
  if (!held) return std::nullopt;
  std::optional<JsonValue> row = db.payload_value(id);
  const JsonValue* member = row && row->is_object() ? row->find(f.name) : nullptr;
  if (member && is_vector_value(*member) && vector_floats(*member) == *held) return std::nullopt;
  return "field '" + f.name + "': the row holds the vector " + vector_member(*held).to_json() + ", its member is " +
         (member ? member->to_json() : std::string("absent"));
}

// Why the row's stored vector under `f` does not fit the column, or nothing: a VECTOR column's
// must be its member, a column of another kind holds no vector.
std::optional<std::string> vector_misfit(const Database& db, NodeId id, const FieldDef& f) {
  if (f.ty == ColumnType::Vector) return vector_member_drift(db, id, f);
  if (!vector_indexes(db).get_vector_by_id(id, f.name)) return std::nullopt;
  return "field '" + f.name + "': expected " + column_type_name(f.ty) + ", got a vector";
}

QueryError row_misfit(const Database& db, NodeId id, std::string_view collection, const std::string& why) {
  return QueryError::invalid_value("the document '" + db.node_slug(id).value_or(std::string()) + "' of '" +
                                   std::string(collection) + "' does not fit the declaration: " + why);
}

}  // namespace

QResult<void> check_vector_members(const Database& db, std::string_view collection, const FieldDef& field) {
  if (vector_indexes(db).vector_store(field.name) == nullptr) return {};
  IdListRef members = db.collection_node_ids(collection_hash_of(collection));
  if (!members) return {};
  for (NodeId id : *members) {
    if (auto why = vector_misfit(db, id, field)) return std::unexpected(row_misfit(db, id, collection, *why));
  }
  return {};
}

bool holds_column_vectors(const Database& db, const TableSchema& schema, std::string_view slug) {
  if (vector_indexes(db).vector_stores().empty()) return false;
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [&](const FieldDef& f) { return held_vector(db, slug, f.name).has_value(); });
}

std::string vector_under_column(const FieldDef& f, std::string_view collection) {
  return "field '" + f.name + "' of table '" + std::string(collection) + "' is declared " +
         std::string(column_type_keyword(f.ty)) + "; only a VECTOR column or an undeclared field holds a vector";
}

QResult<void> keep_stored_vectors(const Database& db, const TableSchema& schema, std::string_view slug,
                                  JsonValue& row, std::span<const PendingVector> vectors) {
  if (!row.is_object() || vector_indexes(db).vector_stores().empty()) return {};
  bool kept = false;
  for (const FieldDef& f : schema.fields) {
    if (std::any_of(vectors.begin(), vectors.end(), [&](const PendingVector& v) { return v.field == f.name; }))
      continue;
    std::optional<std::vector<float>> held = held_vector(db, slug, f.name);
    if (!held) continue;
    // A node that joins the table brings the vectors it holds: each must be one the column
    // takes, as put_vector would have refused it on a member of the table.
    if (f.ty != ColumnType::Vector) return std::unexpected(QueryError::invalid_value(vector_under_column(f, schema.collection)));
    QD_TRY(check_column_value(f, vector_member(*held)));
    const JsonValue* given = row.find(f.name);
    if (!given) {
      row.set(f.name, vector_member(*held));
      kept = true;
    } else if (given->is_null()) {
      return std::unexpected(vector_nulled(f));
    }
  }
  // The generated columns read the row with the vectors it keeps (complete_declared_row
  // judged what the write gave them).
  if (kept) QD_TRY(fill_generated_columns(schema, row, {}, /*whole_row=*/false));
  return {};
}

namespace {

// The value generated column `f` computes over `row`, as its column holds it.
QResult<JsonValue> computed_value(const FieldDef& f, const JsonValue& row) {
  // No value in, no value out: over a missing member the column holds null, not "".
  std::optional<std::string> text;
  try {
    text = eval_generated(*f.generated, row);
  } catch (const TextTooLong& e) {
    // A write's own refusal, so that a batch names the pair it stopped at.
    return std::unexpected(QueryError::invalid_value("generated column '" + f.name + "': " + e.message));
  }
  JsonValue computed = text ? JsonValue(std::move(*text)) : JsonValue(nullptr);
  QD_TRY(read_statement_value(f, computed));
  return computed;
}

bool sets_member(std::span<const Assignment> sets, std::string_view name) {
  return std::any_of(sets.begin(), sets.end(), [&](const Assignment& a) { return a.field == name; });
}

// A SET of a generated column is taken only when the SET list gives every member the column
// reads, at any remove, and then only with the value those give it: otherwise its value would
// depend on each row, and whether the statement is refused on the rows it meets.
QResult<void> check_generated_sets(const TableSchema& schema, std::span<const Assignment> sets) {
  JsonValue row = JsonValue::empty_object();
  std::vector<std::string_view> known;  // members the SET list decides
  for (const FieldDef& f : schema.fields) {
    if (!f.generated && sets_member(sets, f.name)) known.push_back(f.name);
  }
  for (const Assignment& a : sets) {
    if (!find_field(schema, a.field)) known.push_back(a.field);
    row.set(a.field, a.value);
  }
  for (const FieldDef& f : schema.fields) {
    if (!f.generated) continue;
    bool decided = true;
    for_each_bare_member(*f.generated, [&](const std::string& name) {
      decided = decided && std::ranges::find(known, std::string_view(name)) != known.end();
    });
    const bool given = sets_member(sets, f.name);
    if (!decided) {
      if (given) return std::unexpected(generated_written(f));
      continue;
    }
    QD_ASSIGN_OR_RETURN(JsonValue computed, computed_value(f, row));
    if (const JsonValue* written = row.find(f.name); given && written && !(*written == computed))
      return std::unexpected(generated_written(f));
    row.set(f.name, std::move(computed));
    known.push_back(f.name);
  }
  return {};
}

}  // namespace

QResult<void> check_assignments(const TableSchema& schema, std::span<const Assignment> sets) {
  const ColumnsByName columns(&schema);
  bool generated = false;
  for (const Assignment& a : sets) {
    const FieldDef* f = columns.find(a.field);
    if (!f) continue;
    if (auto ok = check_column_value(*f, a.value); !ok) return ok;
    generated = generated || f->generated.has_value();
  }
  return generated ? check_generated_sets(schema, sets) : QResult<void>{};
}

QResult<void> check_vector_nulls(const Database& db, const TableSchema& schema, std::string_view slug,
                                 std::span<const Assignment> sets) {
  std::optional<ColumnsByName> columns;  // made at the first null
  for (const Assignment& a : sets) {
    if (!a.value.is_null()) continue;
    if (!columns) columns.emplace(&schema);
    const FieldDef* f = columns->find(a.field);
    // The stored vector would stay behind the null member: the store keeps no removal of one.
    if (f && f->ty == ColumnType::Vector && held_vector(db, slug, f->name)) return std::unexpected(vector_nulled(*f));
  }
  return {};
}

bool list_makes_vector(const TableSchema* schema, const FieldDef* f, const PendingVector& v) {
  if (f) return f->ty == ColumnType::Vector;
  return (!schema || schema->fields.empty()) && std::all_of(v.exact.begin(), v.exact.end(), fits_f32_component);
}

void place_pending_vectors(const TableSchema& schema, JsonValue& row, std::vector<PendingVector>& vectors) {
  std::erase_if(vectors, [&](const PendingVector& entry) {
    const FieldDef* f = find_field(schema, entry.field);
    // An empty list under a VECTOR column is left to the column's check, which refuses it.
    if (f && f->ty == ColumnType::Vector) return entry.data.empty();
    if (list_makes_vector(&schema, f, entry)) return false;
    // The row's own list keeps its numbers as written (whole numbers exactly).
    if (const JsonValue* own = row.is_object() ? row.find(entry.field) : nullptr; own && own->is_array()) return true;
    JsonArray values;
    values.reserve(entry.data.size());
    for (size_t i = 0; i < entry.data.size(); ++i) {
      // A number beyond the float range has always been stored as null in a declared column;
      // an undeclared member keeps it, as put does.
      if (f && !std::isfinite(entry.data[i])) values.emplace_back(nullptr);
      else values.emplace_back(entry.exact.empty() ? double(entry.data[i]) : entry.exact[i]);
    }
    if (row.is_object()) row.set(entry.field, JsonValue(std::move(values)));
    return true;
  });
}

namespace {

// The text a float member was written with in `json`, where a TIMESTAMPTZ column reads it.
std::string_view written_float(std::string_view json, const FieldDef& f, const JsonValue& v) {
  if (json.empty() || f.ty != ColumnType::Timestamptz || v.kind() != JsonValue::Kind::F64) return {};
  std::optional<std::string_view> raw = find_json_value_raw(json, f.name);
  if (!raw || raw->empty() || !(raw->front() == '-' || (raw->front() >= '0' && raw->front() <= '9'))) return {};
  return *raw;
}

// A member node's payload read whole: the row and its stored JSON text, where a TIMESTAMPTZ
// column reads the digits a number of seconds was written with (written_float). `value` is
// none for an unreadable payload; `text` is valid while this lives.
struct StoredRow {
  std::string scratch, text_scratch;
  std::optional<JsonValue> value;
  std::string_view text;
  StoredRow(const PayloadStore& store, uint64_t offset, uint32_t length) {
    std::optional<std::string_view> stored = store.read_payload(offset, length, scratch);
    if (stored) value = store.value_of(*stored);
    if (value) text = store.json_text_of(*stored, text_scratch).value_or(std::string_view());
  }
};

}  // namespace

QResult<void> complete_declared_row(const TableSchema& schema, JsonValue& row, int64_t now_ms,
                                    std::vector<PendingVector>& vectors, std::string_view json, bool statement) {
  if (!row.is_object()) return {};
  for (const FieldDef& f : schema.fields) {
    if (f.ty != ColumnType::Vector) continue;
    const JsonValue* v = row.find(f.name);
    if (!v || !is_vector_value(*v)) continue;
    vectors.push_back(pending_vector(f.name, *v));
    row.erase(f.name);
  }
  for (const FieldDef& f : schema.fields) {
    JsonValue* v = row.find(f.name);
    if (!v) continue;
    const std::string_view written = written_float(json, f, *v);
    QD_TRY(statement ? read_statement_value(f, *v, written) : read_column_value(f, *v, written));
  }
  // The vector store serves VECTOR_NEAR and the distances; the row keeps the same numbers as
  // a member, so that every other reader (WHERE, aggregates, GROUP BY, MATCH, a generated
  // column) sees the column. The vector checks (VectorChecks) judge these members.
  auto held = [&](const FieldDef& f) {
    return f.ty == ColumnType::Vector &&
           std::any_of(vectors.begin(), vectors.end(), [&](const PendingVector& v) { return v.field == f.name; });
  };
  for (const PendingVector& v : vectors) {
    const FieldDef* f = find_field(schema, v.field);
    if (f && f->ty == ColumnType::Vector) row.set(v.field, vector_member(v.data));
  }
  QD_TRY(fill_column_defaults(schema, row, now_ms));
  QD_TRY(fill_generated_columns(schema, row));
  for (const FieldDef& f : schema.fields) {
    const JsonValue* v = row.find(f.name);
    if (!v || held(f)) continue;
    if (auto ok = check_column_value(f, *v); !ok) return ok;
  }
  return {};
}

namespace {

bool declared_generated(const TableSchema* schema, std::string_view name) {
  const FieldDef* f = schema ? find_field(*schema, name) : nullptr;
  return f && f->generated;
}

// A member a stored row holds under a generated column is the column's own value when the
// column was generated before (it is computed anew); a member the row held before the column
// was declared is the row's own data, which the column would replace unless it is the value
// computed. The row's generated members are taken out for complete_declared_row to compute;
// returns the members of the second kind.
std::vector<std::pair<std::string, JsonValue>> take_generated_members(const TableSchema& schema,
                                                                      const TableSchema* before, JsonValue& row) {
  std::vector<std::pair<std::string, JsonValue>> held;
  if (!row.is_object()) return held;
  for (const FieldDef& f : schema.fields) {
    JsonValue* v = f.generated ? row.find(f.name) : nullptr;
    if (!v) continue;
    if (!declared_generated(before, f.name)) held.emplace_back(f.name, std::move(*v));
    row.erase(f.name);
  }
  return held;
}

}  // namespace

QResult<void> check_declared_rows(const Database& db, const TableSchema& schema, const TableSchema* before,
                                  std::string_view collection_as) {
  IdListRef members = db.collection_node_ids(collection_hash_of(schema.collection));
  if (!members || schema.fields.empty()) return {};
  VectorChecks checks(db);
  for (NodeId id : *members) {
    NodeRef node = db.node_data(id);
    if (!node) continue;
    StoredRow stored(db.payloads(), node->payload_offset, node->payload_len);
    if (!stored.value) continue;  // an unreadable payload is no row of any declaration
    if (!collection_as.empty() && stored.value->is_object())
      stored.value->set("_collection", JsonValue(std::string(collection_as)));
    std::vector<std::pair<std::string, JsonValue>> held = take_generated_members(schema, before, *stored.value);
    std::vector<PendingVector> vectors;
    QResult<void> fits = complete_declared_row(schema, *stored.value, 0, vectors, stored.text);
    for (const auto& [name, value] : held) {
      const JsonValue* computed = stored.value->find(name);
      if (!fits || (computed && *computed == value)) continue;
      fits = std::unexpected(QueryError::invalid_value("it already holds a member '" + name + "' (" + value.to_json() +
                                                       "), which the generated column '" + name + "' would replace"));
    }
    // The members become vectors (hold_vector_members), so each must be one put_vector takes.
    for (const PendingVector& v : vectors) {
      if (fits) fits = checks.check(v, id);
    }
    // A vector the node holds beside its payload is a value of that field too, and a VECTOR
    // column's must be its member.
    for (const FieldDef& f : schema.fields) {
      if (!fits) break;
      if (auto why = vector_misfit(db, id, f)) fits = std::unexpected(QueryError::invalid_value(*why));
    }
    if (fits) continue;
    const auto* refusal = std::get_if<QueryError::InvalidValue>(&fits.error().detail);
    return std::unexpected(row_misfit(db, id, schema.collection, refusal ? refusal->description : fits.error().message()));
  }
  return {};
}

QResult<uint64_t> rewrite_rows(Database& db, CollectionHash h,
                               const std::function<bool(JsonValue&, std::string_view)>& change, bool log) {
  IdListRef members = db.collection_node_ids(h);
  if (!members) return 0;
  std::vector<NodeId> ids;
  std::vector<std::string> texts;
  for (NodeId id : *members) {
    NodeRef node = db.node_data(id);
    if (!node) continue;
    StoredRow stored(db.payloads(), node->payload_offset, node->payload_len);
    if (!stored.value) continue;  // an unreadable payload is left alone
    if (!change(*stored.value, stored.text)) continue;
    ids.push_back(id);
    texts.push_back(stored.value->to_json());
  }
  // The node table changes only once every new payload is known.
  std::vector<PayloadRewrite> rewrites;
  rewrites.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) rewrites.push_back({ids[i], texts[i]});
  if (auto st = db.rewrite_payloads(rewrites, log); !st) return std::unexpected(store_error(st.error()));
  return rewrites.size();
}

namespace {

// The kinds whose values read_column_value gives one form: an INTEGER column's whole floats
// are integers and a REAL column's integers floats, as a write makes them.
bool holds_in_own_form(ColumnType ty) {
  return ty == ColumnType::Timestamptz || ty == ColumnType::Geo || ty == ColumnType::Integer ||
         ty == ColumnType::Real;
}

// A JSON column's text as an older build's ALTER read it: the list or object it holds.
bool read_older_json_text(JsonValue& v) {
  if (!v.is_string()) return false;
  QResult<std::optional<JsonValue>> read = json_text_value(v.as_string());
  if (!read || !*read) return false;
  v = std::move(**read);
  return true;
}

}  // namespace

QResult<uint64_t> hold_column_members(Database& db, const TableSchema& schema, bool log, std::string_view only,
                                      bool older_json_texts) {
  auto held = [&](const FieldDef& f) {
    return (holds_in_own_form(f.ty) || (older_json_texts && f.ty == ColumnType::Json)) &&
           (only.empty() || f.name == only);
  };
  if (std::none_of(schema.fields.begin(), schema.fields.end(), held)) return 0;
  return rewrite_rows(db, collection_hash_of(schema.collection), [&](JsonValue& row, std::string_view text) {
    bool changed = false;
    for (const FieldDef& f : schema.fields) {
      JsonValue* v = row.is_object() && held(f) ? row.find(f.name) : nullptr;
      // A value the declaration refuses was refused before (check_declared_rows); a log an
      // older build wrote replays with it kept as it is.
      if (!v) continue;
      if (f.ty == ColumnType::Json) {
        changed = read_older_json_text(*v) || changed;
        continue;
      }
      if (QResult<bool> read = read_column_value(f, *v, written_float(text, f, *v)); read && *read) changed = true;
    }
    return changed;
  }, log);
}

QResult<void> hold_vector_members(Database& db, const TableSchema& schema) {
  std::vector<const FieldDef*> columns;
  for (const FieldDef& f : schema.fields)
    if (f.ty == ColumnType::Vector) columns.push_back(&f);
  if (columns.empty()) return {};
  const CollectionHash h = collection_hash_of(schema.collection);
  QD_TRY(rewrite_rows(db, h, [&](JsonValue& row, std::string_view) {
    bool changed = false;
    for (const FieldDef* f : columns) {
      JsonValue* v = row.is_object() ? row.find(f->name) : nullptr;
      if (!v || !is_vector_value(*v)) continue;
      JsonValue member = vector_member(vector_floats(*v));
      if (*v == member) continue;
      *v = std::move(member);
      changed = true;
    }
    return changed;
  }, /*log=*/true));
  IdListRef members = db.collection_node_ids(h);
  if (!members) return {};
  const std::vector<NodeId> ids(members->begin(), members->end());
  for (NodeId id : ids) {
    std::optional<JsonValue> row = db.payload_value(id);
    std::optional<std::string> slug = db.node_slug(id);
    if (!row || !row->is_object() || !slug) continue;
    for (const FieldDef* f : columns) {
      const JsonValue* v = row->find(f->name);
      if (!v || !is_vector_value(*v)) continue;
      std::vector<float> data = vector_floats(*v);
      if (vector_indexes(db).get_vector_by_id(id, f->name) == data) continue;
      if (auto st = db.put_vector(*slug, f->name, data); !st) return std::unexpected(store_error(st.error()));
    }
  }
  return {};
}

QResult<void> check_own_value_type(const FieldDef& field) {
  if (std::optional<std::string> why = column_declaration_refusal(field))
    return std::unexpected(QueryError::invalid_value(std::move(*why)));
  return {};
}

namespace {

// The generated columns among `fields` that fields[i]'s expression reads, by position.
std::vector<size_t> generated_reads(std::span<const FieldDef> fields, size_t i) {
  std::vector<size_t> out;
  for_each_bare_member(*fields[i].generated, [&](const std::string& name) {
    for (size_t j = 0; j < fields.size(); ++j)
      if (fields[j].generated && fields[j].name == name && std::ranges::find(out, j) == out.end()) out.push_back(j);
  });
  return out;
}

// Whether fields[from] reads fields[target], at one remove or more; `path` gets the columns
// between them.
bool reads_through(std::span<const FieldDef> fields, size_t from, size_t target, std::vector<bool>& seen,
                   std::vector<size_t>& path) {
  for (size_t j : generated_reads(fields, from)) {
    if (j == target) return true;
    if (seen[j]) continue;
    seen[j] = true;
    path.push_back(j);
    if (reads_through(fields, j, target, seen, path)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

QResult<void> check_generated_reads(std::span<const FieldDef> fields, bool logged) {
  for (const FieldDef& f : fields) {
    // A log an older build wrote replays as written, its rows as they were logged.
    if (!f.generated || logged) continue;
    // The store stamps its clocks and the row's _id after the generated columns are
    // computed: put would compute the column without them, INSERT with _id.
    std::optional<std::string> stamped;
    for_each_bare_member(*f.generated, [&](const std::string& name) {
      if (!stamped && (is_clock_member(name) || system_member(name) == SystemMember::Id)) stamped = name;
    });
    if (stamped) {
      return std::unexpected(QueryError::invalid_value("generated column '" + f.name + "' reads '" + *stamped +
                                                       "', which the store stamps after the generated columns are computed"));
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].generated) continue;
    std::vector<bool> seen(fields.size());
    std::vector<size_t> path;
    if (!reads_through(fields, i, i, seen, path)) continue;
    std::string message = "generated column '" + fields[i].name + "' reads itself";
    for (size_t k = 0; k < path.size(); ++k) message += (k ? ", '" : " through '") + fields[path[k]].name + "'";
    return std::unexpected(QueryError::invalid_value(std::move(message)));
  }
  // Computed in declaration order, a column would see the one it reads before that is computed.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].generated) continue;
    for (size_t j : generated_reads(fields, i)) {
      if (j < i) continue;
      const std::string& a = fields[i].name;
      const std::string& b = fields[j].name;
      return std::unexpected(QueryError::invalid_value("generated column '" + a + "' reads the generated column '" + b +
                                                       "', which is computed after it: declare '" + b + "' before '" +
                                                       a + "'"));
    }
  }
  return {};
}

const TableSchema* declared_table_of_text(const Database& db, std::string_view payload, bool view_kinds) {
  if (!db.catalog().any_declared_columns()) return nullptr;
  std::optional<std::string_view> raw = find_json_value_raw(payload, "_collection");
  if (!raw || raw->size() < 2 || raw->front() != '"') return nullptr;
  std::string unescaped;
  std::string_view name = raw->substr(1, raw->size() - 2);
  if (name.find('\\') != std::string_view::npos) {  // written with escapes: read as JSON
    auto value = parse_json(*raw);
    if (!value || !value->is_string()) return nullptr;
    unescaped = std::move(value->as_string());
    name = unescaped;
  }
  const TableSchema* schema = view_kinds ? db.catalog().columns_of(name) : db.catalog().find(name);
  return schema && !schema->fields.empty() ? schema : nullptr;
}

namespace {

// The name rule marks *_at and *_time columns of every type; only a TIMESTAMPTZ one takes
// the time, so a column keeps the kind its declaration names.
bool takes_write_time(const FieldDef& f) {
  return f.default_now && f.ty == ColumnType::Timestamptz && !is_clock_member(f.name);
}

}  // namespace

bool has_column_default(const FieldDef& f) { return f.default_uuid4 || f.default_uuid5 || takes_write_time(f); }

QResult<void> fill_column_defaults(const TableSchema& schema, JsonValue& row, int64_t now_ms) {
  if (!row.is_object()) return {};
  for (const FieldDef& f : schema.fields) {
    if (row.find(f.name)) continue;
    if (f.default_uuid4) {
      row.set(f.name, JsonValue(uuid_v4()));
    } else if (f.default_uuid5) {
      // CREATE refuses such a namespace; a table declared before it did is refused here.
      std::optional<std::string> id = uuid_v5(f.default_uuid5->first, f.default_uuid5->second);
      if (!id) {
        return std::unexpected(QueryError::invalid_value("column " + f.name + ": DEFAULT UUIDV5 namespace '" +
                                                         f.default_uuid5->first + "' is not a UUID"));
      }
      row.set(f.name, JsonValue(std::move(*id)));
    } else if (takes_write_time(f)) {
      row.set(f.name, JsonValue(time_text_of_ms(now_ms)));
    }
  }
  return {};
}

QResult<void> fill_generated_columns(const TableSchema& schema, JsonValue& row, std::span<const Assignment> sets,
                                     bool whole_row) {
  if (!row.is_object()) return {};
  for (const FieldDef& f : schema.fields) {
    if (!f.generated) continue;
    QD_ASSIGN_OR_RETURN(JsonValue computed, computed_value(f, row));
    // A written value the column would replace is refused, unless it is the one computed
    // (a document read back and written again).
    bool given = whole_row || sets_member(sets, f.name);
    if (const JsonValue* written = row.find(f.name); given && written && !(*written == computed)) {
      return std::unexpected(generated_written(f));
    }
    row.set(f.name, std::move(computed));
  }
  return {};
}

QResult<uint64_t> fill_stored_rows(Database& db, const TableSchema& filled, int64_t now_ms) {
  // Logged after the statement's record, whose replay leaves the rows to these texts: a
  // DEFAULT's UUID or time could not be made again.
  if (db.replaying()) return 0;
  return rewrite_rows(
      db, collection_hash_of(filled.collection),
      [&](JsonValue& v, std::string_view) {
        if (!v.is_object()) return false;
        const JsonValue before = v;
        (void)fill_column_defaults(filled, v, now_ms);
        // The rows passed check_declared_rows; a member under a generated column is replaced.
        (void)fill_generated_columns(filled, v, {}, /*whole_row=*/false);
        return !(v == before);
      },
      db.has_log());
}

QResult<uint64_t> fill_stored_generated(Database& db, const TableSchema& schema) {
  TableSchema filled = schema;
  std::erase_if(filled.fields, [](const FieldDef& f) { return !f.generated; });
  if (filled.fields.empty()) return 0;
  return fill_stored_rows(db, filled, 0);
}

std::vector<std::string> geo_column_names(const TableSchema& schema) {
  std::vector<std::string> out;
  for (const FieldDef& f : schema.fields) {
    if (f.ty == ColumnType::Geo) out.push_back(f.name);
  }
  return out;
}


}  // namespace qd
