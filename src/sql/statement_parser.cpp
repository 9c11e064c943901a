// parse_statement: the text-level view forms, the dispatch on the first keyword, and the
// small forms read here (DROP, REINDEX, BEGIN, COMMIT, ROLLBACK, COMPACT, SET).
#include "sql/statement_parser.h"

#include <string>

#include "sql/lexer.h"
#include "util/unicode.h"

namespace qd {

namespace {

constexpr std::string_view kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// ---- Text helpers ----

// White space trimmed and trailing ";" removed, until neither is left.
std::string_view trim_statement(std::string_view s) {
  for (;;) {
    std::string_view t = trim_white_space(s);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

// The first `n` words of s, as views into it.
std::vector<std::string_view> first_words(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  size_t i = skip_white_space(s, 0);
  while (i < s.size() && out.size() < n) {
    size_t e = skip_word(s, i);
    out.push_back(s.substr(i, e - i));
    i = skip_white_space(s, e);
  }
  return out;
}

// Characters an identifier is made of, as the lexer reads them.
bool is_word_char_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return is_ascii_alnum(char(c)) || c == '_' || c == '/';
  }
  Utf8Char u = utf8_decode(s, i);
  *len = u.len;
  return is_alphanumeric(u.cp);
}

size_t ident_end(std::string_view s, size_t i) {
  size_t len = 0;
  while (i < s.size() && is_word_char_at(s, i, &len)) i += len;
  return i;
}

// "expected {what}, got `{first token of rest}`", or the lexer's own error for the rest.
QueryError unexpected_text(std::string_view what, std::string_view rest) {
  auto toks = tokenize_sql(rest);
  if (!toks) return toks.error();
  if (toks->front().is(TokenKind::Eof)) return QueryError::unexpected_eof(std::string(what));
  return QueryError::expected(std::string(what), toks->front().display());
}

// Fails with "expected end of input" when `rest` holds any token.
QResult<void> expect_text_end(std::string_view rest) {
  QD_ASSIGN_OR_RETURN(auto toks, tokenize_sql(rest));
  if (!toks.front().is(TokenKind::Eof)) {
    return std::unexpected(QueryError::expected("end of input", toks.front().display()));
  }
  return {};
}

// CREATE MATERIALIZED VIEW name [[WITH] AUTOINDEX] AS query. `after_view` is the byte
// position just after the word VIEW in `text`. The name is the token after VIEW and the
// query starts after the AS word that follows it, so names such as as_of or v_autoindex
// read as written. nullopt when no AS follows: the caller lets the token parser report it.
// The view name at byte `i` of `text` (after blanks), bare or double-quoted, and the byte
// position just after it. CREATE and REFRESH read it alike; a single-quoted text is refused,
// as every name reader refuses it.
QResult<std::pair<std::string, size_t>> read_view_name(std::string_view text, size_t i) {
  i = skip_white_space(text, i);
  if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
    // A quote written twice inside is one quote of the name, as the lexer reads it.
    const char quote = text[i];
    std::string name;
    size_t at = i + 1;
    for (;;) {
      size_t close = text.find(quote, at);
      if (close == std::string_view::npos) return std::unexpected(unexpected_text("view name", text.substr(i)));
      name.append(text.substr(at, close - at));
      if (close + 1 < text.size() && text[close + 1] == quote) {
        name.push_back(quote);
        at = close + 2;
        continue;
      }
      if (quote == '\'') return std::unexpected(quoted_text_as_name(name));
      return std::make_pair(std::move(name), close + 1);
    }
  }
  size_t e = ident_end(text, i);
  if (e == i) return std::unexpected(unexpected_text("view name", text.substr(i)));
  if (eq_ignore_ascii_case(text.substr(i, e - i), "all")) return std::unexpected(bare_all_as_table());
  return std::make_pair(std::string(text.substr(i, e - i)), e);
}

std::optional<QResult<Statement>> parse_create_view(std::string_view text, size_t after_view) {
  stmt::CreateMaterializedView view;
  auto read = read_view_name(text, after_view);
  if (!read) return QResult<Statement>(std::unexpected(read.error()));
  view.name = std::move(read->first);
  size_t i = read->second;
  bool with = false;
  for (;;) {
    i = skip_white_space(text, i);
    if (i >= text.size()) return std::nullopt;
    size_t e = ident_end(text, i);
    std::string_view word = text.substr(i, e - i);
    if (e > i && eq_ignore_ascii_case(word, "as")) {
      // WITH names what follows it; alone it would be dropped without a word.
      if (with && !view.autoindex)
        return QResult<Statement>(std::unexpected(QueryError::invalid_value(
            "WITH in CREATE MATERIALIZED VIEW takes AUTOINDEX (WITH AUTOINDEX AS ...); drop the bare WITH")));
      view.query = std::string(trim_white_space(text.substr(e)));
      return QResult<Statement>(Statement(std::move(view)));
    }
    // A word written twice is refused, as a clause given twice is.
    bool* seen = nullptr;
    if (e > i && eq_ignore_ascii_case(word, "autoindex")) seen = &view.autoindex;
    else if (e > i && eq_ignore_ascii_case(word, "with")) seen = &with;
    else return QResult<Statement>(std::unexpected(unexpected_text("AS", text.substr(i))));
    if (*seen) return QResult<Statement>(std::unexpected(given_twice(to_ascii_upper(word))));
    // WITH names the AUTOINDEX after it; one after AUTOINDEX names nothing.
    if (seen == &with && view.autoindex)
      return QResult<Statement>(std::unexpected(QueryError::invalid_value(
          "WITH in CREATE MATERIALIZED VIEW comes before AUTOINDEX (WITH AUTOINDEX AS ...); drop the WITH after AUTOINDEX")));
    *seen = true;
    i = e;
  }
}

// REFRESH [MATERIALIZED] VIEW name: nullopt when the text is not of that shape.
std::optional<QResult<Statement>> parse_refresh_view(std::string_view text) {
  auto words = first_words(text, 4);
  if (words.size() < 3 || !eq_ignore_ascii_case(words[0], "refresh")) return std::nullopt;
  size_t name_at;
  if (eq_ignore_ascii_case(words[1], "view")) {
    name_at = 2;
  } else if (eq_ignore_ascii_case(words[1], "materialized") && eq_ignore_ascii_case(words[2], "view") &&
             words.size() >= 4) {
    name_at = 3;
  } else {
    return std::nullopt;
  }
  const size_t after_view = size_t(words[name_at - 1].data() + words[name_at - 1].size() - text.data());
  auto read = read_view_name(text, after_view);
  if (!read) return QResult<Statement>(std::unexpected(read.error()));
  size_t end = read->second;
  while (end < text.size() && text[end] == ';') ++end;
  // Words after the name would otherwise be dropped without a word.
  if (auto r = expect_text_end(text.substr(end)); !r) return QResult<Statement>(std::unexpected(r.error()));
  return QResult<Statement>(Statement(stmt::RefreshMaterializedView{std::move(read->first)}));
}

// ---- Token-level small forms ----

std::optional<IndexMethod> method_from_lower(std::string_view m) { return index_method_from_name(m); }

QResult<bool> parse_if_exists(Parser& p) {
  if (!p.eat_kw(Keyword::If)) return false;
  if (!p.at_kw(Keyword::Exists)) return std::unexpected(p.error_got("EXISTS"));
  p.advance();
  return true;
}

QResult<Statement> parse_drop(Parser& p) {
  p.advance();  // DROP
  if (p.eat_kw(Keyword::Table)) {
    QD_ASSIGN_OR_RETURN(auto ie, parse_if_exists(p));
    QD_ASSIGN_OR_RETURN(auto name, parse_table_name(p));
    return Statement(stmt::DropTable{std::move(name), ie});
  }
  if (p.eat_kw(Keyword::Index)) {
    QD_ASSIGN_OR_RETURN(auto ie, parse_if_exists(p));
    // Index names are not stored, so an index is dropped by what declared it.
    if (!p.at_kw(Keyword::On)) {
      return std::unexpected(QueryError::invalid_value(
          "DROP INDEX names the index by its declaration, not by a name: write DROP INDEX [IF EXISTS] ON table "
          "USING method (field)"));
    }
    QD_TRY(p.expect_keyword(Keyword::On, "ON"));
    QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));
    QD_TRY(p.expect_keyword(Keyword::Using, "USING"));
    QD_ASSIGN_OR_RETURN(auto m, p.expect_name());
    std::string upper = to_ascii_upper(m);
    auto method = method_from_lower(to_ascii_lower(upper));
    if (!method) return std::unexpected(QueryError::expected("BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH", upper));
    QD_TRY(p.expect_lparen());
    QD_ASSIGN_OR_RETURN(auto field, p.expect_name());
    QD_TRY(p.expect_rparen());
    return Statement(stmt::DropIndex{std::move(coll), std::move(field), *method, ie});
  }
  return std::unexpected(p.error_got("TABLE or INDEX"));
}

QResult<Statement> parse_reindex(Parser& p) {
  p.advance();  // REINDEX
  QD_TRY(p.expect_keyword(Keyword::On, "ON"));
  QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));
  QD_TRY(p.expect_keyword(Keyword::Using, "USING"));
  QD_ASSIGN_OR_RETURN(auto m, p.expect_name());
  std::string lower = to_ascii_lower(m);
  auto method = method_from_lower(lower);
  if (!method) return std::unexpected(QueryError::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", lower));
  QD_ASSIGN_OR_RETURN(auto fields, p.paren_name_list());
  return Statement(stmt::Reindex{std::move(coll), std::move(fields), *method});
}

QResult<Statement> parse_set(Parser& p) {
  p.advance();  // SET
  QD_ASSIGN_OR_RETURN(auto opt, p.expect_name());
  std::string upper = to_ascii_upper(opt);
  if (upper != "WAL_FORMAT" && upper != "WAL_MODE" && upper != "WAL_SYNC" && upper != "MAX_MATCH_ROWS") {
    return std::unexpected(QueryError::expected("WAL_FORMAT, WAL_MODE, WAL_SYNC, or MAX_MATCH_ROWS", opt));
  }
  if (!p.at(TokenKind::Eq)) return std::unexpected(p.error_got("="));
  p.advance();
  if (upper == "MAX_MATCH_ROWS") {
    QD_ASSIGN_OR_RETURN(auto rows, p.expect_non_negative_int("MAX_MATCH_ROWS"));
    return Statement(stmt::SetMaxMatchRows{rows});
  }
  QD_ASSIGN_OR_RETURN(auto val, p.expect_word());
  std::string v = to_ascii_lower(val);
  if (upper == "WAL_FORMAT") {
    if (v == "json") return Statement(stmt::SetWalFormat{false});
    if (v == "binary") return Statement(stmt::SetWalFormat{true});
    return std::unexpected(QueryError::expected("json or binary", v));
  }
  if (upper == "WAL_MODE") {
    if (v == "physical") return Statement(stmt::SetWalMode{false});
    if (v == "logical") return Statement(stmt::SetWalMode{true});
    return std::unexpected(QueryError::expected("physical or logical", v));
  }
  if (v == "full") return Statement(stmt::SetWalSync{0});
  if (v == "barrier") return Statement(stmt::SetWalSync{1});
  if (v == "os") return Statement(stmt::SetWalSync{2});
  return std::unexpected(QueryError::expected("full, barrier, or os", v));
}

// BEGIN, COMMIT, ROLLBACK take the optional standard noise word TRANSACTION or WORK.
Statement transaction_statement(Parser& p, Statement s) {
  p.advance();
  if (p.peek().is_ident_upper("TRANSACTION") || p.peek().is_ident_upper("WORK")) p.advance();
  return s;
}

QResult<Statement> dispatch(Parser& p) {
  const Token& first = p.peek();
  if (first.is(TokenKind::Eof)) return std::unexpected(QueryError::unexpected_eof(std::string(kStatementWords)));
  if (!first.is(TokenKind::Kw)) return std::unexpected(p.error_got(kStatementWords));
  switch (first.kw) {
    case Keyword::Insert:
      p.advance();
      if (p.at_kw(Keyword::Into)) return parse_insert_values(p);
      if (p.at(TokenKind::LParen)) return parse_insert_edges(p);
      return std::unexpected(p.error_expected("INTO or ("));
    case Keyword::Delete:
      p.advance();
      if (p.at_kw(Keyword::From)) return parse_delete(p);
      if (p.at(TokenKind::LParen)) return parse_delete_edges(p);
      return std::unexpected(p.error_expected("FROM or ("));
    case Keyword::Update:
      if (p.peek_at(1).is(TokenKind::LParen)) return parse_update_edge(p);
      return parse_update(p);
    case Keyword::Match:
      return parse_insert_from_match(p);
    case Keyword::Create:
      p.advance();
      if (p.at_kw(Keyword::Index)) return parse_create_index(p);
      return parse_create_table(p);
    case Keyword::Alter:
      p.advance();
      return parse_alter_table(p);
    case Keyword::Drop:
      return parse_drop(p);
    case Keyword::Reindex:
      return parse_reindex(p);
    case Keyword::Set:
      return parse_set(p);
    case Keyword::Begin:
      return transaction_statement(p, stmt::Begin{});
    case Keyword::Commit:
      return transaction_statement(p, stmt::Commit{});
    case Keyword::Rollback:
      return transaction_statement(p, stmt::Rollback{});
    case Keyword::Compact:
      p.advance();
      return Statement(stmt::Compact{});
    default:
      return std::unexpected(p.error_got(kStatementWords));
  }
}

}  // namespace

QResult<std::string> parse_table_name(Parser& p) {
  auto first = p.expect_table_name();
  if (!first) return first;
  if (!p.eat(TokenKind::Dot)) return first;
  auto second = p.expect_name();
  if (!second) return second;
  if (!eq_ignore_ascii_case(*first, "public")) return std::unexpected(QueryError::schema_not_found(*first));
  return second;
}

const JsonValue* find_key_property(const std::vector<std::pair<std::string, JsonValue>>& props) {
  for (const auto& [k, v] : props)
    if (k == "_key") return &v;
  return nullptr;
}

QResult<Statement> parse_statement(std::string_view text, std::vector<JsonValue> params) {
  // The text-level view forms below read names and the view's query without the lexer, so
  // the whole text is lexed first: its errors (an unclosed quote) refuse every form alike.
  QD_ASSIGN_OR_RETURN(auto tokens, tokenize_checked(text));
  QD_TRY(check_param_count(tokens, params.size()));
  std::string_view trimmed = trim_statement(text);
  auto words = first_words(trimmed, 4);
  if (words.size() >= 4 && eq_ignore_ascii_case(words[0], "create") &&
      eq_ignore_ascii_case(words[1], "materialized") && eq_ignore_ascii_case(words[2], "view")) {
    size_t after_view = size_t(words[2].data() + words[2].size() - trimmed.data());
    if (auto r = parse_create_view(trimmed, after_view)) return std::move(*r);
  }
  if (auto r = parse_refresh_view(trimmed)) return std::move(*r);

  Parser p(std::move(tokens), std::move(params));
  auto s = dispatch(p);
  if (!s) return s;
  // A complete statement followed by more text would otherwise drop that text silently
  // (a misspelt WHERE turning a filtered DELETE into a full one).
  if (!p.at_eof()) return std::unexpected(QueryError::expected("end of input", p.peek().display()));
  s->written = written_numbers(p.tokens(), p.now_texts());
  return s;
}

}  // namespace qd
