// Query text entry: from query text to ParsedQuery, and two text-level helpers of the
// statement layer.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parsed_query.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Lexes the text, refuses bracket nesting deeper than 256 ("invalid value: query nesting
// too deep (> 256 levels of parentheses/brackets)") before any parsing, then parse_select
// with the bound parameters (consumed). Returns the ParsedQuery or the first QueryError.
QResult<ParsedQuery> parse_query_text(std::string_view text, std::vector<JsonValue> params);

// Byte position of the first occurrence of `word` in `text` that stands as a whole word:
// the bytes around it (if any) are neither ASCII letters nor ASCII digits. Exact match.
std::optional<size_t> find_word(std::string_view text, std::string_view word);

// The collection label of the first node of the MATCH pattern in a query text (the
// variable when the node has no label); nullopt without a whole word "match" followed by
// "(", or when the label is empty.
std::optional<std::string> match_source_label(std::string_view text);

}  // namespace qd
