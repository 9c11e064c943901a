// INSERT and DELETE with edge patterns: ('from')-[:type {props}]->('to'), ...
#include <string>

#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/statement_parser.h"

namespace qd {

namespace {

// One parsed edge. `braces` records that a property map was written at all, even `{}`, which
// `props` (an empty object by default) cannot tell apart from no map.
struct EdgeParts {
  std::string from, to, type;
  bool braces = false;
  JsonValue props = JsonValue::empty_object();
};

// Consumes a token of kind `k`, or fails with the parser's expected-token error naming `text`.
QResult<void> expect_punct(Parser& p, TokenKind k, std::string_view text) {
  if (p.eat(k)) return {};
  return std::unexpected(p.error_expected(text));
}

// Reads `('slug')`: both parentheses are required, and the slug is the string token as
// expect_string reads it.
QResult<std::string> read_slug(Parser& p) {
  QD_TRY(p.expect_lparen());
  auto slug = p.expect_string();
  if (!slug) return slug;
  QD_TRY(p.expect_rparen());
  return slug;
}

// `eof_as_end`: the INSERT form reports the end of input inside the braces with the
// end-of-input form, the DELETE form with "got `Eof`".
QResult<EdgeParts> read_edge(Parser& p, bool eof_as_end) {
  EdgeParts e;
  QD_ASSIGN_OR_RETURN(auto from, read_slug(p));
  e.from = std::move(from);
  QD_TRY(expect_punct(p, TokenKind::Dash, "-"));
  QD_TRY(expect_punct(p, TokenKind::LBracket, "["));
  QD_TRY(expect_punct(p, TokenKind::Colon, ":"));
  QD_ASSIGN_OR_RETURN(auto type, p.expect_name());
  e.type = std::move(type);

  if (p.at(TokenKind::LBrace)) {
    e.braces = true;
    QD_ASSIGN_OR_RETURN(auto props, read_property_map(p, eof_as_end ? MapErrors::Expected : MapErrors::Got));
    e.props = property_object(std::move(props));
  }
  QD_TRY(expect_punct(p, TokenKind::RBracket, "]"));
  QD_TRY(expect_punct(p, TokenKind::Arrow, "->"));
  QD_ASSIGN_OR_RETURN(auto to, read_slug(p));
  e.to = std::move(to);
  return e;
}

}  // namespace

QResult<Statement> parse_insert_edges(Parser& p) {
  stmt::InsertEdge out;
  // One or more edges separated by commas; the first error ends the whole statement.
  do {
    QD_ASSIGN_OR_RETURN(auto e, read_edge(p, true));
    EdgeInsertSpec spec{std::move(e.from), std::move(e.to), std::move(e.type), std::nullopt};
    // An empty map, written or not, leaves metadata unset, so `{}` inserts the same edge as no
    // braces; otherwise the properties go in as the text to_json gives.
    if (!e.props.as_object().empty()) spec.metadata = e.props.to_json();
    out.edges.push_back(std::move(spec));
  } while (p.eat(TokenKind::Comma));
  return Statement(std::move(out));
}

QResult<Statement> parse_delete_edges(Parser& p) {
  stmt::DeleteEdge out;
  do {
    QD_ASSIGN_OR_RETURN(auto e, read_edge(p, false));
    EdgeDeleteSpec spec{std::move(e.from), std::move(e.to), std::move(e.type), std::nullopt};
    // Unlike INSERT, any written map is kept, even `{}`, so an empty map gives an empty properties
    // object rather than none.
    if (e.braces) spec.properties = std::move(e.props);
    out.edges.push_back(std::move(spec));
  } while (p.eat(TokenKind::Comma));
  return Statement(std::move(out));
}

}  // namespace qd
