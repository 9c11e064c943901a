// The text indexes a plain query's steps read. Without its index a text predicate would
// keep no row, or score every row 0, which reads as "no match" to a user who has simply
// not created the index yet; the query is refused instead, naming the index to create.
#pragma once
#include "query/step.h"
#include "util/result.h"

namespace qd {

class Database;

// Fails when a SEARCH filter or SEARCH_SCORE runs over a collection without a search index,
// or a BM25 filter or score (BM25, BM25_NORM) names a field without a BM25 index; and when a
// query vector (VECTOR_NEAR, a vector score, `<->`) has another length than its field's
// vectors, which no distance compares.
Result<void> require_text_indexes(const Database& db, const StepList& steps);

// The length check above for the vector leaves of one score expression.
Result<void> require_vector_lengths(const Database& db, const ScoreExpr& expr);

// Fails when `field` has no BM25 index (nor one a deferred batch is about to build), naming
// the call ("BM25", "bm25_search") and the index to create on `table` (empty: any table
// holding the member); the SQL BM25 scores
// and DB.bm25_search ask it.
Result<void> require_bm25_index(const Database& db, std::string_view field, std::string_view call,
                                std::string_view table);

// The BM25 and search checks above for one score expression over rows of `table` (the name
// the refusal gives, empty when unknown); the MATCH road's ORDER BY asks it.
Result<void> require_score_indexes(const Database& db, const ScoreExpr& expr, std::string_view table);

// The refusal of a distance or nearness `call` over `field` of `table` (empty: of any table)
// where the declared column holds no vector (`vector`) or no shape; the MATCH road asks it.
Result<void> require_measured_column(const Database& db, std::string_view call, const std::string& field, bool vector,
                                     std::string_view table);

// Whether the steps read a BM25 or search index anywhere, filters and scores alike.
bool steps_read_text_indexes(const Database& db, const StepList& steps);

}  // namespace qd
