// The query parser: tokens of one query -> ParsedQuery.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/parsed_query.h"
#include "sql/token.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Parses the tokens (ending with Eof) of one query with the values bound to $1, $2, ...;
// returns the ParsedQuery or the first QueryError. Both lists are consumed. The tokens come
// from tokenize_checked (directly, or kept by a prepared query): their bracket depth has
// been checked once and is not walked again.
QResult<ParsedQuery> parse_select(std::vector<Token> tokens, std::vector<JsonValue> params);
// The same over tokens kept elsewhere (a prepared query's), read in place.
QResult<ParsedQuery> parse_select(std::span<const Token> tokens, std::vector<JsonValue> params);
// The same, also telling how many times a bound value was read (Parser::param_reads).
QResult<ParsedQuery> parse_select(std::span<const Token> tokens, std::vector<JsonValue> params,
                                  size_t& param_reads);

class Parser;
// The one reading of `q.name` in the clauses of a statement over one table, from the parser's
// position on: the table's own name qualifies its members (`t.n` reads n), and any other q is
// refused as an unknown qualifier, as a plain SELECT reads them. No table (ALL) takes none.
QResult<void> take_table_qualifier(Parser& p, const std::optional<std::string>& table);

}  // namespace qd
