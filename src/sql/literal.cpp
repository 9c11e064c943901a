#include "sql/literal.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "function/datetime.h"
#include "sql/condition_parser.h"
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

// A list element as written: digits alone keep their exact whole value, as a JSON text's do.
JsonValue list_element(const Token& t, bool negative) {
  if (!t.whole) return JsonValue(negative ? -t.num : t.num);
  JsonValue v = number_token_value(t);
  return negative ? negated_number(v) : v;
}

// The numbers of "[...]" as written.
QResult<JsonArray> parse_number_list(Parser& p) {
  QD_TRY(p.expect_lbracket());
  JsonArray out;
  for (;;) {
    bool negative = false;
    switch (p.peek_kind()) {
      case TokenKind::Comma:
        p.advance();
        continue;
      case TokenKind::RBracket:
        p.advance();
        return out;
      case TokenKind::Dash:
        p.advance();
        if (p.peek_kind() != TokenKind::Num) {
          return std::unexpected(QueryError::expected("number after -", p.next_token().display()));
        }
        negative = true;
        break;
      case TokenKind::Num:
        break;
      default:
        return std::unexpected(p.error_got("number or ]"));
    }
    out.push_back(list_element(p.next_token(), negative));
  }
}

}  // namespace

QResult<std::vector<float>> parse_vector_literal(Parser& p) {
  QD_ASSIGN_OR_RETURN(JsonArray xs, parse_number_list(p));
  const JsonValue list(std::move(xs));
  QD_TRY(check_f32_components(list));
  std::vector<float> out;
  out.reserve(list.as_array().size());
  for (const JsonValue& x : list.as_array()) out.push_back(float(*x.number()));
  return out;
}

JsonValue negated_number(const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::I64 && v.as_i64() != INT64_MIN) return JsonValue(-v.as_i64());
  if (v.kind() == JsonValue::Kind::U64 && v.as_u64() <= (uint64_t(1) << 63)) {
    // -0 is the integer 0: only a float carries a sign on zero.
    return v.as_u64() == 0 ? JsonValue(uint64_t(0)) : JsonValue(int64_t(0 - v.as_u64()));
  }
  return JsonValue(-*v.number());
}

JsonValue number_token_value(const Token& t) {
  // Digits alone are an integer, as a bound int or a JSON text's digits are: a value keeps
  // the kind it was written in, whatever road writes it.
  if (t.whole && t.text.empty()) return JsonValue(int64_t(t.num));
  if (!t.text.empty()) {
    const char* end = t.text.data() + t.text.size();
    int64_t i = 0;
    if (auto [ptr, ec] = std::from_chars(t.text.data(), end, i); ec == std::errc() && ptr == end) return JsonValue(i);
    uint64_t u = 0;
    if (auto [ptr, ec] = std::from_chars(t.text.data(), end, u); ec == std::errc() && ptr == end) return JsonValue(u);
  }
  return JsonValue(t.num);
}

bool at_now_call(const Parser& p) { return p.peek().is_ident_upper("NOW"); }

QResult<JsonValue> parse_value(Parser& p) {
  const Token& cur = p.peek();
  if (at_now_call(p)) {
    p.advance();
    QD_TRY(p.expect_lparen());
    QD_TRY(p.expect_rparen());
    JsonValue now = now_time_value();
    p.note_now_text(now.as_string());
    return now;
  }
  if (cur.is_ident_upper("ST_GEOMFROMGEOJSON")) {
    p.advance();
    return parse_geometry(p);
  }
  if (cur.kind == TokenKind::LBracket) {
    // A JSON list with the numbers as written: only a VECTOR column and the vector functions
    // read it as a vector (and refuse a number no 32-bit float holds).
    QD_ASSIGN_OR_RETURN(JsonArray xs, parse_number_list(p));
    return JsonValue(std::move(xs));
  }

  const Token& t = p.next_token();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.kw == Keyword::Null) return JsonValue(nullptr);
      if (t.kw == Keyword::True) return JsonValue(true);
      if (t.kw == Keyword::False) return JsonValue(false);
      break;
    case TokenKind::Str:
      if (t.double_quoted) return std::unexpected(quoted_name_as_value(t.text));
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

bool at_function_constant(const Parser& p) {
  const Token& t = p.peek();
  return (t.is(TokenKind::Str) && !t.double_quoted) || t.is(TokenKind::Num) || t.is(TokenKind::Param) ||
         t.is_kw(Keyword::Null) || t.is_kw(Keyword::True) || t.is_kw(Keyword::False) ||
         (t.is(TokenKind::Dash) && p.peek_at(1).is(TokenKind::Num));
}

bool starts_text_chain(const Parser& p) {
  return at_function_constant(p) && p.peek_at(p.peek().is(TokenKind::Dash) ? 2 : 1).is(TokenKind::Concat);
}

QResult<JsonValue> parse_function_constant(Parser& p) {
  const bool negative = p.eat(TokenKind::Dash);
  QD_ASSIGN_OR_RETURN(JsonValue v, parse_value(p));
  if (!negative) return v;
  if (!v.is_number()) return std::unexpected(QueryError::expected("number after -", v.to_json()));
  return negated_number(v);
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
