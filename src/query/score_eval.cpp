#include "query/score_eval.h"

#include <cmath>
#include <limits>

#include "query/projection_eval.h"

namespace qd {
namespace {

constexpr double kFarthest = std::numeric_limits<double>::max();

// Inverse Vincenty distance on WGS84, in metres; 0 for coincident points.
double vincenty_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kDeg = 0.017453292519943295;
  constexpr double kF = 0.0033528106647474805;
  constexpr double kOneMinusF = 0.9966471893352525;
  constexpr double kF16 = 0.00020955066654671753;
  constexpr double kB = 6356752.314245179;
  constexpr double kA2MinusB2 = 272331606107.5547;
  constexpr double kB2 = 40408299984661.445;
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDeg));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDeg));
  const double l = (lon2 - lon1) * kDeg;
  const double sin_u1 = std::sin(u1), cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2), cos_u2 = std::cos(u2);
  double lambda = l;
  double sin_sigma = 0, cos_sigma = 0, sigma = 0, cos2_alpha = 0, cos2_sigma_m = 0;
  for (int pass = 0; pass < 200; ++pass) {
    const double sin_l = std::sin(lambda), cos_l = std::cos(lambda);
    const double t1 = cos_u2 * sin_l;
    const double t2 = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_l;
    const double sin_sigma_sq = t1 * t1 + t2 * t2;
    if (sin_sigma_sq == 0.0) return 0.0;
    sin_sigma = std::sqrt(sin_sigma_sq);
    cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_l;
    sigma = std::atan2(sin_sigma, cos_sigma);
    const double sin_alpha = cos_u1 * cos_u2 * sin_l / sin_sigma;
    cos2_alpha = 1.0 - sin_alpha * sin_alpha;
    cos2_sigma_m = cos2_alpha == 0.0 ? 0.0 : cos_sigma - 2.0 * sin_u1 * sin_u2 / cos2_alpha;
    const double c = kF16 * cos2_alpha * (4.0 + kF * (4.0 - 3.0 * cos2_alpha));
    const double next =
        l + (1.0 - c) * kF * sin_alpha *
                (sigma + c * sin_sigma * (cos2_sigma_m + c * cos_sigma * (2.0 * cos2_sigma_m * cos2_sigma_m - 1.0)));
    const double diff = std::fabs(next - lambda);
    lambda = next;
    if (diff < 1e-12) break;
  }
  const double u_sq = cos2_alpha * kA2MinusB2 / kB2;
  const double a = 1.0 + u_sq / 16384.0 * (4096.0 + u_sq * (-768.0 + u_sq * (320.0 - 175.0 * u_sq)));
  const double b = u_sq / 1024.0 * (256.0 + u_sq * (-128.0 + u_sq * (74.0 - 47.0 * u_sq)));
  const double delta_sigma =
      b * sin_sigma *
      (cos2_sigma_m + b / 4.0 *
                          (cos_sigma * (2.0 * cos2_sigma_m * cos2_sigma_m - 1.0) -
                           b / 6.0 * cos2_sigma_m * (4.0 * sin_sigma * sin_sigma - 3.0) *
                               (4.0 * cos2_sigma_m * cos2_sigma_m - 3.0)));
  return kB * a * (sigma - delta_sigma);
}

// Smallest distance between any position of the geometry and the point, or nothing when
// the geometry has no position.
std::optional<double> distance_to_point(const JsonValue& geometry, double lat, double lon) {
  std::vector<LatLon> pts = geojson_points_of(geometry);
  if (pts.empty()) return std::nullopt;
  double best = kFarthest;
  for (const LatLon& p : pts) {
    double d = vincenty_m(p.lat, p.lon, lat, lon);
    if (d < best) best = d;  // a NaN never replaces the running minimum
  }
  return best;
}

template <class F>
void walk_leaves(const ScoreExpr& e, F&& f) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, score::Add> || std::is_same_v<T, score::Sub> ||
                      std::is_same_v<T, score::Mul> || std::is_same_v<T, score::Div>) {
          walk_leaves(*v.left, f);
          walk_leaves(*v.right, f);
        } else if constexpr (std::is_same_v<T, score::Neg>) {
          walk_leaves(*v.operand, f);
        } else {
          f(e);
        }
      },
      e.base());
}

template <class Leaf>
float vector_lookup(const VectorScoreTables& tables, Metric m, const Leaf& leaf, NodeId id) {
  auto t = tables.find(std::make_pair(m, leaf.field));
  if (t == tables.end()) return 0.0f;
  auto it = t->second.find(id);
  return it == t->second.end() ? 0.0f : it->second;
}

double bm25_lookup(const Bm25ScoreTables& tables, const std::string& field, const std::string& query, NodeId id) {
  auto t = tables.find(std::make_pair(field, query));
  if (t == tables.end()) return 0.0;
  auto it = t->second.find(id);
  return it == t->second.end() ? 0.0 : it->second;
}

}  // namespace

void collect_bm25_queries(const ScoreExpr& expr, std::vector<std::pair<std::string, std::string>>& out) {
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    std::pair<std::string, std::string> key;
    if (const auto* b = std::get_if<score::Bm25>(&leaf.base())) key = {b->field, b->query};
    else if (const auto* n = std::get_if<score::Bm25Norm>(&leaf.base())) key = {n->field, n->query};
    else return;
    for (const auto& k : out)
      if (k == key) return;
    out.push_back(std::move(key));
  });
}

void collect_vector_queries(const ScoreExpr& expr,
                            std::vector<std::pair<std::pair<Metric, std::string>, std::vector<float>>>& out) {
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    auto add = [&](Metric m, const std::string& field, const std::vector<float>& q) {
      for (const auto& k : out)
        if (k.first.first == m && k.first.second == field) return;
      out.push_back({{m, field}, q});
    };
    if (const auto* v = std::get_if<score::VectorCosine>(&leaf.base())) add(Metric::Cosine, v->field, v->query);
    else if (const auto* v = std::get_if<score::VectorL2>(&leaf.base())) add(Metric::L2, v->field, v->query);
    else if (const auto* v = std::get_if<score::VectorDot>(&leaf.base())) add(Metric::Dot, v->field, v->query);
    else if (const auto* v = std::get_if<score::VectorL1>(&leaf.base())) add(Metric::L1, v->field, v->query);
  });
}

bool score_expr_needs_missing_index(const ScoreExpr& expr, const Database& /*db*/, std::string* what) {
  // No BM25, search or vector index exists in this engine yet; each leaf that needs one is
  // reported rather than silently scored 0.
  bool missing = false;
  walk_leaves(expr, [&](const ScoreExpr& leaf) {
    if (missing) return;
    const char* name = nullptr;
    switch (leaf.index()) {
      case 2:
      case 3: name = "BM25 scoring"; break;
      case 4: name = "SEARCH_SCORE"; break;
      case 5:
      case 6:
      case 7:
      case 8: name = "vector scoring"; break;
      default: break;
    }
    if (name) {
      missing = true;
      if (what) *what = name;
    }
  });
  return missing;
}

double eval_score_expr(const ScoreExpr& expr, NodeId id, const JsonValue& doc, const Database& db,
                       const Bm25ScoreTables& bm25, const VectorScoreTables& vectors) {
  return std::visit(
      [&](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, score::Lit>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, score::Field>) {
          const JsonValue* m = doc.is_object() ? doc.find(v.name) : nullptr;
          return m && m->is_number() ? *m->number() : 0.0;
        } else if constexpr (std::is_same_v<T, score::Bm25>) {
          return bm25_lookup(bm25, v.field, v.query, id);
        } else if constexpr (std::is_same_v<T, score::Bm25Norm>) {
          double s = bm25_lookup(bm25, v.field, v.query, id);
          return s > 0.0 ? s / (v.k + s) : 0.0;
        } else if constexpr (std::is_same_v<T, score::SearchScore>) {
          return 0.0;  // no search index exists yet; callers refuse such plans beforehand
        } else if constexpr (std::is_same_v<T, score::VectorCosine>) {
          return double(vector_lookup(vectors, Metric::Cosine, v, id));
        } else if constexpr (std::is_same_v<T, score::VectorL2>) {
          return double(vector_lookup(vectors, Metric::L2, v, id));
        } else if constexpr (std::is_same_v<T, score::VectorDot>) {
          return double(vector_lookup(vectors, Metric::Dot, v, id));
        } else if constexpr (std::is_same_v<T, score::VectorL1>) {
          return double(vector_lookup(vectors, Metric::L1, v, id));
        } else if constexpr (std::is_same_v<T, score::StDistance>) {
          const JsonValue* m = doc.is_object() ? doc.find(v.field) : nullptr;
          if (!m) return kFarthest;
          return distance_to_point(*m, v.lat, v.lon).value_or(kFarthest);
        } else if constexpr (std::is_same_v<T, score::Add>) {
          return eval_score_expr(*v.left, id, doc, db, bm25, vectors) + eval_score_expr(*v.right, id, doc, db, bm25, vectors);
        } else if constexpr (std::is_same_v<T, score::Sub>) {
          return eval_score_expr(*v.left, id, doc, db, bm25, vectors) - eval_score_expr(*v.right, id, doc, db, bm25, vectors);
        } else if constexpr (std::is_same_v<T, score::Mul>) {
          return eval_score_expr(*v.left, id, doc, db, bm25, vectors) * eval_score_expr(*v.right, id, doc, db, bm25, vectors);
        } else if constexpr (std::is_same_v<T, score::Div>) {
          double r = eval_score_expr(*v.right, id, doc, db, bm25, vectors);
          if (r == 0.0) return 0.0;
          return eval_score_expr(*v.left, id, doc, db, bm25, vectors) / r;
        } else {
          return -eval_score_expr(*v.operand, id, doc, db, bm25, vectors);
        }
      },
      expr.base());
}

}  // namespace qd
