// Literal values: every constant of the dialect (comparison right sides, IN lists, INSERT
// and SET values, CASE values, pattern property maps) is read here into a JsonValue.
#pragma once
#include <vector>

#include "sql/parser.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

// Reads one literal and nothing after it:
//   NULL, TRUE, FALSE; 'text'; a number (digits alone an integer, else a 64-bit float);
//   $n (a copy of the bound value, whatever its kind);
//   NOW() (the time's text, UTC, as a TIMESTAMPTZ column holds it);
//   ST_GeomFromGeoJSON('...') (the parsed GeoJSON geometry object);
//   [n, ...] (a JSON list of the numbers as written, whole ones as integers; no vector yet).
// A number literal is finite and non-zero when written so: the lexer refuses one beyond the
// float range (1e400) or below it (1e-400).
// Anything else fails: "unexpected end of input, expected value" at the end, else
// "expected value, got `...`". Identifiers other than NOW and ST_GEOMFROMGEOJSON are never
// values.
QResult<JsonValue> parse_value(Parser& p);
// A number token's value: digits alone (no point, no exponent) the integer, exactly when
// within 64 bits (the lexer keeps the digits beyond 2^53); else the float.
JsonValue number_token_value(const Token& t);
// A number with its sign turned, in the kind it was written in (an integer stays one).
JsonValue negated_number(const JsonValue& v);
inline QResult<JsonValue> parse_literal(Parser& p) { return parse_value(p); }
// Whether the value the parser is at is NOW(): a time text, which a column takes as it is,
// where it reads a quoted text given a JSON column as JSON (now_statement_text).
bool at_now_call(const Parser& p);

// "[" then numbers, with commas skipped wherever they stand, until "]". A "-" must be
// followed by a number, which is negated ("expected number after -, got `...`"); any other
// token fails with "expected number or ], got `...`". Each number becomes the nearest
// 32-bit float; one that narrows to 0 or to infinity is refused (f32_component_refusal).
QResult<std::vector<float>> parse_vector_literal(Parser& p);
inline QResult<std::vector<float>> parse_vector_list(Parser& p) { return parse_vector_literal(p); }

// A function's constant argument, read alike by the plain and the MATCH select list: a
// single-quoted text, a number (an integer when whole, so CONCAT(s, 1) gives "s1"), a negated
// number, NULL, TRUE, FALSE or $n (whatever its kind). at_function_constant says whether the
// cursor is on one; a double-quoted name is a member, never a constant.
bool at_function_constant(const Parser& p);
// A constant followed by "||": the start of a text chain ('#' || a.tag, 1 || a.s).
bool starts_text_chain(const Parser& p);
QResult<JsonValue> parse_function_constant(Parser& p);

// UUIDV5's namespace, a string literal or $n that must be a UUID in text form (the select
// item and the column DEFAULT alike); any other text is refused when the statement is read.
QResult<std::string> parse_uuid_namespace(Parser& p);

// InvalidValue "ST_GeomFromGeoJSON: invalid JSON: " + the reader's message.
QueryError geojson_error(const JsonError& e);

}  // namespace qd
