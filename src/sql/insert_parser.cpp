// INSERT INTO table (columns) VALUES (row), ...: each row prepared as slug, payload text
// and vectors, as far as that can be done without the database.
#include <string>

#include "sql/literal.h"
#include "sql/statement_parser.h"
#include "util/unicode.h"

namespace qd {

namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty()) {
    Utf8Char u = utf8_decode(s, 0);
    if (!is_white_space(u.cp)) break;
    s.remove_prefix(u.len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Utf8Char u = utf8_decode(s, start);
    if (start + u.len != s.size() || !is_white_space(u.cp)) break;
    s.remove_suffix(u.len);
  }
  return s;
}

// A non-empty list of numbers only: stored as a vector, not in the payload.
bool is_vector_value(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const JsonValue& e : v.as_array())
    if (!e.is_number()) return false;
  return true;
}

// A string holding a JSON list or object is stored as that value.
void unwrap_json_text(JsonValue& v) {
  if (!v.is_string()) return;
  std::string_view t = trim_ws(v.as_string());
  if (t.size() < 2) return;
  bool looks = (t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}');
  if (!looks) return;
  if (auto parsed = parse_json(t)) v = std::move(*parsed);
}

QResult<std::vector<JsonValue>> parse_row(Parser& p) {
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  std::vector<JsonValue> row;
  do {
    auto v = parse_literal(p);
    if (!v) return std::unexpected(v.error());
    row.push_back(std::move(*v));
  } while (p.eat(TokenKind::Comma));
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  return row;
}

}  // namespace

QResult<InsertRow> prepare_insert_row(std::string_view collection, const std::vector<std::string>& columns,
                                      std::vector<JsonValue> values) {
  if (columns.size() != values.size()) {
    return std::unexpected(QueryError::field_count_mismatch(columns.size(), values.size()));
  }
  InsertRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    if (!values[i].is_string()) {
      return std::unexpected(QueryError::invalid_value("_key must be a string, got " + values[i].to_json()));
    }
    row.slug = std::string(collection) + "/" + values[i].as_string();
    break;
  }

  JsonValue doc = JsonValue::empty_object();
  doc.set("_collection", JsonValue(std::string(collection)));
  if (!row.slug.empty()) doc.set("_id", JsonValue(row.slug));
  for (size_t i = 0; i < columns.size(); ++i) {
    JsonValue& v = values[i];
    if (is_vector_value(v)) {
      std::vector<float> vec;
      vec.reserve(v.as_array().size());
      for (const JsonValue& e : v.as_array()) vec.push_back(float(*e.number()));
      row.vectors.emplace_back(columns[i], std::move(vec));
      continue;
    }
    unwrap_json_text(v);
    doc.set(columns[i], std::move(v));
  }
  row.payload = doc.to_json();
  return row;
}

QResult<Statement> parse_insert_values(Parser& p) {
  if (auto r = p.expect_keyword(Keyword::Into, "INTO"); !r) return std::unexpected(r.error());
  auto coll = parse_table_name(p);
  if (!coll) return std::unexpected(coll.error());

  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  std::vector<std::string> columns;
  do {
    auto c = p.expect_name();
    if (!c) return std::unexpected(c.error());
    columns.push_back(std::move(*c));
  } while (p.eat(TokenKind::Comma));
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  if (auto r = p.expect_keyword(Keyword::Values, "VALUES"); !r) return std::unexpected(r.error());

  std::vector<std::vector<JsonValue>> rows;
  auto first = parse_row(p);
  if (!first) return std::unexpected(first.error());
  rows.push_back(std::move(*first));
  while (p.eat(TokenKind::Comma)) {
    auto row = parse_row(p);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    if (rows.size() > kMaxInsertRows) {
      return std::unexpected(
          QueryError::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")"));
    }
  }

  if (rows.size() == 1) {
    auto row = prepare_insert_row(*coll, columns, std::move(rows[0]));
    if (!row) return std::unexpected(row.error());
    return Statement(stmt::InsertOne{std::move(*coll), std::move(*row)});
  }
  stmt::InsertMany out;
  out.rows.reserve(rows.size());
  for (auto& values : rows) {
    auto row = prepare_insert_row(*coll, columns, std::move(values));
    if (!row) return std::unexpected(row.error());
    out.rows.push_back(std::move(*row));
  }
  out.collection = std::move(*coll);
  return Statement(std::move(out));
}

}  // namespace qd
