/*
 * Evaluates and prepares the WHERE filter functions of a MATCH select. BM25 filters gather their
 * (field, query) pairs, either to build score tables or to build indexes before the walk.
 * require_match_text_indexes refuses a missing index, naming the table through var_table; for a
 * score that names no variable, the table is found through the variable that scored_var follows
 * across WITH stages. match_filter_passes then tests one bound node, by its BM25 score or by its
 * geometry's distance.
 */
#include "match/match_filters.h"

#include <cmath>

#include "core/geometry.h"
#include "index/bm25_db.h"
#include "query/score_eval.h"
#include "query/text_index_check.h"

namespace qd {

Bm25ScoreTables match_filter_scores(const Database& db, const std::vector<MatchFilter>& filters) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const MatchFilter& f : filters) {
    if (const auto* b = std::get_if<match_filter::Bm25>(&f)) pairs.emplace_back(b->field, b->query);
  }
  return bm25_score_tables(db, pairs);
}

void build_match_bm25_indexes(const Database& db, const SelectQuery& q) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const MatchFilter& f : q.filters) {
    if (const auto* b = std::get_if<match_filter::Bm25>(&f)) pairs.emplace_back(b->field, b->query);
  }
  if (q.order_score) collect_bm25_queries(q.order_score->expr, pairs);
  // Only each pair's field is used, so a field named by several queries is asked for once per
  // pair.
  for (const auto& [field, query] : pairs) (void)bm25_index_of(db, field);
}

namespace {

// The table a variable's nodes come from, as its label names it, for a refusal's words; empty
// when no label names it.
std::string var_table(const Database& db, const SelectQuery& q, const std::optional<std::string>& var) {
  if (!var) return {};
  // The start variable takes its table from the anchor only when the anchor names a collection,
  // plain or keyed; the name is looked up by the anchor's hash value.
  if (q.start_var == var &&
      (q.anchor.kind == StartAnchor::Kind::Collection || q.anchor.kind == StartAnchor::Kind::Keyed)) {
    const auto& names = db.collection_names_by_hash();
    if (auto it = names.find(q.anchor.value); it != names.end()) return it->second;
  }
  // The first hop whose target is this variable and carries a label decides; unlabelled hops of
  // the same variable are passed over.
  auto labelled = [&](const std::vector<MatchHop>& hops) -> const std::optional<std::string>* {
    for (const MatchHop& h : hops)
      if (h.target_var == *var && h.target_label) return &h.target_label;
    return nullptr;
  };
  if (auto* label = labelled(q.hops)) return **label;
  // WITH stages are searched only when no main hop labels the variable; within a stage, the
  // stage's own labelled variable is checked before its hops.
  if (q.with_stages)
    for (const WithStage& stage : *q.with_stages) {
      if (stage.var == var && stage.label) return *stage.label;
      if (auto* label = labelled(stage.hops)) return **label;
    }
  return {};
}

}  // namespace

// The variable of each row's own node: the pattern's last node (the start without hops),
// followed through the WITH stages: a bare name carried on under an alias, then the last
// node of a continuation MATCH. None when a stage drops it.
std::optional<std::string> scored_var(const SelectQuery& q) {
  std::optional<std::string> var = q.hops.empty() ? q.start_var : std::optional(q.hops.back().target_var);
  if (!q.with_stages) return var;
  for (const WithStage& stage : *q.with_stages) {
    std::optional<std::string> kept;
    for (const WithItem& item : stage.items) {
      const auto* name = item.agg == WithAgg::None && item.expr ? std::get_if<withx::Name>(&*item.expr) : nullptr;
      // When several plain-name items carry the variable, the last alias wins; an aggregate item
      // never carries it on.
      if (var && name && name->name == *var) kept = item.alias;
    }
    var = std::move(kept);
    // Example: MATCH (a)-[]->(b) WITH b AS c MATCH (c)-[]->(d) gives b, then c, then d. A stage
    // with a variable but no hops replaces the name even when nothing kept it.
    if (!stage.hops.empty()) {
      var = stage.hops.back().target_var;
    } else if (stage.var) {
      var = stage.var;
    }
  }
  return var;
}

Result<void> require_match_text_indexes(const Database& db, const SelectQuery& q) {
  for (const MatchFilter& f : q.filters) {
    const auto* b = std::get_if<match_filter::Bm25>(&f);
    if (b) QD_TRY(require_bm25_index(db, b->field, "BM25", var_table(db, q, b->var)));
    if (const auto* d = std::get_if<match_filter::StDWithin>(&f))
      QD_TRY(require_measured_column(db, "ST_DWITHIN(" + d->var + "." + d->field + ", ...)", d->field, false,
                                     var_table(db, q, d->var)));
  }
  if (q.order_score) {
    // A score that names its variable uses it; otherwise each row's own node is scored.
    std::optional<std::string> scored = q.order_score->var ? q.order_score->var : scored_var(q);
    QD_TRY(require_score_indexes(db, q.order_score->expr, var_table(db, q, scored)));
  }
  return {};
}

const std::string& match_filter_var(const MatchFilter& f) {
  return std::visit([](const auto& x) -> const std::string& { return x.var; }, f.base());
}

namespace {

bool score_passes(double score, CmpOp op, double threshold) {
  switch (op) {
    case CmpOp::Eq: return score == threshold;
    // Written as a negated equality, so that with a NaN score or threshold Eq fails and Neq
    // passes.
    case CmpOp::Neq: return !(score == threshold);
    case CmpOp::Lt: return score < threshold;
    case CmpOp::Gt: return score > threshold;
    case CmpOp::Lte: return score <= threshold;
    case CmpOp::Gte: return score >= threshold;
    default: return false;  // ILIKE compares no score
  }
}

}  // namespace

bool match_filter_passes(const Database& db, const MatchFilter& f, NodeId node, const Bm25ScoreTables& scores) {
  if (const auto* b = std::get_if<match_filter::Bm25>(&f)) {
    // A node missing from its table, or a pair with no table, scores 0: a test such as `> 0` drops
    // it, while `>= 0` keeps it.
    double score = 0.0;
    auto table = scores.find(std::pair{b->field, b->query});
    if (table != scores.end()) {
      auto it = table->second.find(node);
      if (it != table->second.end()) score = it->second;
    }
    return score_passes(score, b->op, b->threshold);
  }
  // The member's geometry itself, not its centroid, as the plain ST_DWithin measures it.
  const auto& d = std::get<match_filter::StDWithin>(f);
  std::optional<JsonValue> doc = db.payload_value(node);
  JsonValue scratch;
  const JsonValue* g = doc ? member_geometry(*doc, d.field, scratch) : nullptr;
  // A node with no payload, or no geometry in the field, fails whatever the distance.
  if (!g) return false;
  std::optional<double> m = geometry_distance_m(*g, d.lat, d.lon);
  // A distance that cannot be measured fails too; the bound is inclusive, so a node exactly at
  // `distance` passes.
  return m && *m <= d.distance;
}

}  // namespace qd
