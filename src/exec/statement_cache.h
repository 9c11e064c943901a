// Repeated single-row INSERTs with parameters: the text of
//   INSERT INTO c (col, ...) VALUES ($i, ...)
// is lexed and read once per Database; later calls with the same text bind their values
// straight into the row, with the parser's own row preparation, so the result is the
// statement the parser would have built.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "sql/statement.h"
#include "util/json.h"
#include "util/query_error.h"

namespace qd {

class Database;

struct InsertTemplate {
  std::string collection;
  std::vector<std::string> columns;
  std::vector<uint64_t> params;  // the $n of each value, in column order
  // Set when the columns are distinct and name neither _collection nor _id: the row's
  // payload text is then written directly, its members in this order (column index, or
  // kCollectionMember / kIdMember).
  bool direct = false;
  int key_column = -1;
  std::vector<int> member_order;
  // The fixed text before each member's value: "{" or ",", the quoted name and ":" (for
  // _collection its value too), parallel to member_order.
  std::vector<std::string> member_heads;
  static constexpr int kCollectionMember = -1;
  static constexpr int kIdMember = -2;
};

struct StatementCache {
  // Statement text -> its template, or none for a text of any other shape.
  absl::flat_hash_map<std::string, std::optional<InsertTemplate>> entries;
  // The entry the previous call used: a loop repeating one text skips the hashing.
  const std::string* last_text = nullptr;
  const std::optional<InsertTemplate>* last_entry = nullptr;
};

// The statement of `sql` bound to `params` when the text is a single-row INSERT whose values
// are all parameters (the parser's result, or its error for the row); none when the text
// must go through the parser.
std::optional<QResult<Statement>> bind_cached_insert(Database& db, std::string_view sql,
                                                     std::vector<JsonValue>& params);

}  // namespace qd
