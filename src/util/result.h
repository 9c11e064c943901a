// Errors as values: every fallible engine function returns Result<T>.
#pragma once
#include <expected>
#include <string>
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
  // I/O error from errno: "<strerror text> (os error N)".
  static Error from_errno(int code);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A failed write or sync of the log or the payload file. The only exception the engine
// throws; caught at the binding's entry guard and raised as the panic exception.
struct Fatal {
  std::string message;
};

[[noreturn]] void fatal(std::string message);

}  // namespace qd
