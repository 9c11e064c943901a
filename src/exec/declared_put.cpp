#include "exec/declared_put.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vector_index.h"
#include "core/write_unit.h"
#include "exec/dml_support.h"
#include "exec/table_schema.h"
#include "util/json_raw.h"

namespace qd {

namespace {

// The completed row's text, with each float member the declaration left as it was in the
// digits it was written with: a double keeps fewer (1704067200.123456789), and a later
// TIMESTAMPTZ declaration of the member reads them.
std::string completed_text(std::string_view json, const JsonValue& before, const JsonValue& doc) {
  std::string text = doc.to_json();
  std::vector<RawMemberEdit> edits;
  for (const auto& [name, value] : doc.as_object()) {
    // A name written with escapes is left in the double's digits: the splice matches names as written.
    if (value.kind() != JsonValue::Kind::F64 ||
        std::any_of(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || uint8_t(c) < 0x20; }))
      continue;
    const JsonValue* old = before.find(name);
    if (!old || old->kind() != JsonValue::Kind::F64 || old->as_f64() != value.as_f64()) continue;
    std::optional<std::string_view> raw = find_json_value_raw(json, name);
    if (raw && !raw->empty() && *raw != value.to_json()) edits.push_back({name, *raw});
  }
  std::string out;
  if (edits.empty() || !set_json_keys_raw(text, edits, out)) return text;
  return out;
}

}  // namespace

QResult<CompletedPut> complete_put(const Database& db, std::string_view slug, std::string_view json, int64_t now_ms,
                                  VectorChecks& checks, bool keep_stored) {
  CompletedPut out;
  // A REFRESH's rows are its query's, which the kinds recorded for the view's last rows do
  // not hold.
  const TableSchema* schema = declared_table_of_text(db, json, /*view_kinds=*/keep_stored);
  if (!schema) return out;
  // In the store's words, as every put of the text refuses it.
  if (auto st = Database::check_names_once(json); !st) return std::unexpected(QueryError::verbatim(st.error().message));
  // Digits no 64-bit integer holds are left to the store to refuse, not rewritten as a float.
  auto doc = parse_json(json, {.refuse_wide_integers = true});
  if (!doc || !doc->is_object()) return out;  // the store reports it
  const JsonValue before = *doc;
  // The slug gives the key the store would stamp; the key's default is no other.
  if (!doc->find("_key")) doc->set("_key", JsonValue(std::string(slug_key_part(slug))));
  QD_TRY(complete_declared_row(*schema, *doc, now_ms, out.vectors, json));
  if (keep_stored) QD_TRY(keep_stored_vectors(db, *schema, slug, *doc, out.vectors));
  for (const PendingVector& v : out.vectors) QD_TRY(checks.check(v, node_id_of(slug)));
  // A payload the declaration leaves as it is keeps its text, byte for byte.
  if (!(*doc == before)) out.text = completed_text(json, before, *doc);
  return out;
}

namespace {

// The logged text without its generated columns' members, when the table has such columns:
// an acknowledged row keeps the values it was stored with, also those an older build
// computed otherwise, and its other members are checked as a put checks them.
std::optional<std::string> without_generated(const Database& db, std::string_view json) {
  const TableSchema* schema = declared_table_of_text(db, json, /*view_kinds=*/false);
  if (!schema || std::none_of(schema->fields.begin(), schema->fields.end(),
                              [](const FieldDef& f) { return f.generated.has_value(); }))
    return std::nullopt;
  auto doc = parse_json(json, {.refuse_wide_integers = true});
  if (!doc || !doc->is_object()) return std::nullopt;  // the check reports it
  for (const FieldDef& f : schema->fields)
    if (f.generated) doc->erase(f.name);
  return doc->to_json();
}

}  // namespace

Status check_logged_put(const Database& db, std::string_view slug, std::string_view json) {
  VectorChecks checks(db);
  std::optional<std::string> checked = without_generated(db, json);
  if (checked) json = *checked;
  auto completed = complete_put(db, slug, json, /*now_ms=*/0, checks, /*keep_stored=*/false);
  if (!completed) return fail(Error::text(completed.error().message()));
  return {};
}

Status put_vectors(Database& db, std::string_view slug, std::span<const PendingVector> vectors) {
  for (const PendingVector& v : vectors) QD_TRY(db.put_vector(slug, v.field, v.data));
  return {};
}

Status check_put_vector(const Database& db, std::string_view slug, std::string_view field,
                        std::span<const float> data) {
  QD_TRY(check_vector_write(db, slug, field, data));
  if (!db.catalog().any_declared_columns()) return {};
  std::string scratch;
  std::optional<std::string_view> text = db.get_json_text(slug, scratch);
  const TableSchema* schema = text ? declared_table_of_text(db, *text) : nullptr;
  const FieldDef* f = schema ? find_field(*schema, field) : nullptr;
  if (!f) return {};
  if (f->ty != ColumnType::Vector) return fail(Error::query("put_vector: " + vector_under_column(*f, schema->collection)));
  // The column takes the vectors every other write gives it (no empty one), so that a row
  // read back can be written back.
  QD_TRY(check_column_value(*f, vector_member(data)));
  return {};
}

Status put_vector_checked(Database& db, std::string_view slug, std::string_view field, std::span<const float> data) {
  WriteUnit unit(db);
  return unit.finish([&]() -> Status {
    QD_TRY(check_put_vector(db, slug, field, data));
    std::string scratch;
    std::optional<std::string_view> text = db.get_json_text(slug, scratch);
    const TableSchema* schema = text && db.catalog().any_declared_columns() ? declared_table_of_text(db, *text) : nullptr;
    if (!schema || !find_field(*schema, field)) return db.put_vector(slug, field, data);
    // A VECTOR column's row keeps the vector as a member as well (complete_declared_row).
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return db.put_vector(slug, field, data);
    doc->set(std::string(field), vector_member(data));
    // The generated columns read the row as it now stands, as an UPDATE of the member would.
    if (auto gen = fill_generated_columns(*schema, *doc, {}, /*whole_row=*/false); !gen)
      return fail(Error::query(gen.error().message()));
    QD_TRY(db.put_vector(slug, field, data));
    // A vector stored beside the node rewrites its row, as an UPDATE does: it keeps its place.
    return db.put_in_place(slug, doc->to_json());
  }());
}

Status put_node(Database& db, std::string_view slug, std::string_view json) {
  WriteUnit unit(db);
  return unit.finish([&]() -> Status {
    if (!db.catalog().any_declared_columns()) return db.put(slug, json);
    VectorChecks checks(db);
    QD_ASSIGN_OR_RETURN(CompletedPut put, complete_put(db, slug, json, db.write_time_ms(), checks));
    QD_TRY(db.put(slug, put.text ? std::string_view(*put.text) : json));
    return put_vectors(db, slug, put.vectors);
  }());
}

Result<uint64_t> put_nodes(Database& db, std::span<const PutPair> pairs) {
  WriteUnit unit(db);
  return unit.finish([&]() -> Result<uint64_t> {
    QD_TRY(db.check_writable());
    KeysOnce slugs(BatchItems::Pairs, pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (auto repeat = slugs.repeat(pairs[i].slug, i, [&] { return "'" + std::string(pairs[i].slug) + "'"; }))
        return fail(Error::query(std::move(*repeat)));
    }
    if (!db.catalog().any_declared_columns()) return db.put_many(pairs);
    StatementClock clock(db);
    VectorChecks checks(db);
    std::vector<CompletedPut> completed;
    completed.reserve(pairs.size());
    std::vector<PutPair> written(pairs.begin(), pairs.end());
    // A pair its table refuses undoes the batch, as one the store refuses itself does.
    std::optional<Error> refused;
    for (size_t i = 0; i < pairs.size() && !refused; ++i) {
      auto put = complete_put(db, pairs[i].slug, pairs[i].json, clock.now(), checks);
      if (!put) {
        refused = Error::query("pairs[" + std::to_string(i) + "] ('" + std::string(pairs[i].slug) +
                               "'): " + put.error().message());
        break;
      }
      completed.push_back(std::move(*put));
      if (completed.back().text) written[i].json = *completed.back().text;
    }
    if (refused) return fail(std::move(*refused));
    uint64_t kept = 0;
    Result<uint64_t> stored = db.put_many(written, &kept);
    if (!stored) return stored;
    // Each stored row gets its vectors.
    if (std::any_of(completed.begin(), completed.begin() + kept, [](const CompletedPut& c) { return !c.vectors.empty(); })) {
      StatementScope scope(db, /*defer_text=*/false);
      for (size_t i = 0; i < kept; ++i) {
        if (auto st = put_vectors(db, pairs[i].slug, completed[i].vectors); !st) {
          scope.close();
          return fail(std::move(st.error()));
        }
      }
      scope.close();
    }
    return stored;
  }());
}

}  // namespace qd
