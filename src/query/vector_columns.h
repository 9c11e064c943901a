// The VECTOR columns of a table in result rows: their values live in the vector stores, not
// in the payloads, so the rows get them after they are built.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "query/pipeline.h"
#include "query/step.h"

namespace qd {

class Database;

// The VECTOR columns of the plan's table that its rows show: every one without a Select
// list, else those named by a Select column exactly. Empty for a plan with no table.
std::vector<std::string> shown_vector_columns(const Database& db, std::span<const Step> steps,
                                              const std::vector<ProjectionColumn>* select);
// Puts each row's stored vector of each column in `columns` into its value (replacing a
// member of that name); rows without a value object or without a vector are left alone.
void attach_vector_columns(const Database& db, std::vector<ResultRow>& rows, std::span<const std::string> columns);

}  // namespace qd
