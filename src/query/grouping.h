// GROUP BY with HAVING, and aggregates without grouping: the two pipeline paths that turn
// a working set into aggregate rows (empty slug, node id 0).
#pragma once
#include <span>
#include <string>
#include <vector>

#include "query/pipeline.h"
#include "query/step.h"
#include "query/step_runner.h"

namespace qd {

class Database;

// The general grouping: runs the steps without their Skip and Take, groups the documents by
// the columns of the first GroupBy step (a missing member and null fall in one group; groups
// in order of first appearance), keeps the groups that pass every Having condition, builds
// one row per group from the Select list (`select` may be null), then sorts by the first
// Sort step, applies DISTINCT, and last the first Skip and Take. Every aggregate column has
// its own accumulator. Unsupported steps are recorded in `ctx`.
std::vector<ResultRow> run_grouped_rows(const Database& db, std::span<const Step> steps,
                                        const std::vector<ProjectionColumn>* select, RunContext& ctx);

// Aggregates without GROUP BY: one row over the whole working set of the steps without their
// Skip and Take, which then page that one row (OFFSET 1 leaves none). COUNT(*) alone is the
// size of the working set; numeric aggregates over fields with an in-memory index read the
// index instead of the payloads. An empty working set gives every aggregate column (COUNT 0,
// the others null). A Having step filters the one row like a group; failing it gives no row.
std::vector<ResultRow> run_ungrouped_aggregates(const Database& db, std::span<const Step> steps,
                                                const std::vector<ProjectionColumn>& select, RunContext& ctx);

// The aggregate texts ("__AGG__...") the steps compute: those of the Select columns, in
// order, then those only HAVING names.
std::vector<std::string> aggregate_texts(std::span<const Step> steps);

}  // namespace qd
