// Internals shared by the step handlers (source_steps.cpp, filter_steps.cpp,
// set_steps.cpp, order_steps.cpp, spatial_steps.cpp): the state of one run and the node reader.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/node_reads.h"
#include "index/search_score.h"
#include "util/value_equal.h"
#include "query/column_text.h"
#include "query/expr.h"
#include "query/score_expr.h"
#include "query/step.h"
#include "query/step_runner.h"
#include "util/json.h"

namespace qd::steps {

// State of one run_steps call; nothing survives it.
struct RunState {
  const Database& db;
  std::span<const Step> steps;
  RunContext& ctx;
  WorkingSet ws;
  std::vector<bool> done;  // positions already carried out by an earlier step
  // The collection context: set by Collection, cleared by every step that can bring in
  // ids from outside that collection, so later index paths never answer for other nodes.
  bool has_collection = false;
  CollectionHash collection = 0;

  void clear_collection() { has_collection = false; }
};

// Whether the index answer of the step at `next` is all that stands between the Collection
// step at `pos` and the steps after `next`: every filter written between is carried out, so
// a bound after `next` may cut that answer.
inline bool drives_alone(const RunState& st, size_t pos, size_t next) {
  for (size_t k = pos + 1; k < next; ++k)
    if (!st.done[k]) return false;
  return true;
}


inline bool is_func_column(std::string_view f) { return f.starts_with(kFuncMarker); }

// A filter's `_key` is the node's key within its slug, whatever member the payload keeps
// under that name (a put keeps the one it is given).
inline constexpr std::string_view kKeyMember = "_key";
std::optional<JsonValue> slug_key_value(const Database& db, NodeId id);

// Reads payload members without parsing whole documents where it can: the stored text is
// borrowed from the payload store and only the members a step needs are parsed.
class NodeReader {
 public:
  explicit NodeReader(const Database& db) : db_(db) {}
  // The stored JSON text, or nothing when the node has no payload.
  std::optional<std::string_view> text(NodeId id);
  // The whole payload parsed; nothing when absent or unreadable.
  std::optional<JsonValue> document(NodeId id);
  // The field as the filters read it: "__FUNC__" columns are evaluated on the whole
  // document when `eval_functions`, anything else is resolved by lookup_field_path.
  std::optional<JsonValue> field(NodeId id, const std::string& field, bool eval_functions = true);
  // The field's value when it is a number (as f64), else nothing. Plain names are read
  // straight from the member's text without building a value.
  std::optional<double> number(NodeId id, const std::string& field);
  // The same number exactly, for the comparisons.
  std::optional<ExactNumber> exact(NodeId id, const std::string& field);
  // An object holding only the named top-level members (those present); nothing when the
  // node has no payload.
  std::optional<JsonValue> members(NodeId id, std::span<const std::string> roots);

 private:
  const Database& db_;
  std::string scratch_;
  bool names_unique_ = false;  // of the node text() read last
};

// The value of one score expression per node, read from
// the payload members the expression names and its BM25 queries scored once; the one
// scoring of SortByExpr. A node without the vector of one of its vector leaves scores NaN
// (eval_order_score), which the sort puts last.
class NodeScorer {
 public:
  NodeScorer(const Database& db, const ScoreExpr& expr);
  // Computes the vector leaves' values of the nodes to be scored, once for all of them, and
  // reads ahead the payloads the scores read.
  void prepare(std::span<const NodeId> ids);
  double score(NodeId id);
  // What ORDER BY sorts the node by (eval_order_key): arithmetic exact, as a WITH column's.
  ExactNumber key(NodeId id);

 private:
  // The scope the node's score reads; `doc` keeps the members read.
  ExprScope scope_of(NodeId id, std::optional<JsonValue>& doc);

  NodeReader reader_;
  std::vector<std::string> roots_;
  Expr expr_;
  Bm25ScoreTables bm25_;
  std::vector<VectorScoreKey> vector_keys_;
  VectorScoreTables vectors_;
  std::vector<const VectorLeafTable*> vector_leaves_;  // into vectors_, one per key
  SearchScorer search_;
  JsonValue null_doc_;
  const Database& db_;
};

// The bound that a look-ahead from position `from` (exclusive) gives: ScoreProject,
// Select and Skip are passed over (a Skip adds its count), a Take ends the walk with
// skip + take (saturating); any other step ends it with no bound. No bound at all when the
// list holds a step that collapses rows later (Distinct, GroupBy, Having), since such rows
// need more ids than the bound.
std::optional<uint64_t> lookahead_limit(std::span<const Step> steps, size_t from);
// The first position from `from` on that is not a ScoreProject or Select not yet carried
// out (`done`, when given): where a score sort stands after the items it orders by.
size_t past_score_items(std::span<const Step> steps, size_t from, const std::vector<bool>* done = nullptr);
bool has_row_collapse(std::span<const Step> steps);

// True when no step before `pos` has produced a working set, so an empty one stands for
// every node. After a source or filter an empty set means "nothing", not "everything".
bool working_set_unset(const RunState& st, size_t pos);
// Whether no step before `pos` makes rows (only projections and groupings stand there), so
// that the step at `pos` opens the run.
bool no_rows_before(std::span<const Step> steps, size_t pos);
// The rows a step that starts the run tests on their payloads: the members of the collection
// the filters after it require (rows_collection), else every node.
WorkingSet starting_rows(const RunState& st, size_t pos);

// Runs `list` from the working set `start` (kept in order by filters); an empty start
// gives an empty set, never "every node".
WorkingSet run_steps_over(const Database& db, std::span<const Step> list, WorkingSet start, RunContext& ctx);
// As run_steps_over, within the run `st`: the rows of `start` are some of st's, so the
// collection context (and the index paths it opens) carries over.
WorkingSet run_steps_within(const RunState& st, std::span<const Step> list, WorkingSet start);

// Handlers; each reads and replaces st.ws. `pos` is the step's position in st.steps.
void run_source_step(RunState& st, size_t pos);   // One .. Roots
void run_filter_step(RunState& st, size_t pos);   // WhereEq .. Like, WhereIsNull/Not/Or
// Whether a field filter on the context's collection should take its index answer: that
// answer costs its whole id list, so a working set already far smaller than the collection
// is tested node by node instead.
bool index_filter_pays(const RunState& st);
void run_set_step(RunState& st, size_t pos);      // Intersect, Union, Subtract
void run_search_filter_step(RunState& st, size_t pos);  // SearchFilter
void run_order_step(RunState& st, size_t pos);    // Sort .. Take
void run_vector_step(RunState& st, size_t pos);   // VectorNear, SortByVector
void run_spatial_step(RunState& st, size_t pos);  // StDWithin .. StIntersects
// The exact test of StDWithin .. StIntersects on a payload (a node's whole document), as
// the scan applies it; true for any other step.
bool spatial_doc_test(const JsonValue& doc, const Step& step);

// Bm25Filter: the nodes whose BM25 score is above the threshold, from the field's index.
void run_bm25_filter(RunState& st, size_t pos);
// A descending SortByExpr of one BM25 (or BM25_NORM) term over the whole context collection
// with a bounded Take after it: fills st.ws with the ids the sort would put first, up to the
// bound, from the index's hits; false (nothing changed) otherwise.
bool bm25_top_k(RunState& st, size_t pos, const step::SortByExpr& s);
// The collection scan at `pos` whose rows are only shaped up to a descending sort on one BM25
// term with a LIMIT after it: the sort's first rows straight from the index, the member list
// left unread, and the sort marked done. False (nothing changed) otherwise.
bool bm25_collection_top_k(RunState& st, size_t pos, CollectionHash c);
// Fills `out` up to `bound` rows with the collection's other members (the rows a score sort
// puts after its scored ones) by node id, as score_order puts them. False when the collection
// has no list.
bool fill_from_members(const RunState& st, CollectionHash c, uint64_t bound, WorkingSet& out);
// A BM25 threshold filter at `next` in the AND after the scan at `pos` of collection c, not
// followed by a sort: the matches of its index put in member order, with the step done, when
// they are few beside the members. False, with nothing done, otherwise.
bool bm25_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c);
std::optional<uint64_t> bm25_candidate_count(const Database& db, const step::Bm25Filter& f);

// Carries out the longest stretch of filter steps from `pos` that can share one read of
// each payload (no "__FUNC__" field, no index path for the context's collection): each
// node is looked up once, the members every step needs are found in one scan of its text,
// and the steps are tested in order on those values, with the same results as running the
// steps one by one. Returns how many steps it carried out; 0 when the step at `pos` cannot
// take part (the caller runs it alone).
size_t run_fused_filters(RunState& st, size_t pos);

// Numeric range test of the ordering filters, by exact value on both sides: from 2^53 on an
// f64 may round a member or a bound onto the other. NaN on either side passes nothing.
struct Range {
  ExactNumber low = ExactNumber::of(-std::numeric_limits<double>::infinity());
  ExactNumber high = ExactNumber::of(std::numeric_limits<double>::infinity());
  bool low_inclusive = true;
  bool high_inclusive = true;
  bool holds(const ExactNumber& x) const {
    const std::partial_ordering lo = compare_numbers(x, low);
    const std::partial_ordering hi = compare_numbers(x, high);
    return (low_inclusive ? lo >= 0 : lo > 0) && (high_inclusive ? hi <= 0 : hi < 0);
  }
};
// The range of WhereGt .. WhereBetween; nothing for other steps.
std::optional<Range> range_of(const Step& s);
// The field a filter step reads; null for steps without one.
const std::string* filter_field(const Step& s);
// The value tests of the field filters on a value that is present.
bool eq_test(const JsonValue& v, const JsonValue& value);        // WhereEq
bool array_contains_test(const JsonValue& v, const std::vector<JsonValue>& values);
bool like_test(const JsonValue& v, const step::Like& l);
bool text_order_test(const JsonValue& v, const step::WhereTextOrder& t);  // WhereTextOrder

// Filter evaluation over a held document (null pointer: the node has no document). The
// filters that only an index answers (see nests_index_filter) test true there: the runner
// never hands it a tree that holds one, and a HAVING row is no document of an index.
bool eval_filter_on_doc(const JsonValue* doc, const Step& step);
// Whether the step, or any step nested in its NOT and OR, is a BM25, SEARCH or VECTOR_NEAR
// filter, whose answer comes from an index (a score, a match list, a ranking) rather than
// from the node's document; nests_vector_near: a VECTOR_NEAR, whose answer for one row also
// depends on the rows it is ranked among.
bool nests_index_filter(const Step& step);
bool nests_vector_near(const Step& step);
// The filters after `pos` up to the first step of another kind, those not yet carried out,
// with their positions: the rows a nearest-neighbour answer at `pos` is ranked among must
// meet them. The nearest tests among them (a VECTOR_NEAR, or a NOT or OR nesting one) are
// listed apart: each ranks those same rows, not the rows another kept.
struct FollowingFilters {
  std::vector<size_t> at;
  StepList steps;
  std::vector<size_t> nearest;
};
// The nearest tests of one AND from `pos` on (`pos` one of them): each answered as its own
// set over the rows that meet the AND's other conditions, and the AND keeping the rows in
// every set, so the order they are written in changes nothing.
void nearest_sets(RunState& st, size_t pos);
// The rows of `ws`, in its order, for which a NOT or OR nesting an index-answered filter holds.
WorkingSet holding(const RunState& st, const Step& s, WorkingSet ws);
FollowingFilters following_filters(std::span<const Step> steps, size_t pos, const std::vector<bool>* done);
inline FollowingFilters following_filters(const RunState& st, size_t pos) {
  return following_filters(st.steps, pos, &st.done);
}
// The steps that keep some of the working set, in its order, and bring in nothing else.
bool keeps_some(StepKind k);
// The `_collection` the conditions require, when one of them is that equality.
std::optional<std::string_view> required_collection(const StepList& conds);
// The one collection every row the step at `pos` keeps belongs to, where the pipeline says:
// `context`, the collection the rows reaching the step come from, or for a step that opens
// the run the `_collection` equality among the filters right after it not yet carried out
// (`done`, when given). A member index of that collection may then answer the step. A run
// passes its collection context and whether its working set is unset; a plan read without
// running (EXPLAIN) the Collection step that only filters separate from `pos`
// (listed_collection) and whether a step before makes rows.
std::optional<CollectionHash> rows_collection(std::span<const Step> steps, size_t pos,
                                              std::optional<CollectionHash> context, bool opens,
                                              const std::vector<bool>* done);
std::optional<CollectionHash> listed_collection(std::span<const Step> steps, size_t pos);
inline std::optional<CollectionHash> rows_collection(const RunState& st, size_t pos) {
  return rows_collection(st.steps, pos, st.has_collection ? std::optional<CollectionHash>(st.collection) : std::nullopt,
                         working_set_unset(st, pos), &st.done);
}
// Adds the top-level member names that the filter tree reads; false when it needs the
// whole document (a "__FUNC__" column).
bool collect_filter_roots(const Step& step, std::vector<std::string>& roots);

// The spatial measures (spatial_measure_steps.cpp).
void run_spatial_measure_step(RunState& st, size_t pos);  // StDistance, StLength, StPerimeter, StArea
// The test of a measure step on a held document (null: none): its named member passes.
bool measure_step_passes(const JsonValue* doc, const Step& step);
// A filter that tests one member of each node against its own values (WhereEq .. Like and
// the ordered text comparison appended after them).
inline bool is_field_filter(StepKind k) {
  return (k >= StepKind::WhereEq && k <= StepKind::Like) || k == StepKind::WhereTextOrder;
}
// The geometry tests: StDWithin, StContainsPoint, StWithin, StContains, StIntersects.
inline bool is_geometry_test(StepKind k) { return k >= StepKind::StDWithin && k <= StepKind::StIntersects; }
inline bool is_measure_step(StepKind k) {
  return k == StepKind::StDistance || k == StepKind::StLength || k == StepKind::StPerimeter || k == StepKind::StArea;
}
// The nearest-by-distance answer of a Collection step at `pos` (collection `c`): when an
// ascending SortByExpr of one ST_DISTANCE with a bounded Take follows and the database has a
// spatial grid, fills st.ws with the rows that sort would keep up to that bound and marks it
// done; false (nothing changed) otherwise.
bool nearest_by_distance(RunState& st, size_t pos, CollectionHash c);
// The Collection step at `pos` of collection c, when graph_order_plan holds: st.ws set to the
// rows the sort keeps up to its bound, from the field's hnsw graph, and the filters between
// marked done (the sort then orders those rows); false (nothing changed) where the graph's
// answer could differ from the sort's: a page that rows without a vector fill, or a score
// that ties at the cut.
bool nearest_by_graph(RunState& st, size_t pos, CollectionHash c);
// The Collection step at `pos` of collection c followed by a descending sort on one
// SEARCH_SCORE with a bound below the members: st.ws set to the page, from the documents of
// c's search index that hold a query term and then, where they fall short, the members that
// score 0 in scan order; the sort marked done. False (nothing changed) otherwise.
bool search_score_top_k(RunState& st, size_t pos, CollectionHash c);
// The Collection step of collection c with a point or polygon test at `next` in the AND
// after it that a member grid serves: fills st.ws with the members of c among the grid's
// candidates, in member order (the test then runs on them); false (nothing changed)
// otherwise.
bool spatial_collection_candidates(RunState& st, size_t next, CollectionHash c);
std::optional<uint64_t> grid_candidate_count(const Database& db, const Step& s, CollectionHash c);

// The text-index paths of Like (like_steps.cpp). Whether the step can narrow its nodes
// through a GIN index or the signature map; the Like step at `pos` run from that index on
// the working set (false, nothing changed: the caller scans); the Collection step at `pos`
// started from the GIN candidates of a Like at `next` in the AND after it, which it then marks done
// (false, nothing changed, when the members are as few).
bool like_has_index(const RunState& st, const Step& s);
bool like_index_filter(RunState& st, size_t pos);
bool like_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c);
std::optional<uint64_t> like_candidate_count(const Database& db, const step::Like& l);

// The Collection step at `pos` of collection c with a SearchFilter at `next` in the AND after it and a
// search index on c: fills st.ws with the matching members in member order, from the index
// alone, and marks the filter done; false (nothing changed) without such an index.
bool search_collection_candidates(RunState& st, size_t pos, size_t next, CollectionHash c);
std::optional<uint64_t> search_candidate_count(const Database& db, CollectionHash c, const step::SearchFilter& s);

}  // namespace qd::steps
