#include "exec/statement_cache.h"

#include <algorithm>
#include <utility>

#include "core/database.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "exec/transaction.h"
#include "util/json_raw.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/statement_parser.h"

namespace qd {

namespace {

// Enough for the few statement texts a program repeats; a program that builds every text
// anew only refills it.
constexpr size_t kMaxEntries = 256;
// Longer texts are not worth keeping: they are not the repeated one-row shape.
constexpr size_t kMaxTextBytes = 4096;

void delete_cache(StatementCache* c) { delete c; }

void plan_direct_row(InsertTemplate& t) {
  if (t.columns.size() != t.params.size()) return;  // the row preparation reports it
  std::vector<std::string_view> names;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const std::string& c = t.columns[i];
    if (c == "_collection" || c == "_id") return;
    if (std::find(names.begin(), names.end(), c) != names.end()) return;
    names.push_back(c);
    if (c == "_key") t.key_column = int(i);
  }
  auto name_of = [&](int m) -> std::string_view {
    if (m == InsertTemplate::kCollectionMember) return "_collection";
    if (m == InsertTemplate::kIdMember) return "_id";
    return t.columns[size_t(m)];
  };
  t.member_order.push_back(InsertTemplate::kCollectionMember);
  if (t.key_column >= 0) t.member_order.push_back(InsertTemplate::kIdMember);
  for (size_t i = 0; i < t.columns.size(); ++i) t.member_order.push_back(int(i));
  std::sort(t.member_order.begin(), t.member_order.end(),
            [&](int a, int b) { return json_key_less(name_of(a), name_of(b)); });
  t.written_road = t.key_column >= 0;
  for (const std::string& c : t.columns) {
    if (c == "_created_unix" || json_string_needs_escape(c)) t.written_road = false;
  }
  for (size_t i = 0; i < t.member_order.size(); ++i) {
    std::string head(i == 0 ? "{" : ",");
    write_json_string(head, name_of(t.member_order[i]));
    head.push_back(':');
    t.value_at.push_back(head.size());
    if (t.member_order[i] == InsertTemplate::kCollectionMember) write_json_string(head, t.collection);
    t.member_heads.push_back(std::move(head));
  }
  t.direct = true;
}

// The row rules of the INSERT reader, for one value: a non-empty list of numbers is a
// vector, a text holding a JSON list or object is stored as that value.
bool is_vector_value(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const JsonValue& e : v.as_array())
    if (!e.is_number()) return false;
  return true;
}

// Writes the stored form of a column value: a JSON-looking text as its parsed value.
void write_column_value(const JsonValue& v, std::string& out) {
  if (v.is_string()) return write_text_value(v.as_string(), out);
  v.write_json(out);
}

std::string_view member_name(const InsertTemplate& t, int m) {
  if (m == InsertTemplate::kCollectionMember) return "_collection";
  if (m == InsertTemplate::kIdMember) return "_id";
  return t.columns[size_t(m)];
}

// The payload of a row none of whose values is a list: every member after its fixed head.
// `members`, when given, receives each member's name and value range.
void write_plain_row(const InsertTemplate& t, const std::vector<JsonValue>& params, std::string_view slug,
                     std::string& out, std::vector<RawMemberSlice>* members) {
  for (size_t i = 0; i < t.member_order.size(); ++i) {
    out.append(t.member_heads[i]);
    size_t begin = out.size();
    int m = t.member_order[i];
    if (m == InsertTemplate::kCollectionMember) begin = out.size() - (t.member_heads[i].size() - t.value_at[i]);
    else if (m == InsertTemplate::kIdMember) write_json_string(out, slug);
    else write_column_value(params[t.params[size_t(m)] - 1], out);
    if (members) members->push_back(RawMemberSlice{member_name(t, m), begin, out.size()});
  }
  out.push_back('}');
}

QResult<InsertRow> build_direct_row(const InsertTemplate& t, const std::vector<JsonValue>& params) {
  InsertRow row;
  if (t.key_column >= 0) {
    const JsonValue& k = params[t.params[size_t(t.key_column)] - 1];
    if (!k.is_string()) return std::unexpected(QueryError::invalid_value("_key must be a string, got " + k.to_json()));
    row.slug.reserve(t.collection.size() + 1 + k.as_string().size());
    row.slug.append(t.collection).push_back('/');
    row.slug.append(k.as_string());
  }
  std::string& out = row.payload;
  // Room for the usual row (short values) in one allocation.
  size_t room = 24 + 2 * t.collection.size() + 2 * row.slug.size();
  bool any_list = false;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    room += t.columns[i].size() + 8;
    const JsonValue& v = params[t.params[i] - 1];
    if (v.is_string()) room += v.as_string().size();
    else if (v.is_array()) any_list = true;
  }
  out.reserve(room);
  if (!any_list) {
    write_plain_row(t, params, row.slug, out, nullptr);
    return row;
  }
  out.push_back('{');
  bool first = true;
  for (int m : t.member_order) {
    const JsonValue* v = nullptr;
    if (m >= 0) {
      v = &params[t.params[size_t(m)] - 1];
      if (is_vector_value(*v)) {
        std::vector<float> vec;
        vec.reserve(v->as_array().size());
        for (const JsonValue& e : v->as_array()) vec.push_back(float(*e.number()));
        row.vectors.emplace_back(t.columns[size_t(m)], std::move(vec));
        continue;
      }
    }
    if (!first) out.push_back(',');
    first = false;
    if (m == InsertTemplate::kCollectionMember) {
      out.append("\"_collection\":");
      write_json_string(out, t.collection);
    } else if (m == InsertTemplate::kIdMember) {
      out.append("\"_id\":");
      write_json_string(out, row.slug);
    } else {
      write_json_string(out, t.columns[size_t(m)]);
      out.push_back(':');
      write_column_value(*v, out);
    }
  }
  out.push_back('}');
  // The reader lists vectors in column order.
  if (row.vectors.size() > 1) {
    std::vector<std::pair<std::string, std::vector<float>>> ordered;
    for (const std::string& c : t.columns)
      for (auto& e : row.vectors)
        if (e.first == c) ordered.push_back(std::move(e));
    row.vectors = std::move(ordered);
  }
  return row;
}

std::optional<InsertTemplate> read_template(std::string_view sql) {
  auto tokens = tokenize_sql(sql);
  if (!tokens || tokens->size() < 2) return std::nullopt;
  if (!(*tokens)[0].is_kw(Keyword::Insert) || !(*tokens)[1].is_kw(Keyword::Into)) return std::nullopt;
  Parser p(std::move(*tokens));
  p.advance();
  p.advance();
  InsertTemplate t;
  auto coll = parse_table_name(p);
  if (!coll || !p.eat(TokenKind::LParen)) return std::nullopt;
  t.collection = std::move(*coll);
  do {
    auto c = p.expect_name();
    if (!c) return std::nullopt;
    t.columns.push_back(std::move(*c));
  } while (p.eat(TokenKind::Comma));
  if (!p.eat(TokenKind::RParen) || !p.eat_kw(Keyword::Values) || !p.eat(TokenKind::LParen)) return std::nullopt;
  do {
    if (!p.peek().is(TokenKind::Param)) return std::nullopt;
    t.params.push_back(p.peek().param);
    p.advance();
  } while (p.eat(TokenKind::Comma));
  if (!p.eat(TokenKind::RParen) || !p.at_eof()) return std::nullopt;
  plan_direct_row(t);
  return t;
}

}  // namespace

namespace {

const InsertTemplate* find_template(Database& db, std::string_view sql) {
  if (!db.statement_cache) db.statement_cache = OwnedPart<StatementCache>(new StatementCache, &delete_cache);
  StatementCache& cache = *db.statement_cache;
  const std::optional<InsertTemplate>* entry = nullptr;
  if (cache.last_text && *cache.last_text == sql) {
    entry = cache.last_entry;
  } else {
    auto& entries = cache.entries;
    auto it = entries.find(absl_view(sql));
    if (it == entries.end()) {
      if (entries.size() >= kMaxEntries) entries.clear();
      it = entries.emplace(std::string(sql), read_template(sql)).first;
    }
    // Only this function changes the map, and it renews both pointers after every change.
    cache.last_text = &it->first;
    cache.last_entry = &it->second;
    entry = &it->second;
  }
  return *entry ? &**entry : nullptr;
}

QResult<Statement> bind_template(const InsertTemplate& t, std::vector<JsonValue>& params) {
  if (t.direct) {
    auto row = build_direct_row(t, params);
    if (!row) return std::unexpected(std::move(row.error()));
    return Statement(stmt::InsertOne{t.collection, std::move(*row)});
  }
  std::vector<JsonValue> values;
  values.reserve(t.params.size());
  for (uint64_t n : t.params) values.push_back(params[n - 1]);
  auto row = prepare_insert_row(t.collection, t.columns, std::move(values));
  if (!row) return std::unexpected(std::move(row.error()));
  return Statement(stmt::InsertOne{t.collection, std::move(*row)});
}

// Whether the row can be written straight into the store: nothing of the statement road
// (schema completion, the transaction queue, vectors, a stored creation time) applies.
bool takes_written_road(const Database& db, const InsertTemplate& t, const std::vector<JsonValue>& params) {
  if (!t.written_road || transaction_open(db) || find_table_schema(db, t.collection)) return false;
  for (uint64_t n : t.params) {
    if (params[n - 1].is_array()) return false;
  }
  return params[t.params[size_t(t.key_column)] - 1].is_string();
}

}  // namespace

std::optional<ExecResult> run_cached_insert(Database& db, std::string_view sql, std::vector<JsonValue>& params) {
  if (params.empty() || sql.size() > kMaxTextBytes) return std::nullopt;
  const InsertTemplate* t = find_template(db, sql);
  if (!t) return std::nullopt;
  for (uint64_t n : t->params) {
    if (n == 0 || n > params.size()) return ExecResult(std::unexpected(QueryError::param_out_of_range(n, params.size())));
  }
  if (!takes_written_road(db, *t, params)) {
    auto statement = bind_template(*t, params);
    if (!statement) return ExecResult(std::unexpected(std::move(statement.error())));
    return execute_statement(db, std::move(*statement));
  }
  StatementCache& cache = *db.statement_cache;
  const std::string& key = params[t->params[size_t(t->key_column)] - 1].as_string();
  std::string& slug = cache.slug;
  slug.assign(t->collection).push_back('/');
  slug.append(key);
  std::string& payload = cache.payload;
  payload.clear();
  cache.members.clear();
  write_plain_row(*t, params, slug, payload, &cache.members);
  RawObjectEnd end{payload.size() - 1, false};
  if (auto st = db.put_written(slug, payload, cache.members, end); !st) {
    return ExecResult(std::unexpected(store_error(st.error())));
  }
  // The buffers serve ordinary rows, not the longest one ever written.
  if (payload.capacity() > (size_t(1) << 16)) std::string().swap(payload);
  return ExecResult(1);
}

}  // namespace qd
