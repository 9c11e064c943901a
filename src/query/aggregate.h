// Output names of projection columns, recognition of aggregate columns, and the
// accumulator that computes one aggregate over a set of documents.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "util/json.h"

namespace qd {

inline constexpr std::string_view kAsMarker = "__AS__";
inline constexpr std::string_view kAggMarker = "__AGG__";
inline constexpr char kAliasByte = '\x01';

// The key under which a column's value lands in a row: the alias of "__AS__" columns,
// "count"/"sum"/... for aggregates, the last path piece of JSON-path columns, "case" for
// CASE columns, the field of "__ST_AsGeoJSON__" columns, else the text itself.
std::string output_column_name(std::string_view column);

// The "__AGG__..." text of an aggregate column (looking through one alias), or nothing.
std::optional<std::string_view> aggregate_column_source(std::string_view column);

// The source of a column: the text after the first 0x01 of an "__AS__" column, else the
// whole text.
std::string_view column_source(std::string_view column);

// A plain field path: none of "__", "->", "*", "(", ")" in it.
bool is_plain_field_path(std::string_view column);

struct AggregateSplit {
  std::string function;  // upper-cased (ASCII)
  std::string argument;  // "*" when the text has none
};
// Splits "__AGG__" + FUNC [+ "__" + argument] (the argument may itself hold "__").
AggregateSplit split_aggregate(std::string_view aggregate_text);

// A finite f64 as a JSON number, anything else as null.
JsonValue f64_json(double d);

// The running state of one aggregate over one set of documents.
struct AggregateAccumulator {
  bool has_min = false;
  double min = 0;
  bool has_max = false;
  double max = 0;
  std::string function;  // upper-cased
  std::string argument;  // top-level member name, or "*"
  uint64_t rows = 0;     // documents fed
  double sum = 0;
  uint64_t numeric_count = 0;
  uint64_t value_count = 0;  // present non-null values of any kind: COUNT(field)
  std::optional<absl::flat_hash_set<std::string>> distinct;  // COUNTD only

  AggregateAccumulator(std::string_view function, std::string argument);

  // Feeds one document: counts it, and reads its top-level member named by the argument.
  void feed(const JsonValue& doc);
  // Takes a number read elsewhere (an index entry) into SUM/AVG/MIN/MAX; COUNT(field) is
  // not served from it, since an index holds no arrays or objects.
  void add_number(double x);
  // feed() for a document whose argument member has the text `raw` (nothing when the
  // document lacks it), read without parsing where a number or plain text will do.
  void feed_raw(std::optional<std::string_view> raw);
  // The aggregate's value: counts as unsigned integers (COUNT(field) counts every present
  // non-null value whatever its kind), SUM/AVG/MIN/MAX as floats (null when
  // no number was seen, or for SUM when no document was fed at all); unknown names give null.
  JsonValue finish() const;
};

}  // namespace qd
