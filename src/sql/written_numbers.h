// The digits a statement wrote a number with where a 64-bit float keeps fewer
// (1704067200.123456789). A compared value is held as its float once the statement is read,
// but a TIMESTAMPTZ column reads a number of seconds from the digits written, as its writes
// do: the statement carries its numbers' texts, and while it runs they are those a compared
// float is looked up in. So too the time texts its NOW() calls gave: a compared value is held
// as that text, which a JSON column reads as the JSON string a write of NOW() gives it.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/token.h"

namespace qd {

// A number as written (its magnitude: a minus is a token of its own) and its float.
struct WrittenNumber {
  double value = 0.0;
  std::string text;
  bool operator==(const WrittenNumber&) const = default;
};
struct WrittenNumbers {
  std::vector<WrittenNumber> numbers;
  std::vector<std::string> now_texts;  // the texts NOW() gave, as Parser::now_texts
  bool operator==(const WrittenNumbers&) const = default;
};

// The numbers of a statement's tokens that keep their written digits (the lexer keeps those
// of a fraction with more digits than a float gives back), and the texts its NOW() calls gave.
WrittenNumbers written_numbers(std::span<const Token> tokens, std::vector<std::string> now_texts = {});

// While alive, `numbers` are those of the statement this thread runs; a nested run opens its
// own, and the outer ones come back when it ends.
class WrittenNumbersScope {
 public:
  explicit WrittenNumbersScope(const WrittenNumbers& numbers);
  ~WrittenNumbersScope();
  WrittenNumbersScope(const WrittenNumbersScope&) = delete;
  WrittenNumbersScope& operator=(const WrittenNumbersScope&) = delete;

 private:
  const WrittenNumbers* outer_;
};

// The distinct texts the running statement wrote `x` with, signed as `x` is: none for a
// number it did not write so (a bound value, a short literal), two or more when different
// digits give one float.
std::vector<std::string> written_texts(double x);

// Whether `text` is one a NOW() call of the running statement gave.
bool running_now_text(std::string_view text);

}  // namespace qd
