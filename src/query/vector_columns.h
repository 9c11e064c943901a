// The VECTOR columns of a table in result rows: their values live in the vector stores, not
// in the payloads, so the rows get them after they are built.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/pipeline.h"
#include "query/step.h"

namespace qd {

class Database;

// One VECTOR column a row shows: the table's column and the key its value lands under.
struct ShownVector {
  std::string field;
  std::string name;
};

// The name of the table or collection whose hash is `h`: one that holds nodes, else a declared
// table or a view with none (yet, or any more), whose columns still read compared values.
std::optional<std::string> collection_name_of(const Database& db, CollectionHash h);

// The plan's table: its first Collection step, or what a plan without one puts in its
// place: the `_collection` filter of a plan opened by a vector or spatial step, the node of
// a `_key` lookup. None when the plan names no table.
std::optional<std::string> plan_collection(const Database& db, std::span<const Step> steps);

// The VECTOR columns of the plan's table that its rows show: every one under its own name
// without a Select list, else one per Select column that names one, under the column's
// alias when it has one. Empty for a plan with no table.
std::vector<ShownVector> shown_vector_columns(const Database& db, std::span<const Step> steps,
                                              const std::vector<ProjectionColumn>* select);
// Puts each row's stored vector of each column into its value under the column's name
// (replacing a member of that name); rows without a value object or without a vector are
// left alone.
void attach_vector_columns(const Database& db, std::span<ResultRow> rows, std::span<const ShownVector> columns);

}  // namespace qd
