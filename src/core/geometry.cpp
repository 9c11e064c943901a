#include "core/geometry.h"

#include <algorithm>
#include <cmath>

namespace qd {

namespace {

constexpr double kDeg = 0.017453292519943295;

std::optional<LatLon> position_of(const JsonValue& e) {
  if (!e.is_array()) return std::nullopt;
  const JsonArray& p = e.as_array();
  if (p.size() < 2) return std::nullopt;
  auto lon = p[0].number();
  auto lat = p[1].number();
  if (!lon || !lat) return std::nullopt;
  return LatLon{*lat, *lon};
}

void append_positions(std::span<const JsonValue> elems, std::vector<LatLon>& out) {
  for (const JsonValue& e : elems)
    if (auto p = position_of(e)) out.push_back(*p);
}

// The "type" text and the "coordinates" of a geometry object, or nulls.
struct GeometryParts {
  const std::string* type = nullptr;
  const JsonValue* coords = nullptr;
};

GeometryParts parts_of(const JsonValue& v) {
  if (!v.is_object()) return {};
  const JsonValue* type = v.find("type");
  const JsonValue* coords = v.find("coordinates");
  if (!type || !type->is_string() || !coords) return {};
  return {&type->as_string(), coords};
}

std::span<const JsonValue> elements(const JsonValue& v) {
  if (!v.is_array()) return {};
  return v.as_array();
}

// min and max that pass over NaN: the first argument is the running extreme.
double nan_min(double acc, double v) { return v < acc ? v : acc; }
double nan_max(double acc, double v) { return v > acc ? v : acc; }

// Mean latitude and longitude, sums taken left to right.
LatLon mean_of(const std::vector<LatLon>& pts) {
  double lat = 0, lon = 0;
  for (const LatLon& p : pts) {
    lat += p.lat;
    lon += p.lon;
  }
  const double n = double(pts.size());
  return {lat / n, lon / n};
}

std::vector<LatLon> payload_points(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? geojson_points(*g) : std::vector<LatLon>{};
}

// The angle at the earth's centre between two positions, radians (haversine).
double central_angle(const LatLon& a, const LatLon& b) {
  const double s_lat = std::sin((b.lat - a.lat) * kDeg / 2);
  const double s_lon = std::sin((b.lon - a.lon) * kDeg / 2);
  const double h = s_lat * s_lat + std::cos(a.lat * kDeg) * std::cos(b.lat * kDeg) * s_lon * s_lon;
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// The point at fraction t of the straight segment s-e in longitude and latitude.
LatLon along(const LatLon& s, const LatLon& e, double t) {
  return {s.lat + (e.lat - s.lat) * t, s.lon + (e.lon - s.lon) * t};
}

// Calls f(a, b) for each edge of a path: consecutive vertices, and for a closed path the edge
// from the last vertex back to the first unless the two are equal. Stops at the first true.
template <class F>
bool any_edge(std::span<const LatLon> v, bool closed, F&& f) {
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (f(v[i], v[i + 1])) return true;
  return closed && v.size() >= 2 && !(v.front() == v.back()) && f(v.back(), v.front());
}

// The t in [lo, hi] where f is least, by golden-section search (f unimodal there).
template <class F>
double golden_min(double lo, double hi, int passes, F&& f) {
  constexpr double kGolden = 0.6180339887498949;
  double x1 = hi - kGolden * (hi - lo), x2 = lo + kGolden * (hi - lo);
  double f1 = f(x1), f2 = f(x2);
  for (int i = 0; i < passes; ++i) {
    if (f1 < f2) {
      hi = x2, x2 = x1, f2 = f1;
      x1 = hi - kGolden * (hi - lo), f1 = f(x1);
    } else {
      lo = x1, x1 = x2, f1 = f2;
      x2 = lo + kGolden * (hi - lo), f2 = f(x2);
    }
  }
  return (lo + hi) / 2;
}

// The ellipsoidal distance from p to the nearest point strictly inside the segment s-e, a
// straight line in longitude and latitude (the edge the inside test uses), or kNoDistance
// when that nearest point is an end (the ends are measured as vertices) or lies beyond
// `bound`. The nearest point is found on the sphere (coarse samples pick the stretch, a
// golden-section search narrows it), then, when it may beat the bound, again by Vincenty
// around it, as the ellipsoid's nearest point lies a little aside.
double segment_interior_distance_m(const LatLon& p, const LatLon& s, const LatLon& e, double bound) {
  const double length = central_angle(s, e);
  if (!(length > 1e-12)) return kNoDistance;
  auto angle = [&](double t) { return central_angle(p, along(s, e, t)); };
  constexpr int kSamples = 8;
  int best = 0;
  double best_angle = angle(0);
  for (int i = 1; i <= kSamples; ++i) {
    const double a = angle(double(i) / kSamples);
    if (a < best_angle) best = i, best_angle = a;
  }
  double t = golden_min(double(std::max(best - 1, 0)) / kSamples, double(std::min(best + 1, kSamples)) / kSamples,
                        48, angle);
  if (!(t > 1e-9 && t < 1 - 1e-9)) return kNoDistance;
  auto metres = [&](double u) {
    const LatLon foot = along(s, e, u);
    return vincenty_distance_m(p.lat, p.lon, foot.lat, foot.lon);
  };
  double d = metres(t);
  // The ellipsoid shortens a distance by well under a percent: a farther edge cannot win.
  if (!(d < bound * 1.01)) return d;
  const double reach = std::min(1.0, 0.03 * angle(t) / length + 1e-9);
  t = golden_min(std::max(0.0, t - reach), std::min(1.0, t + reach), 40, metres);
  if (!(t > 1e-9 && t < 1 - 1e-9)) return kNoDistance;
  return std::min(d, metres(t));
}

// The smallest distance from p to the vertices and edges of a path; a closed path also has
// the edge from its last vertex back to the first (unless the two are equal).
double path_distance_m(const LatLon& p, std::span<const LatLon> path, bool closed) {
  double best = kNoDistance;
  const size_t n = path.size();
  for (size_t i = 0; i < n; ++i) best = nan_min(best, vincenty_distance_m(p.lat, p.lon, path[i].lat, path[i].lon));
  any_edge(path, closed, [&](const LatLon& a, const LatLon& b) {
    best = nan_min(best, segment_interior_distance_m(p, a, b, best));
    return false;
  });
  return best;
}

double orient(const LatLon& a, const LatLon& b, const LatLon& c) {
  return (c.lon - a.lon) * (b.lat - a.lat) - (c.lat - a.lat) * (b.lon - a.lon);
}

bool in_box_of(const LatLon& q, const LatLon& a, const LatLon& b) {
  return q.lat >= std::min(a.lat, b.lat) && q.lat <= std::max(a.lat, b.lat) && q.lon >= std::min(a.lon, b.lon) &&
         q.lon <= std::max(a.lon, b.lon);
}

bool opposite(double x, double y) { return (x > 0 && y < 0) || (x < 0 && y > 0); }

// Each segment has the other's ends strictly on either side: a crossing, not a touch.
bool segments_cross(const LatLon& p1, const LatLon& p2, const LatLon& q1, const LatLon& q2) {
  return opposite(orient(p1, p2, q1), orient(p1, p2, q2)) && opposite(orient(q1, q2, p1), orient(q1, q2, p2));
}

bool segments_meet(const LatLon& p1, const LatLon& p2, const LatLon& q1, const LatLon& q2) {
  const double d1 = orient(p1, p2, q1), d2 = orient(p1, p2, q2);
  const double d3 = orient(q1, q2, p1), d4 = orient(q1, q2, p2);
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  if (d1 == 0 && in_box_of(q1, p1, p2)) return true;
  if (d2 == 0 && in_box_of(q2, p1, p2)) return true;
  if (d3 == 0 && in_box_of(p1, q1, q2)) return true;
  return d4 == 0 && in_box_of(p2, q1, q2);
}

}  // namespace

std::vector<LatLon> parse_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  append_positions(elems, out);
  return out;
}

std::vector<LatLon> collect_nested_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  for (const JsonValue& line : elems) append_positions(elements(line), out);
  return out;
}

std::vector<LatLon> collect_deep_nested_positions(std::span<const JsonValue> elems) {
  std::vector<LatLon> out;
  for (const JsonValue& poly : elems)
    for (const JsonValue& ring : elements(poly)) append_positions(elements(ring), out);
  return out;
}

RingList parse_rings(std::span<const JsonValue> elems) {
  RingList out;
  for (const JsonValue& poly : elems) {
    std::span<const JsonValue> rings = elements(poly);
    if (rings.empty()) continue;
    out.push_back(parse_positions(elements(rings.front())));
  }
  return out;
}

std::vector<LatLon> geojson_points(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  const std::string& t = *type;
  if (t == "Point") return parse_positions(std::span<const JsonValue>(coords, 1));
  if (t == "LineString" || t == "MultiPoint") return parse_positions(elements(*coords));
  if (t == "Polygon" || t == "MultiLineString") return collect_nested_positions(elements(*coords));
  if (t == "MultiPolygon") return collect_deep_nested_positions(elements(*coords));
  return {};
}

RingList geojson_polygon_rings(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  if (*type == "Polygon") {
    // One polygon is a MultiPolygon of one: its outer ring, holes unread.
    std::span<const JsonValue> rings = elements(*coords);
    if (rings.empty()) return {};
    return parse_rings(std::span<const JsonValue>(coords, 1));
  }
  if (*type == "MultiPolygon") return parse_rings(elements(*coords));
  return {};
}

const JsonValue* geojson_geometry(const JsonValue& payload) {
  if (!payload.is_object()) return nullptr;
  if (const JsonValue* g = payload.find("geometry"); g && !geojson_points(*g).empty()) return g;
  for (const auto& [key, v] : payload.as_object()) {
    if (key == "geometry" || !v.is_object()) continue;
    if (!geojson_points(v).empty()) return &v;
  }
  return nullptr;
}

std::vector<RingList> geojson_polygons(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  auto rings_of = [](const JsonValue& polygon) {
    RingList rings;
    for (const JsonValue& r : elements(polygon)) rings.push_back(parse_positions(elements(r)));
    return rings;
  };
  std::vector<RingList> out;
  if (*type == "Polygon") {
    if (!elements(*coords).empty()) out.push_back(rings_of(*coords));
  } else if (*type == "MultiPolygon") {
    for (const JsonValue& polygon : elements(*coords))
      if (!elements(polygon).empty()) out.push_back(rings_of(polygon));
  }
  return out;
}

RingList geojson_rings_of(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? geojson_polygon_rings(*g) : RingList{};
}

RingList hole_free_rings(const JsonValue& geometry) {
  for (const RingList& polygon : geojson_polygons(geometry))
    if (std::any_of(polygon.begin() + 1, polygon.end(), [](const Ring& hole) { return !hole.empty(); })) return {};
  return geojson_polygon_rings(geometry);
}

RingList hole_free_rings_of(const JsonValue& payload) {
  const JsonValue* g = geojson_geometry(payload);
  return g ? hole_free_rings(*g) : RingList{};
}

std::optional<LatLon> geometry_centroid(const JsonValue& geometry) {
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return std::nullopt;
  return mean_of(pts);
}

namespace {

std::optional<SpatialMeta> meta_of_points(const std::vector<LatLon>& pts) {
  if (pts.empty()) return std::nullopt;
  const LatLon c = mean_of(pts);
  SpatialMeta m;
  m.centroid_lat = c.lat;
  m.centroid_lon = c.lon;
  m.bbox_min_lat = m.bbox_min_lon = kNoDistance;
  m.bbox_max_lat = m.bbox_max_lon = -kNoDistance;
  for (const LatLon& p : pts) {
    m.bbox_min_lat = nan_min(m.bbox_min_lat, p.lat);
    m.bbox_min_lon = nan_min(m.bbox_min_lon, p.lon);
    m.bbox_max_lat = nan_max(m.bbox_max_lat, p.lat);
    m.bbox_max_lon = nan_max(m.bbox_max_lon, p.lon);
  }
  return m;
}

}  // namespace

std::optional<SpatialMeta> spatial_meta_from_geojson(const JsonValue& payload) {
  return meta_of_points(payload_points(payload));
}

std::optional<SpatialMeta> spatial_meta_of_geometry(const JsonValue& geometry) {
  return meta_of_points(geojson_points(geometry));
}

bool point_in_ring(double lat, double lon, std::span<const LatLon> ring) {
  const size_t n = ring.size();
  if (n < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[j];
    if ((lat < a.lat) != (lat < b.lat) && lon < a.lon + (lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat))
      inside = !inside;
  }
  return inside;
}

namespace {

// Whether m lies on an edge of a ring, within kEdgeMarginDeg.
bool on_boundary(const LatLon& m, std::span<const std::span<const LatLon>> rings) {
  for (std::span<const LatLon> ring : rings)
    if (any_edge(ring, true, [&](const LatLon& c, const LatLon& d) {
          const double len = std::hypot(d.lon - c.lon, d.lat - c.lat);
          // The box takes the same margin: along a parallel or a meridian it has no height or
          // no width, and a position rounded off the edge fell outside it.
          constexpr double kMargin = kEdgeMarginDeg;
          return len > 0 && std::abs(orient(c, d, m)) <= kMargin * len &&
                 m.lat >= std::min(c.lat, d.lat) - kMargin && m.lat <= std::max(c.lat, d.lat) + kMargin &&
                 m.lon >= std::min(c.lon, d.lon) - kMargin && m.lon <= std::max(c.lon, d.lon) + kMargin;
        }))
      return true;
  return false;
}

bool on_ring(double lat, double lon, std::span<const LatLon> ring) {
  const std::span<const LatLon> rings[] = {ring};
  return on_boundary(LatLon{lat, lon}, rings);
}

// Inside and off the ring's edges: what a hole takes out of its polygon.
bool point_strictly_in_ring(double lat, double lon, std::span<const LatLon> ring) {
  return point_in_ring(lat, lon, ring) && !on_ring(lat, lon, ring);
}

// The one boundary rule of every polygon, stored or queried: closed. The outer ring's edges
// belong to it, and so do its holes' edges; a hole takes out only its inside.
bool point_in_closed_polygon(double lat, double lon, const RingList& polygon) {
  return !polygon.empty() && point_in_or_on_ring(lat, lon, polygon.front()) &&
         std::none_of(polygon.begin() + 1, polygon.end(),
                      [&](const Ring& hole) { return point_strictly_in_ring(lat, lon, hole); });
}

}  // namespace

bool point_in_or_on_ring(double lat, double lon, std::span<const LatLon> ring) {
  if (ring.size() < 3) return false;
  return point_in_ring(lat, lon, ring) || on_ring(lat, lon, ring);
}

bool point_in_rings(double lat, double lon, const RingList& rings) {
  return std::any_of(rings.begin(), rings.end(), [&](const Ring& r) { return point_in_or_on_ring(lat, lon, r); });
}

bool point_in_polygons(double lat, double lon, const std::vector<RingList>& polygons) {
  return std::any_of(polygons.begin(), polygons.end(),
                     [&](const RingList& polygon) { return point_in_closed_polygon(lat, lon, polygon); });
}

double vincenty_distance_m(double lat1, double lon1, double lat2, double lon2) {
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
    // An equatorial line has cos²α = 0 and no midpoint term.
    cos2_sigma_m = cos2_alpha == 0.0 ? 0.0 : cos_sigma - 2.0 * sin_u1 * sin_u2 / cos2_alpha;
    const double c = kF16 * cos2_alpha * (4.0 + kF * (4.0 - 3.0 * cos2_alpha));
    const double next =
        l + (1.0 - c) * kF * sin_alpha *
                (sigma + c * sin_sigma * (cos2_sigma_m + c * cos_sigma * (2.0 * cos2_sigma_m * cos2_sigma_m - 1.0)));
    const double diff = std::fabs(next - lambda);
    lambda = next;
    if (diff < 1e-12) break;  // a NaN difference never converges; the pass limit ends it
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

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double s_lat = std::sin((lat2 - lat1) * kDeg / 2);
  const double s_lon = std::sin((lon2 - lon1) * kDeg / 2);
  const double h = s_lat * s_lat + std::cos(lat1 * kDeg) * std::cos(lat2 * kDeg) * s_lon * s_lon;
  return 2 * std::asin(std::sqrt(h)) * 6371 * 1000;
}

namespace {

// WGS84's semi-major axis and squared eccentricity.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84E2 = 0.0066943799901413165;

// Gauss-Legendre with four nodes on [0, 1]. An edge is cut into pieces of at most a degree of
// latitude and of longitude: the integrands below are smooth on that scale, their nearest
// singularities (at the poles, where a parallel shrinks to a point) lie fifty pieces or more
// away in the complex plane, so four nodes a piece leave errors far below 1e-12.
constexpr double kNodes[4] = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281, 0.9305681557970263};
constexpr double kWeights[4] = {0.17392742256872692, 0.32607257743127305, 0.32607257743127305, 0.17392742256872692};
// Stored documents may hold any numbers: past this many pieces an edge of absurd extent is
// measured more coarsely rather than slowly.
constexpr int kMaxPieces = 1024;

// The mean of f over t in [0, 1], f smooth over pieces that span at most a degree of both
// latitude and longitude of an edge with these spans (degrees).
template <class F>
double edge_mean(double dlat, double dlon, F&& f) {
  const double span = std::max(std::fabs(dlat), std::fabs(dlon));
  // NaN gives one piece: the answer is NaN however many there are.
  const int pieces = span > kMaxPieces ? kMaxPieces : span > 1 ? int(std::ceil(span)) : 1;
  double sum = 0;
  for (int k = 0; k < pieces; ++k)
    for (int i = 0; i < 4; ++i) sum += kWeights[i] * f((k + kNodes[i]) / pieces);
  return sum / pieces;
}

// The length of the edge a-b, straight in longitude and latitude, on the ellipsoid: the
// integral of ds² = M² dφ² + (N cos φ)² dλ² along it, the longitude step taken as it is (the
// edge the inside test draws).
double straight_edge_length_m(const LatLon& a, const LatLon& b) {
  const double dphi = (b.lat - a.lat) * kDeg, dlam = (b.lon - a.lon) * kDeg;
  auto parallel_radius = [](double phi) {
    const double s = std::sin(phi);
    return kWgs84A / std::sqrt(1 - kWgs84E2 * s * s) * std::fabs(std::cos(phi));
  };
  // Along a parallel the integrand is constant.
  if (dphi == 0) return dlam == 0 ? 0 : parallel_radius(a.lat * kDeg) * std::fabs(dlam);
  const double phi1 = a.lat * kDeg;
  return edge_mean(b.lat - a.lat, b.lon - a.lon, [&](double t) {
    const double phi = phi1 + t * dphi;
    const double s = std::sin(phi);
    const double w2 = 1 - kWgs84E2 * s * s;
    const double n = kWgs84A / std::sqrt(w2);
    const double meridional = n * (1 - kWgs84E2) / w2 * dphi;
    const double along_parallel = n * std::cos(phi) * dlam;
    return std::sqrt(meridional * meridional + along_parallel * along_parallel);
  });
}

double path_length_m(std::span<const LatLon> pts, bool closed = false) {
  double sum = 0;
  any_edge(pts, closed, [&](const LatLon& a, const LatLon& b) {
    sum += straight_edge_length_m(a, b);
    return false;
  });
  return sum;
}

// The sine of the latitude on the sphere of WGS84's area (latitude in radians): the ellipsoid's
// area between the equator and that latitude over the sphere's, q(φ) / q(90°).
double authalic_sine(double phi) {
  constexpr double kE = 0.08181919084262149;
  constexpr double kOneMinusE2 = 0.9933056200098587;
  constexpr double kHalfInvE = 6.111035746634866;
  constexpr double kQp = 1.9955310875028376;
  const double t = std::sin(phi);
  const double q = kOneMinusE2 * (t / (1 - kWgs84E2 * t * t) - kHalfInvE * std::log((1 - kE * t) / (1 + kE * t)));
  return std::clamp(q / kQp, -1.0, 1.0);
}

}  // namespace

double geojson_line_length_m(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return 0;
  if (*type == "LineString") return path_length_m(parse_positions(elements(*coords)));
  if (*type != "MultiLineString") return 0;
  double sum = 0;
  for (const JsonValue& line : elements(*coords))
    if (line.is_array()) sum += path_length_m(parse_positions(line.as_array()));
  return sum;
}

// NaN differs from everything, so a ring with a NaN end is closed explicitly.
double ring_perimeter_m(std::span<const LatLon> ring) { return path_length_m(ring, true); }

double ring_area_m2(std::span<const LatLon> ring) {
  constexpr double kAuthalicRadius = 6371007.18091847;
  const size_t n = ring.size();
  if (n < 3) return 0;
  // Green's theorem on the sphere of equal area, whose area element is R² d(sin ξ) dλ: the
  // area is R² |∮ sin ξ dλ|, taken along the straight edges. Around a closed ring ∮ dλ is 0,
  // so measuring sin ξ from the first vertex's changes nothing but keeps the terms small.
  const double base = authalic_sine(ring[0].lat * kDeg);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[i + 1 == n ? 0 : i + 1];
    const double dlam = (b.lon - a.lon) * kDeg;
    const double phi1 = a.lat * kDeg, dphi = (b.lat - a.lat) * kDeg;
    // A parallel keeps sin ξ; a meridian sweeps no longitude.
    if (dphi == 0) sum += dlam * (authalic_sine(phi1) - base);
    else if (dlam != 0)
      sum += dlam * edge_mean(b.lat - a.lat, b.lon - a.lon,
                              [&](double t) { return authalic_sine(phi1 + t * dphi) - base; });
  }
  return std::fabs(sum) * kAuthalicRadius * kAuthalicRadius;
}

namespace {

// The paths along which a geometry has edges: each line of a LineString or MultiLineString,
// each ring (outer and holes) of a Polygon or MultiPolygon, the latter marked closed. Points
// have none.
struct Path {
  std::vector<LatLon> vertices;
  bool closed = false;
};

std::vector<Path> geojson_paths(const JsonValue& geometry) {
  auto [type, coords] = parts_of(geometry);
  if (!type) return {};
  std::vector<Path> out;
  if (*type == "LineString") {
    out.push_back({parse_positions(elements(*coords)), false});
  } else if (*type == "MultiLineString") {
    for (const JsonValue& line : elements(*coords))
      if (line.is_array()) out.push_back({parse_positions(line.as_array()), false});
  } else {
    for (RingList& polygon : geojson_polygons(geometry))
      for (Ring& ring : polygon) out.push_back({std::move(ring), true});
  }
  return out;
}

}  // namespace

std::optional<double> geometry_distance_m(const JsonValue& geometry, double lat, double lon) {
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return std::nullopt;
  // A single position gives its distance even when it is NaN.
  if (pts.size() == 1) return vincenty_distance_m(pts[0].lat, pts[0].lon, lat, lon);
  if (point_in_polygons(lat, lon, geojson_polygons(geometry))) return 0.0;
  const LatLon p{lat, lon};
  double best = kNoDistance;
  for (const LatLon& v : pts) best = nan_min(best, vincenty_distance_m(p.lat, p.lon, v.lat, v.lon));
  for (const Path& path : geojson_paths(geometry)) best = nan_min(best, path_distance_m(p, path.vertices, path.closed));
  return best;
}

double rings_distance_m(double lat, double lon, const RingList& rings) {
  if (rings.empty()) return kNoDistance;
  if (point_in_rings(lat, lon, rings)) return 0;
  const LatLon p{lat, lon};
  double best = kNoDistance;
  for (const Ring& r : rings) best = nan_min(best, path_distance_m(p, r, true));
  return best;
}

namespace {

// Whether an edge of the path meets an edge of the ring: crosses it, or with `touch` also
// touches it.
bool path_meets_ring(std::span<const LatLon> path, bool closed, std::span<const LatLon> ring, bool touch) {
  return any_edge(path, closed, [&](const LatLon& a, const LatLon& b) {
    return any_edge(ring, true, [&](const LatLon& c, const LatLon& d) {
      return touch ? segments_meet(a, b, c, d) : segments_cross(a, b, c, d);
    });
  });
}

// Whether some piece of the path's edges, each edge cut at the vertices of `cuts` that lie on
// it, is `bad` at its midpoint. Where no edge crosses the cutting rings, a piece lies wholly
// inside, outside or along them (an edge that passes through one of their vertices only
// touches them, and an edge between two points of their edges may still run outside), so its
// midpoint speaks for it.
template <class Bad>
bool any_piece(std::span<const LatLon> path, bool closed, std::span<const std::span<const LatLon>> cuts, Bad&& bad) {
  return any_edge(path, closed, [&](const LatLon& a, const LatLon& b) {
    const double dx = b.lon - a.lon, dy = b.lat - a.lat, len2 = dx * dx + dy * dy;
    if (len2 == 0) return false;
    std::vector<double> ts{0, 1};
    for (std::span<const LatLon> ring : cuts)
      for (const LatLon& v : ring)
        if (!(v == a) && !(v == b) && orient(a, b, v) == 0 && in_box_of(v, a, b))
          ts.push_back(((v.lon - a.lon) * dx + (v.lat - a.lat) * dy) / len2);
    std::sort(ts.begin(), ts.end());
    for (size_t i = 0; i + 1 < ts.size(); ++i) {
      if (!(ts[i + 1] > ts[i])) continue;
      if (bad(along(a, b, (ts[i] + ts[i + 1]) / 2), a, b)) return true;
    }
    return false;
  });
}

// Twice the signed area of a ring in longitude and latitude: positive when it runs
// counter-clockwise (its inside to the left of each edge).
double ring_signed_area2(std::span<const LatLon> ring) {
  double sum = 0;
  for (size_t i = 0, n = ring.size(); i < n; ++i) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[(i + 1) % n];
    sum += a.lon * b.lat - b.lon * a.lat;
  }
  return sum;
}

// A point just inside the ring beside the middle of its edge a-b, a millionth of the edge's
// length off it.
LatLon just_inside(std::span<const LatLon> ring, const LatLon& a, const LatLon& b) {
  const LatLon m = along(a, b, 0.5);
  const double side = ring_signed_area2(ring) > 0 ? 1e-6 : -1e-6;
  return {m.lat + side * (b.lon - a.lon), m.lon - side * (b.lat - a.lat)};
}

}  // namespace

const JsonValue* as_geometry(const JsonValue& member, JsonValue& scratch) {
  if (std::optional<LatLon> p = position_of(member)) {
    scratch = JsonValue::empty_object();
    scratch.set("coordinates", JsonValue(JsonArray{JsonValue(p->lon), JsonValue(p->lat)}));
    scratch.set("type", JsonValue("Point"));
    return &scratch;
  }
  return geojson_points(member).empty() ? nullptr : &member;
}

bool all_on_one_line(std::span<const LatLon> positions) {
  if (positions.empty()) return true;
  const LatLon& a = positions.front();
  auto other = std::find_if(positions.begin(), positions.end(), [&](const LatLon& p) { return !(p == a); });
  if (other == positions.end()) return true;
  const LatLon& b = *other;
  return std::all_of(positions.begin(), positions.end(), [&](const LatLon& c) {
    return (c.lon - a.lon) * (b.lat - a.lat) == (c.lat - a.lat) * (b.lon - a.lon);
  });
}

size_t distinct_position_count(std::span<const LatLon> positions) {
  std::vector<LatLon> sorted(positions.begin(), positions.end());
  auto key = [](const LatLon& a) { return std::pair(a.lat, a.lon); };
  std::sort(sorted.begin(), sorted.end(), [&](const LatLon& a, const LatLon& b) { return key(a) < key(b); });
  return size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

namespace {

bool is_column_position(const JsonValue& v) {
  if (!v.is_array() || v.as_array().size() < 2 || v.as_array().size() > 3) return false;
  for (const JsonValue& x : v.as_array())
    if (!x.is_number() || !std::isfinite(*x.number())) return false;
  return is_on_globe(*v.as_array()[0].number(), *v.as_array()[1].number());
}

// A non-empty list of `least` or more positions, `distinct` of them told apart.
bool is_position_list(const JsonValue& v, size_t least, size_t distinct) {
  if (!v.is_array() || v.as_array().size() < std::max<size_t>(least, 1)) return false;
  std::vector<LatLon> positions;
  for (const JsonValue& p : v.as_array()) {
    if (!is_column_position(p)) return false;
    positions.push_back(LatLon{*p.as_array()[1].number(), *p.as_array()[0].number()});
  }
  return distinct <= 1 || distinct_position_count(positions) >= distinct;
}

// A non-empty list whose every element passes `each`.
template <class F>
bool is_list_of(const JsonValue& v, F&& each) {
  return v.is_array() && !v.as_array().empty() && std::all_of(v.as_array().begin(), v.as_array().end(), each);
}

bool is_ring_list(const JsonValue& v) {
  return is_list_of(v, [](const JsonValue& ring) { return is_position_list(ring, 3, 3); });
}

}  // namespace

bool is_geo_column_value(const JsonValue& value) {
  if (value.is_array()) return is_column_position(value);
  auto [type, coords] = parts_of(value);
  if (!type) return false;
  const std::string& t = *type;
  if (t == "Point") return is_column_position(*coords);
  if (t == "MultiPoint") return is_position_list(*coords, 1, 1);
  if (t == "LineString") return is_position_list(*coords, 2, 1);
  if (t == "MultiLineString") return is_list_of(*coords, [](const JsonValue& l) { return is_position_list(l, 2, 1); });
  if (t == "Polygon") return is_ring_list(*coords);
  if (t == "MultiPolygon") return is_list_of(*coords, is_ring_list);
  return false;
}

const JsonValue* member_geometry(const JsonValue& doc, std::string_view field, JsonValue& scratch) {
  if (field.empty()) return geojson_geometry(doc);
  const JsonValue* m = doc.is_object() ? doc.find(field) : nullptr;
  return m ? as_geometry(*m, scratch) : nullptr;
}

bool geo_contains_point(const JsonValue& geometry, double lat, double lon) {
  return point_in_polygons(lat, lon, geojson_polygons(geometry));
}

bool geo_within_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  if (polygon.size() <= 2) return false;
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return false;
  const auto outside = [&](const LatLon& p) { return !point_in_or_on_ring(p.lat, p.lon, polygon); };
  if (std::any_of(pts.begin(), pts.end(), outside)) return false;
  // Every vertex inside is not enough: an edge may leave through a notch of the polygon.
  const std::vector<Path> paths = geojson_paths(geometry);
  const std::span<const LatLon> rings[] = {polygon};
  return std::none_of(paths.begin(), paths.end(), [&](const Path& path) {
    return path_meets_ring(path.vertices, path.closed, polygon, false) ||
           any_piece(path.vertices, path.closed, rings, [&](const LatLon& m, const LatLon&, const LatLon&) {
             return outside(m);
           });
  });
}

bool ring_within_polygons(std::span<const LatLon> ring, const std::vector<RingList>& polygons) {
  if (ring.empty() || polygons.empty()) return false;
  const auto in_polygons = [&](const LatLon& p) { return point_in_polygons(p.lat, p.lon, polygons); };
  if (!std::all_of(ring.begin(), ring.end(), in_polygons)) return false;
  std::vector<std::span<const LatLon>> boundary;
  for (const RingList& polygon : polygons)
    for (const Ring& r : polygon) {
      if (path_meets_ring(ring, true, r, false)) return false;
      if (std::any_of(r.begin(), r.end(), [&](const LatLon& v) { return point_strictly_in_ring(v.lat, v.lon, ring); }))
        return false;
      boundary.emplace_back(r);
    }
  // Vertices inside, yet an edge may cross a gap between parts, a notch or a hole.
  bool through_inside = false;
  std::optional<LatLon> probe;
  if (any_piece(ring, true, boundary, [&](const LatLon& m, const LatLon& a, const LatLon& b) {
        if (!in_polygons(m)) return true;
        if (!on_boundary(m, boundary)) through_inside = true;
        else if (!probe) probe = just_inside(ring, a, b);
        return false;
      }))
    return false;
  // A hole, or the outside between parts, may lie inside the ring and only touch it.
  const std::span<const LatLon> self[] = {ring};
  for (std::span<const LatLon> r : boundary)
    if (any_piece(r, true, self, [&](const LatLon& m, const LatLon&, const LatLon&) {
          return point_strictly_in_ring(m.lat, m.lon, ring);
        }))
      return false;
  // A ring without an inside (one position, or positions on one line) lies where its edges do.
  if (through_inside || ring_signed_area2(ring) == 0) return true;
  // A ring that runs along the polygons' edges alone (an outer ring, or a hole's) holds their
  // inside or none of it: a point just inside it, off every edge, tells which.
  return probe && std::any_of(polygons.begin(), polygons.end(), [&](const RingList& polygon) {
           return !polygon.empty() && point_in_ring(probe->lat, probe->lon, polygon.front()) &&
                  std::none_of(polygon.begin() + 1, polygon.end(),
                               [&](const Ring& hole) { return point_in_ring(probe->lat, probe->lon, hole); });
         });
}

bool geo_contains_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  return ring_within_polygons(polygon, geojson_polygons(geometry));
}

bool geo_intersects_polygon(const JsonValue& geometry, std::span<const LatLon> polygon) {
  std::vector<LatLon> pts = geojson_points(geometry);
  if (pts.empty()) return false;
  const size_t m = polygon.size();
  if (std::any_of(pts.begin(), pts.end(), [&](const LatLon& p) { return point_in_or_on_ring(p.lat, p.lon, polygon); }))
    return true;
  const std::vector<RingList> polygons = geojson_polygons(geometry);
  if (!polygons.empty() && std::any_of(polygon.begin(), polygon.end(),
                                       [&](const LatLon& v) { return point_in_polygons(v.lat, v.lon, polygons); }))
    return true;
  if (m < 2) return false;
  // Each line and each ring separately: no edge joins one ring or line to the next.
  const std::vector<Path> paths = geojson_paths(geometry);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const Path& path) { return path_meets_ring(path.vertices, path.closed, polygon, true); });
}

}  // namespace qd
