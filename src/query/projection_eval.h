// Evaluation of projection columns against a document: a query decodes its column texts
// once (query/column_text.h) and evaluates the typed columns per document.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/geometry.h"
#include "format/ids.h"
#include "query/column_text.h"
#include "util/json.h"

namespace qd {

// The column's value on `doc` (a node's payload, or null when it could not be read), or
// nothing when the column contributes no member (missing member, aggregate column, a
// function form on a non-object). A malformed CASE text gives JSON null. Never fails.
std::optional<JsonValue> eval_column(const TypedColumn& column, const JsonValue& doc);
// Columns that draw from the random source (UUIDV4), drawn once per node for a whole run: a
// sort by such a column and the row that shows it see the same value.
class DrawnColumns {
 public:
  // eval_column, with a drawing column's value kept per (column, node).
  std::optional<JsonValue> eval(const TypedColumn& column, const JsonValue& doc, NodeId id);

 private:
  absl::flat_hash_map<std::pair<std::string, NodeId>, std::optional<JsonValue>> drawn_;
};

// The same for a column text, for callers that hold texts (filters on a function column).
std::optional<JsonValue> eval_projection_column(std::string_view column, const JsonValue& doc);

// One value per argument text: the document's top-level member of exactly that name when
// it has one, else the text itself as a JSON string (how the literal pieces of "__"-joined
// function texts read).
std::vector<JsonValue> resolve_function_args(std::span<const std::string_view> args, const JsonValue& doc);

}  // namespace qd
