// put and put_many as callers outside the statements reach them: a payload whose
// `_collection` names a declared table is completed and checked by that table's declaration
// (complete_declared_row, as INSERT does it) before the store writes anything; any other
// payload goes to the store as it is.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "exec/dml_support.h"
#include "sql/statement.h"

namespace qd {

// One payload ready for the store: its text when the declaration changed it, and the vectors
// it gave its VECTOR columns (already checked against `checks`).
struct CompletedPut {
  std::optional<std::string> text;
  std::vector<PendingVector> vectors;
};

// The declaration's completion of the payload text stored under `slug`, or that of the kinds
// a materialized view's copies keep (nothing for a payload of neither, or one that is no object: the store reports that). A payload without
// `_key` takes the slug's, as the store would stamp it. The row replaces a stored one but not
// its vectors (keep_stored_vectors); `keep_stored` false for a row written where its node was
// removed first (a view's REFRESH), whose stored vectors go with it and which only a declared
// table completes.
QResult<CompletedPut> complete_put(const Database& db, std::string_view slug, std::string_view json, int64_t now_ms,
                                   VectorChecks& checks, bool keep_stored = true);

// Whether a logged put's payload is a row its declared table takes, by the completion a put
// of it makes (complete_put): a record the put would refuse is refused by its replay. The
// payload of a REFRESH and of a put are not told apart in the log, so a view's recorded
// kinds are not asked. A generated column's logged value is taken as logged, not computed again.
Status check_logged_put(const Database& db, std::string_view slug, std::string_view json);

// Each vector of a completed payload, stored by put_vector once the node is there.
Status put_vectors(Database& db, std::string_view slug, std::span<const PendingVector> vectors);

// What put_vector_checked refuses before it logs (check_vector_write's refusals, a declared
// column of another type than VECTOR, a value the VECTOR column refuses); the replay of a
// logged vector refuses the same.
Status check_put_vector(const Database& db, std::string_view slug, std::string_view field,
                        std::span<const float> data);

// Database::put_vector as callers outside the statements reach it: a field the node's
// declared table gives another type than VECTOR is refused, since its value lives in the row.
Status put_vector_checked(Database& db, std::string_view slug, std::string_view field, std::span<const float> data);

// Database::put of the completed payload, then the VECTOR columns' vectors it held. A row
// its table refuses changes nothing.
Status put_node(Database& db, std::string_view slug, std::string_view json);

// Database::put_many of the completed payloads, then their vectors. Every pair is checked
// before the first is written; a refusal names the pair ("pairs[i] ('slug'): ...") and
// changes nothing. A slug two pairs name is refused first, naming both ("pairs[0] and
// pairs[1] both write 't/1': ..."): the second would replace the first and both be counted.
Result<uint64_t> put_nodes(Database& db, std::span<const PutPair> pairs);

}  // namespace qd
