// Projection column texts: the one owner of the marker grammar that the SQL front end
// writes into Select and GroupBy steps (and into the field of WHERE steps on a function),
// and of its reading into typed columns. The texts are stored (logged and snapshotted), so
// a form once written keeps reading the same way.
//
// Grammar, in the order a text is recognised:
//   alias      "__AS__" alias 0x01 source     source is any column text, itself maybe an
//                                             alias; without the 0x01 the text is a member
//   aggregate  "__AGG__" FUNC "__" arg        COUNT COUNTD SUM AVG MIN MAX over a member or
//                                             "*"; computed by the grouping code, not here
//   CASE       "__CASE__" PlainCase-JSON      see query/case_json.h
//   JSON path  "__JP_TEXT__" KEYS             ->> last (the member as text), or
//              "__JP_OBJ__" KEYS              -> last (the member as it is); KEYS is one of:
//                0x02 (LENGTH ":" key)...     each key its decimal byte length and bytes;
//                                             written when the "__" join would not split
//                                             back into the same keys (a key holding "__")
//                a ("__" b)...                the keys joined by "__", split back at every
//                                             "__"; written for every other path
//   centroid   "__ST_Centroid__" field        the centroid of the member's geometry
//   GeoJSON    "__ST_AsGeoJSON__" field       the member as compact JSON text
//   function   "__FUNC__" NAME ARGS           ARGS is one of:
//                "[" {"field":name} | {"lit":value} | {"lit":value,"as":"$n"}
//                    | {"call":function text} | {"fn":NAME,"args":[...]}, ... "]"
//                     each argument a member of the document (null when missing), a
//                     literal value or a call: its joined text quoted, or its bracketed
//                     form spliced in as "fn" and "args" (older texts quoted that too); the front end writes this form whenever an argument
//                     is a literal or a field name holds "__", and for a call without
//                     arguments other than NOW and UUIDV4;
//                ("__" piece)*
//                     the first form, where a piece is a field (the member or nothing)
//                     except at the positions where the front end wrote literals and now
//                     writes them only bracketed (REPLACE 2nd and 3rd, SUBSTRING 2nd and
//                     3rd, DATE_TRUNC 1st, UUIDV5 both, NOW's and UUIDV4's empty piece);
//                     such a literal piece still reads a member of that name first, as it
//                     always has. CONCAT's pieces are all fields. Without any piece: no
//                     value.
//   escaped    0x03 name                      the member `name`, whatever it spells: the
//                                             front end writes a member this way when its
//                                             name would read as one of the forms above
//   member     anything else                  one top-level member, named by the whole text
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/expr.h"
#include "util/json.h"

namespace qd {

inline constexpr std::string_view kAsMarker = "__AS__";
inline constexpr std::string_view kAggMarker = "__AGG__";
inline constexpr std::string_view kCaseMarker = "__CASE__";
inline constexpr std::string_view kJsonPathTextMarker = "__JP_TEXT__";
inline constexpr std::string_view kJsonPathObjMarker = "__JP_OBJ__";
inline constexpr std::string_view kCentroidMarker = "__ST_Centroid__";
inline constexpr std::string_view kGeoJsonMarker = "__ST_AsGeoJSON__";
inline constexpr std::string_view kFuncMarker = "__FUNC__";
inline constexpr char kAliasByte = '\x01';
inline constexpr char kCountedKeysByte = '\x02';
inline constexpr char kMemberByte = '\x03';

// ---- Writing (the front end) ----

// A member the user names, as a column or field text: the name itself, or (when the name
// begins with a marker above or with kMemberByte) kMemberByte + name, so that a member
// spelled like an encoding is still that member.
std::string member_column(std::string name);

std::string alias_column(std::string_view alias, std::string_view source);
std::string aggregate_column(std::string_view function, std::string_view argument);
// `keys` are the path's keys in order, the top-level member first; `as_text` for a chain
// ending in ->>.
std::string json_path_column(bool as_text, std::span<const std::string> keys);
std::string centroid_column(std::string_view field);
std::string geojson_column(std::string_view field);

// One argument of a function column: a member, a literal (`shown` as the text wrote it when
// that was a parameter, "$1", so that the column's name is the same whatever value a run
// binds) or a call, the function column text of a call written inside another.
struct FunctionArg {
  bool literal = false;
  std::string field;  // the member name, when neither a literal nor a call
  JsonValue value;    // the literal
  std::string shown;
  std::string call;
  static FunctionArg of_field(std::string name) { return {false, std::move(name), {}, {}, {}}; }
  static FunctionArg of_literal(JsonValue v, std::string shown = {}) {
    return {true, {}, std::move(v), std::move(shown), {}};
  }
  static FunctionArg of_call(std::string text) { return {false, {}, {}, {}, std::move(text)}; }
};
// `name` in upper case. Arguments that are all fields (none holding "__") keep the
// "__"-joined form; any literal or call gives the bracketed form, where a call argument is
// {"call": its joined text} or {"fn": name, "args": [...]} and a literal written as a
// parameter {"lit": value, "as": "$n"}.
std::string function_column(std::string_view name, std::span<const FunctionArg> args);
// The expression a function column's call evaluates to, `name` any case: CONCAT, COALESCE and
// CONCAT_WS (its separator the literal text first) as text operators, else the scalar
// function of that name (null when none has it). Every road's call lowers here.
Expr function_call(std::string_view name, std::vector<Expr> args);

// ---- Reading ----

// The member an escaped member text names (the text after kMemberByte), or nothing.
std::optional<std::string_view> escaped_member(std::string_view text);

// The key under which a column's value lands in a row: the alias of "__AS__" columns,
// "count"/"sum"/... for aggregates, the last path piece of JSON-path columns, "case" for
// CASE columns, a function column as its
// "__"-joined form (literals written as their text; a text literal at a position where
// that form held a member is quoted, 'like this'; a member whose name would read as a
// literal there, "true" or "1", is double-quoted), else the text itself: a geometry
// column keeps its marker, so that it never takes the name of the member it reads.
std::string output_column_name(std::string_view column);

// The "__AGG__..." text of an aggregate column (looking through one alias), or nothing.
std::optional<std::string_view> aggregate_column_source(std::string_view column);

// The source of a column: the text after the first 0x01 of an "__AS__" column, else the
// whole text.
std::string_view column_source(std::string_view column);

// The keys of a JSON path text, read from the text after its marker, in order.
class JsonPathKeys {
 public:
  explicit JsonPathKeys(std::string_view keys);
  // The next key into `key`; false at the end or where the text is malformed.
  bool next(std::string_view& key);
  // Whether the keys read so far were well formed and at least one was read.
  bool ok() const { return ok_ && read_ > 0; }

 private:
  std::string_view rest_;
  bool counted_ = false, done_ = false, ok_ = true;
  size_t read_ = 0;
};

// A column whose value is computed from the document (a function, CASE or geometry output),
// which no member or path of the document holds.
bool is_computed_column(std::string_view column);

// A plain field path: none of "__", "->", "*", "(", ")" in it.
bool is_plain_field_path(std::string_view column);

struct AggregateSplit {
  std::string function;  // upper-cased (ASCII)
  std::string argument;  // "*" when the text has none
};
// Splits "__AGG__" + FUNC [+ "__" + argument] (the argument may itself hold "__").
AggregateSplit split_aggregate(std::string_view aggregate_text);

// A column read once per query.
struct TypedColumn {
  enum class Kind : uint8_t {
    Member,    // `source` is the member name
    Path,      // `source` is the whole JSON-path text
    Nothing,   // no value here: aggregates, function texts without arguments
    Centroid,  // the centroid of the member `source`'s geometry
    GeoJson,   // `source` is the member written as compact JSON text
    Case,      // `expr`, on any document (a malformed CASE text is the literal null)
    Function,  // `expr`, on object documents only
  };
  Kind kind = Kind::Member;
  std::string name;  // output_column_name of the text
  std::string source;  // for Case and Function: the column text, which keys its draws
  Expr expr;
  bool draws = false;  // reads the random source (UUIDV4): drawn once per row, see DrawnColumns
};

TypedColumn decode_column(std::string_view text);
std::vector<TypedColumn> decode_columns(std::span<const std::string> texts);

}  // namespace qd
