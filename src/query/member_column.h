// How a column that reads a document's member shows in a result row, on every road that
// builds rows (plain SELECT, MATCH and its WITH stages, joins, shortest paths, and the views
// and UNIONs made of them).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qd {

// A member the document holds goes into the row under the column's name, null included; a
// member it lacks leaves the column out. Missing and null stay two values, so DISTINCT keeps
// them apart and ORDER BY puts missing first alike on every road. The text writers of rows
// (build_plain_text_rows, TextRowPlan) write no member where this leaves the column out.
// `Row`: a JsonValue object or a JsonObjectBuilder.
template <class Row>
void set_member_column(Row& row, std::string_view name, const JsonValue* member) {
  if (member) row.set(std::string(name), *member);
}
template <class Row>
void set_member_column(Row& row, std::string_view name, std::optional<JsonValue>&& member) {
  if (member) row.set(std::string(name), std::move(*member));
}

}  // namespace qd
