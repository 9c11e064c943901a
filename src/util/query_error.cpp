#include "util/query_error.h"

namespace qd {

std::string QueryError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::Expected: return "expected " + a + ", got `" + b + "`";
    case Kind::UnexpectedEof: return "unexpected end of input, expected " + a;
    case Kind::InvalidNumber: return "invalid number: `" + a + "`";
    case Kind::MissingField: return "INSERT requires a `" + a + "` field";
    case Kind::FieldCountMismatch:
      return "field count (" + to_string(n1) + ") does not match value count (" + to_string(n2) + ")";
    case Kind::InvalidValue: return "invalid value: " + a;
    case Kind::IndexNotBuilt:
      return b + " index on " + a + "." + c + " is declared but not built.\n  Hint: REINDEX ON " + a + " USING " + b +
             " (" + c + ")";
    case Kind::IndexBuildFailed:
      return "cannot build " + b + " index on " + a + "." + c + ": " + d + ".\n  Hint: once data is ready, run: REINDEX ON " +
             a + " USING " + b + " (" + c + ")";
    case Kind::NotGrouped:
      return "column \"" + a + "\" must appear in the GROUP BY clause or be used in an aggregate function";
    case Kind::ParamOutOfRange:
      return "parameter $" + to_string(n1) + " out of range (only " + to_string(n2) + " parameter(s) provided)";
    case Kind::ParamType: return "parameter $" + to_string(n1) + ": expected " + a;
    case Kind::Transaction: return "transaction error: " + a;
    case Kind::SchemaNotFound: return "schema \"" + a + "\" does not exist";
  }
  return "invalid value: " + a;
}

}  // namespace qd
