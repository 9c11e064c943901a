/*
 * Checks declarations against the rows a write could make: a column's DEFAULT and GENERATED
 * against its type, and each index method against the kind of column it reads. method_reads holds
 * the one table of method-to-kind rules, and index_kind_refusal and measured_column_refusal turn
 * its answer into text. schema_declaration_refusal walks a whole schema: its columns first, then
 * each index list, then the index names. Each function returns the first refusal as a message, or
 * none.
 */
#include "catalog/declaration_rules.h"

#include <algorithm>
#include <array>

namespace qd {

// The words sit at the enum's stored numbers (Text 0 through Json 7); a number past the table is
// named JSON.
std::string_view column_kind_word(ColumnType ty) {
  static constexpr std::array<std::string_view, 8> kWords = {"TEXT", "INTEGER", "REAL",   "BOOL",
                                                             "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"};
  return size_t(ty) < kWords.size() ? kWords[size_t(ty)] : "JSON";
}

std::optional<std::string> column_declaration_refusal(const FieldDef& f) {
  const std::string type(column_kind_word(f.ty));
  // TEXT and JSON both accept a text, so a generated column or a UUID default passes on either.
  const bool holds_text = f.ty == ColumnType::Text || f.ty == ColumnType::Json;
  if (f.generated && !holds_text) {
    return "generated column '" + f.name + "' computes a text: declare it TEXT, not " + type;
  }
  const bool uuid_default = f.default_uuid4 || f.default_uuid5.has_value();
  // Read only when uuid_default holds; when both defaults are set, UUIDV4() is the one named.
  const char* default_word = f.default_uuid4 ? "UUIDV4()" : "UUIDV5()";
  // The order of checks decides the message: an INTEGER generated column with DEFAULT UUIDV4() is
  // refused for its type by the check above, not for having both.
  if (f.generated && uuid_default) {
    return "column '" + f.name + "' is generated and has DEFAULT " + default_word +
           ": a generated column's value is computed from the row, so the default would be a written value every "
           "row is refused for; give the column one of the two";
  }
  // A default every row leaving the column out would be refused with.
  if (uuid_default && !holds_text) {
    return "column '" + f.name + "' is " + type + " but its DEFAULT " + default_word + " gives a text no " + type +
           " row can hold: declare it TEXT or drop the DEFAULT";
  }
  return std::nullopt;
}

namespace {

// The kinds of column an index method reads values of. A JSON column may hold a geometry or
// a text, but never a vector: its lists stay members.
bool method_reads(IndexMethod method, ColumnType ty) {
  // JSON is settled before the switch and reads for every method but hnsw, so btree, spatial and
  // gin all pass over it.
  if (ty == ColumnType::Json) return method != IndexMethod::Hnsw;
  switch (method) {
    case IndexMethod::Spatial: return ty == ColumnType::Geo;
    case IndexMethod::Hnsw: return ty == ColumnType::Vector;
    case IndexMethod::Gin:
    case IndexMethod::Gist:
    case IndexMethod::Bm25:
    // TIMESTAMPTZ counts with TEXT for the text indexes.
    case IndexMethod::Search: return ty == ColumnType::Text || ty == ColumnType::Timestamptz;
    case IndexMethod::Btree:
    case IndexMethod::Hash: return true;
  }
  return true;
}

// Shown only when method_reads refuses, so btree and hash never reach the default wording; it
// names gin, gist, bm25 and search.
std::string_view method_takes(IndexMethod method) {
  switch (method) {
    case IndexMethod::Spatial: return "a GEO column";
    case IndexMethod::Hnsw: return "a VECTOR column";
    default: return "a TEXT or TIMESTAMPTZ column";
  }
}

}  // namespace

std::optional<std::string> measured_column_refusal(const FieldDef& f, std::string_view call, bool vector) {
  // A vector call takes what hnsw takes (VECTOR only, JSON refused); a shape call takes what
  // spatial takes (GEO and JSON).
  if (method_reads(vector ? IndexMethod::Hnsw : IndexMethod::Spatial, f.ty)) return std::nullopt;
  return std::string(call) + " is not supported: column '" + f.name + "' is " + std::string(column_kind_word(f.ty)) +
         (vector ? ", and a vector distance reads the vectors of VECTOR columns"
                 : ", and a spatial function reads the shapes of GEO and JSON columns");
}

bool older_index_kind(const FieldDef& f, IndexMethod method) {
  return f.ty == ColumnType::Json && method == IndexMethod::Hnsw;
}

std::optional<std::string> index_kind_refusal(const FieldDef& f, std::string_view table, IndexMethod method,
                                              bool older_taken) {
  // older_taken lets only hnsw over JSON through; every other mismatch is still refused.
  if (method_reads(method, f.ty) || (older_taken && older_index_kind(f, method))) return std::nullopt;
  return "column '" + f.name + "' of table '" + std::string(table) + "' is declared " +
         std::string(column_kind_word(f.ty)) + ": a " + std::string(index_method_name(method)) +
         " index takes only " + std::string(method_takes(method)) + " or an undeclared field";
}

std::optional<std::string> index_declaration_refusal(const ComparedColumns& columns, std::string_view collection,
                                                     IndexMethod method, std::string_view field, bool older_taken) {
  const FieldDef* f = columns.find(field);
  // An undeclared field has no kind to check, so it is never refused.
  return f ? index_kind_refusal(*f, collection, method, older_taken) : std::nullopt;
}

std::optional<std::string> schema_declaration_refusal(const TableSchema& schema, const TableSchema* held,
                                                      bool older_taken) {
  // Column rules come first, so a bad column is reported before any index over it.
  for (const FieldDef& f : schema.fields)
    if (auto why = column_declaration_refusal(f)) return why;
  const ColumnsByName columns(&schema);
  // An index the table already holds over the column as it was declared stays taken.
  auto held_already = [&](const FieldDef& f, IndexMethod method) {
    // Taken only if the held table has a column of that name and the same type, and lists it for
    // this method; a VECTOR column retyped to JSON under hnsw fails the type test and is refused.
    if (!held || !older_index_kind(f, method)) return false;
    const FieldDef* was = ColumnsByName(held).find(f.name);
    const std::vector<std::string>& list = index_hint_list(held->indexes, method);
    return was && was->ty == f.ty && std::find(list.begin(), list.end(), f.name) != list.end();
  };
  auto check_list = [&](IndexMethod method, const std::vector<std::string>& fields) -> std::optional<std::string> {
    // Names that are not columns of the schema are skipped.
    for (const std::string& name : fields)
      if (const FieldDef* f = columns.find(name))
        if (auto why = index_kind_refusal(*f, schema.collection, method, older_taken || held_already(*f, method)))
          return why;
    return std::nullopt;
  };
  const IndexHint& h = schema.indexes;
  // Gist is left out because it shares gin's fulltext list (index_hint_list), and method_reads
  // gives both the same rule, so checking gin covers those fields.
  for (IndexMethod m : {IndexMethod::Btree, IndexMethod::Hash, IndexMethod::Gin, IndexMethod::Bm25,
                        IndexMethod::Spatial, IndexMethod::Hnsw})
    if (auto why = check_list(m, index_hint_list(h, m))) return why;
  // Each search declaration is its own field list, checked under search's rule.
  for (const std::vector<std::string>& list : h.search)
    if (auto why = check_list(IndexMethod::Search, list)) return why;
  // Reached only when every column and every index passed.
  return index_names_refusal(h);
}

}  // namespace qd
