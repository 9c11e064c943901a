// The accumulator that computes one aggregate over a set of documents. Output names of
// projection columns and the recognition of aggregate columns live with the column grammar
// (query/column_text.h).
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "query/column_text.h"
#include "query/value_compare.h"
#include "util/compensated_sum.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

// A finite f64 as a JSON number, anything else as null.
JsonValue f64_json(double d);

// The values SUM, AVG, MIN and MAX take and give: the one rule of every road that
// aggregates (plain and grouped selects, the index-served ones, MATCH selects, WITH stages,
// joins, views and HAVING). SUM adds numbers, exactly while every one is an integer (its
// result is then an integer while it fits 64 bits, else a float), as floats once one is a
// float; AVG is a float. MIN and MAX keep the least and greatest scalar (a boolean, a
// number, a text) in the kind order ORDER BY sorts by, as stored: a text or a TIMESTAMPTZ
// column's time text too. Null, a missing value, arrays and objects are passed over. With no
// number, SUM and AVG are null; with no scalar, MIN and MAX are null.
class AggregateValues {
 public:
  // Without `ordered` (SUM, AVG), values that are not numbers are not kept.
  explicit AggregateValues(bool ordered = true) : ordered_(ordered) {}

  void add(const JsonValue& v);
  // A number read without a JsonValue: an integer (exact) or a float.
  void add_integer(__int128 x);
  void add_float(double x);
  // A text for MIN and MAX (passed over without `ordered`).
  void add_text(std::string_view t);
  // A number an index lists under `node`, whose stored form (integer or float) the index
  // does not keep: MIN and MAX remember the node (extreme_node) so that the caller can show
  // the stored value (show_stored_extreme). SUM takes it as a float unless `integer`.
  // Inline: the index-served grouping feeds every listed value through it.
  [[gnu::always_inline]] void add_index_number(double x, uint64_t node, bool integer) {
    // Below 2^53 a whole f64 is one exact integer; beyond it, and for inf and NaN, the slow road.
    if (!(std::fabs(x) < 9007199254740992.0)) return add_index_number_slow(x, node);
    const int64_t whole = int64_t(x);
    ++numbers_;
    if (double(whole) != x) {  // a fraction: a float as stored
      floats_ = true;
      sum_.add(x);
      if (ordered_ && !between(x)) offer_float(x, 0);
      return;
    }
    const bool known = integer && !inexact_;
    if (known) {
      add_small_integer(whole);
    } else {
      unknown_form_ = true;
      sum_.add(x);
    }
    if (!ordered_ || between(x)) return;
    if (known) offer_scalar(SortRank::Number, JsonValue(static_cast<long long>(whole)), 0);
    else offer_float(x, node);
  }
  // A number an index lists, for an AVG, which reads the count and the sum alone.
  void add_index_average(double x) {
    ++numbers_;
    sum_.add(x);
  }
  // Whether the index numbers tell the aggregate's value: SUM's kind is unknown after a
  // whole number of unknown form while no float was seen, and beyond 2^53 an f64 holds no
  // exact integer to add or order. When not, the caller reads the values themselves.
  bool index_settles(bool sum) const { return !inexact_ && (!sum || floats_ || !unknown_form_); }
  bool ordered() const { return ordered_; }

  uint64_t numbers() const { return numbers_; }
  // Whether every number was an integer (true with none).
  bool integers_only() const { return !floats_; }
  // SUM's value. A float sum beyond the doubles is refused, naming `column`: shown as null it
  // would read as "no numbers".
  Result<JsonValue> sum(std::string_view column) const;
  JsonValue avg() const;
  JsonValue min() const { return low_.value(); }
  JsonValue max() const { return high_.value(); }
  // The node an index-served extreme came from (0: none, or its value is already as stored).
  uint64_t extreme_node(bool greatest) const { return (greatest ? high_ : low_).node; }
  // Puts the stored value of the extreme's node in place of the index's number.
  void show_stored_extreme(bool greatest, const JsonValue& stored);

 private:
  // One extreme: the kind (SortRank, Absent when none yet) and its value.
  struct Extreme {
    SortRank rank = SortRank::Absent;
    // A float is kept as `num` alone: groups change their extremes often, and a JsonValue
    // costs more to compare and assign than the f64.
    bool is_float = false;
    JsonValue scalar;  // a boolean or an integer as stored
    double num = 0;    // a number's f64
    std::string text;
    uint64_t node = 0;
    JsonValue value() const;
    // A number extreme's exact value: MIN and MAX compare as ORDER BY does, so an integer
    // beyond 2^53 and a float that an f64 cannot tell apart from it still order.
    ExactNumber number() const;
  };
  // Puts a value of `rank` in place of each extreme it beats; compare(e) orders it against
  // an extreme of its own rank, take(e) writes it there.
  template <class Compare, class Take>
  void offer(SortRank rank, Compare compare, Take take);
  void offer_scalar(SortRank rank, const JsonValue& v, uint64_t node);
  void offer_float(double x, uint64_t node);
  void add_index_number_slow(double x, uint64_t node);
  void offer_text(std::string_view t);
  // Whether a number lies strictly between the extremes, and so changes neither. By f64:
  // rounding keeps order, so strictly between as f64s is strictly between exactly.
  bool between(double x) const {
    return low_.rank == SortRank::Number && high_.rank == SortRank::Number && x > low_.num && x < high_.num;
  }

  bool ordered_;
  bool floats_ = false;
  bool unknown_form_ = false;
  bool inexact_ = false;
  uint64_t numbers_ = 0;
  // The integers' sum: `small_sum_` takes them while an int64 holds it (cheaper to add),
  // `int_sum_` the rest; the sum is the two together.
  __int128 int_sum_ = 0;
  int64_t small_sum_ = 0;
  void add_small_integer(int64_t x) {
    int64_t t;
    if (__builtin_add_overflow(small_sum_, x, &t)) {
      int_sum_ += __int128(small_sum_) + x;
      small_sum_ = 0;
    } else {
      small_sum_ = t;
    }
  }
  // The numbers not held exactly in the integer sums; a float result adds those at the end.
  CompensatedSum sum_;
  CompensatedSum exact_total() const;
  double float_total() const;
  Extreme low_, high_;
};

// The running state of one aggregate over one set of documents.
struct AggregateAccumulator {
  std::string function;  // upper-cased
  std::string argument;  // top-level member name, or "*"
  uint64_t rows = 0;     // documents fed
  uint64_t value_count = 0;  // present non-null values of any kind: COUNT(field)
  AggregateValues values;
  bool reads_values = false;  // SUM, AVG, MIN or MAX
  std::optional<absl::flat_hash_set<std::string>> distinct;  // COUNTD only

  AggregateAccumulator(std::string_view function, std::string argument);

  // Feeds one document: counts it, and reads its top-level member named by the argument.
  void feed(const JsonValue& doc);
  // feed() for a document whose argument member has the text `raw` (nothing when the
  // document lacks it), read without parsing where a number or plain text will do.
  void feed_raw(std::optional<std::string_view> raw);
  // The aggregate's value: counts as unsigned integers (COUNT(field) counts every present
  // non-null value whatever its kind), SUM/AVG/MIN/MAX by AggregateValues; unknown names
  // give null. `column` names the aggregate in SUM's refusal.
  Result<JsonValue> finish(std::string_view column) const;
};

}  // namespace qd
