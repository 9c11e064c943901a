#include "sql/literal.h"

#include <cmath>
#include <string>

#include "util/clock.h"

namespace qd {

namespace {

QResult<JsonValue> parse_geometry(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto text, p.expect_string());
  QD_TRY(p.expect_rparen());

  auto v = parse_json(text);
  if (!v) return std::unexpected(geojson_error(v.error()));
  // Only the presence of the keys is checked; their values belong to the geometry code.
  if (!v->is_object() || v->find("type") == nullptr ||
      (v->find("coordinates") == nullptr && v->find("geometries") == nullptr)) {
    return std::unexpected(QueryError::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
        "\"coordinates\" or \"geometries\")"));
  }
  return std::move(*v);
}

}  // namespace

QueryError geojson_error(const JsonError& e) {
  return QueryError::invalid_value("ST_GeomFromGeoJSON: invalid JSON: " + e.full_message());
}

namespace {

// A component that narrows to an infinite f32 would be stored or compared as one.
QResult<float> vector_component(double x) {
  float f = float(x);
  if (!std::isfinite(f))
    return std::unexpected(
        QueryError::invalid_value("vector component " + format_f64_plain(x) + " does not fit a 32-bit float"));
  return f;
}

}  // namespace

QResult<std::vector<float>> parse_vector_literal(Parser& p) {
  QD_TRY(p.expect_lbracket());
  std::vector<float> out;
  for (;;) {
    switch (p.peek_kind()) {
      case TokenKind::Num: {
        QD_ASSIGN_OR_RETURN(float f, vector_component(p.next_token().num));
        out.push_back(f);
        break;
      }
      case TokenKind::Comma:
        p.advance();
        break;
      case TokenKind::RBracket:
        p.advance();
        return out;
      case TokenKind::Dash: {
        p.advance();
        const Token& t = p.next_token();
        if (t.kind != TokenKind::Num) {
          return std::unexpected(QueryError::expected("number after -", t.display()));
        }
        QD_ASSIGN_OR_RETURN(float f, vector_component(-t.num));
        out.push_back(f);
        break;
      }
      default:
        return std::unexpected(p.error_got("number or ]"));
    }
  }
}

QResult<JsonValue> parse_value(Parser& p) {
  const Token& cur = p.peek();
  if (cur.is_ident_upper("NOW")) {
    p.advance();
    QD_TRY(p.expect_lparen());
    QD_TRY(p.expect_rparen());
    return JsonValue(int64_t(now_unix_ms()));
  }
  if (cur.is_ident_upper("ST_GEOMFROMGEOJSON")) {
    p.advance();
    return parse_geometry(p);
  }
  if (cur.kind == TokenKind::LBracket) {
    QD_ASSIGN_OR_RETURN(auto v, parse_vector_literal(p));
    JsonArray arr;
    arr.reserve(v.size());
    for (float f : v) {
      if (std::isfinite(f)) arr.emplace_back(double(f));
      else arr.emplace_back(nullptr);
    }
    return JsonValue(std::move(arr));
  }

  const Token& t = p.next_token();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.kw == Keyword::Null) return JsonValue(nullptr);
      if (t.kw == Keyword::True) return JsonValue(true);
      if (t.kw == Keyword::False) return JsonValue(false);
      break;
    case TokenKind::Str:
      return JsonValue(std::move(t.text));
    case TokenKind::Num:  // finite: the lexer refuses what overflows
      return JsonValue(t.num);
    case TokenKind::Param: {
      auto v = p.param(t.param);
      if (!v) return std::unexpected(v.error());
      return **v;
    }
    case TokenKind::Eof:
      return std::unexpected(QueryError::unexpected_eof("value"));
    default:
      break;
  }
  return std::unexpected(QueryError::expected("value", t.display()));
}

}  // namespace qd
