#include "query/aggregate.h"

#include <cmath>

#include "query/node_scan.h"
#include "query/value_compare.h"
#include "util/ascii.h"

namespace qd {

JsonValue f64_json(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr); }

AggregateAccumulator::AggregateAccumulator(std::string_view fn, std::string arg)
    : function(to_ascii_upper(fn)), argument(std::move(arg)) {
  if (function == "COUNTD") distinct.emplace();
}

void AggregateAccumulator::add_number(double x) {
  ++numeric_count;
  sum += x;
  if (!has_min || x < min) min = x;
  if (!has_max || x > max) max = x;
  has_min = has_max = true;
}

void AggregateAccumulator::feed(const JsonValue& doc) {
  ++rows;
  if (argument == "*") return;
  const JsonValue* v = doc.is_object() ? doc.find(argument) : nullptr;
  if (v && !v->is_null()) ++value_count;
  if (distinct) {
    if (v && !v->is_null()) distinct->insert(value_key(*v));
    return;
  }
  if (v) {
    if (auto x = v->number()) add_number(*x);
  }
}

void AggregateAccumulator::feed_raw(std::optional<std::string_view> raw) {
  ++rows;
  if (argument == "*" || !raw || raw->empty() || *raw == "null") return;
  ++value_count;
  if (distinct) {
    // The set holds the value keys of the non-null values (5 and 5.0 one value); a text
    // that does not parse counts as a missing member.
    std::string text;
    if (write_raw_member_key(*raw, text)) distinct->insert(std::move(text));
    return;
  }
  if (auto x = raw_json_number(*raw)) add_number(*x);
}

JsonValue AggregateAccumulator::finish() const {
  if (function == "SUM") return rows == 0 ? JsonValue(nullptr) : f64_json(sum);
  if (function == "AVG") return numeric_count == 0 ? JsonValue(nullptr) : f64_json(sum / double(numeric_count));
  if (function == "MIN") return has_min ? f64_json(min) : JsonValue(nullptr);
  if (function == "MAX") return has_max ? f64_json(max) : JsonValue(nullptr);
  if (function == "COUNT") return JsonValue(uint64_t(argument == "*" ? rows : value_count));
  if (function == "COUNTD") return JsonValue(uint64_t(distinct ? distinct->size() : 0));
  return JsonValue(nullptr);
}

}  // namespace qd
