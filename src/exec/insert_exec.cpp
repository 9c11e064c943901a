// INSERT INTO c (cols) VALUES (...), ...: each row completed from the table's declared
// schema (Geo columns, defaults, generated columns), checked, keyed, then written through
// the store's put, so every row gets the same system fields, membership and index upkeep.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/node_reads.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "format/names.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"

namespace qd {

namespace {

QueryError json_error(const JsonError& e) { return store_error(e.to_error()); }

QResult<void> check_row_vectors(const InsertRow& row, VectorChecks& checks) {
  for (const PendingVector& v : row.vectors) QD_TRY(checks.check(v, node_id_of(row.slug)));
  return {};
}

// A row of an undeclared table keeps its lists as members; each is a vector too where one
// holds it (list_makes_vector).
QResult<void> check_undeclared_row(InsertRow& row, VectorChecks& checks) {
  if (row.slug.empty()) return std::unexpected(QueryError::missing_field("_key"));
  std::erase_if(row.vectors, [](const PendingVector& v) { return !list_makes_vector(nullptr, nullptr, v); });
  return check_row_vectors(row, checks);
}

// Completes one row from its table's schema and gives it a slug. Nothing is written.
QResult<void> prepare_row(const TableSchema* schema, const std::string& collection, InsertRow& row,
                          int64_t now_ms, VectorChecks& checks) {
  auto column_of = [&](const std::string& column) { return schema ? find_field(*schema, column) : nullptr; };
  // Only a GEO or JSON column reads such a text as JSON, which it is not; a JSON column names
  // the reader's error as it does for every text it cannot read (read_statement_value).
  for (const auto& [column, text] : row.repeated_texts) {
    const FieldDef* f = column_of(column);
    if (!keeps_quoted_text(f) && f->ty != ColumnType::Json) QD_TRY(json_text_value(text));
  }
  if (!schema && row.read_texts.empty()) return check_undeclared_row(row, checks);
  auto parsed = parse_json(row.payload);
  if (!parsed) return std::unexpected(json_error(parsed.error()));
  JsonValue doc = std::move(*parsed);
  if (!doc.is_object()) return std::unexpected(QueryError::invalid_value("payload must be a JSON object"));

  // A quoted text is a text, also one that holds JSON, in an undeclared member and every
  // column but GEO and JSON (a VECTOR column is given a text, which it refuses, as UPDATE
  // and a bound text do, not a list).
  for (const auto& [column, text] : row.read_texts) {
    if (keeps_quoted_text(column_of(column))) doc.set(column, JsonValue(text));
  }
  if (!schema) {
    row.payload = doc.to_json();
    return check_undeclared_row(row, checks);
  }
  for (const std::string& column : row.now_members) {
    const FieldDef* f = column_of(column);
    JsonValue* v = doc.find(column);
    if (f && v) *v = now_statement_text(*f, std::move(*v));
  }
  place_pending_vectors(*schema, doc, row.vectors);
  QD_TRY(complete_declared_row(*schema, doc, now_ms, row.vectors, row.payload, /*statement=*/true));
  if (row.slug.empty()) {
    const JsonValue* key = doc.find("_key");
    if (!key) return std::unexpected(QueryError::missing_field("_key"));
    QD_TRY(check_insert_key(*key));
    row.slug = collection + "/" + key->as_string();
    doc.set("_id", JsonValue(row.slug));
  }
  // Against the vectors of the row's node, which the row replaces.
  QD_TRY(check_row_vectors(row, checks));
  row.payload = doc.to_json();
  return {};
}

// INSERT of a stored key replaces the row but not its vectors (keep_stored_vectors).
QResult<void> keep_row_vectors(const Database& db, const TableSchema* schema, InsertRow& row) {
  if (!schema || !holds_column_vectors(db, *schema, row.slug)) return {};
  auto doc = parse_json(row.payload);
  if (!doc) return std::unexpected(json_error(doc.error()));
  QD_TRY(keep_stored_vectors(db, *schema, row.slug, *doc, row.vectors));
  row.payload = doc->to_json();
  return {};
}

// The row's vector values, after its node is stored: each logged and stored by put_vector,
// which also keeps a declared field's graph up to date.
QResult<void> put_row_vectors(Database& db, const InsertRow& row) {
  for (const PendingVector& v : row.vectors)
    if (auto st = db.put_vector(row.slug, v.field, v.data); !st) return std::unexpected(store_error(st.error()));
  return {};
}

// The `_created_unix` value text of the stored node `node` (if any), or empty: an upsert
// keeps the node's first creation time, even when the row brings its own.
std::string stored_created_time(const Database& db, const NodeData* node) {
  if (!node) return {};
  std::string scratch;
  auto stored = db.payloads().read_json_text_view(node->payload_offset, node->payload_len, scratch);
  if (!stored) return {};
  auto created = find_json_value_raw(*stored, "_created_unix");
  return created ? std::string(*created) : std::string();
}

void keep_stored_created_time(const Database& db, const NodeData* node, InsertRow& row) {
  if (!node || !find_json_value_raw(row.payload, "_created_unix")) return;
  std::string created = stored_created_time(db, node);
  if (created.empty()) return;
  if (auto edited = find_json_key_raw(row.payload, "_created_unix", created)) row.payload = std::move(*edited);
}

// The several-row form stores each row as compact JSON with its members in key order and
// the system members among them. A row comes in that order (as the front end and the
// schema completion write it), and the store lays the system members in at their places
// as it copies the row in.
class RowWriter {
 public:
  explicit RowWriter(int64_t now) : now_(std::to_string(now)) {}

  // Writes row `i` of `s`. `stored_created` is the stored node's creation time text, which
  // stands over the row's own.
  Status put(Database& db, const stmt::InsertMany& s, size_t i, bool parser_layout, std::string_view stored_created) {
    const InsertRow& row = s.rows[i];
    std::string_view payload = row.payload;
    RawObjectEnd end;
    if (parser_layout) {
      members_.clear();
      size_t name_begin = 2;  // after {"
      for (size_t k = s.row_members[i]; k < s.row_members[i + 1]; ++k) {
        auto [begin, stop] = s.value_spans[k];
        members_.push_back(RawMemberSlice{payload.substr(name_begin, begin - 2 - name_begin), begin, stop});
        name_begin = size_t(stop) + 2;  // after ,"
      }
      end = RawObjectEnd{payload.size() - 1, members_.empty()};
    } else if (!list_written_json_members(payload, members_, end)) {
      return put_parsed(db, row.slug, payload, stored_created);
    }
    return db.put_written_in_order(row.slug, payload, members_, end, stored_created);
  }

 private:
  // The same members for a row whose member names have escapes: parsed, completed and
  // written again.
  Status put_parsed(Database& db, const std::string& slug, std::string_view payload, std::string_view stored_created) {
    auto doc = parse_json(payload);
    if (!doc || !doc->is_object()) return db.put(slug, payload);  // put reports the fault
    auto set = [&](std::string_view name, std::string_view text) {
      if (auto value = parse_json(text)) doc->set(std::string(name), std::move(*value));
    };
    if (!stored_created.empty()) set("_created_unix", stored_created);
    else if (!doc->find("_created_unix")) set("_created_unix", now_);
    if (!doc->find("_id")) doc->set("_id", JsonValue(slug));
    if (!doc->find("_key")) doc->set("_key", JsonValue(std::string(slug_key_part(slug))));
    set("_updated_unix", now_);
    return db.put(slug, doc->to_json());
  }

  std::string now_;
  std::vector<RawMemberSlice> members_;
};

// The refusals put would make part-way through a batch, made before anything is written.
QResult<void> check_writable(const NodeData* node, const InsertRow& row) {
  if (node && node->slug() != row.slug) {
    return std::unexpected(QueryError::invalid_value("hash collision: '" + row.slug + "' and existing '" +
                                                     std::string(node->slug()) + "' both hash to " +
                                                     std::to_string(node_id_of(row.slug))));
  }
  // Room for the system members put adds (two times, the slug twice).
  constexpr uint64_t kStampRoom = 128;
  if (uint64_t(row.payload.size()) + 2 * uint64_t(row.slug.size()) + kStampRoom > UINT32_MAX) {
    return std::unexpected(QueryError::invalid_value("payload too large: a payload must be shorter than 4 GiB"));
  }
  return {};
}

}  // namespace

// A slug is the collection's name and the key, but a node keeps its slug when its table is
// renamed: INSERT INTO the old name would then replace a row of the renamed table.
QResult<void> check_same_collection(const NodeData* node, std::string_view collection, std::string_view slug) {
  if (!node || node->collection().empty() || node->collection() == collection) return {};
  return std::unexpected(QueryError::invalid_value("'" + std::string(slug) + "' is a row of '" + std::string(node->collection()) +
                                                   "': INSERT INTO " + std::string(collection) +
                                                   " would replace it; choose another _key"));
}

QResult<std::string> table_row_slug(const Database& db, std::string_view table, std::string_view key) {
  const std::vector<NodeId> rows = table_members_keyed(db, collection_hash_of(table), key);
  std::string slug = rows.size() == 1 ? db.node_slug(rows.front()).value_or(std::string()) : std::string();
  if (rows.size() > 1) {
    return std::unexpected(QueryError::invalid_value("table '" + std::string(table) + "' holds " +
                                                     std::to_string(rows.size()) + " rows keyed '" + std::string(key) +
                                                     "': a write under that key would name them all; delete all but one"));
  }
  if (slug.empty()) slug.append(table).append("/").append(key);
  return slug;
}

// Points the row at the table's row of its key, whose slug may begin with another name than
// the table's (a rename keeps slugs): INSERT of an existing key replaces that row. The
// row's `_id` names the slug it is stored under; one the row gives must be that slug.
// `other_prefixes`: the table keeps a row whose slug begins with another name (asked once
// per statement, whose rows change no slug before they are all keyed).
QResult<void> key_row_to_table(const Database& db, std::string_view collection, InsertRow& row, bool other_prefixes) {
  // A table whose rows all carry its name in their slugs holds the key's row at row.slug.
  if (other_prefixes && row.slug.size() > collection.size()) {
    QD_ASSIGN_OR_RETURN(auto slug, table_row_slug(db, collection, std::string_view(row.slug).substr(collection.size() + 1)));
    if (slug != row.slug) {
      std::string id_text;
      write_json_string(id_text, slug);
      if (auto edited = find_json_key_raw(row.payload, "_id", id_text)) row.payload = std::move(*edited);
      row.slug = std::move(slug);
    }
  }
  if (row.given_id) return check_insert_id(JsonValue(*row.given_id), row.slug);
  return {};
}

QResult<void> check_insert_table(std::string_view collection) {
  // Each row's put would refuse the table's name.
  if (std::optional<std::string> refused = collection_refusal(collection))
    return std::unexpected(QueryError::invalid_value(std::move(*refused)));
  return {};
}

namespace {

// Two rows of one key name one row whatever the table holds (key_row_to_table keys both
// alike). A row keyed by its declaration (a default or a generated key) has no slug yet.
QResult<void> note_row_key(KeysOnce& keys, const InsertRow& row, size_t i) {
  if (row.slug.empty()) return {};
  if (auto repeat = keys.repeat(row.slug, i, [&] { return "'" + row.slug + "'"; }))
    return std::unexpected(QueryError::invalid_value(std::move(*repeat)));
  return {};
}

}  // namespace

QResult<void> check_insert_rows_alone(std::string_view collection, std::span<const InsertRow> rows) {
  QD_TRY(check_insert_table(collection));
  // A key the text writes is the slug's whatever the declarations become.
  KeysOnce keys(BatchItems::Rows, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) QD_TRY(note_row_key(keys, rows[i], i));
  return {};
}

QResult<void> prepare_insert_rows(const Database& db, const std::string& collection, std::span<InsertRow> rows,
                                  int64_t now_ms, VectorChecks& checks) {
  QD_TRY(check_insert_table(collection));
  const TableSchema* schema = db.catalog().columns_of(collection);
  KeysOnce keys(BatchItems::Rows, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    QD_TRY(prepare_row(schema, collection, rows[i], now_ms, checks));
    QD_TRY(note_row_key(keys, rows[i], i));
  }
  return {};
}

ExecResult execute_insert_one(Database& db, stmt::InsertOne s) {
  LogTextsScope texts(db, kInsertLogTexts);
  StatementClock clock(db);
  VectorChecks checks(db);
  QD_TRY(prepare_insert_rows(db, s.collection, std::span(&s.row, 1), clock.now(), checks));
  QD_TRY(key_row_to_table(db, s.collection, s.row, db.keeps_other_prefixes_writing(collection_hash_of(s.collection))));
  QD_TRY(keep_row_vectors(db, db.catalog().columns_of(s.collection), s.row));
  NodeRef stored = db.node_data(node_id_of(s.row.slug));
  QD_TRY(check_same_collection(stored.get(), s.collection, s.row.slug));
  // The stored node matters only to a row that brings its own creation time.
  static constexpr std::string_view kCreated = "\"_created_unix\"";
  if (memmem(s.row.payload.data(), s.row.payload.size(), kCreated.data(), kCreated.size())) {
    keep_stored_created_time(db, stored.get(), s.row);
  }
  if (auto st = db.put(s.row.slug, s.row.payload); !st) return std::unexpected(store_error(st.error()));
  QD_TRY(put_row_vectors(db, s.row));
  return 1;
}

ExecResult execute_insert_many(Database& db, stmt::InsertMany s) {
  if (s.rows.empty()) return 0;
  LogTextsScope texts(db, kInsertLogTexts);
  StatementClock clock(db);
  const TableSchema* schema = db.catalog().columns_of(s.collection);
  VectorChecks checks(db);
  // Every row is prepared and checked before the first write: a bad row leaves no trace.
  QD_TRY(prepare_insert_rows(db, s.collection, s.rows, clock.now(), checks));
  std::vector<std::string> stored_created(s.rows.size());
  bool moved = false;  // a row went to a slug other than the parser wrote into its text
  const bool other_prefixes = db.keeps_other_prefixes_writing(collection_hash_of(s.collection));
  for (size_t i = 0; i < s.rows.size(); ++i) {
    InsertRow& row = s.rows[i];
    const std::string written = row.slug;
    QD_TRY(key_row_to_table(db, s.collection, row, other_prefixes));
    QD_TRY(keep_row_vectors(db, schema, row));
    moved = moved || row.slug != written;
    NodeRef node = db.node_data(node_id_of(row.slug));
    if (auto ok = check_writable(node.get(), row); !ok) return std::unexpected(std::move(ok.error()));
    QD_TRY(check_same_collection(node.get(), s.collection, row.slug));
    stored_created[i] = stored_created_time(db, node.get());
  }
  StatementScope scope(db, /*defer_text=*/true);
  db.reserve_nodes(s.rows.size());
  RowWriter writer(clock.now());
  // The schema completion, and a quoted JSON text put back as the text, write the rows
  // again, so the parser's layout no longer holds.
  bool parser_layout = !schema && !moved && s.row_members.size() == s.rows.size() + 1 &&
                       std::none_of(s.rows.begin(), s.rows.end(), [](const InsertRow& r) { return !r.read_texts.empty(); });
  for (size_t i = 0; i < s.rows.size(); ++i) {
    if (auto st = writer.put(db, s, i, parser_layout, stored_created[i]); !st) {
      scope.close();
      return std::unexpected(store_error(st.error()));
    }
  }
  for (const InsertRow& row : s.rows) {
    if (auto ok = put_row_vectors(db, row); !ok) {
      scope.close();
      return std::unexpected(std::move(ok.error()));
    }
  }
  scope.close();
  return s.rows.size();
}

}  // namespace qd
