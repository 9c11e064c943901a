// QueryError: the error of parsing and statement execution. The text is rendered only
// when the error leaves the engine.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "util/result.h"

namespace qd {

struct QueryError {
  // One record per kind of failure, holding what its message names.
  struct Expected {
    std::string expected, got;
  };
  struct UnexpectedEof {
    std::string expected;
  };
  struct InvalidNumber {
    std::string text;
  };
  struct MissingField {
    std::string field;
  };
  struct FieldCountMismatch {
    uint64_t fields = 0, values = 0;
  };
  struct InvalidValue {
    std::string description;
  };
  struct IndexNotBuilt {
    std::string collection, method, field;
  };
  struct IndexBuildFailed {
    std::string collection, method, field, reason;
  };
  struct NotGrouped {
    std::string column;
  };
  struct ParamOutOfRange {
    uint64_t index = 0, provided = 0;
  };
  struct ParamType {
    uint64_t index = 0;
    std::string expected;
  };
  struct Transaction {
    std::string description;
  };
  struct SchemaNotFound {
    std::string schema;
  };
  // An error met while a statement runs a query of its own, passed on with its text as the
  // query gave it.
  struct Verbatim {
    std::string message;
  };
  using Detail = std::variant<InvalidValue, Expected, UnexpectedEof, InvalidNumber, MissingField, FieldCountMismatch,
                              IndexNotBuilt, IndexBuildFailed, NotGrouped, ParamOutOfRange, ParamType, Transaction,
                              SchemaNotFound, Verbatim>;
  Detail detail;

  static QueryError expected(std::string exp, std::string got) { return {Expected{std::move(exp), std::move(got)}}; }
  static QueryError unexpected_eof(std::string exp) { return {UnexpectedEof{std::move(exp)}}; }
  static QueryError invalid_number(std::string t) { return {InvalidNumber{std::move(t)}}; }
  static QueryError missing_field(std::string f) { return {MissingField{std::move(f)}}; }
  static QueryError field_count_mismatch(uint64_t f, uint64_t v) { return {FieldCountMismatch{f, v}}; }
  static QueryError invalid_value(std::string d) { return {InvalidValue{std::move(d)}}; }
  static QueryError index_not_built(std::string coll, std::string method, std::string field) {
    return {IndexNotBuilt{std::move(coll), std::move(method), std::move(field)}};
  }
  static QueryError index_build_failed(std::string coll, std::string method, std::string field, std::string reason) {
    return {IndexBuildFailed{std::move(coll), std::move(method), std::move(field), std::move(reason)}};
  }
  static QueryError not_grouped(std::string col) { return {NotGrouped{std::move(col)}}; }
  static QueryError param_out_of_range(uint64_t i, uint64_t n) { return {ParamOutOfRange{i, n}}; }
  static QueryError param_type(uint64_t i, std::string exp) { return {ParamType{i, std::move(exp)}}; }
  static QueryError transaction(std::string d) { return {Transaction{std::move(d)}}; }
  static QueryError schema_not_found(std::string s) { return {SchemaNotFound{std::move(s)}}; }
  static QueryError verbatim(std::string m) { return {Verbatim{std::move(m)}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(detail);
  }

  // Renders the kind's message template.
  std::string message() const;
  Error to_error() const { return Error::query(message()); }
};

template <class T>
using QResult = std::expected<T, QueryError>;

// A statement error reaching engine code that speaks Error.
inline Error as_error(QueryError&& e, std::type_identity<Error>) { return e.to_error(); }

}  // namespace qd
