#include "query/aggregate.h"

#include <cmath>
#include <limits>

#include "query/node_scan.h"
#include "util/ascii.h"

namespace qd {

JsonValue f64_json(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr); }

namespace {

__int128 integer_of(const JsonValue& v) {
  return v.kind() == JsonValue::Kind::U64 ? __int128(v.as_u64()) : __int128(v.as_i64());
}

int sign(auto c) { return (c > 0) - (c < 0); }

// Two numbers by value; two integers exactly, beyond what an f64 tells apart.
int compare_numbers(const JsonValue& a, const JsonValue& b) {
  if (a.is_integer() && b.is_integer()) return sign(integer_of(a) - integer_of(b));
  const double x = *a.number(), y = *b.number();
  return (x > y) - (x < y);
}

// A member text that is a JSON integer an int64 holds with room to add: up to 18 digits.
// "-0" is no integer: the reader reads it as a float.
std::optional<int64_t> raw_small_integer(std::string_view raw) {
  const bool neg = raw.front() == '-';
  std::string_view digits = raw.substr(neg ? 1 : 0);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (neg && v == 0) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

JsonValue AggregateValues::Extreme::value() const {
  if (rank == SortRank::Absent) return JsonValue();
  if (rank == SortRank::Text) return JsonValue(text);
  return scalar;
}

void AggregateValues::offer_scalar(SortRank rank, const JsonValue& v, uint64_t node) {
  auto better = [&](const Extreme& e, bool greatest) {
    if (e.rank == SortRank::Absent) return true;
    int c = rank != e.rank                  ? sign(int(rank) - int(e.rank))
            : rank == SortRank::Bool ? int(v.as_bool()) - int(e.scalar.as_bool())
                                     : compare_numbers(v, e.scalar);
    return greatest ? c > 0 : c < 0;
  };
  for (bool greatest : {false, true}) {
    Extreme& e = greatest ? high_ : low_;
    if (!better(e, greatest)) continue;
    e.rank = rank;
    e.scalar = v;
    e.num = rank == SortRank::Number ? *v.number() : 0;
    e.text.clear();
    e.node = node;
  }
}

void AggregateValues::offer_text(std::string_view t) {
  for (bool greatest : {false, true}) {
    Extreme& e = greatest ? high_ : low_;
    int c = e.rank == SortRank::Absent ? (greatest ? 1 : -1)
            : e.rank != SortRank::Text ? sign(int(SortRank::Text) - int(e.rank))
                                       : text_compare(t, e.text);
    if (greatest ? c <= 0 : c >= 0) continue;
    e.rank = SortRank::Text;
    e.scalar = JsonValue();
    e.text.assign(t);
    e.node = 0;
  }
}

void AggregateValues::add(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
      ++numbers_;
      int_sum_ += integer_of(v);
      sum_ += *v.number();
      if (ordered_ && !between(*v.number())) offer_scalar(SortRank::Number, v, 0);
      return;
    case JsonValue::Kind::F64:
      ++numbers_;
      floats_ = true;
      sum_ += v.as_f64();
      if (ordered_ && !between(v.as_f64())) offer_scalar(SortRank::Number, v, 0);
      return;
    case JsonValue::Kind::String:
      if (ordered_) offer_text(v.as_string());
      return;
    case JsonValue::Kind::Bool:
      if (ordered_) offer_scalar(SortRank::Bool, v, 0);
      return;
    default:
      return;  // null, arrays and objects have no place in the order
  }
}

void AggregateValues::add_integer(__int128 x) {
  ++numbers_;
  int_sum_ += x;
  sum_ += double(x);
  if (ordered_ && !between(double(x))) offer_scalar(SortRank::Number, JsonValue(static_cast<long long>(x)), 0);
}

void AggregateValues::add_float(double x) {
  ++numbers_;
  floats_ = true;
  sum_ += x;
  if (ordered_ && !between(x)) offer_scalar(SortRank::Number, JsonValue(x), 0);
}

void AggregateValues::add_text(std::string_view t) {
  if (ordered_) offer_text(t);
}

void AggregateValues::add_index_number(double x, uint64_t node, bool integer) {
  if (std::floor(x) != x) return add_float(x);  // a fraction: a float as stored
  // From 2^53 on the key may stand for several integers.
  if (std::fabs(x) >= 9007199254740992.0) inexact_ = true;
  const bool known = integer && !inexact_;
  ++numbers_;
  sum_ += x;
  if (known) int_sum_ += __int128(x);
  else unknown_form_ = true;
  if (!ordered_ || between(x)) return;
  if (known) offer_scalar(SortRank::Number, JsonValue(static_cast<long long>(x)), 0);
  else offer_scalar(SortRank::Number, JsonValue(x), node);
}

void AggregateValues::show_stored_extreme(bool greatest, const JsonValue& stored) {
  Extreme& e = greatest ? high_ : low_;
  if (!stored.is_number()) return;
  e.scalar = stored;
  e.node = 0;
}

JsonValue AggregateValues::sum() const {
  if (numbers_ == 0) return JsonValue();
  if (floats_) return f64_json(sum_);
  if (int_sum_ >= std::numeric_limits<int64_t>::min() && int_sum_ <= std::numeric_limits<int64_t>::max())
    return JsonValue(static_cast<long long>(int_sum_));
  if (int_sum_ > 0 && int_sum_ <= std::numeric_limits<uint64_t>::max())
    return JsonValue(static_cast<unsigned long long>(int_sum_));
  // Beyond 64 bits the sum is no integer a reader takes: it is shown as the nearest float.
  return f64_json(double(int_sum_));
}

JsonValue AggregateValues::avg() const { return numbers_ == 0 ? JsonValue() : f64_json(sum_ / double(numbers_)); }

AggregateAccumulator::AggregateAccumulator(std::string_view fn, std::string arg)
    : function(to_ascii_upper(fn)), argument(std::move(arg)), values(function == "MIN" || function == "MAX") {
  if (function == "COUNTD") distinct.emplace();
  reads_values = function == "SUM" || function == "AVG" || values.ordered();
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
  if (v && reads_values) values.add(*v);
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
  if (!reads_values) return;
  const char c = raw->front();
  if (c == '-' || is_ascii_digit(c)) {
    if (std::optional<int64_t> i = raw_small_integer(*raw)) return values.add_integer(*i);
    // A fraction or an exponent makes a float, which the raw reader reads as parsing would.
    if (raw->find_first_of(".eE") != std::string_view::npos)
      if (std::optional<double> x = raw_json_number(*raw)) return values.add_float(*x);
  } else if (!values.ordered()) {
    return;  // SUM and AVG add numbers only
  } else if (std::string_view text; c == '"' && raw_plain_string(*raw, text)) {
    return values.add_text(text);
  }
  if (std::optional<JsonValue> v = parse_raw_member(*raw)) values.add(*v);
}

JsonValue AggregateAccumulator::finish() const {
  if (function == "SUM") return values.sum();
  if (function == "AVG") return values.avg();
  if (function == "MIN") return values.min();
  if (function == "MAX") return values.max();
  if (function == "COUNT") return JsonValue(uint64_t(argument == "*" ? rows : value_count));
  if (function == "COUNTD") return JsonValue(uint64_t(distinct ? distinct->size() : 0));
  return JsonValue(nullptr);
}

}  // namespace qd
