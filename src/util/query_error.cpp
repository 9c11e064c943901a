/*
 * Turns a QueryError into the text the user sees, with one text overload for each alternative of
 * Detail. message() picks the overload through std::visit, so an alternative added to Detail
 * without an overload here makes the visit fail to compile.
 */
#include "util/query_error.h"

namespace qd {
namespace {

using std::to_string;
using QE = QueryError;

// The offending token sits in backticks: expected "identifier" with got "(" renders as expected
// identifier, got `(`.
std::string text(const QE::Expected& e) { return "expected " + e.expected + ", got `" + e.got + "`"; }
std::string text(const QE::UnexpectedEof& e) { return "unexpected end of input, expected " + e.expected; }
std::string text(const QE::InvalidNumber& e) { return "invalid number: `" + e.text + "`"; }
std::string text(const QE::MissingField& e) { return "INSERT requires a `" + e.field + "` field"; }
std::string text(const QE::FieldCountMismatch& e) {
  return "field count (" + to_string(e.fields) + ") does not match value count (" + to_string(e.values) + ")";
}
std::string text(const QE::InvalidValue& e) { return "invalid value: " + e.description; }
// The hint spells out the REINDEX statement that builds this index, made from the same collection,
// method and field.
std::string text(const QE::IndexNotBuilt& e) {
  return e.method + " index on " + e.collection + "." + e.field + " is declared but not built.\n  Hint: REINDEX ON " +
         e.collection + " USING " + e.method + " (" + e.field + ")";
}
std::string text(const QE::IndexBuildFailed& e) {
  return "cannot build " + e.method + " index on " + e.collection + "." + e.field + ": " + e.reason +
         ".\n  Hint: once data is ready, run: REINDEX ON " + e.collection + " USING " + e.method + " (" + e.field + ")";
}
std::string text(const QE::NotGrouped& e) {
  return "column \"" + e.column + "\" must appear in the GROUP BY clause or be used in an aggregate function";
}
std::string text(const QE::ParamOutOfRange& e) {
  // Example: index 3 with 2 provided gives: parameter $3 out of range (only 2 parameter(s)
  // provided).
  return "parameter $" + to_string(e.index) + " out of range (only " + to_string(e.provided) + " parameter(s) provided)";
}
std::string text(const QE::ParamType& e) { return "parameter $" + to_string(e.index) + ": expected " + e.expected; }
std::string text(const QE::Transaction& e) { return "transaction error: " + e.description; }
std::string text(const QE::SchemaNotFound& e) { return "schema \"" + e.schema + "\" does not exist"; }
// The inner query's text passes on untouched, with no prefix.
std::string text(const QE::Verbatim& e) { return e.message; }

}  // namespace

std::string QueryError::message() const {
  return std::visit([](const auto& d) { return text(d); }, detail);
}

}  // namespace qd
