// Statement: a parsed data, schema, transaction or setting statement, as execute runs it.
// 23 variants in a fixed order.
#pragma once
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/step.h"
#include "sql/parsed_query.h"
#include "catalog/schema_types.h"
#include "util/json.h"
#include "util/variant_list.h"

namespace qd {

// One prepared row of INSERT ... VALUES.
// A non-empty list of numbers given for a column: a vector value, unless the table
// declares the column Geo, where the numbers go into the payload as given.
struct PendingVector {
  std::string field;
  std::vector<float> data;    // the numbers as 32-bit floats
  std::vector<double> exact;  // the numbers as given, when any differs from its float; else empty
  bool operator==(const PendingVector&) const = default;
};

struct InsertRow {
  std::string slug;     // collection "/" _key; empty without a _key column
  std::string payload;  // compact JSON text of one object, keys in byte order
  std::vector<PendingVector> vectors;  // column order
  // Members read from a quoted text holding JSON, with the text: a TEXT column stores the text.
  std::vector<std::pair<std::string, std::string>> read_texts;
  // Members given a quoted text that names a JSON member twice, stored as the text: a TEXT
  // column keeps it, any other place that would read it as JSON refuses it (prepare_row).
  std::vector<std::pair<std::string, std::string>> repeated_texts;
  // The `_id` the row gives, checked against the slug it is stored under once that is known
  // (a key the table holds under another prefix keeps that row's slug).
  std::optional<std::string> given_id;
  // Members given NOW(): its time text, not a quoted text a JSON column reads as JSON.
  std::vector<std::string> now_members;
  bool operator==(const InsertRow&) const = default;
};

// field = value of UPDATE ... SET.
struct Assignment {
  std::string field;
  JsonValue value;
  // Written as a quoted text: a list a GEO or JSON column reads from it is a member, no vector.
  bool quoted = false;
  // A float's digits as written, when more than the float keeps (read_column_value).
  std::string written;
  // Given NOW(): its time text, not a quoted text a JSON column reads as JSON.
  bool now = false;
  bool operator==(const Assignment&) const = default;
};

struct EdgeInsertSpec {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<std::string> metadata;  // compact JSON object text; none without properties
  bool operator==(const EdgeInsertSpec&) const = default;
};

struct EdgeDeleteSpec {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<JsonValue> properties;  // an object (possibly empty) whenever braces were written
  bool operator==(const EdgeDeleteSpec&) const = default;
};

namespace stmt {
struct InsertOne {
  std::string collection;
  InsertRow row;
  bool operator==(const InsertOne&) const = default;
};
struct Delete {
  StepList steps;
  bool operator==(const Delete&) const = default;
};
struct Update {
  StepList steps;
  std::vector<Assignment> assignments;
  bool operator==(const Update&) const = default;
};
struct InsertMany {
  std::string collection;
  std::vector<InsertRow> rows;
  // Where the members of the rows sit, when the parser wrote every payload itself as
  // compact JSON with plain member names: row i's members are value_spans[row_members[i]
  // .. row_members[i + 1]), the byte ranges of their values in text order (each name is
  // the text between the `,"` or `{"` and the `":` around it). Both empty when unknown.
  std::vector<std::pair<uint32_t, uint32_t>> value_spans;
  std::vector<size_t> row_members;
  bool operator==(const InsertMany&) const = default;
};
struct InsertEdge {
  std::vector<EdgeInsertSpec> edges;
  bool operator==(const InsertEdge&) const = default;
};
struct DeleteEdge {
  std::vector<EdgeDeleteSpec> edges;
  bool operator==(const DeleteEdge&) const = default;
};
struct UpdateEdge {
  std::string from_key;
  std::string to_key;
  std::string edge_type;
  std::vector<Assignment> assignments;
  std::optional<JsonValue> properties;  // an object with at least one member, or none
  bool operator==(const UpdateEdge&) const = default;
};
struct InsertFromMatch {
  // The source's nodes as a MATCH select's start finds them (a `_key` pins them), filtered
  // by `source_steps`.
  StartAnchor start;
  StepList source_steps;
  std::string target;  // slug of the target node
  // The (:label {_key: 'k'}) form: the label; the target is then the table's row keyed k
  // when it holds one (its slug may begin with another name), else `target`.
  std::optional<std::string> target_table;
  std::string edge_type;
  std::optional<std::string> metadata;  // compact JSON object text
  bool operator==(const InsertFromMatch&) const = default;
};
struct CreateTable {
  std::string collection;
  TableSchema schema;
  bool operator==(const CreateTable&) const = default;
};
struct CreateIndex {
  std::optional<std::string> name;
  std::string collection;
  std::vector<std::string> fields;
  IndexMethod method = IndexMethod::Btree;
  bool operator==(const CreateIndex&) const = default;
};
struct CreateMaterializedView {
  std::string name;
  std::string query;  // the text after AS, unparsed
  bool autoindex = false;
  bool operator==(const CreateMaterializedView&) const = default;
};
struct RefreshMaterializedView {
  std::string name;
  bool operator==(const RefreshMaterializedView&) const = default;
};
struct DropTable {
  std::string name;
  bool if_exists = false;
  bool operator==(const DropTable&) const = default;
};
struct DropIndex {
  std::string collection;
  std::string field;
  IndexMethod method = IndexMethod::Btree;
  bool if_exists = false;
  bool operator==(const DropIndex&) const = default;
};
struct AlterTable {
  std::string collection;
  AlterTableOp op;
  bool operator==(const AlterTable&) const = default;
};
struct Reindex {
  std::string collection;
  std::vector<std::string> fields;
  IndexMethod method = IndexMethod::Btree;
  bool operator==(const Reindex&) const = default;
};
struct Begin {
  bool operator==(const Begin&) const = default;
};
struct Commit {
  bool operator==(const Commit&) const = default;
};
struct Rollback {
  bool operator==(const Rollback&) const = default;
};
struct Compact {
  bool operator==(const Compact&) const = default;
};
struct SetWalFormat {
  bool binary = false;  // false json, true binary
  bool operator==(const SetWalFormat&) const = default;
};
struct SetWalMode {
  bool logical = false;  // false physical, true logical
  bool operator==(const SetWalMode&) const = default;
};
struct SetWalSync {
  uint8_t mode = 0;  // 0 full, 1 barrier, 2 os
  bool operator==(const SetWalSync&) const = default;
};
struct SetMaxMatchRows {
  uint64_t rows = 0;  // walk steps and rows one MATCH query may hold
  bool operator==(const SetMaxMatchRows&) const = default;
};
}  // namespace stmt

// The one list of the variants, in their fixed order.
#define QD_STATEMENT_VARIANTS(X)                                                             \
  X(InsertOne) X(Delete) X(Update) X(InsertMany) X(InsertEdge) X(DeleteEdge) X(UpdateEdge)  \
  X(InsertFromMatch) X(CreateTable) X(CreateIndex) X(CreateMaterializedView)                \
  X(RefreshMaterializedView) X(DropTable) X(DropIndex) X(AlterTable) X(Reindex) X(Begin)    \
  X(Commit) X(Rollback) X(Compact) X(SetWalFormat) X(SetWalMode) X(SetWalSync)  \
  X(SetMaxMatchRows)

#define QD_STATEMENT_TYPE(name) , stmt::name
using StatementVariant = VariantOfList<void QD_STATEMENT_VARIANTS(QD_STATEMENT_TYPE)>;
#undef QD_STATEMENT_TYPE

// A std::variant in all but name; index() is the variant's position in the order above.
struct Statement : StatementVariant {
  using StatementVariant::StatementVariant;
  Statement() = default;
  const StatementVariant& base() const { return *this; }
  StatementVariant& base() { return *this; }
  friend bool operator==(const Statement& a, const Statement& b) { return a.base() == b.base(); }
  // The statement's numbers whose digits its compared values read (execute_statement's scope).
  WrittenNumbers written;
};

inline constexpr size_t kStatementVariantCount = 24;
static_assert(std::variant_size_v<StatementVariant> == kStatementVariantCount);

#define QD_STATEMENT_KIND(name) name,
enum class StatementKind : uint8_t { QD_STATEMENT_VARIANTS(QD_STATEMENT_KIND) };
#undef QD_STATEMENT_KIND
inline StatementKind statement_kind(const Statement& s) { return StatementKind(s.index()); }

// The variant names in order ("InsertOne", ..., "SetMaxMatchRows").
#define QD_STATEMENT_NAME(name) #name,
inline constexpr const char* kStatementVariantNames[] = {QD_STATEMENT_VARIANTS(QD_STATEMENT_NAME)};
#undef QD_STATEMENT_NAME
static_assert(std::size(kStatementVariantNames) == kStatementVariantCount);

}  // namespace qd
