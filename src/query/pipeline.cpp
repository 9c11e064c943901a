#include "query/pipeline.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "query/aggregate.h"
#include "query/grouping.h"
#include "query/json_rows.h"
#include "query/row_build.h"
#include "query/score_eval.h"
#include "query/step_runner.h"
#include "query/value_compare.h"
#include "query/vector_columns.h"
#include "query/vector_scan.h"

namespace qd {

namespace {

template <class T>
const T* first_step(std::span<const Step> steps) {
  for (const Step& s : steps)
    if (const T* p = std::get_if<T>(&s.base())) return p;
  return nullptr;
}

// Steps that shape rows or page them, and leave the working set's membership to others.
bool shapes_rows_only(const Step& s) {
  switch (step_kind(s)) {
    case StepKind::ScoreProject:
    case StepKind::GroupBy:
    case StepKind::Having:
    case StepKind::Distinct:
    case StepKind::Select:
      return true;
    default:
      return false;
  }
}

bool is_paging(const Step& s) { return step_kind(s) == StepKind::Skip || step_kind(s) == StepKind::Take; }

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The paging steps of a DISTINCT plan when they all come after every step that changes the
// working set: then they can be applied to the distinct rows instead of the ids.
std::optional<std::vector<const Step*>> trailing_paging(std::span<const Step> steps) {
  std::vector<const Step*> paging;
  bool seen_paging = false;
  for (const Step& s : steps) {
    if (is_paging(s)) {
      paging.push_back(&s);
      seen_paging = true;
    } else if (!shapes_rows_only(s) && seen_paging) {
      return std::nullopt;
    }
  }
  return paging;
}

// How many rows the paging steps can read at most: each Take caps, each Skip adds.
uint64_t paging_bound(const std::vector<const Step*>& paging) {
  uint64_t bound = std::numeric_limits<uint64_t>::max();
  for (auto it = paging.rbegin(); it != paging.rend(); ++it) {
    if (const auto* t = std::get_if<step::Take>(&(*it)->base())) bound = std::min(bound, t->count);
    else if (const auto* s = std::get_if<step::Skip>(&(*it)->base())) bound = sat_add(bound, s->count);
  }
  return bound;
}

void apply_paging(std::vector<ResultRow>& rows, const std::vector<const Step*>& paging) {
  for (const Step* p : paging) {
    if (const auto* t = std::get_if<step::Take>(&p->base())) {
      if (t->count < rows.size()) rows.resize(size_t(t->count));
    } else if (const auto* s = std::get_if<step::Skip>(&p->base())) {
      if (s->count >= rows.size()) rows.clear();
      else rows.erase(rows.begin(), rows.begin() + ptrdiff_t(s->count));
    }
  }
}

}  // namespace

Result<std::vector<ResultRow>> run_pipeline(QueryPlan plan, RowForm form) {
  if (plan.precomputed) {
    // Ready rows may come as text; a caller that wants values gets them parsed back (the
    // text is canonical, so the value is the one it was written from).
    if (form == RowForm::Value) {
      for (ResultRow& r : *plan.precomputed) {
        if (!r.text || r.value) continue;
        if (auto v = parse_json(*r.text)) r.value = std::move(*v);
        r.text.reset();
      }
    }
    return std::move(*plan.precomputed);
  }
  const Database& db = *plan.db;
  std::span<const Step> steps = plan.steps;

  const auto* select_step = first_step<step::Select>(steps);
  const std::vector<ProjectionColumn>* select = select_step ? &select_step->columns : nullptr;
  const auto* score_step = first_step<step::ScoreProject>(steps);

  Bm25ScoreTables bm25;
  // Vector values are computed for the rows' nodes as the rows are built.
  VectorScoreTables vectors;
  std::vector<VectorScoreKey> vector_keys;
  if (score_step) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ScoreProjection& item : score_step->items) {
      collect_bm25_queries(item.expr, pairs);
      collect_vector_queries(item.expr, vector_keys);
    }
    bm25 = bm25_score_tables(db, pairs);
  }

  RunContext ctx;
  auto done = [&](std::vector<ResultRow> rows) -> Result<std::vector<ResultRow>> {
    if (ctx.unsupported) return std::unexpected(std::move(*ctx.unsupported));
    return rows;
  };

  if (first_step<step::GroupBy>(steps)) return done(run_grouped_rows(db, steps, select, ctx));

  if (select && std::any_of(select->begin(), select->end(),
                            [](const ProjectionColumn& c) { return aggregate_column_source(c).has_value(); }))
    return done(run_ungrouped_aggregates(db, steps, *select, ctx));

  const bool plain = !score_step && select && !select->empty() &&
                     std::all_of(select->begin(), select->end(), [](const ProjectionColumn& c) { return is_plain_field_path(c); });
  const std::vector<ScoreProjection>* score_items = score_step ? &score_step->items : nullptr;
  const bool distinct = first_step<step::Distinct>(steps) != nullptr;
  const std::vector<ShownVector> vector_columns = shown_vector_columns(db, steps, select);
  // Vector columns are set into row values, so those rows are built as values.
  const bool text = form == RowForm::TextWhereCheaper && !distinct && vector_columns.empty();
  const bool payload_text = text && !select && !score_step;
  // The column texts are decoded once here, not per row.
  std::optional<std::vector<TypedColumn>> typed;
  if (select && !plain) typed = decode_columns(*select);
  // The vectors go in as the rows are built, before DISTINCT compares them: rows that differ
  // only by a vector are different rows.
  auto build = [&](std::span<const NodeId> ids, std::vector<ResultRow>& out) {
    // Remote payloads come in one batched read instead of one read per row.
    const PayloadBatch batch = read_payloads_ahead(db, ids);
    const PayloadBatch* ahead = batch.empty() ? nullptr : &batch;
    const size_t first = out.size();
    if (text && plain) build_plain_text_rows(db, ids, *select, out, ahead);
    else if (payload_text) build_payload_text_rows(db, ids, out, ahead);
    else if (plain) build_plain_rows(db, ids, *select, out, ahead);
    else {
      if (!vector_keys.empty()) fill_vector_scores(db, vector_keys, ids, vectors);
      std::optional<std::string> clash;
      build_general_rows(db, ids, typed ? &*typed : nullptr, score_items, bm25, vectors, out, ahead, clash,
                         ctx.drawn);
      if (clash) ctx.fail(Error::query(std::move(*clash)));
    }
    if (!vector_columns.empty()) attach_vector_columns(db, std::span(out).subspan(first), vector_columns);
  };

  std::optional<std::vector<const Step*>> paging = distinct ? trailing_paging(steps) : std::nullopt;
  if (!distinct || !paging) {
    WorkingSet ws = run_steps(db, steps, ctx);
    std::vector<ResultRow> rows;
    rows.reserve(ws.size());
    build(ws, rows);
    if (distinct) dedupe_rows(rows);
    return done(std::move(rows));
  }

  // DISTINCT before OFFSET and LIMIT: run the steps without paging, build rows in slices
  // until enough distinct rows stand, then page the distinct rows.
  StepList run;
  run.reserve(steps.size());
  for (const Step& s : steps)
    if (!is_paging(s)) run.push_back(s);
  WorkingSet ws = run_steps(db, run, ctx);
  const uint64_t bound = paging_bound(*paging);
  // Without a bound that may stop the slices early, every row's payload will be read.
  if (bound >= ws.size()) db.read_ahead_payloads(ws);
  std::vector<ResultRow> rows, slice;
  DistinctRows kept_values;
  constexpr size_t kSlice = 256;
  for (size_t at = 0; at < ws.size() && rows.size() < bound; at += kSlice) {
    slice.clear();
    build(std::span<const NodeId>(ws).subspan(at, std::min(kSlice, ws.size() - at)), slice);
    for (ResultRow& r : slice) {
      if (!kept_values.keep(r)) continue;
      rows.push_back(std::move(r));
      if (rows.size() >= bound) break;
    }
  }
  apply_paging(rows, *paging);
  return done(std::move(rows));
}

}  // namespace qd
