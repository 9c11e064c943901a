// The SQL lexer: text of one statement or query -> tokens ending with exactly one Eof.
#pragma once
#include <string_view>
#include <vector>

#include "sql/token.h"
#include "util/query_error.h"

namespace qd {

// Lexes `text` (any length; invalid UTF-8 reads as U+FFFD). The first error ends the call
// and no partial list is returned. Errors: "expected =, got `x`" after a lone "!",
// "expected > after @, got `x`", "expected valid SQL token, got `x`", "expected parameter
// index after $, got `$`", "invalid value: parameter index starts at $1, not $0",
// "invalid number: `...`" (also "invalid number: `1e400` is beyond the range of a 64-bit
// float": a literal too large for a double; one too small reads as zero). Keeps no state
// between calls.
QResult<std::vector<Token>> tokenize_sql(std::string_view text);

// tokenize_sql with the bracket-depth limit (parser.h): the token list of any text that is
// about to be parsed, with nesting deeper than kMaxNestingDepth refused before any parsing.
QResult<std::vector<Token>> tokenize_checked(std::string_view text);

}  // namespace qd
