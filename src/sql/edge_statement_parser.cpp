// INSERT and DELETE with edge patterns: ('from')-[:type {props}]->('to'), ...
#include <string>

#include "sql/literal.h"
#include "sql/statement_parser.h"

namespace qd {

namespace {

struct EdgeParts {
  std::string from, to, type;
  bool braces = false;
  JsonValue props = JsonValue::empty_object();
};

QResult<void> expect_punct(Parser& p, TokenKind k, std::string_view text) {
  if (p.eat(k)) return {};
  return std::unexpected(p.error_expected(text));
}

QResult<std::string> read_slug(Parser& p) {
  if (auto r = p.expect_lparen(); !r) return std::unexpected(r.error());
  auto slug = p.expect_string();
  if (!slug) return slug;
  if (auto r = p.expect_rparen(); !r) return std::unexpected(r.error());
  return slug;
}

// `eof_as_end`: the INSERT form reports the end of input inside the braces with the
// end-of-input form, the DELETE form with "got `Eof`".
QResult<EdgeParts> read_edge(Parser& p, bool eof_as_end) {
  EdgeParts e;
  auto from = read_slug(p);
  if (!from) return std::unexpected(from.error());
  e.from = std::move(*from);
  if (auto r = expect_punct(p, TokenKind::Dash, "-"); !r) return std::unexpected(r.error());
  if (auto r = expect_punct(p, TokenKind::LBracket, "["); !r) return std::unexpected(r.error());
  if (auto r = expect_punct(p, TokenKind::Colon, ":"); !r) return std::unexpected(r.error());
  auto type = p.expect_name();
  if (!type) return std::unexpected(type.error());
  e.type = std::move(*type);

  auto brace_error = [&](std::string_view text) {
    return eof_as_end ? p.error_expected(text) : p.error_got(text);
  };
  if (p.eat(TokenKind::LBrace)) {
    e.braces = true;
    while (!p.at(TokenKind::RBrace)) {
      if (p.at_eof()) return std::unexpected(brace_error("}"));
      auto name = p.expect_name();
      if (!name) return std::unexpected(name.error());
      if (!p.eat(TokenKind::Colon)) return std::unexpected(brace_error(":"));
      auto v = parse_literal(p);
      if (!v) return std::unexpected(v.error());
      e.props.set(std::move(*name), std::move(*v));
      p.eat(TokenKind::Comma);
    }
    p.advance();
  }
  if (auto r = expect_punct(p, TokenKind::RBracket, "]"); !r) return std::unexpected(r.error());
  if (auto r = expect_punct(p, TokenKind::Arrow, "->"); !r) return std::unexpected(r.error());
  auto to = read_slug(p);
  if (!to) return std::unexpected(to.error());
  e.to = std::move(*to);
  return e;
}

}  // namespace

QResult<Statement> parse_insert_edges(Parser& p) {
  stmt::InsertEdge out;
  do {
    auto e = read_edge(p, true);
    if (!e) return std::unexpected(e.error());
    EdgeInsertSpec spec{std::move(e->from), std::move(e->to), std::move(e->type), std::nullopt};
    if (!e->props.as_object().empty()) spec.metadata = e->props.to_json();
    out.edges.push_back(std::move(spec));
  } while (p.eat(TokenKind::Comma));
  return Statement(std::move(out));
}

QResult<Statement> parse_delete_edges(Parser& p) {
  stmt::DeleteEdge out;
  do {
    auto e = read_edge(p, false);
    if (!e) return std::unexpected(e.error());
    EdgeDeleteSpec spec{std::move(e->from), std::move(e->to), std::move(e->type), std::nullopt};
    if (e->braces) spec.properties = std::move(e->props);
    out.edges.push_back(std::move(spec));
  } while (p.eat(TokenKind::Comma));
  return Statement(std::move(out));
}

}  // namespace qd
