// Test-only text form of Statement, so that statement tests compare one line of text per
// case. Step lists use their JSON form, a generated expression its text; the rest is ad hoc.
// Expected texts may write #{text} for the decimal SeaHash of text (node ids, collection
// hashes), expanded by expand_hashes.
#pragma once
#include <string>
#include <variant>

#include "query/step_json.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "sql/string_expr.h"
#include "util/json.h"
#include "util/seahash.h"
#include "test_support.h"

namespace qd::test {

using test::expand_hashes;  // from test_support.h

// Joins assignments as field=JSON, comma-separated with no spaces. For example a=1 and b='x' give
// a=1,b="x". An empty list gives an empty string.
inline std::string render_assignments(const std::vector<Assignment>& as) {
  std::string out;
  for (size_t i = 0; i < as.size(); ++i) {
    if (i) out += ",";
    out += as[i].field + "=" + as[i].value.to_json();
  }
  return out;
}

// An empty slug prints as "-", so every row starts with a slug token and then its payload. Each
// pending vector is appended as field=render_floats(data), separated by spaces.
inline std::string render_row(const InsertRow& r) {
  std::string out = (r.slug.empty() ? "-" : r.slug) + " " + r.payload;
  for (const PendingVector& v : r.vectors) out += " " + v.field + "=" + render_floats(v.data);
  return out;
}

// Indexes kNames by the enum's underlying value, so the array must list names in ColumnType's
// enumerator order. The precondition is that t is one of these eight values.
inline const char* column_type_name(ColumnType t) {
  static const char* const kNames[] = {"Text", "Integer", "Real", "Bool", "Timestamptz", "Geo", "Vector", "Json"};
  return kNames[size_t(t)];
}

// Appends flags in a fixed order: pk, tz, now, uuid4, uuid5(namespace,name), then gen=. For
// example, a TEXT column named created_at renders as created_at:Text tz now. The generated part is
// str_expr_sql's text, which GeneratedColumnEvaluation checks reads back as the same expression.
inline std::string render_field(const FieldDef& f) {
  std::string out = f.name + ":" + column_type_name(f.ty);
  if (f.is_primary_key) out += " pk";
  if (f.is_timestamptz) out += " tz";
  if (f.default_now) out += " now";
  if (f.default_uuid4) out += " uuid4";
  if (f.default_uuid5) out += " uuid5(" + f.default_uuid5->first + "," + f.default_uuid5->second + ")";
  if (f.generated) out += " gen=" + str_expr_sql(*f.generated);
  return out;
}

inline std::string render_list(const std::vector<std::string>& v) {
  std::string out = "[";
  // The ternary yields a const char*, and adding std::string v[i] picks std::string's operator+.
  // This concatenates rather than doing pointer arithmetic. An empty vector renders as "[]".
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

// Only the hash list is spelled out. Any non-empty range, fulltext, bm25, spatial, vector, search
// or build_versions list adds one " +other" marker. A test can therefore see that some other index
// exists, but not which. The default hint renders as hash=[_key].
inline std::string render_index_hint(const IndexHint& h) {
  std::string out = "hash=" + render_list(h.hash);
  if (!h.range.empty() || !h.fulltext.empty() || !h.bm25.empty() || !h.spatial.empty() ||
      !h.vector.empty() || !h.search.empty() || !h.build_versions.empty()) {
    out += " +other";
  }
  return out;
}

// Dispatches on the Statement variant through std::visit, with one overload per alternative.
// std::visit rejects a visitor that cannot take every alternative, so a new Statement kind without
// an overload here does not compile.
inline std::string render(const Statement& s) {
  struct R {
    std::string operator()(const stmt::InsertOne& x) const { return "InsertOne " + x.collection + " " + render_row(x.row); }
    std::string operator()(const stmt::InsertMany& x) const {
      std::string out = "InsertMany " + x.collection;
      for (const InsertRow& r : x.rows) out += " | " + render_row(r);
      return out;
    }
    // Step lists go through steps_to_json, so expected texts carry node and collection hashes.
    // Tests write them as #{...} for expand_hashes.
    std::string operator()(const stmt::Delete& x) const { return "Delete " + steps_to_json(x.steps); }
    std::string operator()(const stmt::Update& x) const {
      return "Update " + steps_to_json(x.steps) + " SET " + render_assignments(x.assignments);
    }
    std::string operator()(const stmt::InsertEdge& x) const {
      std::string out = "InsertEdge";
      for (const EdgeInsertSpec& e : x.edges)
        out += " | " + e.from + " -[" + e.edge_type + " " + e.metadata.value_or("-") + "]-> " + e.to;
      return out;
    }
    std::string operator()(const stmt::DeleteEdge& x) const {
      std::string out = "DeleteEdge";
      for (const EdgeDeleteSpec& e : x.edges)
        out += " | " + e.from + " -[" + e.edge_type + " " + (e.properties ? e.properties->to_json() : "-") + "]-> " + e.to;
      return out;
    }
    std::string operator()(const stmt::UpdateEdge& x) const {
      return "UpdateEdge " + x.from_key + " -[" + x.edge_type + " " + (x.properties ? x.properties->to_json() : "-") +
             "]-> " + x.to_key + " SET " + render_assignments(x.assignments);
    }
    std::string operator()(const stmt::InsertFromMatch& x) const {
      // A label's members show as the Collection step that starts the list; a pinned key first.
      StepList steps = x.source_steps;
      std::string start;
      // steps is a copy of source_steps, so prepending the Collection step leaves x unchanged.
      if (x.start.kind == StartAnchor::Kind::Collection) steps.insert(steps.begin(), step::Collection{x.start.value});
      // Only a keyed start prints its value and key. For example, value 3 with key k gives
      // "start=Keyed:3/k ". A Nothing start prints a bare marker, and any other kind adds neither
      // a prefix nor a step.
      if (x.start.kind == StartAnchor::Kind::Keyed) start = "start=Keyed:" + std::to_string(x.start.value) + "/" + x.start.key + " ";
      if (x.start.kind == StartAnchor::Kind::Nothing) start = "start=Nothing ";
      return "InsertFromMatch " + start + steps_to_json(steps) + " -[" + x.edge_type + " " + x.metadata.value_or("-") +
             "]-> " + x.target;
    }
    std::string operator()(const stmt::CreateTable& x) const {
      // Prints both the statement's collection and the schema's own collection in parentheses, so
      // a mismatch between the two shows in the text.
      std::string out = "CreateTable " + x.collection + " (" + x.schema.collection + ")";
      for (const FieldDef& f : x.schema.fields) out += " | " + render_field(f);
      return out + " | " + render_index_hint(x.schema.indexes);
    }
    std::string operator()(const stmt::CreateIndex& x) const {
      // A missing index name prints as "-". The method prints as its integer value, so expected
      // texts depend on the order of that enum's values.
      return "CreateIndex " + x.name.value_or("-") + " " + x.collection + " " + render_list(x.fields) + " " +
             std::to_string(int(x.method));
    }
    std::string operator()(const stmt::CreateMaterializedView& x) const {
      return "CreateView " + x.name + (x.autoindex ? " autoindex" : "") + " AS <" + x.query + ">";
    }
    std::string operator()(const stmt::RefreshMaterializedView& x) const { return "RefreshView " + x.name; }
    std::string operator()(const stmt::DropTable& x) const {
      return "DropTable " + x.name + (x.if_exists ? " if_exists" : "");
    }
    std::string operator()(const stmt::DropIndex& x) const {
      return "DropIndex " + x.collection + " " + x.field + " " + std::to_string(int(x.method)) +
             (x.if_exists ? " if_exists" : "");
    }
    std::string operator()(const stmt::AlterTable& x) const {
      struct Op {
        std::string operator()(const alter::AddColumn& a) const { return "AddColumn " + render_field(a.def); }
        std::string operator()(const alter::DropColumn& a) const {
          return "DropColumn " + a.name + (a.if_exists ? " if_exists" : "");
        }
        std::string operator()(const alter::RenameColumn& a) const { return "RenameColumn " + a.old_name + " " + a.new_name; }
        std::string operator()(const alter::RenameTable& a) const { return "RenameTable " + a.new_name; }
        std::string operator()(const alter::AlterColumnType& a) const {
          return "AlterColumnType " + a.name + " " + column_type_name(a.ty);
        }
      };
      // The nested Op visitor gets the same compile-time exhaustiveness for alter operations as R
      // does for statements.
      return "AlterTable " + x.collection + " " + std::visit(Op{}, x.op.base());
    }
    std::string operator()(const stmt::Reindex& x) const {
      return "Reindex " + x.collection + " " + render_list(x.fields) + " " + std::to_string(int(x.method));
    }
    std::string operator()(const stmt::Begin&) const { return "Begin"; }
    std::string operator()(const stmt::Commit&) const { return "Commit"; }
    std::string operator()(const stmt::Rollback&) const { return "Rollback"; }
    std::string operator()(const stmt::Compact&) const { return "Compact"; }
    std::string operator()(const stmt::SetWalFormat& x) const { return x.binary ? "SetWalFormat binary" : "SetWalFormat json"; }
    std::string operator()(const stmt::SetWalMode& x) const { return x.logical ? "SetWalMode logical" : "SetWalMode physical"; }
    // The sync mode prints as an integer, like the index methods above.
    std::string operator()(const stmt::SetWalSync& x) const { return "SetWalSync " + std::to_string(int(x.mode)); }
    std::string operator()(const stmt::SetMaxMatchRows& x) const { return "SetMaxMatchRows " + std::to_string(x.rows); }
  };
  return std::visit(R{}, s.base());
}

// The statement's text form, or "ERR " followed by the error message.
inline std::string parse_render(std::string_view sql, std::vector<JsonValue> params = {}) {
  // On failure only the error message is kept, behind "ERR ", so success and failure compare as
  // one string each.
  auto r = parse_statement(sql, std::move(params));
  if (!r) return "ERR " + r.error().message();
  return render(*r);
}

struct StatementCase {
  std::string sql;
  std::string expected;  // render() text or "ERR message"; #{x} expands to seahash(x)
  // Defaulting params lets a case be brace-initialised with just its SQL and expected text.
  std::vector<JsonValue> params = {};
};

// gtest finds this PrintTo overload through argument-dependent lookup when it prints a
// StatementCase. It shows only the SQL.
inline void PrintTo(const StatementCase& c, std::ostream* os) { *os << c.sql; }

// Checks each case's rendered parse against its expected text.
inline void run_table(const std::vector<StatementCase>& cases) {
  for (const StatementCase& c : cases) {
    // All cases share one test body, so the trace tags each failure with the SQL that caused it.
    SCOPED_TRACE(c.sql);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. Hashes are expanded
    // only on the expected side.
    EXPECT_EQ(parse_render(c.sql, c.params), expand_hashes(c.expected));
  }
}

}  // namespace qd::test
