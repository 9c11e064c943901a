// Errors as values: a fallible function returns a std::expected; nothing but Fatal is thrown.
//
// Which layer speaks which error type:
//   util (files, codecs), core (the stores and the database), query (running a pipeline)
//   and the query entry points in exec: Error, as Result<T> / Status.
//   The JSON reader (util/json_reader) and the strict record readers (query/*_json,
//   exec/schema_json): JsonError, as JsonResult<T>; it keeps line and column and becomes
//   an Error of kind Json where it leaves them.
//   sql (lexer, parsers) and statement execution in exec: QueryError, as QResult<T>
//   (util/query_error.h); the query entry points and the Python module turn it into an
//   Error of kind Query.
//   catalog and function have no failing calls: they return plain or optional values; in
//   index only the file codecs fail (gin.bin, search.bin), with Error as Result<T>.
// QD_TRY / QD_ASSIGN_OR_RETURN below forward any of them, converting through as_error.
#pragma once
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace qd {

enum class ErrorKind {
  Io,           // operating-system file failure; os_code set when the OS gave one
  InvalidData,  // corrupt or unsupported file contents, engine checks of stored data
  NotFound,
  Locked,       // directory held by another process
  Query,        // parse or statement failure (message already rendered from QueryError)
  Json,         // JSON reader failure on caller-supplied text (message carries the position)
  Message,      // a plain text passed through unchanged
  ReadOnly,     // a write to a database opened read-only: one text on every road
};

struct Error {
  ErrorKind kind = ErrorKind::Message;
  std::string message;  // the text the user sees
  int os_code = 0;      // errno for ErrorKind::Io, else 0

  static Error io(std::string msg, int code = 0) { return {ErrorKind::Io, std::move(msg), code}; }
  static Error invalid_data(std::string msg) { return {ErrorKind::InvalidData, std::move(msg), 0}; }
  static Error not_found(std::string msg) { return {ErrorKind::NotFound, std::move(msg), 0}; }
  static Error locked(std::string msg) { return {ErrorKind::Locked, std::move(msg), 0}; }
  static Error query(std::string msg) { return {ErrorKind::Query, std::move(msg), 0}; }
  static Error json(std::string msg) { return {ErrorKind::Json, std::move(msg), 0}; }
  static Error text(std::string msg) { return {ErrorKind::Message, std::move(msg), 0}; }
  static Error read_only(std::string msg) { return {ErrorKind::ReadOnly, std::move(msg), 0}; }
  // I/O error from errno: "<strerror text> (os error N)".
  static Error from_errno(int code);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A failed write or sync of the log or the payload file. Caught at the binding's entry guard
// and raised as the panic exception (an OSError).
struct Fatal {
  std::string message;
};

// A function of a query that would build a text longer than kMaxBuiltText (REPLACE of a long
// text with a long replacement builds their product). The evaluators give values, not
// errors, so the refusal leaves by this exception, before anything is written (every write
// computes its rows first); the binding's entry guard raises it as a query error.
struct TextTooLong {
  std::string message;
};
inline constexpr size_t kMaxBuiltText = size_t(64) << 20;  // the longest log record
// Throws TextTooLong naming `function` when a text of `size` bytes passes kMaxBuiltText.
void check_built_text(const char* function, size_t size);

[[noreturn]] void fatal(std::string message);

// ---- Error propagation ----
//
// `as_error(e, std::type_identity<To>{})` turns an error of one layer into the error type
// `To` of the caller. Same-type errors pass through; each other conversion is an overload
// declared next to its source type (QueryError and JsonError both become Error).
template <class E>
E as_error(E&& e, std::type_identity<std::remove_cvref_t<E>>) {
  return std::forward<E>(e);
}

namespace detail {

// The failed half of a std::expected on its way out of QD_TRY / QD_ASSIGN_OR_RETURN. It
// converts to the enclosing function's std::expected<T, To>, so the macros need not know
// that type, and only where an as_error overload from E to To exists.
template <class E>
struct [[nodiscard]] ForwardedError {
  E error;

  template <class T, class To>
    requires requires(E&& e) {
      { as_error(std::move(e), std::type_identity<To>{}) } -> std::convertible_to<To>;
    }
  operator std::expected<T, To>() && {
    return std::expected<T, To>(std::unexpect, as_error(std::move(error), std::type_identity<To>{}));
  }
};

template <class E>
ForwardedError<std::remove_cvref_t<E>> forward_error(E&& e) {
  return {std::forward<E>(e)};
}

}  // namespace detail
}  // namespace qd

#define QD_CONCAT_INNER_(a, b) a##b
#define QD_CONCAT_(a, b) QD_CONCAT_INNER_(a, b)

// `QD_TRY(expr);` evaluates a std::expected and returns its error, converted to the
// enclosing function's error type, when it failed.
#define QD_TRY(...)                                                        \
  do {                                                                     \
    auto qd_try_result_ = (__VA_ARGS__);                                   \
    if (!qd_try_result_) [[unlikely]]                                      \
      return ::qd::detail::forward_error(std::move(qd_try_result_).error()); \
  } while (0)

// `QD_ASSIGN_OR_RETURN(auto x, expr);` declares (or, with a plain name, assigns) lhs from
// the value of a std::expected, or returns its converted error.
#define QD_ASSIGN_OR_RETURN(lhs, ...) QD_ASSIGN_OR_RETURN_IMPL_(QD_CONCAT_(qd_aor_, __LINE__), lhs, __VA_ARGS__)
#define QD_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)                           \
  auto tmp = (__VA_ARGS__);                                                \
  if (!tmp) [[unlikely]]                                                   \
    return ::qd::detail::forward_error(std::move(tmp).error());            \
  lhs = *std::move(tmp)
