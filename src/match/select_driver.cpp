#include "match/select_driver.h"

#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "match/match_rows.h"
#include "query/json_rows.h"

namespace qd {

namespace {

constexpr std::string_view kOrderKey = "__order_key__";

bool hidden(std::string_view key) { return key.size() >= 2 && key.substr(0, 2) == "__"; }

// The DISTINCT key of a row: its JSON text without the hidden members.
std::string distinct_key(const JsonValue& row) {
  if (!row.is_object()) return row.to_json();
  JsonValue visible = JsonValue::empty_object();
  for (const auto& [k, v] : row.as_object()) {
    if (!hidden(k)) visible.set(k, v);
  }
  return visible.to_json();
}

// The row member an ORDER BY key sorts by: "v.f" names the first plain item reading v.f
// (its alias), else a hidden column added for it; a key without a dot names a column.
std::string sort_column(SelectQuery& q, const std::string& key, bool& added) {
  size_t dot = key.find('.');
  if (dot == std::string::npos) return key;
  std::string var = key.substr(0, dot);
  std::string field = key.substr(dot + 1);
  for (const SelectExpr& e : q.returns) {
    const auto* f = std::get_if<sel::Field>(&e.expr);
    if (f && f->var == var && f->field == field) return e.name;
  }
  q.returns.push_back(SelectExpr{sel::Field{std::move(var), std::move(field)}, std::string(kOrderKey)});
  added = true;
  return std::string(kOrderKey);
}

std::vector<ResultRow> to_result_rows(std::vector<JsonValue> objects) {
  std::vector<ResultRow> out;
  out.reserve(objects.size());
  for (JsonValue& o : objects) out.emplace_back(std::string(), std::move(o), 0);
  return out;
}

}  // namespace

Result<std::vector<ResultRow>> run_select(const Database& db, SelectQuery q) {
  if (q.graph) return std::unexpected(Error::text("quendal: SELECT graph FROM MATCH is not available yet"));
  if (q.order_score) {
    return std::unexpected(Error::text("quendal: ORDER BY a score expression in MATCH queries is not available yet"));
  }
  MatchBudget budget(db.settings().max_match_rows);
  std::optional<OrderKey> order = std::exchange(q.order_key, std::nullopt);
  if (!order && !q.distinct) {
    QD_ASSIGN_OR_RETURN(auto objects, run_match_rows(db, q, budget));
    return to_result_rows(std::move(objects));
  }
  std::optional<uint64_t> limit = std::exchange(q.limit, std::nullopt);
  bool added = false;
  std::string column = order ? sort_column(q, order->key, added) : std::string();
  QD_ASSIGN_OR_RETURN(auto objects, run_match_rows(db, q, budget));
  if (q.distinct) {
    absl::flat_hash_set<std::string> seen;
    std::vector<JsonValue> kept;
    for (JsonValue& o : objects) {
      if (seen.insert(distinct_key(o)).second) kept.push_back(std::move(o));
    }
    objects = std::move(kept);
  }
  if (order) sort_rows_by_order_key(objects, column, order->ascending);
  if (limit && objects.size() > *limit) objects.resize(*limit);
  if (added) {
    for (JsonValue& o : objects) o.erase(kOrderKey);
  }
  return to_result_rows(std::move(objects));
}

}  // namespace qd
