#include "sql/literal.h"

#include <charconv>
#include <cmath>
#include <string>

#include "function/datetime.h"
#include "function/uuid.h"
#include "util/clock.h"

namespace qd {

namespace {

QResult<JsonValue> parse_geometry(Parser& p) {
  QD_TRY(p.expect_lparen());
  QD_ASSIGN_OR_RETURN(auto text, p.expect_string());
  QD_TRY(p.expect_rparen());

  auto v = parse_stored_json(text);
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
QResult<double> vector_component(double x) {
  if (!std::isfinite(float(x)))
    return std::unexpected(
        QueryError::invalid_value("vector component " + format_f64_plain(x) + " does not fit a 32-bit float"));
  return x;
}

// The numbers of "[...]" as written; each must fit a 32-bit float.
QResult<std::vector<double>> parse_number_list(Parser& p) {
  QD_TRY(p.expect_lbracket());
  std::vector<double> out;
  for (;;) {
    switch (p.peek_kind()) {
      case TokenKind::Num: {
        QD_ASSIGN_OR_RETURN(double x, vector_component(p.next_token().num));
        out.push_back(x);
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
        QD_ASSIGN_OR_RETURN(double x, vector_component(-t.num));
        out.push_back(x);
        break;
      }
      default:
        return std::unexpected(p.error_got("number or ]"));
    }
  }
}

}  // namespace

QResult<std::vector<float>> parse_vector_literal(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::vector<double> xs, parse_number_list(p));
  return std::vector<float>(xs.begin(), xs.end());
}

JsonValue number_token_value(const Token& t) {
  if (!t.text.empty()) {
    const char* end = t.text.data() + t.text.size();
    int64_t i = 0;
    if (auto [ptr, ec] = std::from_chars(t.text.data(), end, i); ec == std::errc() && ptr == end) return JsonValue(i);
    uint64_t u = 0;
    if (auto [ptr, ec] = std::from_chars(t.text.data(), end, u); ec == std::errc() && ptr == end) return JsonValue(u);
  }
  return JsonValue(t.num);
}

QResult<JsonValue> parse_value(Parser& p) {
  const Token& cur = p.peek();
  if (cur.is_ident_upper("NOW")) {
    p.advance();
    QD_TRY(p.expect_lparen());
    QD_TRY(p.expect_rparen());
    return now_time_value();
  }
  if (cur.is_ident_upper("ST_GEOMFROMGEOJSON")) {
    p.advance();
    return parse_geometry(p);
  }
  if (cur.kind == TokenKind::LBracket) {
    QD_ASSIGN_OR_RETURN(std::vector<double> xs, parse_number_list(p));
    // The numbers as written: a vector column narrows them when it stores them, a Geo
    // column keeps them.
    JsonArray arr(xs.begin(), xs.end());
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
      return number_token_value(t);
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

QResult<std::string> parse_uuid_namespace(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string ns, p.expect_string());
  if (!uuid_parse(ns)) {
    return std::unexpected(QueryError::invalid_value(
        "UUIDV5 namespace '" + ns + "' is not a UUID; give one such as '6ba7b810-9dad-11d1-80b4-00c04fd430c8' (DNS)"));
  }
  return ns;
}

}  // namespace qd
