// The accumulator that computes one aggregate over a set of documents. Output names of
// projection columns and the recognition of aggregate columns live with the column grammar
// (query/column_text.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "query/column_text.h"
#include "util/json.h"

namespace qd {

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
