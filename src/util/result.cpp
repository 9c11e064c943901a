#include "util/result.h"

#include <cstring>

namespace qd {

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string msg = text ? text : "Unknown error";
  msg += " (os error ";
  msg += std::to_string(code);
  msg += ')';
  return io(std::move(msg), code);
}

void fatal(std::string message) { throw Fatal{std::move(message)}; }

void check_built_text(const char* function, size_t size) {
  if (size <= kMaxBuiltText) return;
  throw TextTooLong{std::string(function) + " would build a text of more than " + std::to_string(kMaxBuiltText) +
                    " bytes, the longest text a function builds; nothing was changed"};
}

}  // namespace qd
