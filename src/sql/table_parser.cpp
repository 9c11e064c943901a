// CREATE TABLE and ALTER TABLE: column definitions with types, defaults and generated
// expressions, and the system columns every declared table gets.
#include <algorithm>
#include <string>

#include "format/system_members.h"
#include "sql/lexer.h"
#include "sql/literal.h"
#include "sql/statement_parser.h"
#include "sql/string_expr.h"
#include "util/variant_list.h"

namespace qd {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Columns named *_at or *_time are marked as time columns; the write stamps those declared
// TIMESTAMPTZ (a column of another type keeps what its rows hold).
void apply_name_rule(FieldDef& def) {
  if (ends_with(def.name, "_at") || ends_with(def.name, "_time")) {
    def.is_timestamptz = true;
    def.default_now = true;
  }
}

// Default, then generated clause, then the name rule, shared by both statements.
QResult<void> read_column_tail(Parser& p, FieldDef& def) {
  apply_name_rule(def);
  if (auto r = parse_column_default(p, def); !r) return r;
  QD_ASSIGN_OR_RETURN(auto gen, parse_generated_clause(p));
  def.generated = std::move(gen);
  return {};
}

// A row's key is the text of its slug, so a `_key` of another type would refuse every row.
QResult<void> check_key_column_type(std::string_view name, ColumnType ty) {
  if (name != "_key" || ty == ColumnType::Text) return {};
  return std::unexpected(QueryError::invalid_value(
      "the _key column is TEXT: a row's key is the text of its slug after the collection"));
}

// A schema change may not touch a system member's column: the rows would still carry
// what the system writes there, under the old name and kind.
QResult<void> check_column_not_system(std::string_view verb, std::string_view name) {
  if (!is_system_member(name)) return {};
  return std::unexpected(QueryError::invalid_value(system_column_refusal(verb, name)));
}

// A column's name and type.
QResult<FieldDef> parse_column_head(Parser& p) {
  FieldDef def;
  QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
  def.name = std::move(name);
  QD_ASSIGN_OR_RETURN(auto ty, parse_column_type(p));
  def.ty = ty;
  QD_TRY(check_key_column_type(def.name, def.ty));
  return def;
}

// A declared column of a system member is taken only as what the system writes there (the
// text of _key, _id and _collection, the clock stamps' integers), with no value of its own: a
// generated or defaulted _collection or _id wrote the row into another table, and one of
// another type refused every INSERT. ADD COLUMN takes none but _key, which every table holds.
QResult<void> check_system_column(const FieldDef& def, bool adding) {
  auto member = system_member(def.name);
  if (!member) return {};
  bool text = member == SystemMember::Key || member == SystemMember::Id || member == SystemMember::Collection;
  std::string_view kind = text ? "TEXT" : "INTEGER";
  bool own_value = def.generated || (member != SystemMember::Key && (def.default_uuid4 || def.default_uuid5));
  if (adding && member != SystemMember::Key) {
    return std::unexpected(QueryError::invalid_value(system_column_refusal("ADD COLUMN", def.name)));
  }
  if (own_value || def.ty != (text ? ColumnType::Text : ColumnType::Integer)) {
    std::string msg = "column " + def.name + " is a system member: declare it only as `" + def.name + " " +
                      std::string(kind) + (member == SystemMember::Key ? " PRIMARY KEY" : "") +
                      "`, with no GENERATED or DEFAULT; the system writes it into every row";
    return std::unexpected(QueryError::invalid_value(std::move(msg)));
  }
  return {};
}

QResult<FieldDef> parse_column_definition(Parser& p) {
  QD_ASSIGN_OR_RETURN(FieldDef def, parse_column_head(p));
  if (def.name == "_key" && p.at_kw(Keyword::Primary)) {
    p.advance();
    QD_TRY(p.expect_keyword(Keyword::Key, "KEY"));
    def.is_primary_key = true;
  }
  QD_TRY(read_column_tail(p, def));
  QD_TRY(check_column_declaration(def));
  return def;
}

FieldDef time_column(const char* name) {
  FieldDef d;
  d.name = name;
  d.ty = ColumnType::Integer;
  d.default_now = true;
  return d;
}

}  // namespace

QResult<void> check_column_declaration(const FieldDef& def, bool adding) {
  if (def.is_primary_key && def.name != "_key") {
    return std::unexpected(QueryError::invalid_value("PRIMARY KEY is only for the _key column: a table's key is its _key"));
  }
  QD_TRY(check_key_column_type(def.name, def.ty));
  return check_system_column(def, adding);
}

bool has_key_column(const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields)
    if (f.name == "_key") return true;
  return false;
}

QResult<ColumnType> parse_column_type(Parser& p) {
  QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
  std::string u = to_ascii_upper(name);
  if (u == "TEXT") return ColumnType::Text;
  if (u == "INTEGER") return ColumnType::Integer;
  if (u == "REAL") return ColumnType::Real;
  if (u == "BOOLEAN" || u == "BOOL") return ColumnType::Bool;
  if (u == "TIMESTAMPTZ") return ColumnType::Timestamptz;
  if (u == "GEO") return ColumnType::Geo;
  if (u == "VECTOR") return ColumnType::Vector;
  if (u == "JSON") return ColumnType::Json;
  return std::unexpected(
      QueryError::expected("TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON", name));
}

QResult<void> parse_column_default(Parser& p, FieldDef& def) {
  if (!p.eat_kw(Keyword::Default)) return {};
  if (p.peek().is_ident_upper("UUIDV4")) {
    p.advance();
    if (auto r = p.expect_lparen(); !r) return r;
    if (auto r = p.expect_rparen(); !r) return r;
    def.default_uuid4 = true;
    return {};
  }
  if (p.peek().is_ident_upper("UUIDV5")) {
    p.advance();
    if (auto r = p.expect_lparen(); !r) return r;
    QD_ASSIGN_OR_RETURN(auto ns, parse_uuid_namespace(p));
    if (auto r = p.expect_comma(); !r) return r;
    QD_ASSIGN_OR_RETURN(auto name, p.expect_string());
    if (auto r = p.expect_rparen(); !r) return r;
    def.default_uuid5 = std::make_pair(std::move(ns), std::move(name));
    return {};
  }
  // Refused here, saying what DEFAULT takes: left for the caller, `DEFAULT 0` failed at the 0
  // as a stray token, which reads as a typo rather than as a form the dialect lacks.
  return std::unexpected(QueryError::invalid_value(
      "DEFAULT takes only UUIDV4() or UUIDV5(namespace, name), got `" + p.peek().display() +
      "`: a column keeps no other default value; write the value in each INSERT"));
}

namespace {

// A generated column is computed on every write of its row, and its text is read again at
// every open: a deep nesting costs each of them, and no column needs it.
constexpr size_t kMaxGeneratedDepth = 32;

// The calls on the longest way from the top of `e` to a member or a constant.
size_t str_expr_depth(const StrExpr& e) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Lower>) {
          return 1 + str_expr_depth(*v.arg);
        } else if constexpr (requires { v.items; }) {
          size_t deepest = 0;
          for (const StrExpr& a : v.items) deepest = std::max(deepest, str_expr_depth(a));
          return 1 + deepest;
        } else {
          return 0;
        }
      },
      e.base());
}

constexpr std::string_view kGeneratedTakes =
    ": its expression is one a select list reads over the row's members: members, constants, ||, CONCAT, "
    "CONCAT_WS, COALESCE and the scalar functions (LOWER, UPPER, LENGTH, TRIM, REPLACE, SUBSTRING, YEAR ... DOW, "
    "DATE_TRUNC)";

QueryError gen_form_refused(std::string_view form) {
  return QueryError::invalid_value(std::string(form) + " is not supported in a generated column" +
                                   std::string(kGeneratedTakes));
}

// What a select list reads that a generated column cannot hold: a value kept with the table
// must follow from the row alone, and the same row must give it again at every write.
QResult<void> check_generated_forms(const StrExpr& e) {
  if (const auto* l = std::get_if<strx::Lit>(&e); l && !l->shown.empty()) {
    return std::unexpected(QueryError::invalid_value(
        "a parameter (" + l->shown + ") is not supported in a generated column: the expression is kept with the "
        "table and the bound value is not; write the value itself"));
  }
  if (const auto* c = std::get_if<strx::Call>(&e)) {
    if (c->name == "NOW" || c->name == "AGE_DAYS" || c->name == "AGE_HOURS" || c->name == "UUIDV4") {
      return std::unexpected(QueryError::invalid_value(
          c->name + "(...) is not supported in a generated column: its value " +
          (c->name == "UUIDV4" ? "differs at every call" : "follows the clock") +
          ", and a generated column's value follows from the row alone"));
    }
  }
  QResult<void> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, strx::Lower>) {
          out = check_generated_forms(*v.arg);
        } else if constexpr (requires { v.items; }) {
          for (const StrExpr& x : v.items) {
            if (out) out = check_generated_forms(x);
          }
        }
      },
      e.base());
  return out;
}

}  // namespace

QResult<StrExpr> parse_generated_expr(Parser& p) {
  // The forms the reader refuses as an argument, refused here naming the generated column.
  const Token& t = p.peek();
  if (t.is_kw(Keyword::Case)) return std::unexpected(gen_form_refused("CASE"));
  if ((t.is(TokenKind::Ident) || t.is(TokenKind::Kw)) && p.peek_at(1).is(TokenKind::LParen)) {
    const std::string u = to_ascii_upper(t.is(TokenKind::Kw) ? std::string(keyword_text(t.kw)) : t.text);
    if (!is_scalar_function(u)) return std::unexpected(gen_form_refused(u + "(...)"));
  }
  QD_ASSIGN_OR_RETURN(StrExpr e, parse_string_expr(p, TermNames::Bare));
  if (std::string_view op = p.arithmetic_operator(); !op.empty())
    return std::unexpected(gen_form_refused("arithmetic (" + std::string(op) + ")"));
  QD_TRY(check_generated_forms(e));
  if (str_expr_depth(e) > kMaxGeneratedDepth) {
    return std::unexpected(QueryError::invalid_value("a generated column's expression nests more than " +
                                                     std::to_string(kMaxGeneratedDepth) + " calls deep"));
  }
  return e;
}

QResult<StrExpr> read_generated_text(std::string_view text) {
  QD_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize_checked(text));
  Parser p(std::move(tokens));
  QD_ASSIGN_OR_RETURN(StrExpr e, parse_generated_expr(p));
  if (!p.at_eof()) return std::unexpected(p.error_got("the end of a generated column's expression"));
  return e;
}

QResult<std::optional<StrExpr>> parse_generated_clause(Parser& p) {
  if (!p.peek().is_ident_upper("GENERATED")) return std::optional<StrExpr>{};
  p.advance();
  if (p.peek().is_ident_upper("ALWAYS")) p.advance();
  QD_TRY(p.expect_keyword(Keyword::As, "AS"));
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(StrExpr e, parse_generated_expr(p));
  QD_TRY(p.expect_rparen());
  if (p.peek().is_ident_upper("STORED")) p.advance();
  return std::optional<StrExpr>(std::move(e));
}

QResult<Statement> parse_create_table(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Table, "TABLE"));
  QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));
  std::vector<FieldDef> declared;
  QD_TRY(p.paren_list([&]() -> QResult<void> {
    QD_ASSIGN_OR_RETURN(auto def, parse_column_definition(p));
    declared.push_back(std::move(def));
    return {};
  }));

  TableSchema schema;
  schema.collection = coll;
  if (!has_key_column(declared)) {
    FieldDef key;
    key.name = "_key";
    key.ty = ColumnType::Text;
    key.is_primary_key = true;
    key.default_uuid4 = true;
    schema.fields.push_back(std::move(key));
  }
  for (FieldDef& d : declared) schema.fields.push_back(std::move(d));
  schema.indexes = IndexHint::new_default();
  schema.fields.push_back(time_column("_created_unix"));
  schema.fields.push_back(time_column("_updated_unix"));
  return Statement(stmt::CreateTable{std::move(coll), std::move(schema)});
}

QResult<Statement> parse_alter_table(Parser& p) {
  QD_TRY(p.expect_keyword(Keyword::Table, "TABLE"));
  QD_ASSIGN_OR_RETURN(auto coll, parse_table_name(p));

  auto done = [&](AlterTableOp op) -> QResult<Statement> {
    QD_TRY(check_alter_op(op));
    return Statement(stmt::AlterTable{std::move(coll), std::move(op)});
  };

  if (p.eat_kw(Keyword::Drop)) {
    p.eat_kw(Keyword::Column);
    bool if_exists = false;
    if (p.eat_kw(Keyword::If)) {
      QD_TRY(p.expect_keyword(Keyword::Exists, "EXISTS"));
      if_exists = true;
    }
    QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
    return done(alter::DropColumn{std::move(name), if_exists});
  }
  if (p.eat_kw(Keyword::Alter)) {
    p.eat_kw(Keyword::Column);
    QD_ASSIGN_OR_RETURN(auto name, p.expect_name());
    QD_ASSIGN_OR_RETURN(auto word, p.expect_name());
    if (to_ascii_upper(word) != "TYPE") return std::unexpected(QueryError::expected("TYPE", word));
    QD_ASSIGN_OR_RETURN(auto ty, parse_column_type(p));
    return done(alter::AlterColumnType{std::move(name), ty});
  }
  if (p.eat_kw(Keyword::Rename)) {
    if (p.eat_kw(Keyword::Column)) {
      QD_ASSIGN_OR_RETURN(auto from, p.expect_name());
      QD_TRY(p.expect_keyword(Keyword::To, "TO"));
      QD_ASSIGN_OR_RETURN(auto to, p.expect_name());
      return done(alter::RenameColumn{std::move(from), std::move(to)});
    }
    if (p.eat_kw(Keyword::To)) {
      QD_ASSIGN_OR_RETURN(auto to, parse_table_name(p));
      return done(alter::RenameTable{std::move(to)});
    }
    return std::unexpected(p.error_got("COLUMN or TO"));
  }
  if (p.eat_kw(Keyword::Add)) {
    p.eat_kw(Keyword::Column);
    QD_ASSIGN_OR_RETURN(FieldDef def, parse_column_head(p));
    // Refused rather than taken: no write checks either constraint, so NULLs and repeated
    // values went in under a declaration that said otherwise.
    if (p.at_kw(Keyword::Not)) {
      return std::unexpected(
          QueryError::invalid_value("NOT NULL is not supported: a column takes null and missing values"));
    }
    if (p.eat_kw(Keyword::Primary)) {
      QD_TRY(p.expect_keyword(Keyword::Key, "KEY"));
      def.is_primary_key = true;
    }
    QD_TRY(read_column_tail(p, def));
    return done(alter::AddColumn{std::move(def)});
  }
  return std::unexpected(p.error_got("ADD, DROP, RENAME, or ALTER"));
}

QResult<void> check_alter_op(const AlterTableOp& op) {
  return std::visit(
      Overloaded{
          [](const alter::AddColumn& a) -> QResult<void> {
            return check_column_declaration(a.def, /*adding=*/true);
          },
          [](const alter::DropColumn& d) { return check_column_not_system("DROP COLUMN", d.name); },
          [](const alter::RenameColumn& r) -> QResult<void> {
            QD_TRY(check_column_not_system("RENAME COLUMN", r.old_name));
            return check_column_not_system("RENAME COLUMN to", r.new_name);
          },
          [](const alter::RenameTable&) -> QResult<void> { return {}; },
          [](const alter::AlterColumnType& t) -> QResult<void> {
            QD_TRY(check_key_column_type(t.name, t.ty));  // _key stays TEXT, which changes nothing
            if (t.name != "_key") QD_TRY(check_column_not_system("ALTER COLUMN", t.name));
            return {};
          },
      },
      op.base());
}

}  // namespace qd
