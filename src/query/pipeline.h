// The pipeline runner: turns a QueryPlan (a step list, or rows the planner already built)
// into result rows, choosing the cheapest path in a fixed order: precomputed rows, the
// index-ordered top-k path, grouping, ungrouped aggregates, the plain-field row path and the
// general row path, followed by DISTINCT.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/step.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class Database;

// One output row. Rows that stand for a group or for an aggregate over many nodes have the
// empty slug and node id 0.
struct ResultRow {
  ResultRow() = default;
  ResultRow(std::string slug_, std::optional<JsonValue> value_, NodeId node_id_ = 0)
      : slug(std::move(slug_)), value(std::move(value_)), node_id(node_id_) {}

  std::string slug;
  // An object of output columns (keys in ascending byte order), or the whole payload when
  // the plan has no projection; absent when the row has no value to show.
  std::optional<JsonValue> value;
  NodeId node_id = 0;
  // The row's value as compact canonical JSON text (what value->to_json() gives), set in
  // place of `value` by runs that ask for RowForm::TextWhereCheaper.
  std::optional<std::string> text;
  bool operator==(const ResultRow&) const = default;
};

// What run_pipeline runs. `db` is borrowed for the call and only read; it must not be null.
struct QueryPlan {
  StepList steps;
  // Rows already produced by the planner (MATCH selects, UNION, shortest path, multi-FROM):
  // returned as they are (rows given as text are parsed to values for RowForm::Value), and
  // the steps are not run.
  std::optional<std::vector<ResultRow>> precomputed;
  const Database* db = nullptr;
};

// How rows carry their values: always as `value`, or, where a path can write a row's JSON
// text straight from the payload (plain field columns without DISTINCT), as `text` instead;
// for callers that only want the text.
enum class RowForm : uint8_t { Value, TextWhereCheaper };

// Runs the plan to rows. Missing nodes, unreadable payloads and missing indexes never fail
// the call (a slower path is taken or the row is left out). The only error is a step whose
// work needs a capability that is not built (a BM25, search or vector index the step cannot
// do without): the step runner records it and it is returned here, so the caller raises it
// instead of showing an empty answer.
Result<std::vector<ResultRow>> run_pipeline(QueryPlan plan, RowForm form = RowForm::Value);

}  // namespace qd
