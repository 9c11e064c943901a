"""Spatial measures on one geometry member: the ST_DISTANCE, ST_LENGTH, ST_PERIMETER and ST_AREA
filters, ST_DISTANCE as a score column and ORDER BY ST_DISTANCE with LIMIT and OFFSET, answered
from the spatial grid or without one. Every edge is the straight segment in longitude and
latitude for every function: distances are checked against geographiclib, and lengths,
perimeters and areas against those edges densified and measured by geographiclib, and against
an integration of the ellipsoid's length and area elements along them."""

import functools
import json
import math
import random

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.geometry import shape as shapely_shape

from quendal import DB

from helpers import node_id, open_road, rows

GEOD = Geodesic.WGS84


# ---------------------------------------------------------------- oracles


def dist(a, b):
    """WGS84 geodesic distance between two (lat, lon) pairs, metres."""
    return GEOD.Inverse(a[0], a[1], b[0], b[1])["s12"]


def positions(coords):
    """Every [lon, lat, ...] position inside nested coordinates, as (lat, lon)."""
    if isinstance(coords, list) and len(coords) >= 2 and all(isinstance(c, (int, float)) for c in coords[:2]):
        if not isinstance(coords[0], bool) and not isinstance(coords[1], bool):
            return [(float(coords[1]), float(coords[0]))]
    out = []
    if isinstance(coords, list):
        for c in coords:
            if isinstance(c, list):
                out.extend(positions(c))
    return out


def all_points(g):
    if not isinstance(g, dict) or g.get("type") not in (
        "Point", "LineString", "MultiPoint", "Polygon", "MultiLineString", "MultiPolygon"
    ):
        return []
    return positions(g.get("coordinates"))


def polygons(g):
    """Each polygon of a Polygon or MultiPolygon as its rings, outer first, of (lat, lon)."""
    if g.get("type") == "Polygon":
        return [[positions(r) for r in g["coordinates"]]]
    if g.get("type") == "MultiPolygon":
        return [[positions(r) for r in p] for p in g["coordinates"]]
    return []


def in_ring(q, ring):
    """Even-odd rule in the plane of degrees."""
    inside = False
    for i in range(len(ring)):
        (ai, oi), (aj, oj) = ring[i], ring[i - 1]
        if (q[0] < ai) != (q[0] < aj) and q[1] < oi + (q[0] - ai) * (oj - oi) / (aj - ai):
            inside = not inside
    return len(ring) >= 3 and inside


def paths(g):
    """The lines along which a geometry has edges; rings are closed."""
    if g.get("type") == "LineString":
        return [positions(g["coordinates"])]
    if g.get("type") == "MultiLineString":
        return [positions(line) for line in g["coordinates"]]
    return [r + r[:1] for p in polygons(g) for r in p]


def sphere_angle(a, b):
    la1, la2 = math.radians(a[0]), math.radians(b[0])
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin(math.radians(b[1] - a[1]) / 2) ** 2
    return 2 * math.asin(math.sqrt(min(1.0, h)))


def edge_foot(q, a, b, best):
    """The point of the edge a-b, straight in longitude and latitude, geodesically nearest to q
    when it lies strictly inside the edge: the nearest of 32 samples on the sphere, then a
    golden-section search on the WGS84 geodesic two samples around it. None also when even
    the samples' sphere (below the ellipsoid's shortest radius) puts it beyond `best` metres."""
    def at(t):
        return a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t

    n = 32
    angles = [sphere_angle(q, at(k / n)) for k in range(n + 1)]
    i = min(range(n + 1), key=angles.__getitem__)
    # Every point of the edge lies within a sample's spacing of a sample.
    spacing = max(sphere_angle(at(0), at(1 / n)), sphere_angle(at(1 - 1 / n), at(1)))
    if (angles[i] - spacing) * 6.3e6 > best:
        return None
    lo, hi = max(i - 2, 0) / n, min(i + 2, n) / n
    g = (math.sqrt(5) - 1) / 2
    for _ in range(50):
        x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
        if dist(q, at(x1)) < dist(q, at(x2)):
            hi = x2
        else:
            lo = x1
    t = (lo + hi) / 2
    return at(t) if 1e-9 < t < 1 - 1e-9 else None


def distance_to(g, q):
    """0 inside a polygon and outside its holes, else the geodesic to the nearest position or
    point of an edge; None without positions."""
    pts = all_points(g)
    if not pts:
        return None
    if any(p[0] and in_ring(q, p[0]) and not any(in_ring(q, h) for h in p[1:]) for p in polygons(g)):
        return 0.0
    best = min(dist(p, q) for p in pts)
    for path in paths(g):
        for a, b in zip(path, path[1:]):
            foot = edge_foot(q, a, b, best)
            if foot:
                best = min(best, dist(q, foot))
    return best


# Lengths and areas of straight longitude/latitude edges on the WGS84 ellipsoid, by integrating
# its length element ds² = M² dφ² + (N cos φ)² dλ² and its area element, R² d(sin ξ) dλ on the
# sphere of equal area (ξ the authalic latitude), along each edge: Gauss-Legendre with 16 nodes
# on pieces of a quarter degree.
_E2 = GEOD.f * (2 - GEOD.f)
_E = math.sqrt(_E2)
_QP = (1 - _E2) * (1 / (1 - _E2) - 1 / (2 * _E) * math.log((1 - _E) / (1 + _E)))
_R_AUTHALIC = GEOD.a * math.sqrt(_QP / 2)
_GL_X, _GL_W = np.polynomial.legendre.leggauss(16)


def _along(a, b):
    """Latitudes (radians) at the quadrature nodes of the edge a-b, with their weights (summing
    to 1), and the edge's latitude and longitude steps in radians."""
    pieces = max(1, math.ceil(max(abs(b[0] - a[0]), abs(b[1] - a[1])) / 0.25))
    t = ((np.arange(pieces)[:, None] + (_GL_X[None, :] + 1) / 2) / pieces).ravel()
    w = np.tile(_GL_W / 2, pieces) / pieces
    dphi, dlam = math.radians(b[0] - a[0]), math.radians(b[1] - a[1])
    return math.radians(a[0]) + t * dphi, w, dphi, dlam


def edge_length(a, b):
    phi, w, dphi, dlam = _along(a, b)
    s2 = np.sin(phi) ** 2
    n = GEOD.a / np.sqrt(1 - _E2 * s2)
    m = n * (1 - _E2) / (1 - _E2 * s2)
    return float(np.sum(w * np.hypot(m * dphi, n * np.cos(phi) * dlam)))


def path_length(pts):
    return sum(edge_length(pts[i - 1], pts[i]) for i in range(1, len(pts)))


def line_length(g):
    if g.get("type") == "LineString":
        return path_length(positions(g["coordinates"]))
    if g.get("type") == "MultiLineString":
        return sum(path_length(positions(line)) for line in g["coordinates"])
    return 0.0


def perimeter(ring):
    closing = edge_length(ring[-1], ring[0]) if ring[0] != ring[-1] else 0.0
    return path_length(ring) + closing


def _authalic_sine(phi):
    s = np.sin(phi)
    return (1 - _E2) * (s / (1 - _E2 * s * s) - 1 / (2 * _E) * np.log((1 - _E * s) / (1 + _E * s))) / _QP


def ring_area(ring):
    """R² |∮ sin ξ dλ| along the ring's straight edges, closed back to its first vertex."""
    total = 0.0
    for i, a in enumerate(ring):
        phi, w, _, dlam = _along(a, ring[(i + 1) % len(ring)])
        total += dlam * float(np.sum(w * _authalic_sine(phi)))
    return abs(total) * _R_AUTHALIC**2


def polygons_area(g):
    """A hole takes its area out of its polygon; parts add up."""
    return sum(ring_area(p[0]) - sum(ring_area(h) for h in p[1:]) for p in polygons(g) if p)


def polygons_perimeter(g):
    """Holes add their sides to the perimeter."""
    return sum(perimeter(r) for p in polygons(g) for r in p)


def _densified_once(path, closed, pieces):
    poly = GEOD.Polygon(not closed)
    ends = list(zip(path, path[1:] + path[:1] if closed else path[1:]))
    for a, b in ends:
        n = pieces(a, b)
        for k in range(n):
            poly.AddPoint(a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n)
    if not closed:
        poly.AddPoint(*path[-1])
    _, length, area = poly.Compute(False, True)
    return length, abs(area)


def densified(path, closed, pieces):
    """The length of a path (a ring when `closed`, back to its first vertex) and the area of
    the ring (None for a path), each straight longitude/latitude edge cut into `pieces(a, b)`
    pieces measured by geographiclib as geodesics. A geodesic piece falls short of its edge by
    terms in the square and the fourth power of its size: cutting each piece in two again and
    extrapolating (Richardson) removes the first."""
    coarse = _densified_once(path, closed, pieces)
    fine = _densified_once(path, closed, lambda a, b: 2 * pieces(a, b))
    length, area = ((4 * f - c) / 3 for c, f in zip(coarse, fine))
    return length, (area if closed else None)


def geodesic_area(ring):
    poly = GEOD.Polygon()
    for lat, lon in ring:
        poly.AddPoint(lat, lon)
    return abs(poly.Compute(False, True)[2])


# ---------------------------------------------------------------- data


def wrap(lon):
    return (lon + 180.0) % 360.0 - 180.0


def polygon_ring(rng, lat, lon, radius, n, lo=1.0):
    """A closed ring of n vertices around (lat, lon) at random angles, each at a distance
    between lo * radius and radius (concave for the most part when lo < 1)."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    radii = [radius * (rng.uniform(lo, 1.0) if lo < 1 else 1.0) for _ in angles]
    ring = [[wrap(lon + r * math.cos(t)), max(-89.9, min(89.9, lat + r * math.sin(t)))] for r, t in zip(radii, angles)]
    return ring + [ring[0]]


def random_geometry(rng, lat, lon, spread):
    """A random Point, LineString, MultiLineString, Polygon (some with a hole) or MultiPolygon
    near (lat, lon)."""
    def near():
        return [wrap(lon + rng.uniform(-spread, spread)), max(-89.9, min(89.9, lat + rng.uniform(-spread, spread)))]

    kind = rng.randrange(6)
    if kind <= 1:
        return {"type": "Point", "coordinates": near()}
    if kind == 2:
        return {"type": "LineString", "coordinates": [near() for _ in range(rng.randint(2, 5))]}
    if kind == 3:
        return {"type": "MultiLineString", "coordinates": [[near() for _ in range(rng.randint(2, 4))] for _ in range(2)]}
    c = near()
    r = rng.uniform(0.001, spread / 4)
    if kind == 4:
        rings = [polygon_ring(rng, c[1], c[0], r, rng.randint(3, 7))]
        if rng.random() < 0.5:
            hole = polygon_ring(rng, c[1], c[0], r / 3, 4)
            if ShapelyPolygon(rings[0]).contains(ShapelyPolygon(hole)):  # a hole lies inside its shell
                rings.append(hole)
        return {"type": "Polygon", "coordinates": rings}
    c2 = near()
    parts = [[polygon_ring(rng, c[1], c[0], r, 4)], [polygon_ring(rng, c2[1], c2[0], r, 5)]]
    # Parts that overlap make no geometry: the second part stays only where it meets the first
    # at most along edges (longitudes taken beside the first's, as the edges cross 180 short).
    here = [[[parts[0][0][0][0] + wrap(x - parts[0][0][0][0]), y] for x, y in p[0]] for p in parts]
    if ShapelyPolygon(here[0]).intersection(ShapelyPolygon(here[1])).area > 0:
        parts.pop()
    return {"type": "MultiPolygon", "coordinates": parts}


def make_docs(seed, n, lat, lon, spread):
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        docs.append((f"geo/n{i}", {"_collection": "geo", "g": random_geometry(rng, lat, lon, spread), "i": i}))
    # Members that measure nothing, and a neighbouring collection with the same geometry.
    docs.append(("geo/nog", {"_collection": "geo", "i": -1}))
    docs.append(("geo/str", {"_collection": "geo", "g": "Point(1 2)"}))
    for i in range(n // 4):
        docs.append((f"other/o{i}", {"_collection": "other", "g": random_geometry(rng, lat, lon, spread)}))
    return docs


def load(docs, grid, path=None):
    db = DB(str(path)) if path else DB()
    for slug, doc in docs:
        db.put(slug, json.dumps(doc))
    if grid:
        db.execute("CREATE INDEX gi ON geo USING spatial (g)")
    return db


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


def member_order(db):
    return keys(db, "SELECT _key FROM geo")


def geo_docs(docs, db):
    """The geo collection's documents by key, in the collection's scan order."""
    by_key = {slug.split("/", 1)[1]: d for slug, d in docs if slug.startswith("geo/")}
    return [(k, by_key[k]) for k in member_order(db)]


def assert_keeps(sql, want, *dbs):
    """Each database keeps exactly the keys `want`, each once."""
    for db in dbs:
        got = keys(db, sql)
        assert len(got) == len(set(got))
        assert set(got) == want, (sql, sorted(set(got) ^ want))


def midpoints(values, count):
    """Thresholds half-way between distinct values (none falls on a value), plus the ends."""
    v = sorted(set(values))
    mids = [(v[i] + v[i + 1]) / 2 for i in range(len(v) - 1)]
    step = max(1, len(mids) // count)
    return [v[0] - 1, *mids[::step], v[-1] + 1]


REGIONS = {
    "berlin": (52.52, 13.4, 0.5),
    "antimeridian": (-16.5, 179.9, 0.4),
    "north_pole": (89.6, 40.0, 0.3),
    "south_pole": (-89.7, -120.0, 0.25),
}


@pytest.fixture(scope="module", params=sorted(REGIONS))
def region(request):
    lat, lon, spread = REGIONS[request.param]
    docs = make_docs(sorted(REGIONS).index(request.param) + 11, 160, lat, lon, spread)
    plain, grid = load(docs, False), load(docs, True)
    yield lat, lon, spread, docs, plain, grid
    plain.close()
    grid.close()


# ---------------------------------------------------------------- measures


@pytest.mark.parametrize("measure", ["ST_LENGTH", "ST_PERIMETER", "ST_AREA"])
def test_measures_keep_the_members_above_the_threshold(region, measure):
    _, _, _, docs, plain, grid = region
    values = {}
    for key, d in geo_docs(docs, plain):
        g = d.get("g")
        if not isinstance(g, dict):
            continue  # no member or not a geometry object: fails every threshold, or measures 0 (length)
        if measure == "ST_LENGTH":
            values[key] = line_length(g)
        elif measure == "ST_PERIMETER":
            values[key] = polygons_perimeter(g) if polygons(g) else 0.0
        else:
            values[key] = polygons_area(g) if polygons(g) else 0.0
    # A member that is no geometry still measures 0; a missing member has nothing.
    values["str"] = 0.0
    for t in midpoints(values.values(), 8) + [-1.0, 0.0]:
        want = {k for k, v in values.items() if v > t}
        sql = f"SELECT _key FROM geo WHERE {measure}(g, {t!r})"
        assert_keeps(sql, want, plain, grid)


@pytest.mark.parametrize("cond", [
    "ST_LENGTH(g, 5000)", "ST_PERIMETER(g, 3000)", "ST_AREA(g, 100000)", "ST_DISTANCE(g, POINT({lon} {lat}), 20000)"])
def test_measures_under_not_and_or(region, cond):
    # Under NOT and inside OR the measure is tested per node, not taken as passing.
    lat, lon, _, _, plain, grid = region
    cond = cond.format(lat=repr(lat), lon=repr(lon))
    for db in (plain, grid):
        every = set(keys(db, "SELECT _key FROM geo"))
        kept = set(keys(db, f"SELECT _key FROM geo WHERE {cond}"))
        assert 0 < len(kept) < len(every) - 2
        assert set(keys(db, f"SELECT _key FROM geo WHERE NOT {cond}")) == every - kept
        assert set(keys(db, f"SELECT _key FROM geo WHERE {cond} OR i = 3")) == kept | {"n3"}
        assert set(keys(db, f"SELECT _key FROM geo WHERE i >= 0 AND NOT {cond}")) == every - kept - {"nog", "str"}


def test_measure_edge_cases(db):
    square = [[0, 0], [0, 1], [1, 1], [1, 0]]
    db.put("m/open", json.dumps({"_collection": "m", "g": {"type": "Polygon", "coordinates": [square]}}))
    db.put("m/closed", json.dumps({"_collection": "m", "g": {"type": "Polygon", "coordinates": [square + [square[0]]]}}))
    db.put("m/cw", json.dumps({"_collection": "m", "g": {"type": "Polygon", "coordinates": [square[::-1]]}}))
    db.put("m/pt", json.dumps({"_collection": "m", "g": {"type": "Point", "coordinates": [0, 0]}}))
    db.put("m/bare", json.dumps({"_collection": "m"}))
    ring = [(p[1], p[0]) for p in square]
    per, area = perimeter(ring), ring_area(ring)

    def kept(sql):
        return set(keys(db, sql))

    # An open ring gets its closing side; either orientation has the same area.
    assert kept(f"SELECT _key FROM m WHERE ST_PERIMETER(g, {per - 1e-3})") == {"open", "closed", "cw"}
    assert kept(f"SELECT _key FROM m WHERE ST_PERIMETER(g, {per + 1e-3})") == set()
    assert kept(f"SELECT _key FROM m WHERE ST_AREA(g, {area * (1 - 1e-9)})") == {"open", "closed", "cw"}
    assert kept(f"SELECT _key FROM m WHERE ST_AREA(g, {area * (1 + 1e-9)})") == set()
    # A Point has no rings and no lines: each measure is 0, so a negative threshold keeps it
    # (it once kept it for length only).
    assert kept("SELECT _key FROM m WHERE ST_AREA(g, -1)") == {"open", "closed", "cw", "pt"}
    assert kept("SELECT _key FROM m WHERE ST_PERIMETER(g, -1)") == {"open", "closed", "cw", "pt"}
    assert kept("SELECT _key FROM m WHERE ST_AREA(g, 0)") == {"open", "closed", "cw"}
    assert kept("SELECT _key FROM m WHERE ST_LENGTH(g, -1)") == {"open", "closed", "cw", "pt"}
    assert kept("SELECT _key FROM m WHERE ST_LENGTH(g, 0)") == set()


# ---------------------------------------------------------------- one edge model

# A box whose long sides follow the parallels 45 and 45.1 for 20 degrees: (10, 45.05) is inside
# it, while the geodesics between its corners bulge 0.44 degrees north of those sides. And a
# line along the parallel 60, whose straight edge is that parallel, N cos φ Δλ long.
THIN_BOX = [[0, 45], [20, 45], [20, 45.1], [0, 45.1], [0, 45]]
PARALLEL = [[0, 60], [40, 60]]


def parallel_length(lat, dlon):
    s = math.sin(math.radians(lat))
    return GEOD.a / math.sqrt(1 - _E2 * s * s) * math.cos(math.radians(lat)) * math.radians(dlon)


@functools.cache
def straight_cases():
    """(measure, key, the straight edges' value, relative tolerance, the geodesic value)."""
    box = [(lat, lon) for lon, lat in THIN_BOX[:-1]]
    per, area = densified(box, True, lambda a, b: 1000)
    geodesic_per = sum(dist(a, b) for a, b in zip(box, box[1:] + box[:1]))
    line = parallel_length(60, 40)
    return [
        ("ST_AREA", "box", area, 1e-9, geodesic_area(box)),
        ("ST_PERIMETER", "box", per, 1e-9, geodesic_per),
        ("ST_LENGTH", "line", line, 1e-12, dist((60, 0), (60, 40))),
    ]


def fill_straight(indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX s ON zones USING spatial (shape)")
        db.put("zones/box", json.dumps({"_collection": "zones", "_key": "box", "shape": {
            "type": "Polygon", "coordinates": [THIN_BOX]}}))
        db.put("zones/line", json.dumps({"_collection": "zones", "_key": "line", "shape": {
            "type": "LineString", "coordinates": PARALLEL}}))
        db.put("zones/none", json.dumps({"_collection": "zones", "_key": "none"}))
    return fill


@pytest.mark.parametrize("road", ["memory", "path", "paged", "read_only"])
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "grid"])
def test_measures_follow_the_straight_edges(tmp_path, road, indexed):
    # Thresholds just below and just above the straight edges' value: the geodesics measure
    # 0.25 to 1.5 percent less, below both.
    with open_road(road, tmp_path, fill_straight(indexed)) as db:
        def kept(sql):
            return sorted(keys(db, sql))

        def prepared(sql):
            return sorted(json.loads(h.payload)["_key"] for h in db.query_prepared(db.prepare(sql), []))

        assert kept("SELECT _key FROM zones WHERE ST_Contains(shape, POINT(10 45.05))") == ["box"]
        for measure, key, value, rel, geodesic in straight_cases():
            below, above = value * (1 - rel), value * (1 + rel)
            assert geodesic < below * (1 - 2e-3)
            for read in (kept, prepared):
                assert read(f"SELECT _key FROM zones WHERE {measure}(shape, {below!r})") == [key], measure
                assert read(f"SELECT _key FROM zones WHERE {measure}(shape, {above!r})") == [], measure
            assert kept(f"SELECT _key FROM zones WHERE NOT {measure}(shape, {below!r})") == sorted(
                {"box", "line", "none"} - {key})


def test_a_constant_latitude_edge_is_its_parallel(db):
    # Exactly N cos φ Δλ, however far, and either way along it.
    for i, (lat, lon0, lon1) in enumerate([(60, 0, 40), (-33.3, 170, -170), (0, -180, 180), (89, 10, 11.5)]):
        db.put(f"l/k{i}", json.dumps({"_collection": "l", "g": {
            "type": "LineString", "coordinates": [[lon0, lat], [lon1, lat]]}}))
        value = parallel_length(lat, abs(lon1 - lon0))
        for t, want in [(value * (1 - 1e-12), [f"k{i}"]), (value * (1 + 1e-12), [])]:
            assert keys(db, f"SELECT _key FROM l WHERE _key = 'k{i}' AND ST_LENGTH(g, {t!r})") == want


def random_shape(rng):
    """A concave polygon, a holed one, a multi-part one, a line or a multi-line somewhere on
    the globe (some near a pole), with edges of up to several degrees."""
    kind = rng.choice(["concave", "holed", "multi", "line", "lines"])
    lat = rng.choice([rng.uniform(-75, 75), rng.uniform(80, 86) * rng.choice([-1, 1])])
    lon, r = rng.uniform(-150, 150), rng.uniform(0.2, 3)
    if kind == "concave":
        return {"type": "Polygon", "coordinates": [polygon_ring(rng, lat, lon, r, rng.randint(5, 12), lo=0.3)]}
    if kind == "holed":
        while True:  # a hole lies inside its shell
            shell = polygon_ring(rng, lat, lon, r, rng.randint(6, 12), lo=0.5)
            hole = polygon_ring(rng, lat, lon, 0.3 * r, rng.randint(3, 7))
            if ShapelyPolygon(shell).contains(ShapelyPolygon(hole)):
                return {"type": "Polygon", "coordinates": [shell, hole]}
    if kind == "multi":
        return {"type": "MultiPolygon", "coordinates": [
            [polygon_ring(rng, lat + rng.uniform(-0.5, 0.5) * r, lon + 2.5 * r * k, r, rng.randint(4, 9), lo=0.3)]
            for k in range(rng.randint(2, 3))]}

    def line():
        pts = [[lon, lat]]
        for _ in range(rng.randint(1, 5)):
            pts.append([pts[-1][0] + rng.uniform(-2 * r, 2 * r), max(-89.5, min(89.5, pts[-1][1] + rng.uniform(-r, r)))])
        return pts

    if kind == "line":
        return {"type": "LineString", "coordinates": line()}
    return {"type": "MultiLineString", "coordinates": [line() for _ in range(rng.randint(2, 3))]}


def densified_measures(g):
    """{measure: value} of a geometry, its straight edges cut into pieces of a twentieth of a
    degree (100 at least) and measured by geographiclib (densified)."""
    def pieces(a, b):
        return max(100, math.ceil(max(abs(b[0] - a[0]), abs(b[1] - a[1])) / 0.05))

    if g["type"] == "LineString":
        return {"ST_LENGTH": densified(positions(g["coordinates"]), False, pieces)[0]}
    if g["type"] == "MultiLineString":
        return {"ST_LENGTH": sum(densified(positions(c), False, pieces)[0] for c in g["coordinates"])}
    per = area = 0.0
    for polygon in polygons(g):
        for i, ring in enumerate(polygon):
            p, a = densified(ring[:-1], True, pieces)
            per += p
            area += a if i == 0 else -a
    return {"ST_PERIMETER": per, "ST_AREA": area}


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_measures_agree_with_densified_geodesics(db, seed):
    rng = random.Random(seed)
    shapes = []
    while len(shapes) < 8:  # shapes a GEO column takes: rings that neither cross nor touch themselves
        g = random_shape(rng)
        if "Line" in g["type"] or shapely_shape(g).is_valid:
            shapes.append(g)
    for i, g in enumerate(shapes):
        db.put(f"s/k{i}", json.dumps({"_collection": "s", "g": g}))
    for i, g in enumerate(shapes):
        for measure, value in densified_measures(g).items():
            for t, want in [(value * (1 - 1e-9), [f"k{i}"]), (value * (1 + 1e-9), [])]:
                sql = f"SELECT _key FROM s WHERE _key = 'k{i}' AND {measure}(g, {t!r})"
                assert keys(db, sql) == want, (g, measure, value)


# ---------------------------------------------------------------- ST_DISTANCE


def test_distance_filter_against_geodesics(region):
    lat, lon, spread, docs, plain, grid = region
    rng = random.Random(7)
    for q in [(lat, lon), (lat + rng.uniform(-spread, spread), wrap(lon + rng.uniform(-spread, spread)))]:
        q = (max(-90.0, min(90.0, q[0])), q[1])
        dists = {k: distance_to(d.get("g"), q) for k, d in geo_docs(docs, plain)}
        finite = [v for v in dists.values() if v is not None]
        for radius in midpoints(finite, 6):
            want = {k for k, v in dists.items() if v is not None and v < radius}
            sql = f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT({q[1]!r} {q[0]!r}), {radius!r})"
            assert_keeps(sql, want, plain, grid)


@pytest.fixture(params=[False, True], ids=["plain", "grid"])
def unplaced(request):
    """a at the origin, b at (1, 1), c without a geometry member."""
    db = DB()
    for key, extra in [("a", {"loc": {"type": "Point", "coordinates": [0, 0]}}),
                       ("b", {"loc": {"type": "Point", "coordinates": [1, 1]}}), ("c", {})]:
        db.put(f"pl/{key}", json.dumps({"_collection": "pl", "_key": key, "body": "word", **extra}))
    db.execute("CREATE INDEX tb ON pl USING bm25 (body)")
    if request.param:
        db.execute("CREATE INDEX gl ON pl USING spatial (loc)")
    yield db
    db.close()


@pytest.mark.parametrize("sql,want", [
    ("SELECT _key FROM pl ORDER BY ST_DISTANCE(loc, POINT(0 0)) DESC", ["b", "a", "c"]),
    ("SELECT _key FROM pl ORDER BY ST_DISTANCE(loc, POINT(0 0)) ASC", ["a", "b", "c"]),
    ("SELECT _key FROM pl ORDER BY ST_DISTANCE(loc, POINT(0 0)) ASC LIMIT 2 OFFSET 1", ["b", "c"]),
    ("SELECT _key FROM pl ORDER BY ST_DISTANCE(loc, POINT(0 0)) + BM25(body, 'word') DESC", ["b", "a", "c"]),
    ("SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM pl ORDER BY d DESC", ["b", "a", "c"]),
    ("SELECT n._key AS _key FROM MATCH (n:pl) ORDER BY ST_DISTANCE(n.loc, POINT(0 0)) DESC", ["b", "a", "c"]),
    ("SELECT n._key AS _key FROM MATCH (n:pl) ORDER BY ST_DISTANCE(n.loc, POINT(0 0)) ASC", ["a", "b", "c"]),
    ("SELECT _key FROM pl WHERE ST_DISTANCE(loc, POINT(0 0)) < 1e300", ["a", "b"]),
    ("SELECT _key FROM pl WHERE ST_DISTANCE(loc, POINT(0 0)) <= 1e300", ["a", "b"]),
])
def test_a_node_without_geometry_has_no_distance(unplaced, sql, want):
    # It sorts last whichever the direction, alone or in a sum, and no threshold keeps it.
    assert keys(unplaced, sql) == want


def test_the_distance_of_a_node_without_geometry_is_null(unplaced):
    got = rows(unplaced, "SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM pl")
    assert {r["_key"]: r["d"] for r in got} == {"a": 0.0, "b": pytest.approx(156899.568, abs=1e-2), "c": None}


def test_distance_filter_is_strict(db):
    db.put("p/a", json.dumps({"_collection": "p", "g": {"type": "Point", "coordinates": [13.4, 52.509]}}))
    [row] = rows(db, "SELECT _key, ST_DISTANCE(g, POINT(13.4 52.5)) AS d FROM p")
    d = row["d"]
    assert d == pytest.approx(dist((52.509, 13.4), (52.5, 13.4)), abs=1e-3)
    for grid in (False, True):
        if grid:
            db.execute("CREATE INDEX gi ON p USING spatial (g)")
        assert keys(db, f"SELECT _key FROM p WHERE ST_DISTANCE(g, POINT(13.4 52.5), {d!r})") == []
        assert keys(db, f"SELECT _key FROM p WHERE ST_DISTANCE(g, POINT(13.4 52.5), {math.nextafter(d, 1e9)!r})") == ["a"]
        assert keys(db, "SELECT _key FROM p WHERE ST_DISTANCE(g, POINT(13.4 52.509), 0)") == []


def nearest_oracle(docs, db, q, ascending):
    """Keys and distances in the order ORDER BY ST_DISTANCE gives: by distance, equal distances
    in the collection's scan order, and the members without positions last in either direction."""
    scored = [(k, distance_to(d.get("g"), q)) for k, d in geo_docs(docs, db)]
    measured = sorted((kv for kv in scored if kv[1] is not None), key=lambda kv: kv[1], reverse=not ascending)
    return measured + [kv for kv in scored if kv[1] is None]


def assert_same_ranking(got, want):
    """Same keys in the same order, distances equal to the geodesic within a millimetre or, for
    a nearest point inside an edge (found by search on both sides), ten millionths."""
    assert [r["_key"] for r in got] == [k for k, _ in want]
    for r, (_, d) in zip(got, want):
        assert r["d"] == (None if d is None else pytest.approx(d, abs=1e-3, rel=1e-5))


@pytest.mark.parametrize("ascending", [True, False], ids=["asc", "desc"])
@pytest.mark.parametrize("limit,offset", [(1, 0), (5, 0), (5, 3), (12, 40), (7, 1000), (0, 0), (400, 2)])
def test_order_by_distance_against_geodesics(region, ascending, limit, offset):
    lat, lon, spread, docs, plain, grid = region
    q = (max(-90.0, min(90.0, lat + spread / 3)), wrap(lon - spread / 5))
    want = nearest_oracle(docs, plain, q, ascending)[offset:offset + limit]
    direction = "ASC" if ascending else "DESC"
    point = f"POINT({q[1]!r} {q[0]!r})"
    by_alias = (f"SELECT _key, ST_DISTANCE(g, {point}) AS d FROM geo ORDER BY d {direction} "
                f"LIMIT {limit} OFFSET {offset}")
    direct = f"SELECT _key FROM geo ORDER BY ST_DISTANCE(g, {point}) {direction} LIMIT {limit} OFFSET {offset}"
    for db in (plain, grid):
        assert_same_ranking(rows(db, by_alias), want)
        assert keys(db, direct) == [k for k, _ in want]


def test_descending_limit_gives_the_farthest(db):
    for i in range(30):
        db.put(f"p/k{i}", json.dumps({"_collection": "p", "g": {"type": "Point", "coordinates": [0, i * 0.1]}}))
    db.execute("CREATE INDEX gi ON p USING spatial (g)")
    assert keys(db, "SELECT _key FROM p ORDER BY ST_DISTANCE(g, POINT(0 0)) DESC LIMIT 5") == [
        "k29", "k28", "k27", "k26", "k25"]
    assert keys(db, "SELECT _key FROM p ORDER BY ST_DISTANCE(g, POINT(0 0)) ASC LIMIT 3 OFFSET 2") == [
        "k2", "k3", "k4"]


def test_nearest_lists_a_polygon_of_many_cells_once(db):
    # Points spread thin make small cells; the polygons cover many of them.
    rng = random.Random(5)
    for i in range(400):
        db.put(f"p/pt{i}", json.dumps({"_collection": "p", "g": {
            "type": "Point", "coordinates": [rng.uniform(10, 11), rng.uniform(50, 51)]}}))
    for i in range(5):
        ring = [[10.4 - i * 0.01, 50.4], [10.6, 50.4], [10.6, 50.6 + i * 0.01], [10.4, 50.6], [10.4 - i * 0.01, 50.4]]
        db.put(f"p/poly{i}", json.dumps({"_collection": "p", "g": {"type": "Polygon", "coordinates": [ring]}}))
    sql = "SELECT _key, ST_DISTANCE(g, POINT(10.5 50.5)) AS d FROM p ORDER BY d LIMIT 30"
    before = rows(db, sql)
    db.execute("CREATE INDEX gi ON p USING spatial (g)")
    got = rows(db, sql)
    assert got == before
    assert len({r["_key"] for r in got}) == 30
    assert sum(r["_key"].startswith("poly") for r in got) == 5


def test_nearest_finds_geometries_of_more_than_ten_thousand_cells(db):
    rng = random.Random(9)
    for i in range(2000):
        db.put(f"p/pt{i}", json.dumps({"_collection": "p", "g": {
            "type": "Point", "coordinates": [rng.uniform(0, 1), rng.uniform(0, 1)]}}))
    # A line and a polygon whose boxes span about 400 x 400 cells, each with one vertex at the
    # query point far from its centroid.
    db.put("p/line", json.dumps({"_collection": "p", "g": {"type": "LineString", "coordinates": [[30, 30], [0.5, 0.5]]}}))
    db.put("p/big", json.dumps({"_collection": "p", "g": {"type": "Polygon", "coordinates": [
        [[0.5, 0.5], [30.5, 0.5], [30.5, 30.5], [0.5, 30.5], [0.5, 0.5]]]}}))
    sql = "SELECT _key, ST_DISTANCE(g, POINT(0.5 0.5)) AS d FROM p ORDER BY d LIMIT 3"
    before = rows(db, sql)
    db.execute("CREATE INDEX gi ON p USING spatial (g)")
    got = rows(db, sql)
    assert got == before
    assert {r["_key"] for r in got[:2]} == {"line", "big"} and got[0]["d"] == 0.0
    assert set(keys(db, "SELECT _key FROM p WHERE ST_DISTANCE(g, POINT(0.5 0.5), 1)")) == {"line", "big"}


def test_equal_distances_fall_by_node_id(db):
    # Duplicates of one point straddle every cut: the grid answer breaks ties by node id, as the sort does.
    for i in range(12):
        db.put(f"p/d{i:02}", json.dumps({"_collection": "p", "g": {"type": "Point", "coordinates": [5, 5 + (i % 3) * 0.01]}}))
    for i in range(40):
        db.put(f"p/f{i}", json.dumps({"_collection": "p", "g": {"type": "Point", "coordinates": [6 + i * 0.01, 6]}}))
    db.put("p/d03", json.dumps({"_collection": "p", "g": {"type": "Point", "coordinates": [5, 5]}}))  # moves to the end
    queries = [f"SELECT _key FROM p ORDER BY ST_DISTANCE(g, POINT(5 5)) ASC LIMIT {n} OFFSET {o}"
               for n, o in [(1, 0), (3, 0), (4, 1), (5, 0), (9, 2), (20, 0)]]
    before = [keys(db, sql) for sql in queries]
    db.execute("CREATE INDEX gi ON p USING spatial (g)")
    assert [keys(db, sql) for sql in queries] == before
    assert before[1] == sorted(["d00", "d03", "d06", "d09"], key=lambda k: node_id(f"p/{k}"))[:3]


def test_nearest_keeps_to_its_collection(db):
    # Other collections crowd the point; the members sit far away.
    for i in range(300):
        db.put(f"near/n{i}", json.dumps({"_collection": "near", "g": {"type": "Point", "coordinates": [i * 1e-4, 0]}}))
    for i in range(5):
        db.put(f"far/f{i}", json.dumps({"_collection": "far", "g": {"type": "Point", "coordinates": [40 + i, 40]}}))
    db.put("far/none", json.dumps({"_collection": "far"}))
    db.execute("CREATE INDEX gi ON near USING spatial (g)")
    assert keys(db, "SELECT _key FROM far ORDER BY ST_DISTANCE(g, POINT(0 0)) ASC LIMIT 3") == ["f0", "f1", "f2"]
    # Fewer members with geometry than the limit: those without follow in scan order.
    assert keys(db, "SELECT _key FROM far ORDER BY ST_DISTANCE(g, POINT(0 0)) ASC LIMIT 9") == [
        "f0", "f1", "f2", "f3", "f4", "none"]


def test_grid_follows_puts_updates_and_deletes(tmp_path):
    docs = make_docs(21, 200, 48.85, 2.35, 0.3)
    plain, grid = load(docs, False), load(docs, True, tmp_path / "db")
    rng = random.Random(4)

    def both(fn):
        for db in (plain, grid):
            fn(db)

    def check():
        for ascending in (True, False):
            q = (48.85 + rng.uniform(-0.2, 0.2), 2.35 + rng.uniform(-0.2, 0.2))
            sql = (f"SELECT _key, ST_DISTANCE(g, POINT({q[1]!r} {q[0]!r})) AS d FROM geo ORDER BY d "
                   f"{'ASC' if ascending else 'DESC'} LIMIT 15 OFFSET 2")
            current = [(slug, json.loads(plain.get(slug))) for slug in (f"geo/{k}" for k in member_order(plain))]
            # Equal distances follow each database's own scan order, which a reopen may change.
            for db in (plain, grid):
                assert_same_ranking(rows(db, sql), nearest_oracle(current, db, q, ascending)[2:17])
            radius = rng.uniform(1000, 20000)
            sql = f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT({q[1]!r} {q[0]!r}), {radius!r})"
            assert sorted(keys(grid, sql)) == sorted(keys(plain, sql))

    check()
    # Move some geometries onto the query area, drop others, turn some into non-geometry.
    for i in range(0, 200, 7):
        g = {"type": "Point", "coordinates": [2.35 + rng.uniform(-0.01, 0.01), 48.85 + rng.uniform(-0.01, 0.01)]}
        both(lambda db, i=i, g=g: db.put(f"geo/n{i}", json.dumps({"_collection": "geo", "g": g, "i": i})))
    both(lambda db: db.execute("DELETE FROM geo WHERE i > 150"))
    both(lambda db: db.execute("UPDATE geo SET g = 'gone' WHERE i < 10"))
    both(lambda db: db.execute("UPDATE geo SET tag = 'x' WHERE i > 100"))
    for i in range(3):
        both(lambda db, i=i: db.remove(f"geo/n{20 + i}"))
    check()
    # Every open of the directory builds the grid again.
    grid.close()
    grid = DB(str(tmp_path / "db"))
    check()
    grid.close()
    plain.close()


# ---------------------------------------------------------------- hostile input

BAD_GEOMETRIES = [
    {"type": "Point", "coordinates": "x"},
    {"type": "Point", "coordinates": [1]},
    {"type": "Point"},
    {"type": "point", "coordinates": [1, 2]},
    {"type": "Polygon", "coordinates": []},
    {"type": "Polygon", "coordinates": [[]]},
    {"type": "Polygon", "coordinates": [[], [[1, 2], [3, 4], [5, 6]]]},
    {"type": "Polygon", "coordinates": [[[1, 2], [1, 2], [1, 2]]]},
    {"type": "Polygon", "coordinates": [7, [[1, 2]]]},
    {"type": "MultiPolygon", "coordinates": [[], [[]], [[[1, 2]]], 5, [[[1, 2], [2, 3], [3, 1]]]]},
    {"type": "MultiLineString", "coordinates": [1, [2], [[3]], [[1, 1], [2, 2]]]},
    {"type": "LineString", "coordinates": [[1e308, 1e308], [-1e308, -1e308]]},
    {"type": "Point", "coordinates": [1e308, -1e308]},
    {"type": "Point", "coordinates": [-1e-320, 90]},
    {"type": "Polygon", "coordinates": [[[1e308, 0], [0, 1e308], [-1e308, -1e308], [1e308, 0]]]},
    {"type": "LineString", "coordinates": [[0, 0], [180, 0], [0, 0.000001]]},
    {"type": "Polygon", "coordinates": [[[-179, -89], [179, -89], [179, 89], [-179, 89]]]},
    {"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [1, 2]}]},
    {"type": "LineString", "coordinates": [[[[[[1, 2]]]]], [True, False], [None, 1], [1, 2, 3, 4]]},
    [1, 2],
    5,
    None,
]

HUGE = "1" + "0" * 308 + ".0"  # written out, a float: digits alone beyond 64 bits are refused
INFINITE = "1" + "0" * 400

HOSTILE_QUERIES = [
    f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT(0 0), {HUGE})",
    f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT(0 0), {INFINITE})",
    f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT({HUGE} {HUGE}), {HUGE})",
    f"SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT(-{INFINITE} 0), {INFINITE})",
    "SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT(179.99 89.99), 5000000)",
    "SELECT _key FROM geo WHERE ST_DISTANCE(g, POINT(0 0), -5)",
    "SELECT _key FROM geo WHERE ST_LENGTH(g, -1)",
    f"SELECT _key FROM geo WHERE ST_PERIMETER(g, -{HUGE})",
    "SELECT _key FROM geo WHERE ST_AREA(g, 0)",
    f"SELECT _key FROM geo WHERE ST_AREA(g, {HUGE})",
    "SELECT _key, ST_DISTANCE(g, POINT(0 0)) AS d FROM geo ORDER BY d LIMIT 7",
    f"SELECT _key, ST_DISTANCE(g, POINT({HUGE} -{HUGE})) AS d FROM geo ORDER BY d LIMIT 7",
    f"SELECT _key, ST_DISTANCE(g, POINT({INFINITE} 0)) AS d FROM geo ORDER BY d LIMIT 7",
    "SELECT _key, ST_DISTANCE(g, POINT(180 90)) AS d FROM geo ORDER BY d DESC LIMIT 7 OFFSET 1",
    "SELECT _key FROM geo ORDER BY ST_DISTANCE(g, POINT(-180 -90)) LIMIT 9223372036854775807",
    "SELECT _key FROM geo ORDER BY ST_DISTANCE(g, POINT(0 0)) LIMIT 3 OFFSET 9223372036854775807",
]


@pytest.fixture(scope="module")
def hostile():
    docs = [(f"geo/b{i}", {"_collection": "geo", "g": g}) for i, g in enumerate(BAD_GEOMETRIES)]
    docs += [(f"geo/ok{i}", {"_collection": "geo", "g": {"type": "Point", "coordinates": [i, i]}}) for i in range(5)]
    plain, grid = load(docs, False), load(docs, True)
    yield plain, grid
    plain.close()
    grid.close()


@pytest.mark.parametrize("sql", HOSTILE_QUERIES)
def test_hostile_geometry_neither_crashes_nor_differs_with_a_grid(hostile, sql):
    plain, grid = hostile
    if INFINITE in sql:
        # A literal beyond the float range is refused alike, grid or not.
        for db in hostile:
            with pytest.raises(OSError, match=r"^invalid number: `-?10+` is beyond the range of a 64-bit float$"):
                db.query(sql)
        return
    if f"POINT({HUGE}" in sql:
        # A query position off the globe is refused alike, grid or not.
        for db in hostile:
            with pytest.raises(OSError, match=r"is not on the globe"):
                db.query(sql)
        return
    a, b = rows(plain, sql), rows(grid, sql)
    if "ORDER BY" in sql:
        assert a == b
    else:
        assert sorted(r["_key"] for r in a) == sorted(r["_key"] for r in b)


# Points near the antipode of (0 0), where the shortest geodesic runs over a pole or close to it.
ANTIPODAL = {"a": [180, 0], "b": [179.9, 0], "c": [-179.9, 0.0], "d": [179.5, 0.3], "e": [175, -4.5],
             "f": [170.5, 9.2], "g": [-178, 1.5]}


@pytest.mark.parametrize("road", ["memory", "paged"])
@pytest.mark.parametrize("indexed", [False, True])
def test_distances_near_the_antipode_are_the_geodesic_on_every_road(tmp_path, road, indexed):
    def fill(db):
        for k, p in ANTIPODAL.items():
            db.put("t/" + k, json.dumps({"_collection": "t", "loc": p}))
        if indexed:
            db.execute("CREATE INDEX ON t USING spatial (loc)")

    db = open_road(road, tmp_path, fill)
    want = {k: GEOD.Inverse(0, 0, p[1], p[0])["s12"] for k, p in ANTIPODAL.items()}
    got = {r["_key"]: r["d"] for r in rows(db, "SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM t")}
    assert all(abs(got[k] - want[k]) < 0.01 for k in want), (got, want)
    bound = 19_960_000
    assert sorted(r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE ST_DWithin(loc, POINT(0 0), {bound})")) == \
        sorted(k for k, d in want.items() if d <= bound)
    nearest = sorted(want, key=want.get)
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t ORDER BY ST_DISTANCE(loc, POINT(0 0)) LIMIT 3")] == nearest[:3]
