// The step runner: runs a list of pipeline steps over the node set of one Database and
// returns the final working set (an ordered list of node ids; duplicates allowed).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/field_index.h"
#include "query/projection_eval.h"
#include "query/step.h"
#include "util/json.h"
#include "util/result.h"

namespace qd {

class Database;
class SpatialGrid;

// The ordered list of node ids that every step reads and replaces.
using WorkingSet = std::vector<NodeId>;

// What a run reports besides its working set. The runner itself never fails: a step whose
// only path needs an index or capability that does not exist yet (BM25, SEARCH, vector
// steps) records the first such failure here instead of pretending to an empty answer, and
// the caller (run_pipeline, the query entry) turns it into the query's error.
struct RunContext {
  std::optional<Error> unsupported;
  DrawnColumns drawn;  // shared by the sort and the rows built from the run

  void fail(Error e) {
    if (!unsupported) unsupported = std::move(e);
  }
};

// Runs `steps` from an empty working set. The database is only read. Never fails; an empty
// step list gives an empty working set. Unsupported steps are recorded in `ctx`.
WorkingSet run_steps(const Database& db, std::span<const Step> steps, RunContext& ctx);

// As above, for callers that have no use for the unsupported-capability report.
WorkingSet run_steps(const Database& db, std::span<const Step> steps);

namespace steps {
// The sort key of [Collection, Sort (one key), then only ScoreProject / Select / Skip /
// Take with a bound] when an index on that member of the collection gives the page in
// order, so that neither the member list is read nor the sort runs; null otherwise.
const SortKey* index_top_k_key(const Database& db, std::span<const Step> list);

// [Collection, filters a node is tested by alone, then only ScoreProject / Select / Skip /
// Take, at least one Take]: the page is filled from the members in member order, in slices,
// testing `filters` - 1 filters, up to `bound` rows. With an index behind some filter, its
// answer costs its size however short the page: the slices are taken only when the page
// should fill within a part of the rows that costs less than the smallest answer (weighed
// from the index entries), and `budget` members are tested at most before the index answers
// instead. None when the list does not qualify, or the index answer costs less.
// The members a page of `bound` rows may test in member order before an index answer of
// `answer` rows of a collection of `members` is read instead; none when the answer costs
// less than the page is expected to.
std::optional<size_t> page_scan_budget(uint64_t bound, uint64_t members, uint64_t answer);

struct MemberPage {
  size_t filters = 0;
  uint64_t bound = 0;
  size_t budget = SIZE_MAX;
};
std::optional<MemberPage> member_page_plan(const Database& db, std::span<const Step> list);

// [Collection at `pos`, (ScoreProject | Select)*, SortByExpr(ST_DISTANCE) ascending, then a
// bound] when the member grid of the collection gives the nearest rows without measuring
// every node: the sort's position, its distance, the grid and the bound.
struct GridNearest {
  size_t sort_pos = 0;
  const score::StDistance* leaf = nullptr;
  uint64_t bound = 0;
  std::vector<size_t> filters;  // the row tests written before the sort, each row's own
};
// [Collection at `pos`, filters, (ScoreProject | Select)*, a sort nearest first by a vector
// distance (`<=>`, `<->`, VECTOR_COSINE descending, VECTOR_L2 ascending) whose metric is the
// field's hnsw index's, then a bound below the members] when the graph may give the page: the
// sort's position, the filters' span, the field, the query and the bound.
struct GraphOrder {
  size_t sort_pos = 0;
  std::pair<size_t, size_t> filters;
  const std::string* field = nullptr;
  const std::vector<float>* query = nullptr;
  uint64_t bound = 0;
  bool by_score = false;  // a score expression sorts, not the distance itself
};
std::optional<GraphOrder> graph_order_plan(const Database& db, std::span<const Step> steps, size_t pos,
                                           CollectionHash c);
// Whether a spatial grid answers the spatial filter at `pos` (the document's grid, or the
// member grid of the collection the rows come from), as EXPLAIN shows it.
bool grid_serves_step(const Database& db, std::span<const Step> steps, size_t pos);
// Whether a member grid gives the candidates of the Collection step at `pos` of collection c
// (a polygon or point test right after it), so the member list is not read.
bool grid_gives_candidates(const Database& db, std::span<const Step> steps, size_t pos, CollectionHash c);
// How many rows an index lists for a filter of collection c (a field index, the GIN index of
// a Like, a BM25 or search index, the member grid of a shape test), counted no further than
// `cap` where counting can stop; none when no index answers it.
std::optional<uint64_t> index_answer_count(const Database& db, CollectionHash c, const Step& s, uint64_t cap);
// Where an AND of filters after the Collection step at `pos` of c starts: from the filter
// answered by a text index or the grid (`other`) when its answer is smaller than every field
// index's, else from the field indexes (`field_first`, when both kinds answer some filter).
// The same for every order the filters are written in; equal sizes leave the field index.
struct AndDriver {
  std::optional<size_t> other;
  bool field_first = false;
};
AndDriver and_driver(const Database& db, std::span<const Step> steps, size_t pos, CollectionHash c,
                     const std::vector<bool>* done);
std::optional<GridNearest> grid_nearest_plan(const Database& db, std::span<const Step> steps, size_t pos,
                                             CollectionHash c);
}  // namespace steps

// Field value of one node as the field filters read it: "__FUNC__" columns are evaluated on
// the whole document, anything else goes through lookup_field_path (only the one member
// the path starts from is parsed). Nothing when the node, its payload or the field is
// missing.
std::optional<JsonValue> node_field_value(const Database& db, NodeId id, const std::string& field);

// True when the id names a live node (memory table, then topology files).
bool node_id_exists(const Database& db, NodeId id);

// One filter step as a yes/no test of one node (its payload read afresh). WhereNot toggles,
// WhereOr tries its branches; the spatial predicates test the node's geometry; a tree that
// nests a BM25, SEARCH or VECTOR_NEAR filter runs as steps over the one node (VECTOR_NEAR then
// ranks that node alone); steps that are not filters test true.
bool eval_node_predicate(const Database& db, NodeId id, const Step& step);

// The same rules over a row object the caller already holds (HAVING, rows of SELECT and
// MATCH): members are looked up by name, "__FUNC__" columns evaluated on the row. A row is no
// node of an index, so the BM25, SEARCH and VECTOR_NEAR filters test true there.
bool eval_row_predicate(const Step& step, const JsonValue& row);

// Every entry (key, node ids; both copied) of an in-memory field index, in ascending or
// descending key order.
std::vector<std::pair<FieldKey, std::vector<NodeId>>> btree_index_entries_asc(const BtreeIndex& index);
std::vector<std::pair<FieldKey, std::vector<NodeId>>> btree_index_entries_desc(const BtreeIndex& index);

// The node's whole payload as a JsonValue, or nothing when it has none.
std::optional<JsonValue> node_document(const Database& db, NodeId id);

// Reads the named top-level members of many nodes without full parses: result[i] is an
// object holding the members of ids[i] that exist, or nothing when the node has no
// payload. The whole stored text is scanned (borrowed from the store, not copied), so no
// member of a large payload is ever missing.
std::vector<std::optional<JsonValue>> read_node_members(const Database& db, std::span<const NodeId> ids,
                                                        std::span<const std::string> names);

}  // namespace qd
