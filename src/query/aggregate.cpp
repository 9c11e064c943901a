#include "query/aggregate.h"

#include <cmath>

#include "query/node_scan.h"
#include "util/ascii.h"

namespace qd {

std::string output_column_name(std::string_view c) {
  if (c.starts_with(kAsMarker)) {
    std::string_view rest = c.substr(kAsMarker.size());
    size_t sep = rest.find(kAliasByte);
    return std::string(sep == std::string_view::npos ? rest : rest.substr(0, sep));
  }
  if (c.starts_with(kAggMarker)) {
    std::string_view rest = c.substr(kAggMarker.size());
    std::string_view fn = rest.substr(0, rest.find("__"));
    if (to_ascii_upper(fn) == "COUNTD") return "count";
    return to_ascii_lower(fn);
  }
  if (c.starts_with("__JP_TEXT__") || c.starts_with("__JP_OBJ__")) {
    size_t last = c.rfind("__");
    return std::string(c.substr(last + 2));
  }
  if (c.starts_with("__CASE__")) return "case";
  constexpr std::string_view geo = "__ST_AsGeoJSON__";
  if (c.starts_with(geo)) return std::string(c.substr(geo.size()));
  return std::string(c);
}

std::optional<std::string_view> aggregate_column_source(std::string_view c) {
  if (c.size() < 6) return std::nullopt;
  if (c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view src = c.substr(sep + 1);
    if (src.size() < 7 || !src.starts_with(kAggMarker)) return std::nullopt;
    return src;
  }
  if (c.starts_with(kAggMarker)) return c;
  return std::nullopt;
}

std::string_view column_source(std::string_view c) {
  if (c.starts_with(kAsMarker)) {
    size_t sep = c.find(kAliasByte, kAsMarker.size());
    if (sep != std::string_view::npos) return c.substr(sep + 1);
  }
  return c;
}

bool is_plain_field_path(std::string_view c) {
  return c.find("__") == std::string_view::npos && c.find("->") == std::string_view::npos &&
         c.find_first_of("*()") == std::string_view::npos;
}

AggregateSplit split_aggregate(std::string_view text) {
  if (text.starts_with(kAggMarker)) text.remove_prefix(kAggMarker.size());
  size_t sep = text.find("__");
  if (sep == std::string_view::npos) return {to_ascii_upper(text), "*"};
  return {to_ascii_upper(text.substr(0, sep)), std::string(text.substr(sep + 2))};
}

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
    if (v && !v->is_null()) distinct->insert(v->to_json());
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
    // The set holds compact JSON texts of the non-null values; a text that does not parse
    // counts as a missing member.
    std::string text;
    if (write_raw_member_json(*raw, text)) distinct->insert(std::move(text));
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
