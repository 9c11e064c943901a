/*
 * Computes SUM, AVG, MIN, MAX, COUNT and COUNTD over a stream of documents or raw member texts.
 * AggregateAccumulator counts each input and passes its member value on: to a distinct-key set for
 * COUNTD, or to AggregateValues when the function reads values. AggregateValues keeps integers
 * exactly in 64- and 128-bit sums and floats in a compensated sum, and keeps its least and
 * greatest values through one shared offer routine. finish then picks the result by the
 * upper-cased function name.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/node_scan.h"
#include "util/ascii.h"

namespace qd {

JsonValue f64_json(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr); }

namespace {

// Widening to __int128 lets a U64 above the int64 range add without overflow; every other kind
// reaching here is read as signed.
__int128 integer_of(const JsonValue& v) {
  return v.kind() == JsonValue::Kind::U64 ? __int128(v.as_u64()) : __int128(v.as_i64());
}

// Gives -1, 0 or 1, turning a rank difference into the same scale that the compare callbacks
// return.
int sign(auto c) { return (c > 0) - (c < 0); }

// How a number's member text reads: an integer an int64 holds with room to add (up to 18
// digits; "-0" is the integer 0, as the reader reads it), a float (a fraction or an
// exponent follows the digits), or neither, which the caller parses. One scan of the digits.
struct RawNumber {
  enum class Kind { Integer, Float, Other } kind;
  int64_t integer = 0;
};
// Expects a non-empty text, since front() is read; feed_raw checks that first. For example, "123"
// gives Integer 123, "1.5" stops at '.' and gives Float, and "-" has no digits and gives Other. A
// 19-digit text stops at the 18-digit cap on a digit and also gives Other, so the full parser
// handles it.
RawNumber read_raw_number(std::string_view raw) {
  const bool neg = raw.front() == '-';
  size_t i = neg ? 1 : 0;
  // Eighteen digits stay below 10^18, so v cannot overflow int64, and many such values can be
  // summed before small_sum_ spills.
  const size_t end = std::min(raw.size(), i + 18);
  int64_t v = 0;
  for (; i < end && is_ascii_digit(raw[i]); ++i) v = v * 10 + (raw[i] - '0');
  const size_t digits = i - (neg ? 1 : 0);
  if (i == raw.size()) {
    if (digits == 0) return {RawNumber::Kind::Other};
    return {RawNumber::Kind::Integer, neg ? -v : v};
  }
  const char c = raw[i];
  return {c == '.' || c == 'e' || c == 'E' ? RawNumber::Kind::Float : RawNumber::Kind::Other};
}

}  // namespace

ExactNumber AggregateValues::Extreme::number() const {
  return is_float ? ExactNumber::of(num) : *exact_number(scalar);
}

JsonValue AggregateValues::Extreme::value() const {
  if (rank == SortRank::Absent) return JsonValue();
  if (rank == SortRank::Text) return JsonValue(text);
  return is_float ? JsonValue(num) : scalar;
}

template <class Compare, class Take>
void AggregateValues::offer(SortRank rank, Compare compare, Take take) {
  for (bool greatest : {false, true}) {
    Extreme& e = greatest ? high_ : low_;
    // An empty extreme always takes the value. Different ranks order by their SortRank. Only equal
    // ranks call compare, which returns the new value's sign against the held one.
    const int c = e.rank == SortRank::Absent ? (greatest ? 1 : -1)
                  : e.rank != rank           ? sign(int(rank) - int(e.rank))
                                             : compare(e);
    // A tie never replaces the extreme, so the first value seen among equals is kept.
    if (greatest ? c <= 0 : c >= 0) continue;
    // These fields are reset before take, because a float, text or node from the old extreme would
    // otherwise stay with the new one.
    e.rank = rank;
    e.is_float = false;
    e.text.clear();
    e.node = 0;
    take(e);
  }
}

void AggregateValues::offer_scalar(SortRank rank, const JsonValue& v, uint64_t node) {
  offer(
      rank,
      [&](const Extreme& e) {
        // Booleans order false before true.
        return rank == SortRank::Bool ? int(v.as_bool()) - int(e.scalar.as_bool())
                                      : sort_numbers(*exact_number(v), e.number());
      },
      [&](Extreme& e) {
        e.scalar = v;
        e.num = rank == SortRank::Number ? *v.number() : 0;
        e.node = node;
      });
}

void AggregateValues::offer_float(double x, uint64_t node) {
  offer(
      SortRank::Number, [&](const Extreme& e) { return sort_numbers(ExactNumber::of(x), e.number()); },
      [&](Extreme& e) {
        e.is_float = true;
        e.num = x;
        e.node = node;
      });
}

void AggregateValues::offer_text(std::string_view t) {
  offer(
      SortRank::Text, [&](const Extreme& e) { return text_compare(t, e.text); },
      [&](Extreme& e) {
        e.scalar = JsonValue();
        e.text.assign(t);
      });
}

void AggregateValues::add(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
      ++numbers_;
      int_sum_ += integer_of(v);
      // Skipping numbers strictly inside the current range avoids an exact comparison that could
      // not change either extreme.
      if (ordered_ && !between(*v.number())) offer_scalar(SortRank::Number, v, 0);
      return;
    case JsonValue::Kind::F64:
      ++numbers_;
      floats_ = true;
      sum_.add(v.as_f64());
      if (ordered_ && !between(v.as_f64())) offer_float(v.as_f64(), 0);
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
  if (ordered_ && !between(double(x))) offer_scalar(SortRank::Number, JsonValue(static_cast<long long>(x)), 0);
}

void AggregateValues::add_float(double x) {
  ++numbers_;
  floats_ = true;
  sum_.add(x);
  if (ordered_ && !between(x)) offer_float(x, 0);
}

void AggregateValues::add_text(std::string_view t) {
  if (ordered_) offer_text(t);
}

void AggregateValues::add_index_number_slow(double x, uint64_t node) {
  // NaN is not an integer key, so it goes in as an ordinary float.
  if (std::isnan(x)) return add_float(x);
  // From 2^53 on the key may stand for several integers: neither its value nor its form is known.
  inexact_ = true;
  unknown_form_ = true;
  ++numbers_;
  sum_.add(x);
  if (ordered_ && !between(x)) offer_float(x, node);
}

// The rank stays Number. Clearing is_float makes value() return the stored scalar, and clearing
// node makes extreme_node report 0 afterwards.
void AggregateValues::show_stored_extreme(bool greatest, const JsonValue& stored) {
  Extreme& e = greatest ? high_ : low_;
  if (!stored.is_number()) return;
  e.scalar = stored;
  e.is_float = false;
  e.node = 0;
}

Result<JsonValue> AggregateValues::sum(std::string_view column) const {
  if (numbers_ == 0) return JsonValue();
  // One float sends the whole sum down the compensated float road, with the exact integer sums
  // folded in by exact_total.
  if (floats_) {
    const double total = float_total();
    if (!std::isfinite(total))
      return fail(Error::query("SUM in column '" + std::string(column) +
                               "' is beyond the range of a 64-bit float: the numbers' sum overflows"));
    return JsonValue(total);
  }
  const __int128 total = int_sum_ + small_sum_;
  if (total >= std::numeric_limits<int64_t>::min() && total <= std::numeric_limits<int64_t>::max())
    return JsonValue(static_cast<long long>(total));
  // Positive totals up to 2^64-1 come out unsigned. For example, two u64 maxima total 2^65-2,
  // which falls through to a float, as does any total below the int64 minimum.
  if (total > 0 && total <= std::numeric_limits<uint64_t>::max())
    return JsonValue(static_cast<unsigned long long>(total));
  // Beyond 64 bits the sum is no integer a reader takes: it is shown as the nearest float.
  return f64_json(double(total));
}

JsonValue AggregateValues::avg() const {
  // The average divides the total, integers included, by the count of numbers, not by the count of
  // rows.
  return numbers_ == 0 ? JsonValue() : f64_json(exact_total().value_over(numbers_));
}

CompensatedSum AggregateValues::exact_total() const {
  CompensatedSum all = sum_;
  all.add_integer(int_sum_ + small_sum_);
  return all;
}

double AggregateValues::float_total() const { return exact_total().value(); }

AggregateAccumulator::AggregateAccumulator(std::string_view fn, std::string arg)
    : function(to_ascii_upper(fn)), argument(std::move(arg)), values(function == "MIN" || function == "MAX") {
  if (function == "COUNTD") distinct.emplace();
  reads_values = function == "SUM" || function == "AVG" || values.ordered();
}

void AggregateAccumulator::feed(const JsonValue& doc) {
  ++rows;
  // COUNT(*) needs only the row count. A document that is not an object has no member and counts
  // as missing.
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
  // An empty text or the literal null counts as a missing member, so value_count is not raised.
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
  // Numbers that read as an integer or a float skip full parsing. Other forms fall through to
  // parse_raw_member below.
  if (c == '-' || is_ascii_digit(c)) {
    const RawNumber n = read_raw_number(*raw);
    if (n.kind == RawNumber::Kind::Integer) return values.add_integer(n.integer);
    // A float, which the raw reader reads as parsing would.
    if (n.kind == RawNumber::Kind::Float)
      if (std::optional<double> x = raw_json_number(*raw)) return values.add_float(*x);
  } else if (!values.ordered()) {
    return;  // SUM and AVG add numbers only
  } else if (std::string_view text; c == '"' && raw_plain_string(*raw, text)) {
    return values.add_text(text);
  }
  // This handles true, false, strings with escapes, long numbers, arrays and objects; add() then
  // passes over the arrays and objects.
  if (std::optional<JsonValue> v = parse_raw_member(*raw)) values.add(*v);
}

Result<JsonValue> AggregateAccumulator::finish(std::string_view column) const {
  if (function == "SUM") return values.sum(column);
  if (function == "AVG") return values.avg();
  if (function == "MIN") return values.min();
  if (function == "MAX") return values.max();
  // COUNT(*) counts every document fed, while COUNT(field) counts only present non-null values.
  if (function == "COUNT") return JsonValue(uint64_t(argument == "*" ? rows : value_count));
  if (function == "COUNTD") return JsonValue(uint64_t(distinct ? distinct->size() : 0));
  return JsonValue(nullptr);
}

}  // namespace qd
