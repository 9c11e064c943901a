// QueryError: the error of parsing and statement execution. The text is rendered only
// when the error leaves the engine.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "util/result.h"

namespace qd {

struct QueryError {
  enum class Kind : uint8_t {
    Expected,            // a = expected, b = got
    UnexpectedEof,       // a = expected
    InvalidNumber,       // a = source text
    MissingField,        // a = field
    FieldCountMismatch,  // n1 = fields, n2 = values
    InvalidValue,        // a = description
    IndexNotBuilt,       // a = collection, b = method, c = field
    IndexBuildFailed,    // a = collection, b = method, c = field, d = reason
    NotGrouped,          // a = column
    ParamOutOfRange,     // n1 = index, n2 = provided
    ParamType,           // n1 = index, a = expected
    Transaction,         // a = description
    SchemaNotFound,      // a = schema name
  };
  Kind kind = Kind::InvalidValue;
  std::string a, b, c, d;
  uint64_t n1 = 0, n2 = 0;

  static QueryError make(Kind k, std::string a = {}, std::string b = {}, std::string c = {}, std::string d = {}) {
    QueryError e;
    e.kind = k;
    e.a = std::move(a);
    e.b = std::move(b);
    e.c = std::move(c);
    e.d = std::move(d);
    return e;
  }
  static QueryError expected(std::string exp, std::string got) { return make(Kind::Expected, std::move(exp), std::move(got)); }
  static QueryError unexpected_eof(std::string exp) { return make(Kind::UnexpectedEof, std::move(exp)); }
  static QueryError invalid_number(std::string t) { return make(Kind::InvalidNumber, std::move(t)); }
  static QueryError missing_field(std::string f) { return make(Kind::MissingField, std::move(f)); }
  static QueryError field_count_mismatch(uint64_t f, uint64_t v) { QueryError e = make(Kind::FieldCountMismatch); e.n1 = f; e.n2 = v; return e; }
  static QueryError invalid_value(std::string d) { return make(Kind::InvalidValue, std::move(d)); }
  static QueryError index_not_built(std::string coll, std::string method, std::string field) { return make(Kind::IndexNotBuilt, std::move(coll), std::move(method), std::move(field)); }
  static QueryError index_build_failed(std::string coll, std::string method, std::string field, std::string reason) { return make(Kind::IndexBuildFailed, std::move(coll), std::move(method), std::move(field), std::move(reason)); }
  static QueryError not_grouped(std::string col) { return make(Kind::NotGrouped, std::move(col)); }
  static QueryError param_out_of_range(uint64_t i, uint64_t n) { QueryError e = make(Kind::ParamOutOfRange); e.n1 = i; e.n2 = n; return e; }
  static QueryError param_type(uint64_t i, std::string exp) { QueryError e = make(Kind::ParamType, std::move(exp)); e.n1 = i; return e; }
  static QueryError transaction(std::string d) { return make(Kind::Transaction, std::move(d)); }
  static QueryError schema_not_found(std::string s) { return make(Kind::SchemaNotFound, std::move(s)); }

  // Renders the variant's message template.
  std::string message() const;
  Error to_error() const { return Error::query(message()); }
};

template <class T>
using QResult = std::expected<T, QueryError>;

// A statement error reaching engine code that speaks Error.
inline Error as_error(QueryError&& e, std::type_identity<Error>) { return e.to_error(); }

}  // namespace qd
