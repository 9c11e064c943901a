/*
 * Turns a query text into EXPLAIN rows. explain_plan parses the text: a step pipeline gets one row
 * per step from explain_steps, and a MATCH, UNION, shortest-path or multi-FROM query gets a single
 * summary row. explain_steps first asks the runner's planning helpers how a collection's set is
 * read: index order, grid nearest, hnsw graph, member page or field-index drivers. It then lists
 * the driving filters right after their Collection step and labels each row's step kind and index.
 * explain_analyze runs and times the query, then appends an "Actual Results" row to the plan rows.
 */
#include "exec/explain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/database.h"
#include "exec/query_entry.h"
#include "exec/table_schema.h"
#include "query/column_text.h"
#include "query/field_index_steps.h"
#include "query/plan_types_json.h"
#include "query/step_runner.h"
#include "sql/query_text.h"
#include "sql/token.h"
#include "util/numeric.h"
#include "util/variant_list.h"

namespace qd {

namespace {

// Every number a plan row shows goes through format_f64_plain, so bounds, coordinates and
// thresholds print in one form.
std::string num(double d) { return format_f64_plain(d); }
// A range bound as given: an integer its f64 rounds keeps its digits.
std::string num(const NumberBound& b) { return b.whole ? b.json().to_json() : num(b.f); }

// Applies `text` to each item and joins the results with ", "; an empty list gives an empty
// string. For example, sort keys a ascending and b descending give "a ASC, b DESC".
template <class T>
std::string join(const std::vector<T>& items, std::string (*text)(const T&)) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes only between items, so there is no trailing ", ".
    if (i > 0) out += ", ";
    out += text(items[i]);
  }
  return out;
}

// A member escaped in its column text (query/column_text.h) is shown by its name.
std::string shown(std::string_view field) { return std::string(escaped_member(field).value_or(field)); }

// The item renderers join takes: a projection column by its shown name, and a sort key as its
// shown field followed by ASC or DESC.
std::string column_text(const ProjectionColumn& c) { return shown(c); }
std::string sort_key_text(const SortKey& k) { return shown(k.field) + (k.ascending ? " ASC" : " DESC"); }

// A bound of a BETWEEN kept as its group of two comparisons; none for any other step.
std::optional<std::string> bound_text(const Step& s) {
  // The text bound is checked first and printed as a JSON string, so it appears quoted; numeric
  // bounds use num.
  if (const auto* t = std::get_if<step::WhereTextOrder>(&s.base())) return JsonValue(t->text).to_json();
  if (const auto* g = std::get_if<step::WhereGte>(&s.base())) return num(g->value);
  if (const auto* l = std::get_if<step::WhereLte>(&s.base())) return num(l->value);
  return std::nullopt;
}

// `step` points at a string literal, so a StepText can be relabelled by assigning another literal.
struct StepText {
  const char* step;
  std::string detail;
};

// The visitor has no catch-all, so every Step alternative must have a case here or std::visit does
// not compile. The "Index Scan" labels are provisional: explain_steps turns a candidate step into
// "Filter" when its index cannot answer it.
StepText describe(const Database& db, const Step& s) {
  return std::visit(
      Overloaded{
          [](const step::One& x) -> StepText { return {"Scan", "lookup slug hash " + std::to_string(x.id)}; },
          [](const step::Many& x) -> StepText { return {"Scan", std::to_string(x.ids.size()) + " hashes"}; },
          [&](const step::Collection& x) -> StepText {
            // A collection with no member list counts 0 rows. The count is the list's size when
            // EXPLAIN runs.
            IdListRef ids = db.collection_node_ids(x.hash);
            size_t n = ids ? ids->size() : 0;
            return {"Seq Scan", "collection (" + std::to_string(n) + " rows)"};
          },
          [](const step::All&) -> StepText { return {"Seq Scan", "all nodes"}; },
          [](const step::Forward& x) -> StepText { return {"Forward", "edge type " + std::to_string(x.type_hash)}; },
          [](const step::Backward& x) -> StepText { return {"Backward", "edge type " + std::to_string(x.type_hash)}; },
          [](const step::Hops& x) -> StepText { return {"BFS", "up to " + std::to_string(x.max_depth) + " hops"}; },
          [](const step::HopsTyped& x) -> StepText {
            // Detail such as "type 42 depth 1..3", with the typed edge hash shown as a number.
            return {"BFS Typed", "type " + std::to_string(x.type_hash) + " depth " + std::to_string(x.min_depth) +
                                     ".." + std::to_string(x.max_depth)};
          },
          [](const step::Leaves&) -> StepText { return {"Filter", "leaf nodes only"}; },
          [](const step::Roots&) -> StepText { return {"Filter", "root nodes only"}; },
          // The "(index: ...)" flag is filled in by explain_plan, which knows the pipeline.
          [](const step::WhereEq& x) -> StepText { return {"Index Scan", shown(x.field) + " = " + x.value.to_json()}; },
          [](const step::WhereNeq& x) -> StepText { return {"Filter", shown(x.field) + " != " + x.value.to_json()}; },
          [](const step::WhereGt& x) -> StepText { return {"Index Scan", shown(x.field) + " > " + num(x.value)}; },
          [](const step::WhereLt& x) -> StepText { return {"Index Scan", shown(x.field) + " < " + num(x.value)}; },
          [](const step::WhereGte& x) -> StepText { return {"Index Scan", shown(x.field) + " >= " + num(x.value)}; },
          [](const step::WhereLte& x) -> StepText { return {"Index Scan", shown(x.field) + " <= " + num(x.value)}; },
          [](const step::WhereTextOrder& x) -> StepText {
            return {"Index Scan", shown(x.field) + " " + std::string(cmp_op_symbol(x.op)) + " " + JsonValue(x.text).to_json()};
          },
          [](const step::WhereBetween& x) -> StepText {
            return {"Index Scan", shown(x.field) + " BETWEEN " + num(x.low) + " AND " + num(x.high)};
          },
          [](const step::WhereIn& x) -> StepText {
            return {"Index Scan", shown(x.field) + " IN (" + std::to_string(x.values.size()) + " values)"};
          },
          [](const step::ArrayContains& x) -> StepText {
            return {"Filter", shown(x.field) + " @> (" + std::to_string(x.values.size()) + " values)"};
          },
          [](const step::Like& x) -> StepText {
            // The pattern is printed between quotes as given, without escaping any quote inside
            // it.
            return {"Filter", shown(x.field) + (x.case_insensitive ? " ILIKE '" : " LIKE '") + x.pattern + "'"};
          },
          [](const step::StDWithin& x) -> StepText {
            return {"Spatial Filter", "ST_DWithin(" + num(x.lat) + "," + num(x.lon) + "," + num(x.meters) + "m)"};
          },
          [](const step::StContainsPoint& x) -> StepText {
            return {"Spatial Filter", "ST_Contains(POINT(" + num(x.lat) + "," + num(x.lon) + "))"};
          },
          [](const step::StWithin&) -> StepText { return {"Spatial Filter", "ST_Within(polygon)"}; },
          [](const step::StContains&) -> StepText { return {"Spatial Filter", "ST_Contains(polygon)"}; },
          [](const step::StIntersects&) -> StepText { return {"Spatial Filter", "ST_Intersects(polygon)"}; },
          [](const step::StDistance& x) -> StepText {
            return {"Spatial Filter", "ST_Distance(" + shown(x.field) + "," + num(x.lat) + "," + num(x.lon) + ") < " +
                                          num(x.max_meters) + "m"};
          },
          [](const step::StLength& x) -> StepText {
            return {"Spatial Filter", "ST_Length(" + shown(x.field) + ") > " + num(x.threshold) + "m"};
          },
          [](const step::StPerimeter& x) -> StepText {
            return {"Spatial Filter", "ST_Perimeter(" + shown(x.field) + ") > " + num(x.threshold) + "m"};
          },
          [](const step::StArea& x) -> StepText {
            return {"Spatial Filter", "ST_Area(" + shown(x.field) + ") > " + num(x.threshold) + "m\u00b2"};
          },
          [](const step::VectorNear& x) -> StepText {
            return {"Vector Scan", shown(x.field) + " top-" + std::to_string(x.k) + " nearest"};
          },
          [](const step::SearchFilter& x) -> StepText {
            // The typo budget appears only when the step carries one; otherwise the query alone is
            // shown.
            if (x.max_typos) return {"Search Filter", "SEARCH('" + x.query + "', typo => " + std::to_string(*x.max_typos) + ")"};
            return {"Search Filter", "SEARCH('" + x.query + "')"};
          },
          [](const step::Bm25Filter& x) -> StepText {
            return {"BM25 Filter", shown(x.field) + " match '" + x.query + "' score > " + num(x.threshold)};
          },
          [](const step::ScoreProject& x) -> StepText {
            return {"Score Project", std::to_string(x.items.size()) + " projection(s)"};
          },
          [](const step::WhereIsNull& x) -> StepText {
            return {"Filter", shown(x.field) + (x.negated ? " IS NOT NULL" : " IS NULL")};
          },
          [](const step::WhereNot&) -> StepText { return {"Filter", "NOT (...)"}; },
          [](const step::WhereOr& x) -> StepText {
            // A range_of field with one branch of exactly two steps is a BETWEEN kept as two
            // comparisons. It is shown as BETWEEN only when both bounds render. It is labelled
            // Index Scan only when range_step_field finds a field; any other OR shows its branch
            // count.
            if (!x.range_of.empty() && x.branches.size() == 1 && x.branches[0].size() == 2) {
              std::optional<std::string> low = bound_text(x.branches[0][0]), high = bound_text(x.branches[0][1]);
              const char* step = range_step_field(x) ? "Index Scan" : "Filter";
              if (low && high) return {step, shown(x.range_of) + " BETWEEN " + *low + " AND " + *high};
            }
            return {"Filter", "OR (" + std::to_string(x.branches.size()) + " branches)"};
          },
          [](const step::Intersect& x) -> StepText { return {"Intersect", std::to_string(x.steps.size()) + " branches"}; },
          [](const step::Union& x) -> StepText { return {"Union", std::to_string(x.steps.size()) + " branches"}; },
          [](const step::Subtract& x) -> StepText { return {"Subtract", std::to_string(x.steps.size()) + " branches"}; },
          [](const step::GroupBy& x) -> StepText { return {"GroupBy", join(x.columns, column_text)}; },
          [](const step::Having&) -> StepText { return {"Having", "filter"}; },
          [](const step::Distinct&) -> StepText { return {"Distinct", "deduplicate"}; },
          [](const step::Sort& x) -> StepText { return {"Sort", join(x.keys, sort_key_text)}; },
          [](const step::SortByVector& x) -> StepText { return {"Vector Sort", shown(x.field)}; },
          [](const step::SortByExpr& x) -> StepText { return {"Score Sort", x.ascending ? "ASC" : "DESC"}; },
          [](const step::Skip& x) -> StepText { return {"Offset", std::to_string(x.count)}; },
          [](const step::Take& x) -> StepText { return {"Limit", std::to_string(x.count)}; },
          [](const step::Select& x) -> StepText { return {"Project", join(x.columns, column_text)}; },
      },
      s.base());
}

// The field of the steps an index can answer (WhereNeq is never one of them).
const std::string* index_candidate_field(const Step& s) {
  // The returned pointer aims into the step itself and is null for every step no field index can
  // answer; a WhereOr counts only when it is a range group.
  return std::visit(
      Overloaded{
          [](const step::WhereEq& x) -> const std::string* { return &x.field; },
          [](const step::WhereGt& x) -> const std::string* { return &x.field; },
          [](const step::WhereLt& x) -> const std::string* { return &x.field; },
          [](const step::WhereGte& x) -> const std::string* { return &x.field; },
          [](const step::WhereLte& x) -> const std::string* { return &x.field; },
          [](const step::WhereBetween& x) -> const std::string* { return &x.field; },
          [](const step::WhereIn& x) -> const std::string* { return &x.field; },
          [](const step::WhereTextOrder& x) -> const std::string* { return &x.field; },
          [](const step::WhereOr& x) -> const std::string* { return range_step_field(x); },
          [](const auto&) -> const std::string* { return nullptr; },
      },
      s.base());
}

// Whether the field index of `collection` answers the filter step: null, arrays and objects
// are tested on each document, as the index lists no key for them.
bool index_answers(const Database& db, CollectionHash collection, const Step& s) {
  // No candidate field, or no index on that field in the collection, means the step is tested row
  // by row.
  const std::string* field = index_candidate_field(s);
  if (!field || !index_for_filter_field(db, collection, *field)) return false;
  auto plain = [](const JsonValue& v) { return v.is_bool() || v.is_number() || v.is_string(); };
  // A WhereEq against null, an array or an object falls back to testing each row. A WhereIn needs
  // every value plain; an empty IN list passes all_of.
  if (const auto* eq = std::get_if<step::WhereEq>(&s.base())) return plain(eq->value);
  if (const auto* in = std::get_if<step::WhereIn>(&s.base())) return std::all_of(in->values.begin(), in->values.end(), plain);
  // Range and text-order comparisons are answered whenever the index exists.
  return true;
}

// The text index or grid that gives the candidates of a step it drives; null for a field filter.
const char* text_index_kind(StepKind k) {
  // Like, BM25 and SEARCH name their text index. Any kind from StDWithin through StIntersects is
  // "spatial", so this range check depends on how StepKind orders its enumerators.
  switch (k) {
    case StepKind::Like: return "gin";
    case StepKind::Bm25Filter: return "bm25";
    case StepKind::SearchFilter: return "search";
    default: return k >= StepKind::StDWithin && k <= StepKind::StIntersects ? "spatial" : nullptr;
  }
}

// The method the index on `field` was declared with: "btree" when a btree is declared (it
// serves both kinds of use), "hash" when only a hash is.
const char* index_kind(const Database& db, CollectionHash collection, const std::string& field) {
  // With no name or schema for the hash, the answer is "btree". A field listed in both the hash
  // and range lists is also "btree".
  const auto& names = db.collection_names_by_hash();
  auto it = names.find(collection);
  const TableSchema* schema = it == names.end() ? nullptr : find_table_schema(db, it->second);
  if (!schema) return "btree";
  auto has = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), field) != list.end(); };
  return has(schema->indexes.hash) && !has(schema->indexes.range) ? "hash" : "btree";
}

// The positions of the filters after the Collection step at `pos` whose field indexes give its
// set, as the runner takes them when no grid does (the member list is then not read, and the
// scan is no step of the plan), in written order; empty when no index gives it.
std::vector<uint32_t> index_starts_set(const Database& db, std::span<const Step> steps, size_t pos) {
  // steps[pos] must hold a Collection; std::get throws otherwise.
  const CollectionHash c = std::get<step::Collection>(steps[pos].base()).hash;
  const steps::AndDriver driver = steps::and_driver(db, steps, pos, c, nullptr);
  // No field index gives the set when and_driver finds another driver, or when the grid gives
  // candidates and no field filter comes first.
  if (driver.other || (!driver.field_first && steps::grid_gives_candidates(db, steps, pos, c))) return {};
  // The scan answer is tried first and field_index_candidates second; the driving positions are
  // the answered filters plus any tested one.
  std::optional<IndexAnswer> answer = scan_field_index(db, c, steps, pos);
  if (!answer) answer = field_index_candidates(db, c, steps, pos);
  if (!answer) return {};
  std::vector<uint32_t> drive = std::move(answer->answered);
  if (answer->tested) drive.push_back(*answer->tested);
  // Sorting puts the drivers back in written order, whatever order the answer lists them in.
  std::sort(drive.begin(), drive.end());
  return drive;
}

// A plan row has an empty slug and carries all its text in the JSON object.
ResultRow plan_row(JsonObject members) {
  return ResultRow(std::string(), JsonValue::object(std::move(members)), 0);
}

}  // namespace

std::vector<ResultRow> explain_steps(const Database& db, const StepList& steps) {
  // Index checks for every filter use this first collection, so a pipeline without one shows no
  // index on any filter.
  const step::Collection* first_collection = nullptr;
  for (const Step& s : steps) {
    if ((first_collection = std::get_if<step::Collection>(&s.base()))) break;
  }
  // A page of a collection in the order of an indexed member comes from the index.
  const SortKey* index_order = steps::index_top_k_key(db, steps);
  // The nearest rows of a collection by a distance come from the member's grid.
  std::optional<steps::GridNearest> nearest;
  // Each finder stops at its first hit, and the graph plan is sought only when no grid-nearest
  // plan exists. The Collection row below takes the first that applies: index order, then nearest,
  // then graph.
  for (size_t i = 0; i < steps.size() && !nearest; ++i)
    if (const auto* c = std::get_if<step::Collection>(&steps[i].base())) nearest = steps::grid_nearest_plan(db, steps, i, c->hash);
  // The nearest rows of a collection by a vector distance come from the field's hnsw graph.
  std::optional<steps::GraphOrder> by_graph;
  for (size_t i = 0; i < steps.size() && !nearest && !by_graph; ++i)
    if (const auto* c = std::get_if<step::Collection>(&steps[i].base())) by_graph = steps::graph_order_plan(db, steps, i, c->hash);
  std::vector<ResultRow> rows;
  rows.reserve(steps.size());
  // The filters whose indexes give a collection's set come first, whatever order they are
  // written in, as the runner reads them first; the other filters then test its rows.
  std::vector<size_t> order;
  // drives marks filters moved up to just after their Collection step. tests_rows marks filters
  // checked on each row. from_index marks Collection steps whose set comes from those drivers.
  std::vector<bool> drives(steps.size(), false), tests_rows(steps.size(), false), from_index(steps.size(), false);
  // The nearest rows' walk tests its filters on each row it meets.
  if (nearest)
    for (size_t f : nearest->filters) tests_rows[f] = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    // A driver was already placed after its collection and is not listed again at its own
    // position.
    if (drives[i]) continue;
    order.push_back(i);
    if (!std::holds_alternative<step::Collection>(steps[i].base()) || key_list_step(steps, i) || index_order ||
        nearest || by_graph)
      continue;
    // A first-step member page with a finite budget reads members in order before any index, so no
    // filter is moved up for it.
    if (i == 0)
      if (std::optional<steps::MemberPage> page = steps::member_page_plan(db, steps); page && page->budget != SIZE_MAX)
        continue;
    for (uint32_t p : index_starts_set(db, steps, i)) {
      drives[p] = from_index[i] = true;
      order.push_back(p);
    }
    const CollectionHash c = std::get<step::Collection>(steps[i].base()).hash;
    // With no field index giving the set, and_driver's other step (an OR whose branch lookups give
    // the candidates) drives instead.
    if (std::optional<size_t> other = from_index[i] ? std::nullopt : steps::and_driver(db, steps, i, c, nullptr).other) {
      drives[*other] = from_index[i] = true;
      order.push_back(*other);
    }
    if (!from_index[i]) continue;
    // The AND conditions after the collection, up to the first step that is not one, are tested
    // per row unless they drive. For example, Collection, a = 1 (driver), b > 2 leaves b > 2 as a
    // Filter.
    for (size_t k = i + 1; k < steps.size() && is_and_condition(step_kind(steps[k])); ++k) tests_rows[k] = !drives[k];
  }
  // The second pass prints rows in `order`, so a row's place follows the runner's reading order
  // rather than its written position.
  for (size_t i : order) {
    const Step& s = steps[i];
    StepText t = describe(db, s);
    const char* index = nullptr;
    // A scan that starts from the slugs of a `_key IN` list reads no member list.
    if (std::holds_alternative<step::Collection>(s.base())) {
      if (std::optional<size_t> keys = key_list_step(steps, i)) {
        const auto& list = std::get<step::WhereIn>(steps[*keys].base());
        // The detail becomes the count of slug hashes the key list yields, since no member list is
        // read.
        t = {"Scan", std::to_string(key_list_ids("", list).size()) + " hashes"};
      } else if (index_order) {
        t = {"Index Scan", t.detail + " in " + sort_key_text(*index_order) + " order"};
        index = index_kind(db, first_collection->hash, index_order->field);
      } else if (nearest) {
        t = {"Index Scan", t.detail + ", the nearest " + std::to_string(nearest->bound) + " by ST_DISTANCE(" +
                               nearest->leaf->field + ")"};
        index = "spatial";
      } else if (by_graph) {
        t = {"Index Scan", t.detail + ", the nearest " + std::to_string(by_graph->bound) + " by " + *by_graph->field};
        index = "hnsw";
      } else if (std::optional<steps::MemberPage> page = i == 0 ? steps::member_page_plan(db, steps) : std::nullopt;
                 page && page->budget != SIZE_MAX) {
        // The page is sought among the first members before any index answer is read.
        t.detail += ", in member order until the page is full (the index after " + std::to_string(page->budget) +
                    " rows)";
      } else if (from_index[i]) {
        // A collection whose set comes wholly from its drivers gets no row of its own: the
        // drivers' Index Scan rows stand in for it.
        continue;
      }
    } else if (index_order && std::holds_alternative<step::Sort>(s.base())) {
      t.step = "Index Order";
      index = index_kind(db, first_collection->hash, index_order->field);
    } else if (nearest && i == nearest->sort_pos) {
      t.step = "Index Order";
      index = "spatial";
    } else if (by_graph && i == by_graph->sort_pos) {
      t.step = "Index Order";
      index = "hnsw";
    } else if (steps::grid_serves_step(db, steps, i)) {
      index = "spatial";
    }
    // The WhereEq flag and the "index" member answer the same question, so both look at the
    // pipeline's collection. A filter the index cannot answer tests each document.
    const bool indexed = first_collection && !tests_rows[i] && index_answers(db, first_collection->hash, s);
    if (index_candidate_field(s)) {
      // An answered candidate gets its declared index method; an unanswered one is relabelled
      // Filter.
      if (indexed) index = index_kind(db, first_collection->hash, *index_candidate_field(s));
      else t.step = "Filter";
    }
    if (drives[i]) t.step = "Index Scan";  // an OR whose branches' lookups give the candidates
    // A driver with no field index method takes its text index's kind. For example, a LIKE driver
    // shows "gin".
    if (drives[i] && !index) index = text_index_kind(step_kind(s));
    // The flag and the "index" member are both decided by `indexed`, so they agree.
    if (std::holds_alternative<step::WhereEq>(s.base())) t.detail += indexed ? " (index: true)" : " (index: false)";
    // seq is the count of rows already emitted, so numbering follows the printed order, and a
    // skipped Collection step takes no number.
    JsonObject members{{"detail", JsonValue(std::move(t.detail))}, {"seq", JsonValue(uint64_t(rows.size()))},
                       {"step", JsonValue(t.step)}};
    if (index) members.emplace_back("index", JsonValue(index));
    rows.push_back(plan_row(std::move(members)));
  }
  return rows;
}

namespace {

// Rows for non-pipeline queries carry only a step label, plus a detail when one is given.
ResultRow single_row(const char* step, std::optional<std::string> detail) {
  JsonObject members{{"step", JsonValue(step)}};
  if (detail) members.emplace_back("detail", JsonValue(std::move(*detail)));
  return plan_row(std::move(members));
}

// The later nodes of a select's patterns (WITH stages included) that a label or a quoted
// slug narrows, as written: ", node filters: (b:cities), ('cities/oslo')"; empty when none.
std::string node_filters(std::span<const SelectQuery> selects) {
  std::string out;
  auto add = [&](const std::vector<MatchHop>& hops) {
    for (const MatchHop& h : hops) {
      if (!h.target_label && !h.target_node) continue;
      out += out.empty() ? ", node filters: (" : ", (";
      // A node given by a quoted slug shows that slug in quotes; otherwise the variable name is
      // shown, followed by ":label" when the hop has a label.
      out += h.target_node ? "'" + h.target_var + "'" : h.target_var;
      if (h.target_label) out += ":" + *h.target_label;
      out += ")";
    }
  };
  for (const SelectQuery& s : selects) {
    add(s.hops);
    if (!s.with_stages) continue;
    // Hops in WITH stages are listed after the stage's main hops, in stage order.
    for (const WithStage& stage : *s.with_stages) add(stage.hops);
  }
  return out;
}

// Written by hand: printf would follow a locale the host program may have set.
std::string three_decimals(double ms) {
  // Rounds to whole thousandths, then splits them. For example, 0.05 ms gives 50, whose fraction
  // pads to "050", so the text is "0.050"; 1.2346 gives 1235, so the text is "1.235".
  uint64_t thousandths = sat_f64_to_u64(std::round(ms * 1000.0));
  std::string frac = std::to_string(thousandths % 1000);
  return std::to_string(thousandths / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

}  // namespace

Result<std::vector<ResultRow>> explain_plan(const Database& db, std::string_view text) {
  // The text is parsed with default options; a parse error becomes the store's Error form.
  QResult<ParsedQuery> parsed = parse_query_text(text, {});
  if (!parsed) return std::unexpected(parsed.error().to_error());
  return std::visit(
      Overloaded{
          [&](const pq::Steps& q) { return explain_steps(db, q.steps); },
          [](const pq::Select& q) {
            const SelectQuery& s = q.query;
            // A query without GROUP BY reports group_by: 0.
            size_t groups = s.group_by ? s.group_by->size() : 0;
            return std::vector<ResultRow>{single_row(
                "MATCH Aggregate", "hops: " + std::to_string(s.hops.size()) + ", returns: " +
                                       std::to_string(s.returns.size()) + ", group_by: " + std::to_string(groups) +
                                       node_filters(std::span(&s, 1)))};
          },
          [](const pq::Union& q) {
            return std::vector<ResultRow>{single_row(
                "MATCH Aggregate UNION", "arms: " + std::to_string(q.arms.size()) + node_filters(q.arms))};
          },
          [](const pq::ShortestPath&) { return std::vector<ResultRow>{single_row("Shortest Path", std::nullopt)}; },
          [](const pq::MultiFromJoin&) {
            return std::vector<ResultRow>{single_row("Multi-FROM Join", std::nullopt)};
          },
      },
      parsed->base());
}

Result<std::vector<ResultRow>> explain_analyze(const Database& db, std::string_view text) {
  using Clock = std::chrono::steady_clock;
  // The timed span covers planning and running the query only; the EXPLAIN rows built after it are
  // not counted.
  Clock::time_point t0 = Clock::now();
  QD_ASSIGN_OR_RETURN(QueryPlan plan, run_query(db, text));
  // Only the results' count is kept; the rows themselves are discarded.
  QD_ASSIGN_OR_RETURN(std::vector<ResultRow> results, run_pipeline(std::move(plan), RowForm::TextWhereCheaper));
  Clock::time_point t1 = Clock::now();
  // A clock reading that does not advance gives 0 ms instead of a negative time.
  double ms = t1 > t0 ? std::chrono::duration<double, std::milli>(t1 - t0).count() : 0.0;

  // The text is parsed again for the plan, so a query that runs but fails to explain still returns
  // the explain error.
  QD_ASSIGN_OR_RETURN(std::vector<ResultRow> rows, explain_plan(db, text));
  // time_ms is stored as a string with exactly three decimals, not as a JSON number.
  rows.push_back(plan_row({{"rows", JsonValue(uint64_t(results.size()))},
                           {"step", JsonValue("Actual Results")},
                           {"time_ms", JsonValue(three_decimals(ms))}}));
  return rows;
}

}  // namespace qd
