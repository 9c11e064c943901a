/*
 * Turns a query text into a QueryPlan. Texts whose first word is SHOW are answered at once as
 * precomputed rows. Any other text is parsed and dispatched on its query kind. A plain step list
 * is checked, has its compared values bound, and is kept in the plan for run_pipeline. Every other
 * kind runs immediately and leaves its rows in plan.precomputed. query_rows chains run_query and
 * run_pipeline.
 */
#include "exec/query_entry.h"

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "exec/shortest_path_road.h"
#include "exec/show_exec.h"
#include "exec/table_schema.h"
#include "match/multi_from_join.h"
#include "match/select_driver.h"
#include "query/json_rows.h"
#include "query/text_index_check.h"
#include "query/value_compare.h"
#include "sql/query_text.h"
#include "util/ascii.h"
#include "util/unicode.h"
#include "util/variant_list.h"
#include "sql/compared_values.h"
#include "sql/written_numbers.h"

namespace qd {

// The whole first word after leading white space must equal "show", ignoring ASCII case: "  Show
// tables" matches, while a longer first word does not.
bool starts_with_show_word(std::string_view text) {
  size_t pos = skip_white_space(text, 0);
  size_t end = skip_word(text, pos);
  return eq_ignore_ascii_case(text.substr(pos, end - pos), "show");
}

Result<QueryPlan> run_query(const Database& db, std::string_view text) {
  if (starts_with_show_word(text)) {
    QueryPlan plan;
    plan.db = &db;
    QD_ASSIGN_OR_RETURN(plan.precomputed, show_statement(db, text));
    return plan;
  }
  QD_ASSIGN_OR_RETURN(ParsedQuery parsed, parse_query_text(text, {}));
  return run_prepared_query(db, std::move(parsed));
}

// There is no SHOW check on this path, so a SHOW text with parameters goes to the parser.
Result<QueryPlan> run_query_with_params(const Database& db, std::string_view text,
                                        std::vector<JsonValue> params) {
  QD_ASSIGN_OR_RETURN(ParsedQuery parsed, parse_query_text(text, std::move(params)));
  return run_prepared_query(db, std::move(parsed));
}

Result<QueryPlan> run_prepared_query(const Database& db, ParsedQuery query) {
  QueryPlan plan;
  plan.db = &db;
  // The scope object lives until the visit returns, so each runner below works while query.written
  // is in effect.
  const WrittenNumbersScope written(query.written);
  return std::visit(
      Overloaded{
          [&](pq::Steps& q) -> Result<QueryPlan> {
            // Both checks run before the steps move into the plan, so a failing check returns an
            // error and leaves no plan.
            QD_TRY(require_text_indexes(db, q.steps));
            QD_TRY(bind_compared_values(db, q.steps));
            plan.steps = std::move(q.steps);
            return std::move(plan);
          },
          [&](pq::Select& q) -> Result<QueryPlan> {
            QD_ASSIGN_OR_RETURN(plan.precomputed, run_select(db, std::move(q.query)));
            return std::move(plan);
          },
          [&](pq::Union& q) -> Result<QueryPlan> {
            std::vector<std::vector<ResultRow>> arms;
            arms.reserve(q.arms.size());
            for (SelectQuery& arm : q.arms) {
              QD_ASSIGN_OR_RETURN(auto rows, run_select(db, std::move(arm)));
              arms.push_back(std::move(rows));
            }
            plan.precomputed = merge_union_rows(std::move(arms));
            std::vector<ResultRow>& rows = *plan.precomputed;
            if (q.order_by) {
              // Rows that carry only text get a parsed value so the sort has something to compare;
              // text that fails to parse becomes an empty JsonValue.
              for (ResultRow& r : rows)
                if (!r.value && r.text) r.value = parse_json(*r.text).value_or(JsonValue());
              SortKey key{q.order_by->key, q.order_by->ascending};
              sort_result_rows(rows, std::span<const SortKey>(&key, 1));
            }
            // The limit is applied after sorting; a limit at or above the row count leaves the
            // rows unchanged.
            if (q.limit && *q.limit < rows.size()) rows.resize(size_t(*q.limit));
            return std::move(plan);
          },
          [&](const pq::ShortestPath& q) -> Result<QueryPlan> {
            QD_ASSIGN_OR_RETURN(plan.precomputed, run_shortest_path_query(db, q.query));
            return std::move(plan);
          },
          [&](pq::MultiFromJoin& q) -> Result<QueryPlan> {
            QD_ASSIGN_OR_RETURN(plan.precomputed, run_multi_from_join(db, std::move(q.query)));
            return std::move(plan);
          },
      },
      query.base());
}

Result<std::vector<ResultRow>> query_rows(const Database& db, std::string_view text) {
  QD_ASSIGN_OR_RETURN(auto plan, run_query(db, text));
  return run_pipeline(std::move(plan));
}

// Arms are read in order, and DistinctRows keeps the first occurrence of each row, so a duplicate
// in a later arm, or later within one arm, is dropped.
std::vector<ResultRow> merge_union_rows(std::vector<std::vector<ResultRow>> arms) {
  std::vector<ResultRow> out;
  DistinctRows distinct;
  for (auto& arm : arms) {
    for (auto& row : arm) {
      if (distinct.keep(row)) out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace qd
