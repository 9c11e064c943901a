// Compared values read per table, for a name that may bind a node of any table (an
// unlabelled MATCH variable, a path test's element): a node of a table whose declared column
// (or a view's copy of one) reads a compared value otherwise is compared with that table's
// reading, any other node with the value as written. The readings are made once per query
// (sql/compared_values.h), one entry per table that reads a value otherwise.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace qd {

struct TableReadings {
  // Per collection, the values in the order of the tests they stand for.
  std::vector<std::pair<std::string, std::vector<JsonValue>>> tables;

  // The values for a node of `collection`; null: the values as written.
  const std::vector<JsonValue>* of(std::string_view collection) const {
    for (const auto& [name, values] : tables)
      if (name == collection) return &values;
    return nullptr;
  }
};
using TableReadingsPtr = std::shared_ptr<const TableReadings>;

// The i-th compared value for a node of `collection`: its table's reading, else `written`.
inline const JsonValue& value_for_table(const TableReadingsPtr& readings, std::string_view collection, size_t i,
                                        const JsonValue& written) {
  if (!readings) return written;
  const std::vector<JsonValue>* values = readings->of(collection);
  return values ? (*values)[i] : written;
}

// The collection a node's document names (its `_collection`), empty when none.
inline std::string_view document_collection(const JsonValue* doc) {
  const JsonValue* c = doc && doc->is_object() ? doc->find("_collection") : nullptr;
  return c && c->is_string() ? std::string_view(c->as_string()) : std::string_view();
}

}  // namespace qd
