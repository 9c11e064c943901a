/*
 * Sorts, truncates and deduplicates query result rows held as JSON values. Rows are ordered by
 * stable index sorts, so equal keys keep their input order, and each row's sort cells are looked
 * up once before sorting. finish_json_rows sorts before it applies the limit, so the limit keeps
 * the first rows of the sorted order. DistinctRows records a key for every row it has seen, and
 * dedupe_rows compacts a vector in place through it.
 */
#include "query/json_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "query/column_text.h"
#include "query/value_compare.h"

namespace qd {

namespace {

std::weak_ordering number_order(const JsonValue& x, const JsonValue& y) {
  // Both values must hold exact numbers, because the optionals are dereferenced unchecked;
  // order_json_values calls this only after both pass is_number.
  return sort_numbers(*exact_number(x), *exact_number(y)) <=> 0;
}

std::weak_ordering text_order(std::string_view a, std::string_view b) {
  int c = text_compare(a, b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

const JsonValue* member_of(const JsonValue& row, std::string_view name) {
  // A row holds a member under its name, whatever escaping its column text needed.
  return row.is_object() ? row.find(escaped_member(name).value_or(name)) : nullptr;
}

}  // namespace

std::weak_ordering order_json_values(const JsonValue* a, const JsonValue* b) {
  if (!a) return b ? std::weak_ordering::less : std::weak_ordering::equivalent;
  if (!b) return std::weak_ordering::greater;
  if (a->is_string() && b->is_string()) return text_order(a->as_string(), b->as_string());
  if (a->is_number() && b->is_number()) return number_order(*a, *b);
  if (a->is_bool() && b->is_bool()) return a->as_bool() <=> b->as_bool();
  // Values of different kinds, nulls included, compare as equivalent, so a stable sort leaves them
  // in input order.
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_row_sort_keys(const JsonValue* a, const JsonValue* b) {
  // A missing key sorts before any present one, so an ascending sort puts rows without the column
  // first.
  if (!a || !b) return bool(a) <=> bool(b);
  return sort_compare(*a, *b) <=> 0;
}

void sort_rows_by_order_key(std::vector<JsonValue>& rows, std::string_view column, bool ascending,
                            bool no_value_last) {
  if (rows.size() < 2) return;
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::vector<const JsonValue*> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys[i] = member_of(rows[i], column);
  auto no_value = [](const JsonValue* v) { return !v || v->is_null(); };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // With no_value_last, missing or null keys go after every value in either direction, and two
    // of them compare equal. For example, with keys {3, null, 1} descending, the result is 3, 1,
    // null.
    if (no_value_last && (no_value(keys[x]) || no_value(keys[y]))) return !no_value(keys[x]) && no_value(keys[y]);
    auto c = compare_row_sort_keys(keys[x], keys[y]);
    return ascending ? c < 0 : c > 0;
  });
  std::vector<JsonValue> sorted;
  sorted.reserve(rows.size());
  // Rows are moved out by index, so the source vector is left holding moved-from values until it
  // is replaced.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void sort_result_rows(std::vector<ResultRow>& rows, std::span<const SortKey> keys) {
  if (rows.size() < 2 || keys.empty()) return;
  const size_t nk = keys.size();
  std::vector<const JsonValue*> cells(rows.size() * nk);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t k = 0; k < nk; ++k)
      cells[i * nk + k] = rows[i].value ? member_of(*rows[i].value, keys[k].field) : nullptr;
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (size_t k = 0; k < nk; ++k) {
      auto c = compare_row_sort_keys(cells[x * nk + k], cells[y * nk + k]);
      // The first key that differs decides the order; rows equal on every key keep their input
      // order.
      if (c != 0) return keys[k].ascending ? c < 0 : c > 0;
    }
    return false;
  });
  std::vector<ResultRow> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<ResultRow> finish_json_rows(std::vector<JsonValue> rows, const std::optional<OrderByColumn>& order,
                                        std::optional<uint64_t> limit) {
  if (order) sort_rows_by_order_key(rows, order->column, order->ascending);
  if (limit && *limit < rows.size()) rows.resize(size_t(*limit));
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (JsonValue& v : rows) out.push_back(ResultRow{std::string(), std::move(v), 0});
  return out;
}

bool DistinctRows::keep(ResultRow& row) {
  if (row.value) {
    return seen_.insert(value_key(*row.value)).second;
  }
  // A row with neither value nor text counts as one shared null row.
  if (!row.text) return seen_.insert("null").second;
  auto parsed = parse_json(*row.text);
  // Unparsable text is keyed by its raw characters.
  if (!parsed) return seen_.insert(*row.text).second;
  return seen_.insert(value_key(*parsed)).second;
}

void dedupe_rows(std::vector<ResultRow>& rows) {
  DistinctRows distinct;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!distinct.keep(rows[i])) continue;
    // Kept rows shift left over dropped ones, preserving first occurrences in their order.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace qd
