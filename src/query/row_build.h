// Result-row building: turns the ids of a working set into ResultRow values, in order.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/column_text.h"
#include "query/pipeline.h"
#include "query/projection_eval.h"
#include "query/score_eval.h"
#include "query/step.h"
#include "util/json.h"

namespace qd {

class Database;

// Payloads up to this size are read for their members alone; larger ones have their head
// tried first.
inline constexpr uint32_t kSmallPayloadBytes = 65536;

// Stored payload bytes read ahead for the rows of one build, by node.
using PayloadBatch = absl::flat_hash_map<NodeId, std::string>;
// For a store whose reads leave the process (Remote): the blocks of every payload of `ids`
// taken in, one request per run of neighbouring blocks, and the payloads up to 64 KiB
// returned when there are two or more; empty otherwise.
PayloadBatch read_payloads_ahead(const Database& db, std::span<const NodeId> ids);

// The named top-level members of a node's payload, as an object (members that are absent
// are left out), read from the stored text without parsing the rest; a name written twice
// gives its last value. For a payload over 64 KiB whose writer knows each name occurs once,
// the head is tried first and the whole text is read only when a member is missing there. Nothing when the node has no readable payload.
std::optional<JsonValue> read_payload_members(const Database& db, NodeId id, std::span<const std::string> names);
// The same for a payload whose location the caller already holds (saves a node lookup).
// Builders given a PayloadBatch take a payload from it when it holds the node.
std::optional<JsonValue> read_payload_members_at(const Database& db, NodeId id, uint64_t offset, uint32_t length,
                                                 std::span<const std::string> names,
                                                 const PayloadBatch* ahead = nullptr);

// Rows whose Select columns are all plain field paths (top-level member names): each row
// holds the members of the node's payload named by the columns. Ids of missing nodes give
// no row; a node without a readable payload gives an empty object. Appends to `out`.
void build_plain_rows(const Database& db, std::span<const NodeId> ids, std::span<const ProjectionColumn> columns,
                      std::vector<ResultRow>& out, const PayloadBatch* ahead = nullptr);

// build_plain_rows with each row's value given as its canonical JSON text (ResultRow::text,
// `value` left empty), written straight from the payload's member texts.
void build_plain_text_rows(const Database& db, std::span<const NodeId> ids, std::span<const ProjectionColumn> columns,
                           std::vector<ResultRow>& out, const PayloadBatch* ahead = nullptr);

// Rows of SELECT * (no Select list, no score items), each row's value given as its canonical
// JSON text (ResultRow::text), written from the stored text in one pass where it can be and
// through the parsed value otherwise: the same text either way. Ids of missing nodes give no
// row; a node without a readable payload gives a row with neither text nor value.
void build_payload_text_rows(const Database& db, std::span<const NodeId> ids, std::vector<ResultRow>& out,
                             const PayloadBatch* ahead = nullptr);

// Rows of any other shape: every typed column (decoded once by the caller) evaluated on the
// whole payload, then the score items (when given) under their aliases; without a Select
// list the row is the payload itself (plus the scores, when there are score items). Ids of
// missing nodes give no row. Appends to `out`. A score alias that names a member of a whole
// payload (`SELECT *, ... AS name`) would replace it: the first such clash is described in
// `clash`, which the caller turns into the query's error. A drawing column keeps the value
// `drawn` holds for its node (the one a sort saw).
void build_general_rows(const Database& db, std::span<const NodeId> ids, const std::vector<TypedColumn>* columns,
                        const std::vector<ScoreProjection>* score_items, const Bm25ScoreTables& bm25,
                        const VectorScoreTables& vectors, std::vector<ResultRow>& out,
                        const PayloadBatch* ahead, std::optional<std::string>& clash, DrawnColumns& drawn);

}  // namespace qd
