#include "exec/statement_cache.h"

#include <algorithm>
#include <utility>

#include "core/database.h"
#include "exec/dml_support.h"
#include "exec/statement_exec.h"
#include "exec/table_schema.h"
#include "exec/transaction.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/statement_parser.h"
#include "util/json_raw.h"

namespace qd {

namespace {

// Enough for the few statement texts a program repeats; a program that builds every text
// anew only refills it.
constexpr size_t kMaxEntries = 256;
// Longer texts are not worth keeping: they are not the repeated one-row shape.
constexpr size_t kMaxTextBytes = 4096;

void delete_cache(StatementCache* c) { delete c; }

void plan_template_row(InsertTemplate& t) {
  if (t.columns.size() != t.params.size()) return;  // the row preparation reports it
  t.plan = plan_direct_row(t.columns);
  if (!t.plan) return;
  t.written_road = t.plan->key_column >= 0;
  for (const std::string& c : t.columns) {
    if (c == "_created_unix" || json_string_needs_escape(c)) t.written_road = false;
  }
  for (int m : t.plan->member_order) {
    std::string head;
    write_json_string(head, direct_member_name(t.columns, m));
    head.push_back(':');
    t.member_heads.push_back(std::move(head));
  }
  write_json_string(t.collection_json, t.collection);
}

// The payload of a row: every member after its fixed head, in member order. With `vectors`
// given, a value that is a non-empty list of numbers also goes there (as the INSERT reader
// takes it); `members`, when given (only for names without
// escapes), receives each written member's name and value range.
void write_row(const InsertTemplate& t, const std::vector<JsonValue>& params, std::string_view slug, std::string& out,
               std::vector<RawMemberSlice>* members, std::vector<PendingVector>* vectors) {
  bool first = true;
  const std::vector<int>& order = t.plan->member_order;
  for (size_t i = 0; i < order.size(); ++i) {
    int m = order[i];
    const JsonValue* v = m >= 0 ? &params[t.params[size_t(m)] - 1] : nullptr;
    if (vectors && v && writes_vector(*v)) vectors->push_back(pending_vector(t.columns[size_t(m)], *v));
    out.push_back(first ? '{' : ',');
    first = false;
    const std::string& head = t.member_heads[i];
    out.append(head);
    size_t begin = out.size();
    if (m == DirectRowPlan::kCollection) out.append(t.collection_json);
    else if (m == DirectRowPlan::kId) write_json_string(out, slug);
    else v->write_json(out);  // a bound value keeps its kind
    // The name as written in the head: members are asked for only when no name has escapes.
    if (members) members->push_back(RawMemberSlice{std::string_view(head).substr(1, head.size() - 3), begin, out.size()});
  }
  out.push_back('}');
}

// The bound _key value of a template with a _key column.
const JsonValue& key_value(const InsertTemplate& t, const std::vector<JsonValue>& params) {
  return params[t.params[size_t(t.plan->key_column)] - 1];
}

// The row's slug: the collection and the key joined by "/".
void write_slug(const InsertTemplate& t, std::string_view key, std::string& slug) {
  slug.reserve(t.collection.size() + 1 + key.size());
  slug.assign(t.collection).push_back('/');
  slug.append(key);
}

QResult<InsertRow> build_direct_row(const InsertTemplate& t, const std::vector<JsonValue>& params) {
  InsertRow row;
  if (t.plan->key_column >= 0) {
    const JsonValue& k = key_value(t, params);
    QD_TRY(check_insert_key(k));
    write_slug(t, k.as_string(), row.slug);
  }
  std::string& out = row.payload;
  // Room for the usual row (short values) in one allocation.
  size_t room = 24 + 2 * t.collection.size() + 2 * row.slug.size();
  for (size_t i = 0; i < t.columns.size(); ++i) {
    room += t.columns[i].size() + 8;
    const JsonValue& v = params[t.params[i] - 1];
    if (v.is_string()) room += v.as_string().size();
  }
  out.reserve(room);
  write_row(t, params, row.slug, out, nullptr, &row.vectors);
  // The reader lists vectors in column order.
  if (row.vectors.size() > 1) {
    std::vector<PendingVector> ordered;
    for (const std::string& c : t.columns)
      for (auto& e : row.vectors)
        if (e.field == c) ordered.push_back(std::move(e));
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
  if (!coll) return std::nullopt;
  t.collection = std::move(*coll);
  t.collection_hash = collection_hash_of(t.collection);
  auto columns = p.paren_name_list();
  // Columns the statement's own parse refuses are left to it.
  if (!columns || !check_insert_columns(*columns) || !p.eat_kw(Keyword::Values)) return std::nullopt;
  t.columns = std::move(*columns);
  // Only a row of bare parameters is a template.
  auto params = p.paren_list([&]() -> QResult<void> {
    if (!p.peek().is(TokenKind::Param)) return std::unexpected(p.error_got("$n"));
    t.params.push_back(p.peek().param);
    p.advance();
    return {};
  });
  if (!params || !p.at_eof()) return std::nullopt;
  plan_template_row(t);
  return t;
}

const InsertTemplate* find_template(Database& db, std::string_view sql) {
  if (!db.statement_cache()) db.set_statement_cache(OwnedPart<StatementCache>(new StatementCache, &delete_cache));
  StatementCache& cache = *db.statement_cache();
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
  if (t.plan) {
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
bool takes_written_road(Database& db, const InsertTemplate& t, const std::vector<JsonValue>& params) {
  if (!t.written_road || transaction_open(db) || db.catalog().columns_of(t.collection)) return false;
  // A table keeping rows under other slugs (a put's `_collection`, a rename) keys each row as
  // the statement road does.
  if (db.keeps_other_prefixes_writing(t.collection_hash)) return false;
  for (uint64_t n : t.params) {
    if (params[n - 1].is_array()) return false;
  }
  return check_insert_key(key_value(t, params)).has_value();
}

}  // namespace

std::optional<ExecCount> run_cached_insert(Database& db, std::string_view sql, std::vector<JsonValue>& params) {
  if (params.empty() || sql.size() > kMaxTextBytes) return std::nullopt;
  const InsertTemplate* t = find_template(db, sql);
  if (!t) return std::nullopt;
  for (uint64_t n : t->params) {
    if (n == 0 || n > params.size()) return ExecCount(std::unexpected(QueryError::param_out_of_range(n, params.size())));
  }
  // A value no parameter reads: the statement's own parse refuses it.
  if (!check_param_numbers(t->params, params.size())) return std::nullopt;
  LogTextsScope texts(db, kInsertLogTexts);
  if (!takes_written_road(db, *t, params)) {
    auto statement = bind_template(*t, params);
    if (!statement) return ExecCount(std::unexpected(std::move(statement.error())));
    return execute_statement(db, std::move(*statement));
  }
  StatementCache& cache = *db.statement_cache();
  std::string& slug = cache.slug;
  write_slug(*t, key_value(*t, params).as_string(), slug);
  if (auto ok = check_same_collection(db.node_data(node_id_of(slug)).get(), t->collection, slug); !ok) {
    return ExecCount(std::unexpected(std::move(ok.error())));
  }
  std::string& payload = cache.payload;
  payload.clear();
  cache.members.clear();
  write_row(*t, params, slug, payload, &cache.members, nullptr);
  RawObjectEnd end{payload.size() - 1, false};
  if (auto st = db.put_written(slug, payload, cache.members, end); !st) {
    return ExecCount(std::unexpected(store_error(st.error())));
  }
  // The buffers serve ordinary rows, not the longest one ever written.
  if (payload.capacity() > (size_t(1) << 16)) std::string().swap(payload);
  return ExecCount(1);
}

}  // namespace qd
