// INSERT INTO table (columns) VALUES (row), ...: each row prepared as slug, payload text
// and vectors, as far as that can be done without the database.
#include <algorithm>
#include <optional>
#include <string>

#include "format/ids.h"
#include "format/names.h"
#include "format/system_members.h"
#include "sql/literal.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"
#include "util/unicode.h"
#include "util/name_set.h"

namespace qd {

QResult<std::optional<JsonValue>> json_text_value(std::string_view s) {
  // Most texts open with an ASCII character that is neither white space (tab to carriage
  // return, space) nor a bracket.
  if (s.empty()) return std::nullopt;
  unsigned char c = s[0];
  if (c < 0x80 && c != '[' && c != '{' && c != ' ' && (c < '\t' || c > '\r')) return std::nullopt;
  std::string_view t = trim_white_space(s);
  bool looks = t.size() >= 2 && ((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}'));
  if (!looks) return std::nullopt;
  // The value is a member of a row, one level deeper than it reads alone.
  auto parsed = parse_stored_json(t, {.max_depth = JsonReadOptions{}.max_depth - 1});
  if (parsed) return std::optional<JsonValue>(std::move(*parsed));
  // Nested too deep, or holding digits no 64-bit integer holds, is JSON no row can hold,
  // refused as put refuses it.
  if (parsed.error().message == kJsonTooDeep || is_wide_integer_error(parsed.error()))
    return std::unexpected(QueryError::invalid_value(parsed.error().full_message()));
  // A text that is no JSON stays a text; one naming a member twice is JSON that no value holds.
  if (auto repeated = repeated_member_name(t); repeated && *repeated)
    return std::unexpected(QueryError::verbatim(repeated_member_message(**repeated)));
  return std::nullopt;
}

namespace {

// A quoted INSERT text's JSON value, when it holds one. The column is not known yet: a text
// naming a member twice stays a text, `repeated` set, for a TEXT column takes it as written.
std::optional<JsonValue> quoted_json_value(std::string_view s, bool& repeated) {
  QResult<std::optional<JsonValue>> v = json_text_value(s);
  repeated = !v.has_value();
  return v ? std::move(*v) : std::nullopt;
}

}  // namespace

bool is_vector_value(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const JsonValue& e : v.as_array())
    if (!e.is_number()) return false;
  return true;
}

bool writes_vector(const JsonValue& v) {
  return is_vector_value(v) || (v.is_array() && v.as_array().empty());
}

std::vector<float> vector_floats(const JsonValue& v) {
  std::vector<float> vec;
  vec.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) vec.push_back(float(*e.number()));
  return vec;
}

PendingVector pending_vector(std::string field, const JsonValue& v) {
  PendingVector p{std::move(field), vector_floats(v), {}};
  const JsonArray& xs = v.as_array();
  for (size_t i = 0; i < xs.size(); ++i) {
    if (double(p.data[i]) == *xs[i].number()) continue;
    p.exact.reserve(xs.size());
    for (const JsonValue& x : xs) p.exact.push_back(*x.number());
    break;
  }
  return p;
}

std::string_view direct_member_name(const std::vector<std::string>& columns, int m) {
  if (m == DirectRowPlan::kCollection) return "_collection";
  if (m == DirectRowPlan::kId) return "_id";
  return columns[size_t(m)];
}

std::optional<DirectRowPlan> plan_direct_row(const std::vector<std::string>& columns) {
  DirectRowPlan plan;
  SeenNames seen;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    if (c == "_collection" || c == "_id") return std::nullopt;
    if (seen.seen_or_add(c)) return std::nullopt;
    if (c == "_key") plan.key_column = int(i);
  }
  plan.member_order.push_back(DirectRowPlan::kCollection);
  if (plan.key_column >= 0) plan.member_order.push_back(DirectRowPlan::kId);
  for (size_t i = 0; i < columns.size(); ++i) plan.member_order.push_back(int(i));
  std::sort(plan.member_order.begin(), plan.member_order.end(), [&](int a, int b) {
    return json_key_less(direct_member_name(columns, a), direct_member_name(columns, b));
  });
  return plan;
}

QResult<void> check_insert_key(const JsonValue& key) {
  if (!key.is_string()) return std::unexpected(QueryError::invalid_value("_key must be a string, got " + key.to_json()));
  if (std::optional<std::string> refused = key_refusal(key.as_string()))
    return std::unexpected(QueryError::invalid_value(std::move(*refused)));
  return {};
}

QResult<void> check_insert_id(const JsonValue& id, std::string_view slug) {
  // _id reads as the slug on every road; another value would make the row show two names.
  if (id.is_string() && !slug.empty() && id.as_string() == slug) return {};
  return std::unexpected(QueryError::invalid_value("_id " + id.to_json() + " is not the row's slug" +
                                                   (slug.empty() ? std::string() : " '" + std::string(slug) + "'") +
                                                   "; leave _id out: the system writes it"));
}

QResult<void> check_insert_columns(const std::vector<std::string>& columns) {
  SeenNames seen;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (seen.seen_or_add(columns[i])) return std::unexpected(given_twice("column " + columns[i]));
    if (std::optional<std::string> refused = name_refusal(NameKind::Field, columns[i])) {
      return std::unexpected(QueryError::invalid_value(std::move(*refused)));
    }
    // The store writes the times of every write; `_key`, `_id` and `_collection` are taken
    // when they say what the system writes (prepare_insert_row).
    if (is_clock_member(columns[i])) {
      return std::unexpected(QueryError::invalid_value(system_member_refusal("INSERT", columns[i])));
    }
  }
  return {};
}

QResult<InsertRow> prepare_insert_row(std::string_view collection, const std::vector<std::string>& columns,
                                      std::vector<JsonValue> values) {
  if (columns.size() != values.size()) {
    return std::unexpected(QueryError::field_count_mismatch(columns.size(), values.size()));
  }
  InsertRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The row goes into the table the INSERT names; a `_collection` naming another would
    // have put it there instead.
    if (columns[i] == "_collection" && !(values[i].is_string() && values[i].as_string() == collection)) {
      return std::unexpected(QueryError::invalid_value("_collection " + values[i].to_json() +
                                                       " is not the table '" + std::string(collection) +
                                                       "' the INSERT names"));
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    QD_TRY(check_insert_key(values[i]));
    row.slug = std::string(collection) + "/" + values[i].as_string();
    break;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_id") continue;
    // Which slug the row replaces is known when it runs; an _id of another key names none.
    const JsonValue& id = values[i];
    if (row.slug.empty() || !id.is_string() || slug_key_part(id.as_string()) != slug_key_part(row.slug)) {
      QD_TRY(check_insert_id(id, row.slug));
    }
    row.given_id = id.as_string();
  }

  JsonValue doc = JsonValue::empty_object();
  doc.set("_collection", JsonValue(std::string(collection)));
  if (!row.slug.empty()) doc.set("_id", JsonValue(row.slug));
  for (size_t i = 0; i < columns.size(); ++i) {
    JsonValue& v = values[i];
    // A number list is the member written and, beside it, a vector for VECTOR_NEAR.
    if (writes_vector(v)) row.vectors.push_back(pending_vector(columns[i], v));
    doc.set(columns[i], std::move(v));
  }
  row.payload = doc.to_json();
  return row;
}

namespace {

// One value of a row: a plain literal token read in place, or the value the literal
// reader gave for anything else.
struct Cell {
  const Token* token = nullptr;
  JsonValue value;
  bool vector = false;
  bool bound = false;  // a $n parameter: its value as given
  bool now = false;    // NOW(): its time text
};

JsonValue token_value(const Token& t) {
  switch (t.kind) {
    case TokenKind::Str: return JsonValue(t.text);
    case TokenKind::Num: return number_token_value(t);
    default:
      if (t.kw == Keyword::True) return JsonValue(true);
      if (t.kw == Keyword::False) return JsonValue(false);
      return JsonValue(nullptr);
  }
}

// A quoted text holding a JSON list or object is written as that value and kept in the row's
// `read_texts`, as a TEXT column takes it as written.
QResult<void> write_quoted_text(std::string_view column, std::string_view s, InsertRow& row) {
  bool twice = false;
  std::optional<JsonValue> parsed = quoted_json_value(s, twice);
  if (twice) row.repeated_texts.emplace_back(std::string(column), std::string(s));
  if (parsed) {
    parsed->write_json(row.payload);
    row.read_texts.emplace_back(std::string(column), std::string(s));
  } else {
    write_json_string(row.payload, s);
  }
  return {};
}

QResult<void> write_cell(std::string_view column, const Cell& c, InsertRow& row) {
  std::string& out = row.payload;
  if (!c.token) {
    if (c.now) row.now_members.emplace_back(column);
    if (!c.bound && !c.now && c.value.is_string()) return write_quoted_text(column, c.value.as_string(), row);
    c.value.write_json(out);
    return {};
  }
  switch (c.token->kind) {
    case TokenKind::Str: return write_quoted_text(column, c.token->text, row);
    case TokenKind::Num:
      // A float keeps the digits it was written with in the row's text, where a TIMESTAMPTZ
      // column reads them.
      if (!c.token->whole && !c.token->text.empty()) out += c.token->text;
      else number_token_value(*c.token).write_json(out);
      return {};
    default: out.append(c.token->kw == Keyword::True ? "true" : c.token->kw == Keyword::False ? "false" : "null");
  }
  return {};
}

// Reads "(v, ...)" into `cells`. Strings, numbers, NULL, TRUE and FALSE are kept as
// their tokens; everything else goes through the literal reader.
QResult<void> read_row_cells(Parser& p, std::vector<Cell>& cells) {
  cells.clear();
  return p.paren_list([&]() -> QResult<void> {
    const Token& t = p.peek();
    Cell& c = cells.emplace_back();
    // A double-quoted word is a name, which the literal reader refuses as a value.
    bool plain = (t.kind == TokenKind::Str && !t.double_quoted) || t.kind == TokenKind::Num ||
                 t.is_kw(Keyword::Null) || t.is_kw(Keyword::True) || t.is_kw(Keyword::False);
    if (plain) {
      c.token = &t;
      p.advance();
      return {};
    }
    c.bound = t.kind == TokenKind::Param;
    c.now = at_now_call(p);
    QD_ASSIGN_OR_RETURN(auto v, parse_literal(p));
    c.value = std::move(v);
    c.vector = writes_vector(c.value);
    return {};
  });
}

// The row prepare_insert_row would make from the same values. When `value_spans` is
// given, the byte range of each member's value is appended to it.
QResult<InsertRow> build_direct_row(std::string_view collection, const std::vector<std::string>& columns,
                                    const DirectRowPlan& plan, const std::vector<Cell>& cells,
                                    std::vector<std::pair<uint32_t, uint32_t>>* value_spans) {
  if (columns.size() != cells.size()) {
    return std::unexpected(QueryError::field_count_mismatch(columns.size(), cells.size()));
  }
  InsertRow row;
  if (plan.key_column >= 0) {
    const Cell& k = cells[size_t(plan.key_column)];
    if (k.token && k.token->kind == TokenKind::Str && !k.token->text.empty()) {
      row.slug.reserve(collection.size() + 1 + k.token->text.size());
      row.slug.append(collection).push_back('/');
      row.slug.append(k.token->text);
    } else {
      const JsonValue v = k.token ? token_value(*k.token) : k.value;
      QD_TRY(check_insert_key(v));
      row.slug.append(collection).push_back('/');
      row.slug.append(v.as_string());
    }
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].vector) row.vectors.push_back(pending_vector(columns[i], cells[i].value));
  }
  std::string& out = row.payload;
  out.push_back('{');
  bool first = true;
  for (int m : plan.member_order) {
    if (!first) out.push_back(',');
    first = false;
    size_t begin;
    if (m == DirectRowPlan::kCollection) {
      out.append("\"_collection\":");
      begin = out.size();
      write_json_string(out, collection);
    } else if (m == DirectRowPlan::kId) {
      out.append("\"_id\":");
      begin = out.size();
      write_json_string(out, row.slug);
    } else {
      write_json_string(out, columns[size_t(m)]);
      out.push_back(':');
      begin = out.size();
      QD_TRY(write_cell(columns[size_t(m)], cells[size_t(m)], row));
    }
    if (value_spans) value_spans->emplace_back(uint32_t(begin), uint32_t(out.size()));
  }
  out.push_back('}');
  return row;
}

// The columns of an INSERT naming `_collection` or `_id`, which hold what the system writes
// there: the other columns are read and written as an INSERT without those two reads them
// (a quoted text stays the text, a float keeps its written digits), once the two are checked
// as prepare_insert_row checks them.
struct SystemColumns {
  std::vector<size_t> kept;  // the positions of the other columns
  std::vector<std::string> kept_names;
  DirectRowPlan plan;
  std::vector<Cell> kept_cells;

  static std::optional<SystemColumns> of(const std::vector<std::string>& columns) {
    SystemColumns out;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "_collection" || columns[i] == "_id") continue;
      out.kept.push_back(i);
      out.kept_names.push_back(columns[i]);
    }
    std::optional<DirectRowPlan> plan = plan_direct_row(out.kept_names);
    if (!plan || out.kept.size() == columns.size()) return std::nullopt;
    out.plan = std::move(*plan);
    return out;
  }

  QResult<InsertRow> build(std::string_view collection, const std::vector<std::string>& columns,
                           const std::vector<Cell>& cells) {
    if (columns.size() != cells.size()) return std::unexpected(QueryError::field_count_mismatch(columns.size(), cells.size()));
    auto value = [&](size_t i) { return cells[i].token ? token_value(*cells[i].token) : cells[i].value; };
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] != "_collection") continue;
      const JsonValue v = value(i);
      if (!(v.is_string() && v.as_string() == collection))
        return std::unexpected(QueryError::invalid_value("_collection " + v.to_json() + " is not the table '" +
                                                         std::string(collection) + "' the INSERT names"));
    }
    kept_cells.clear();
    for (size_t i : kept) kept_cells.push_back(cells[i]);
    QD_ASSIGN_OR_RETURN(InsertRow row, build_direct_row(collection, kept_names, plan, kept_cells, nullptr));
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] != "_id") continue;
      // Which slug the row replaces is known when it runs; an _id of another key names none.
      const JsonValue id = value(i);
      if (row.slug.empty() || !id.is_string() || slug_key_part(id.as_string()) != slug_key_part(row.slug))
        QD_TRY(check_insert_id(id, row.slug));
      row.given_id = id.as_string();
    }
    return row;
  }
};

QueryError too_many_rows() {
  return QueryError::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")");
}

}  // namespace

QResult<Statement> parse_insert_values(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Into, "INTO"));
  QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));

  QD_ASSIGN_OR_RETURN(auto column_list, p.paren_name_list());
  std::vector<std::string> columns = std::move(column_list);
  QD_TRY(check_insert_columns(columns));
  QD_TRY(p.expect_keyword(Keyword::Values, "VALUES"));

  // Each row is prepared as soon as it is read; a row's preparation error is reported only
  // once the whole text has read without a syntax error, as syntax errors come first.
  const std::optional<DirectRowPlan> plan = plan_direct_row(columns);
  // Without a plan the list names `_collection` or `_id` (check_insert_columns refused a
  // name given twice).
  std::optional<SystemColumns> system = plan ? std::nullopt : SystemColumns::of(columns);
  if (!plan && !system) return std::unexpected(QueryError::invalid_value("INSERT column list is not supported"));
  std::vector<InsertRow> rows;
  std::optional<QueryError> row_error;
  std::vector<Cell> cells;
  // The rows written here keep where their members sit, so that executing them need not
  // scan them again; member names written with escapes leave that to the scan.
  stmt::InsertMany layout;
  bool keep_layout = plan && std::none_of(columns.begin(), columns.end(), json_string_needs_escape);
  size_t count = 0;
  const size_t first_row_at = p.position();
  do {
    if (plan) {
      QD_TRY(read_row_cells(p, cells));
      if (!row_error) {
        if (keep_layout) layout.row_members.push_back(layout.value_spans.size());
        auto row = build_direct_row(coll, columns, *plan, cells, keep_layout ? &layout.value_spans : nullptr);
        if (row) {
          // Offsets are 32-bit; a row this long is refused when it is executed.
          if (row->payload.size() > UINT32_MAX) keep_layout = false;
          rows.push_back(std::move(*row));
        } else {
          row_error = std::move(row.error());
        }
      }
    } else {
      QD_TRY(read_row_cells(p, cells));
      if (!row_error) {
        auto row = system->build(coll, columns, cells);
        if (row) rows.push_back(std::move(*row));
        else row_error = std::move(row.error());
      }
    }
    if (++count > kMaxInsertRows) return std::unexpected(too_many_rows());
    if (count == 1 && p.at(TokenKind::Comma)) {
      // Room for as many rows as the tokens left would make if written like the first.
      size_t per_row = p.position() - first_row_at + 1;
      size_t rows_left = std::min((p.tokens().size() - p.position()) / per_row, kMaxInsertRows);
      rows.reserve(1 + rows_left);
      if (keep_layout) {
        layout.value_spans.reserve(layout.value_spans.size() * (1 + rows_left));
        layout.row_members.reserve(2 + rows_left);
      }
    }
  } while (p.eat(TokenKind::Comma));
  if (row_error) return std::unexpected(std::move(*row_error));

  if (count == 1) return Statement(stmt::InsertOne{std::move(coll), std::move(rows[0])});
  stmt::InsertMany out;
  out.rows = std::move(rows);
  out.collection = std::move(coll);
  if (keep_layout) {
    layout.row_members.push_back(layout.value_spans.size());
    out.value_spans = std::move(layout.value_spans);
    out.row_members = std::move(layout.row_members);
  }
  return Statement(std::move(out));
}

}  // namespace qd
