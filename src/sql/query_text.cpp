// parse_query_text lives apart from the text helpers so that code needing only those does
// not pull in the query parser.
#include "sql/query_text.h"

#include "sql/lexer.h"
#include "sql/select_parser.h"

namespace qd {

QResult<ParsedQuery> parse_query_text(std::string_view text, std::vector<JsonValue> params) {
  QD_ASSIGN_OR_RETURN(auto tokens, tokenize_checked(text));
  return parse_select(std::move(tokens), std::move(params));
}

}  // namespace qd
