"""Spatial filters ST_DWithin, ST_Contains, ST_Within and ST_Intersects: the same rows with and
without a spatial grid, checked against oracles written here (WGS84 distances from
geographiclib, a plain even-odd ring test, a planar segment test), near the poles and the
antimeridian, after every kind of write, after a reopen and in a paged open, and on hostile
input."""
import json
import math
import os
import random
import re

import pytest
from geographiclib.geodesic import Geodesic

from quendal import DB

WGS84 = Geodesic.WGS84
GRID = "CREATE INDEX g ON places USING spatial (loc)"


# ---------------------------------------------------------------- helpers and oracles

def point(lat, lon):
    return {"type": "Point", "coordinates": [lon, lat]}


def polygon(*rings):
    """A Polygon from rings of (lat, lon) pairs, written longitude first as GeoJSON is."""
    return {"type": "Polygon", "coordinates": [[[lon, lat] for lat, lon in r] for r in rings]}


def wkt_ring(ring):
    return "(" + ", ".join(f"{lon!r} {lat!r}" for lat, lon in ring) + ")"


def wkt_polygon(ring):
    return f"POLYGON({wkt_ring(ring)})"


def doc(key, geom, field="loc", **extra):
    return json.dumps({"_collection": "places", "_key": key, field: geom, **extra})


def put(db, key, geom, field="loc", **extra):
    db.put(f"places/{key}", doc(key, geom, field, **extra))


def keys(db, where, coll="places"):
    return sorted(h.slug.split("/", 1)[1] for h in db.query(f"SELECT * FROM {coll} WHERE {where}"))


def in_ring(lat, lon, ring):
    """Even-odd rule with strict comparisons; fewer than three vertices contain nothing."""
    if len(ring) < 3:
        return False
    inside = False
    j = len(ring) - 1
    for i in range(len(ring)):
        (ai, oi), (aj, oj) = ring[i], ring[j]
        if (lat < ai) != (lat < aj) and lon < oi + (lat - ai) * (oj - oi) / (aj - ai):
            inside = not inside
        j = i
    return inside


def in_or_on_ring(lat, lon, ring):
    """in_ring, or on an edge of the ring (closed back to its first vertex)."""
    if len(ring) < 3:
        return False
    p = (lat, lon)
    for a, b in zip(ring, ring[1:] + ring[:1]):
        length = math.hypot(b[0] - a[0], b[1] - a[1])
        if length > 0 and abs(orient(a, b, p)) <= 1e-9 * length and on_box(p, a, b):
            return True
    return in_ring(lat, lon, ring)


def geodesic_m(a, b):
    return WGS84.Inverse(a[0], a[1], b[0], b[1])["s12"]


def sphere_m(a, b):
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dp, dl = p2 - p1, math.radians(b[1] - a[1])
    h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * math.asin(math.sqrt(min(1.0, h))) * 6371000.0


def orient(a, b, c):
    return (c[1] - a[1]) * (b[0] - a[0]) - (c[0] - a[0]) * (b[1] - a[1])


def on_box(p, a, b):
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def segments_meet(p1, p2, q1, q2):
    d1, d2, d3, d4 = orient(p1, p2, q1), orient(p1, p2, q2), orient(q1, q2, p1), orient(q1, q2, p2)
    if ((d1 > 0 > d2) or (d1 < 0 < d2)) and ((d3 > 0 > d4) or (d3 < 0 < d4)):
        return True
    return ((d1 == 0 and on_box(q1, p1, p2)) or (d2 == 0 and on_box(q2, p1, p2))
            or (d3 == 0 and on_box(p1, q1, q2)) or (d4 == 0 and on_box(p2, q1, q2)))


class Shape:
    """A node's geometry as the oracles see it: its positions and its outer rings, each ring
    closed (its edges belong to it), as the query polygon's."""

    def __init__(self, key, positions, rings):
        self.key, self.positions, self.rings = key, positions, rings

    def dwithin(self, q, d):
        """True / False where the answer is certain, None near the boundary."""
        if self.rings:
            if any(in_or_on_ring(q[0], q[1], r) for r in self.rings):
                return True
            near = min(sphere_m(q, v) for v in self.positions)
            return True if near <= 0.99 * d else None
        c = (sum(p[0] for p in self.positions) / len(self.positions),
             sum(p[1] for p in self.positions) / len(self.positions))
        s = geodesic_m(q, c)
        return None if abs(s - d) < 1e-3 else s <= d

    def contains_point(self, q):
        return any(in_or_on_ring(q[0], q[1], r) for r in self.rings)

    def within(self, ring):
        return len(ring) >= 3 and all(in_or_on_ring(p[0], p[1], ring) for p in self.positions)

    def contains(self, ring):
        return bool(ring) and bool(self.rings) and all(
            any(in_or_on_ring(v[0], v[1], r) for r in self.rings) for v in ring)

    def intersects(self, ring):
        if any(in_or_on_ring(p[0], p[1], ring) for p in self.positions):
            return True
        if any(in_or_on_ring(v[0], v[1], r) for v in ring for r in self.rings):
            return True
        edges = [(ring[i], ring[i + 1]) for i in range(len(ring) - 1)]
        if len(ring) >= 2 and ring[0] != ring[-1]:
            edges.append((ring[-1], ring[0]))
        g = self.positions
        return any(segments_meet(g[i], g[i + 1], a, b) for i in range(len(g) - 1) for a, b in edges)


REGIONS = {
    # (lat range, lon ranges): ordinary ground, the north polar cap, both sides of the antimeridian
    "mid": ((40.0, 50.0), [(5.0, 15.0)]),
    "pole": ((86.0, 89.6), [(-180.0, 180.0)]),
    "antimeridian": ((-8.0, 8.0), [(178.5, 179.95), (-179.95, -178.5)]),
}


def random_spot(rng, region):
    (lat_lo, lat_hi), lons = REGIONS[region]
    lo, hi = rng.choice(lons)
    return rng.uniform(lat_lo, lat_hi), rng.uniform(lo, hi)


def random_ring(rng, center, radius, n):
    """A star-shaped ring around center, closed, kept inside the world's range; its angles
    step by less than half a turn, so the centre sees every edge and the ring never crosses
    itself."""
    lat, lon = center
    lat = min(max(lat, -89.9 + radius), 89.9 - radius)
    lon = min(max(lon, -179.99 + radius), 179.99 - radius)
    angles = [(i + 0.5 * rng.random()) * 2 * math.pi / n for i in range(n)]
    ring = [(lat + radius * rng.uniform(0.3, 1) * math.sin(a), lon + radius * rng.uniform(0.3, 1) * math.cos(a))
            for a in angles]
    return ring + [ring[0]]


def random_places(seed, region, n_points=150, n_polys=40):
    rng = random.Random(seed)
    shapes, docs = [], []
    for i in range(n_points):
        p = random_spot(rng, region)
        shapes.append(Shape(f"p{i}", [p], []))
        docs.append((f"p{i}", point(*p)))
    for i in range(n_polys):
        ring = random_ring(rng, random_spot(rng, region), rng.uniform(0.02, 0.3), rng.randint(3, 7))
        shapes.append(Shape(f"g{i}", ring, [ring]))
        docs.append((f"g{i}", polygon(ring)))
    return shapes, docs


def twin_dbs(docs):
    """The same nodes in two databases, the second with a spatial grid."""
    plain, grid = DB(), DB()
    for db in (plain, grid):
        for key, geom in docs:
            put(db, key, geom)
        put(db, "x", point(0, 0), name="other")
        db.put("others/o", json.dumps({"_collection": "others", "_key": "o", "loc": point(0, 0)}))
    grid.execute(GRID)
    return plain, grid


def check(shapes, got, test):
    """Every certain oracle answer matches the rows."""
    for s in shapes:
        want = test(s)
        if want is not None:
            assert (s.key in got) == want, s.key


# ---------------------------------------------------------------- grid and scan against the oracles

@pytest.mark.parametrize("region", sorted(REGIONS))
@pytest.mark.parametrize("seed", [1, 2])
def test_every_filter_matches_the_oracles_with_and_without_grid(region, seed):
    shapes, docs = random_places(seed, region)
    plain, grid = twin_dbs(docs)
    rng = random.Random(seed * 7919)

    def both(where):
        a, b = keys(plain, where), keys(grid, where)
        assert a == b, where
        return set(a)

    for _ in range(12):
        q = random_spot(rng, region)
        if rng.random() < 0.3:
            q = rng.choice(shapes).positions[0]  # exactly on a stored position
        for d in (0, 50, 5000, 60000, 400000):
            got = both(f"ST_DWithin(loc, POINT({q[1]!r} {q[0]!r}), {d})")
            check(shapes, got, lambda s: s.dwithin(q, d))
        got = both(f"ST_Contains(loc, POINT({q[1]!r} {q[0]!r}))")
        check(shapes, got, lambda s: s.contains_point(q))

    for _ in range(8):
        big = random_ring(rng, random_spot(rng, region), rng.uniform(0.3, 2.0), rng.randint(3, 8))
        got = both(f"ST_Within(loc, {wkt_polygon(big)})")
        check(shapes, got, lambda s: s.within(big))
        got = both(f"ST_Intersects(loc, {wkt_polygon(big)})")
        check(shapes, got, lambda s: s.intersects(big))
        small = random_ring(rng, rng.choice(shapes).positions[0], 0.01, 3)
        got = both(f"ST_Contains(loc, {wkt_polygon(small)})")
        check(shapes, got, lambda s: s.contains(small))
        got = both(f"ST_Intersects(loc, {wkt_polygon(small)})")
        check(shapes, got, lambda s: s.intersects(small))


def test_grid_search_wraps_the_antimeridian_and_the_pole():
    docs = [("east", point(0.0, 179.999)), ("west", point(0.0, -179.999)),
            ("far", point(0.0, 170.0))]
    for i, lon in enumerate((-180.0, -135.0, -90.0, -45.0, 0.0, 45.0, 90.0, 135.0)):
        docs.append((f"n{i}", point(89.99, lon)))
        docs.append((f"s{i}", point(-89.99, lon)))
    plain, grid = twin_dbs(docs)
    cases = [
        ("ST_DWithin(loc, POINT(180 0), 1000)", ["east", "west"]),
        ("ST_DWithin(loc, POINT(-180 0), 1000)", ["east", "west"]),
        ("ST_DWithin(loc, POINT(179.9995 0), 500)", ["east", "west"]),
        # 89.99 degrees at every longitude lies about 1.1 km from the pole.
        ("ST_DWithin(loc, POINT(45 89.999), 2500)", [f"n{i}" for i in range(8)]),
        ("ST_DWithin(loc, POINT(-100 -90), 1200)", [f"s{i}" for i in range(8)]),
        ("ST_DWithin(loc, POINT(0 90), 1000)", []),
    ]
    for where, want in cases:
        assert keys(plain, where) == keys(grid, where) == sorted(want), where


# ---------------------------------------------------------------- the Part's edge cases

@pytest.fixture(params=["scan", "grid"])
def places(request):
    db = DB()
    if request.param == "grid":
        db.execute(GRID)
    yield db
    db.close()


NEGATIVE = "invalid value: ST_DWithin distance must not be negative, got -5"


@pytest.mark.parametrize("run", [
    lambda db: db.query("SELECT * FROM places WHERE ST_DWithin(loc, POINT(10 50), -5)"),
    lambda db: db.query("SELECT * FROM places WHERE ST_DWithin(loc, POINT(10 50), $1)", [-5]),
    lambda db: db.query_prepared(db.prepare("SELECT * FROM places WHERE ST_DWithin(loc, POINT(10 50), $1)"), [-5]),
    lambda db: db.execute("DELETE FROM places WHERE ST_DWithin(loc, POINT(10 50), -5)"),
    lambda db: db.execute("UPDATE places SET hit = 1 WHERE ST_DWithin(loc, POINT(10 50), -5)"),
    lambda db: db.query("SELECT a._key FROM MATCH (a:places) WHERE ST_DWithin(a.loc, POINT(10 50), -5)"),
    lambda db: db.query("SELECT a._key FROM MATCH (a:places) WHERE ST_DWithin(a.loc, POINT(10 50), $1)", [-5]),
], ids=["select", "bound", "prepared", "delete", "update", "match", "match-bound"])
def test_a_negative_dwithin_distance_is_refused(places, run):
    put(places, "here", point(50.0, 10.0))
    before = places.get("places/here")
    with pytest.raises(OSError) as e:
        run(places)
    assert str(e.value) == NEGATIVE
    assert places.get("places/here") == before
    assert keys(places, "ST_DWithin(loc, POINT(10 50), 0)") == ["here"]


def test_distance_rules(places):
    put(places, "here", point(50.0, 10.0))
    put(places, "near", point(50.0, 10.001))  # about 71.5 m east
    square = [(49.0, 9.0), (49.0, 9.5), (49.5, 9.5), (49.5, 9.0), (49.0, 9.0)]
    put(places, "square", polygon(square))
    # A line whose end lies on the query point: distance 0, though its centroid is 5.5 km away.
    put(places, "line", {"type": "LineString", "coordinates": [[10.0, 50.0], [10.0, 50.1]]})
    assert keys(places, "ST_DWithin(loc, POINT(10 50), 0)") == ["here", "line"]
    assert keys(places, "ST_DWithin(loc, POINT(10 50), 100)") == ["here", "line", "near"]
    # 0.001 degrees east of the line's middle: about 71.5 m from its edge, 5.5 km from its ends.
    assert keys(places, "ST_DWithin(loc, POINT(10.001 50.05), 80)") == ["line"]
    # Inside the polygon: distance 0 for any d >= 0.
    assert keys(places, "ST_DWithin(loc, POINT(9.2 49.2), 0)") == ["square"]
    # 0.01 degrees north of the top edge: about 1.1 km from it, 24 km from the nearest corner.
    assert keys(places, "ST_DWithin(loc, POINT(9.25 49.51), 1200)") == ["square"]
    assert keys(places, "ST_DWithin(loc, POINT(9.25 49.51), 1000)") == []


def test_containment_rules(places):
    outer = [(0.0, 0.0), (0.0, 4.0), (4.0, 4.0), (4.0, 0.0), (0.0, 0.0)]
    hole = [(1.0, 1.0), (1.0, 3.0), (3.0, 3.0), (3.0, 1.0), (1.0, 1.0)]
    put(places, "holed", polygon(outer, hole))
    multi = {"type": "MultiPolygon", "coordinates": [
        [[[lon, lat] for lat, lon in outer]],
        [[[lon + 10, lat] for lat, lon in outer]]]}
    put(places, "multi", multi)
    put(places, "pt", point(2.0, 2.0))
    # A point in the hole is outside the polygon.
    assert keys(places, "ST_Contains(loc, POINT(2 2))") == ["multi"]
    assert keys(places, "ST_Contains(loc, POINT(0.5 0.5))") == ["holed", "multi"]
    # A triangle inside the MultiPolygon's second polygon.
    assert keys(places, "ST_Contains(loc, POLYGON((12 2, 12.5 2, 12 2.5)))") == ["multi"]
    # Positions in different polygons: the edge between them crosses the gap.
    assert keys(places, "ST_Contains(loc, POLYGON((2 2, 12 2, 12 2.5)))") == []
    assert keys(places, "ST_Contains(loc, POLYGON((11.5 0.5, 12.5 0.5, 12 1.5)))") == ["multi"]
    assert keys(places, "ST_Within(loc, POLYGON((1 1, 3 1, 3 3, 1 3, 1 1)))") == ["pt"]
    assert keys(places, "ST_Within(loc, POLYGON((-1 -1, 5 -1, 5 5, -1 5)))") == ["holed", "pt"]
    # A thin triangle crossing the square without a vertex inside it.
    assert keys(places, "ST_Intersects(loc, POLYGON((-1 2.5, 5 2.5, 5 2.501)))") == ["holed", "multi"]
    # A triangle inside the hole meets neither the polygon nor its rings.
    assert keys(places, "ST_Intersects(loc, POLYGON((1.9 1.9, 2.1 1.9, 2.1 2.1)))") == ["multi", "pt"]


# Every polygon is closed, stored or queried: its left, bottom, right and top edges belong to
# it alike, for every predicate. The stored square kept the even-odd rule: its left and bottom
# edges were in it, its right and top ones not, and it did not contain itself.
SQUARE = "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"
CLOSED_CASES = [
    ("ST_Contains(loc, POINT(0 5))", ["sq"]),  # left edge
    ("ST_Contains(loc, POINT(5 0))", ["sq"]),  # bottom edge
    ("ST_Contains(loc, POINT(10 5))", ["sq"]),  # right edge
    ("ST_Contains(loc, POINT(5 10))", ["sq"]),  # top edge
    ("ST_Contains(loc, POINT(10 10))", ["sq"]),  # top right corner
    ("ST_Contains(loc, POINT(10.5 5))", []),
    ("ST_Contains(loc, POLYGON((4 0, 6 0, 6 2, 4 2, 4 0)))", ["sq"]),  # a box touching the bottom edge
    ("ST_Contains(loc, POLYGON((8 4, 10 4, 10 6, 8 6, 8 4)))", ["sq"]),  # ... the right edge
    ("ST_Contains(loc, POLYGON((4 8, 6 8, 6 10, 4 10, 4 8)))", ["sq"]),  # ... the top edge
    ("ST_Contains(loc, POLYGON((0 4, 2 4, 2 6, 0 6, 0 4)))", ["sq"]),  # ... the left edge
    ("ST_Contains(loc, POLYGON((8 4, 11 4, 11 6, 8 6, 8 4)))", []),
    ("ST_Contains(loc, " + SQUARE + ")", ["sq"]),
    ("ST_Within(loc, " + SQUARE + ")", ["sq"]),
    ("ST_Intersects(loc, " + SQUARE + ")", ["sq"]),
    ("ST_DWithin(loc, POINT(10 5), 0)", ["sq"]),
    ("ST_DWithin(loc, POINT(5 10), 0)", ["sq"]),
    ("ST_DWithin(loc, POINT(0 5), 0)", ["sq"]),
    # The frame's hole takes out its inside alone: its edges stay the frame's.
    ("ST_Contains(loc, POINT(23 25))", ["frame"]),
    ("ST_Contains(loc, POINT(25 25))", []),
    ("ST_Contains(loc, POLYGON((21 21, 23 21, 23 23, 21 23)))", ["frame"]),
    ("ST_Contains(loc, POLYGON((23 23, 27 23, 27 27, 23 27)))", []),  # the hole itself
    ("ST_Contains(loc, POLYGON((22 25, 25 22, 28 25, 25 28)))", []),  # around the hole, corners on it
    # A chord between two points of the U's inner edges runs across its notch.
    ("ST_Contains(loc, POLYGON((42 8, 48 8, 48 9)))", []),
    ("ST_Contains(loc, POLYGON((40 0, 42 0, 42 10, 40 10)))", ["u"]),
]


def closed_shapes(db):
    square = [(0.0, 0.0), (0.0, 10.0), (10.0, 10.0), (10.0, 0.0), (0.0, 0.0)]
    put(db, "sq", polygon(square))
    frame = [(20.0, 20.0), (20.0, 30.0), (30.0, 30.0), (30.0, 20.0), (20.0, 20.0)]
    hole = [(23.0, 23.0), (23.0, 27.0), (27.0, 27.0), (27.0, 23.0), (23.0, 23.0)]
    put(db, "frame", polygon(frame, hole))
    u = [(0.0, 40.0), (0.0, 50.0), (10.0, 50.0), (10.0, 48.0), (2.0, 48.0), (2.0, 42.0), (10.0, 42.0),
         (10.0, 40.0), (0.0, 40.0)]
    put(db, "u", polygon(u))


@pytest.fixture(scope="module", params=["memory", "reopen", "compact", "paged", "read-only"])
def closed_opens(request, tmp_path_factory):
    """The closed shapes without and with a grid, on one open."""
    dbs = {}
    for grid in (False, True):
        if request.param == "memory":
            db = DB()
        else:
            path = str(tmp_path_factory.mktemp("closed") / "db")
            db = DB(path)
        if grid:
            db.execute(GRID)
        closed_shapes(db)
        if request.param != "memory":
            if request.param != "reopen":
                db.compact()
            db.close()
            db = {"paged": DB.open_paged, "read-only": DB.open_read_only}.get(request.param, DB)(path)
        dbs[grid] = db
    yield dbs
    for db in dbs.values():
        db.close()


@pytest.mark.parametrize("where, want", CLOSED_CASES)
@pytest.mark.parametrize("grid", [False, True], ids=["scan", "grid"])
def test_every_polygon_holds_each_of_its_edges(closed_opens, grid, where, want):
    db = closed_opens[grid]
    every = ["frame", "sq", "u"]
    assert keys(db, where) == want
    assert keys(db, f"NOT {where}") == [k for k in every if k not in want]
    stmt = db.prepare(f"SELECT _key FROM places WHERE {where} AND _key != $1")
    assert sorted(json.loads(h.payload)["_key"] for h in db.query_prepared(stmt, ["none"])) == want
    count = f"SELECT COUNT(*) AS n FROM places WHERE {where}"
    assert [json.loads(h.payload) for h in db.query(count)] == [{"n": len(want)}]
    if where.startswith("ST_DWithin"):  # the one spatial test a MATCH WHERE takes
        match = f"SELECT p._key AS k FROM MATCH (p:places) WHERE {where.replace('(loc', '(p.loc')}"
        assert sorted(json.loads(h.payload)["k"] for h in db.query(match)) == want


def test_st_contains_in_a_match_where_is_refused_naming_what_it_reads():
    with DB() as db:
        closed_shapes(db)
        with pytest.raises(OSError, match=r"ST_CONTAINS\(\.\.\.\) is not supported in a MATCH WHERE"):
            db.query("SELECT s._key AS k FROM MATCH (s:places) WHERE ST_Contains(s.loc, POINT(10 5))")


@pytest.mark.parametrize("key, geom", [
    ("top", point(51.0, 10.5)),
    ("right", point(50.5, 11.0)),
    ("bottom", point(50.0, 10.5)),
    ("left", point(50.5, 10.0)),
    ("corner", point(51.0, 11.0)),
    ("itself", polygon([(50.0, 10.0), (50.0, 11.0), (51.0, 11.0), (51.0, 10.0), (50.0, 10.0)])),
    ("along-top", {"type": "LineString", "coordinates": [[10.2, 51.0], [10.8, 51.0]]}),
])
def test_within_and_intersects_include_every_edge_of_the_query_polygon(places, key, geom):
    # The even-odd rule alone left out the top, right and sloped edges.
    put(places, key, geom)
    square = "POLYGON((10 50, 11 50, 11 51, 10 51, 10 50))"
    assert keys(places, f"ST_Within(loc, {square})") == [key]
    assert keys(places, f"ST_Intersects(loc, {square})") == [key]
    stmt = places.prepare(f"SELECT _key FROM places WHERE ST_Within(loc, {square}) AND _key = $1")
    assert [h.slug for h in places.query_prepared(stmt, [key])] == [f"places/{key}"]
    assert places.execute(f"DELETE FROM places WHERE ST_Intersects(loc, {square})") == 1


def test_a_position_rounded_onto_a_level_edge_is_on_it(places):
    # The edge's box had no height, so 0.1 + 0.2 (0.30000000000000004) fell off the top edge.
    put(places, "p", point(0.1 + 0.2, 0.5))
    put(places, "q", point(51 + 1e-10, 10.5))
    assert keys(places, "ST_Within(loc, POLYGON((0 0, 1 0, 1 0.3, 0 0.3, 0 0)))") == ["p"]
    assert keys(places, "ST_Intersects(loc, POLYGON((0 0, 1 0, 1 0.3, 0 0.3, 0 0)))") == ["p"]
    assert keys(places, "ST_Within(loc, POLYGON((10 50, 11 50, 11 51, 10 51)))") == ["q"]


def test_within_includes_the_sloped_edge_of_a_triangle(places):
    put(places, "mid", point(0.5, 0.5))  # on the hypotenuse from (0 0) to (1 1)
    put(places, "third", point(1 / 3, 1 / 3))
    assert keys(places, "ST_Within(loc, POLYGON((0 0, 1 1, 1 0)))") == ["mid", "third"]
    assert keys(places, "ST_Intersects(loc, POLYGON((0 0, 1 1, 1 0)))") == ["mid", "third"]


OUT_OF_DOMAIN = [
    ("ST_Within(loc, POLYGON((13 52, 14 52)))", "POLYGON needs at least three distinct positions, got 2"),
    ("ST_Intersects(loc, POLYGON((13 52)))", "POLYGON needs at least three distinct positions, got 1"),
    ("ST_Contains(loc, POLYGON((13 52, 14 52, 13 52)))", "POLYGON needs at least three distinct positions, got 2"),
    ("ST_Within(loc, POLYGON((13 52, 14 52, 15 52, 13 52)))", "POLYGON positions all lie on one line"),
    ("ST_Intersects(loc, POLYGON((0 0, 1 1, 2 2)))", "POLYGON positions all lie on one line"),
]


@pytest.mark.parametrize("where, message", OUT_OF_DOMAIN, ids=[w.split("(")[0] + str(i) for i, (w, _) in enumerate(OUT_OF_DOMAIN)])
@pytest.mark.parametrize("road", ["select", "prepared", "delete", "update", "view"])
def test_rings_and_thresholds_outside_their_domain_are_refused(places, where, message, road):
    # Once a segment, a point, or every row whatever its measure.
    put(places, "pt", point(52.0, 13.0))
    put(places, "sq", polygon([(51.0, 12.0), (51.0, 15.0), (53.0, 15.0), (53.0, 12.0), (51.0, 12.0)]))
    before = places.query("SELECT * FROM places")
    run = {"select": lambda: places.query(f"SELECT * FROM places WHERE {where}"),
           "prepared": lambda: places.query_prepared(
               places.prepare(f"SELECT * FROM places WHERE {where} AND _key = $1"), ["pt"]),
           "delete": lambda: places.execute(f"DELETE FROM places WHERE {where}"),
           "update": lambda: places.execute(f"UPDATE places SET hit = 1 WHERE {where}"),
           "view": lambda: places.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key FROM places WHERE {where}")}[road]
    with pytest.raises(OSError) as e:
        run()
    assert str(e.value) == "invalid value: " + message
    assert [(h.slug, h.payload) for h in places.query("SELECT * FROM places")] == [(h.slug, h.payload) for h in before]


def test_spatial_predicates_under_or_and_not(places):
    put(places, "a", point(50.0, 10.0), name="a")
    put(places, "b", point(50.0, 20.0), name="b")
    put(places, "c", point(50.0, 30.0), name="c")
    near_a = "ST_DWithin(loc, POINT(10 50), 10)"
    assert keys(places, f"{near_a} OR name = 'c'") == ["a", "c"]
    assert keys(places, f"NOT {near_a}") == ["b", "c"]
    assert keys(places, "NOT ST_Within(loc, POLYGON((15 45, 25 45, 25 55, 15 55)))") == ["a", "c"]


def test_no_nodes_of_other_collections_when_the_filters_find_none(places):
    put(places, "a", point(50.0, 10.0), name="a")
    places.put("others/o", json.dumps({"_collection": "others", "_key": "o", "loc": point(50.0, 10.0)}))
    box = "POLYGON((9 49, 11 49, 11 51, 9 51))"
    assert keys(places, f"ST_Within(loc, {box})", coll="nothing") == []
    assert keys(places, f"name = 'zz' AND ST_Within(loc, {box})") == []
    assert keys(places, "name = 'zz' AND ST_Contains(loc, POINT(10 50))") == []
    assert keys(places, f"ST_Intersects(loc, {box})") == ["a"]
    assert keys(places, "ST_DWithin(loc, POINT(10 50), 5)") == ["a"]


def test_polygon_edges_are_straight_in_longitude_and_latitude():
    # The top edge runs along latitude 60, for the inside test and the distances alike: a
    # point above its middle is as far from it as from the point of the parallel below it.
    plain, grid = twin_dbs([("band", polygon([(59.0, 0.0), (60.0, 0.0), (60.0, 20.0), (59.0, 20.0), (59.0, 0.0)]))])
    above = geodesic_m((60.3, 10.0), (60.0, 10.0))
    for db in (plain, grid):
        assert keys(db, "ST_Contains(loc, POINT(10 60.3))") == []
        assert keys(db, f"ST_DWithin(loc, POINT(10 60.3), {above + 0.01!r})") == ["band"]
        assert keys(db, f"ST_DWithin(loc, POINT(10 60.3), {above - 0.01!r})") == []
        assert keys(db, "ST_DWithin(loc, POINT(10 59.9), 0)") == ["band"]


def test_update_and_delete_select_by_spatial_filters(places):
    put(places, "a", point(50.0, 10.0))
    put(places, "b", point(51.0, 10.0))
    places.put("others/o", json.dumps({"_collection": "others", "_key": "o", "loc": point(50.0, 10.0)}))
    assert places.execute("UPDATE places SET tag = 'near' WHERE ST_DWithin(loc, POINT(10 50), 100)") == 1
    assert json.loads(places.get("places/a"))["tag"] == "near"
    assert "tag" not in json.loads(places.get("others/o"))
    assert places.execute("DELETE FROM places WHERE ST_Within(loc, POLYGON((9 50.5, 11 50.5, 11 51.5, 9 51.5)))") == 1
    assert sorted(places.all_slugs()) == ["others/o", "places/a"]
    assert keys(places, "ST_DWithin(loc, POINT(10 51), 10)") == []


# ---------------------------------------------------------------- the grid follows every write

SQUARE_A = [(0.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, 0.0), (0.0, 0.0)]
SQUARE_B = [(10.0, 10.0), (10.0, 11.0), (11.0, 11.0), (11.0, 10.0), (10.0, 10.0)]
IN_A, IN_B = "ST_Contains(loc, POINT(0.5 0.5))", "ST_Contains(loc, POINT(10.5 10.5))"


def test_moved_and_removed_polygons_leave_no_stale_rings(places):
    put(places, "s", polygon(SQUARE_A))
    assert (keys(places, IN_A), keys(places, IN_B)) == (["s"], [])
    put(places, "s", polygon(SQUARE_B))  # overwrite moves it
    assert (keys(places, IN_A), keys(places, IN_B)) == ([], ["s"])
    assert keys(places, "ST_DWithin(loc, POINT(0.5 0.5), 1000)") == []
    put(places, "s", point(0.5, 0.5))  # a polygon becomes a point
    assert (keys(places, IN_A), keys(places, IN_B)) == ([], [])
    assert keys(places, "ST_DWithin(loc, POINT(0.5 0.5), 0)") == ["s"]
    put(places, "s", polygon(SQUARE_A))
    places.remove("places/s")
    assert (keys(places, IN_A), keys(places, IN_B)) == ([], [])
    put(places, "s", polygon(SQUARE_B))
    assert (keys(places, IN_A), keys(places, IN_B)) == ([], ["s"])


def test_update_and_delete_keep_the_grid_current(places):
    # Each test reads the member it names; an UPDATE drops the geometry of `loc`.
    places.put("places/u", json.dumps({"_collection": "places", "_key": "u",
                                       "loc": polygon(SQUARE_A), "b_shape": polygon(SQUARE_B)}))
    assert (keys(places, IN_A), keys(places, IN_B)) == (["u"], [])
    assert keys(places, IN_B.replace("(loc,", "(b_shape,")) == ["u"]
    assert places.execute("UPDATE places SET loc = NULL WHERE _key = 'u'") == 1
    assert (keys(places, IN_A), keys(places, IN_B)) == ([], [])
    assert keys(places, IN_B.replace("(loc,", "(b_shape,")) == ["u"]
    assert places.execute("UPDATE places SET b_shape = 5 WHERE _key = 'u'") == 1
    assert keys(places, IN_B.replace("(loc,", "(b_shape,")) == []
    put(places, "v", polygon(SQUARE_A))
    assert places.execute("DELETE FROM places WHERE _key = 'v'") == 1
    assert keys(places, IN_A) == []
    assert keys(places, "ST_Intersects(loc, POLYGON((-1 -1, 2 -1, 2 2, -1 2)))") == []


@pytest.mark.parametrize("seed", [3, 4])
def test_random_writes_keep_grid_and_scan_equal(seed):
    rng = random.Random(seed)
    plain, grid = DB(), DB()
    grid.execute(GRID)
    for step in range(400):
        key = f"k{rng.randrange(60)}"
        op = rng.random()
        for db in (plain, grid):
            r = random.Random(seed * 100003 + step)
            if op < 0.55:
                c = (r.uniform(40, 42), r.uniform(5, 7))
                geom = point(*c) if r.random() < 0.5 else polygon(random_ring(r, c, r.uniform(0.01, 0.3), 5))
                put(db, key, geom)
            elif op < 0.7:
                db.remove(f"places/{key}")
            elif op < 0.8:
                db.execute(f"DELETE FROM places WHERE _key = '{key}'")
            elif op < 0.9:
                db.execute(f"UPDATE places SET loc = NULL WHERE _key = '{key}'")
            else:
                db.put(f"places/{key}", json.dumps({"_collection": "places", "_key": key, "loc": "gone"}))
        if step % 50 == 49:
            for _ in range(5):
                q = (rng.uniform(40, 42), rng.uniform(5, 7))
                for where in (f"ST_DWithin(loc, POINT({q[1]!r} {q[0]!r}), {rng.choice([0, 2000, 30000])})",
                              f"ST_Contains(loc, POINT({q[1]!r} {q[0]!r}))",
                              f"ST_Within(loc, {wkt_polygon(random_ring(rng, q, 0.8, 6))})",
                              f"ST_Intersects(loc, {wkt_polygon(random_ring(rng, q, 0.3, 4))})"):
                    assert keys(plain, where) == keys(grid, where), where


@pytest.mark.parametrize("grid", [False, True], ids=["scan", "grid"])
def test_update_keeps_or_drops_geometry_as_its_values_say(grid):
    db = DB()
    if grid:
        db.execute(GRID)
    put(db, "geo", point(41.0, 6.0))
    # Names "coordinates" without being a geometry.
    put(db, "near", {"type": "Point", "coordinate": [6.0, 41.0]}, note="the coordinates of it")
    db.put("places/bare", json.dumps({"_collection": "places", "_key": "bare", "flag": 0}))
    near = "ST_DWithin(loc, POINT(6.0 41.0), 1000)"
    steps = [
        ("UPDATE places SET flag = 1", [], ["geo"]),
        ("UPDATE places SET note = 'coordinates' WHERE _key = 'near'", [], ["geo"]),
        # A string holding GeoJSON text is no geometry; a bare position written as the member is
        # a Point (it was kept only as a hidden vector, and the member stayed as it was).
        ("UPDATE places SET loc = $1 WHERE _key = 'bare'", [json.dumps(point(41.0, 6.0))], ["geo"]),
        ("UPDATE places SET loc = [6.0, 41.0] WHERE _key = 'near'", [], ["geo", "near"]),
        ("UPDATE places SET loc = 'gone' WHERE _key = 'geo'", [], ["near"]),
        ("UPDATE places SET loc = $1 WHERE _key = 'bare'", [None], ["near"]),
    ]
    for sql, params, expected in steps:
        db.execute(sql, params)
        assert keys(db, near) == expected, sql
    put(db, "geo", point(41.0, 6.0))
    db.execute("UPDATE places SET flag = 2")
    assert keys(db, near) == ["geo", "near"]


# ---------------------------------------------------------------- reopen and paged open

def queries_for(shapes, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(10):
        q = random_spot(rng, "mid")
        out.append(f"ST_DWithin(loc, POINT({q[1]!r} {q[0]!r}), {rng.choice([100, 20000, 90000])})")
        out.append(f"ST_Contains(loc, POINT({q[1]!r} {q[0]!r}))")
        out.append(f"ST_Within(loc, {wkt_polygon(random_ring(rng, q, 1.5, 6))})")
        out.append(f"ST_Intersects(loc, {wkt_polygon(random_ring(rng, q, 0.5, 5))})")
        s = rng.choice(shapes)
        out.append(f"ST_Contains(loc, {wkt_polygon(random_ring(rng, s.positions[0], 0.005, 3))})")
    return out


def test_reopened_and_paged_databases_answer_as_memory(tmp_path):
    shapes, docs = random_places(11, "mid", n_points=120, n_polys=40)
    memory = DB()
    for key, geom in docs:
        put(memory, key, geom)
    qs = queries_for(shapes, 12)
    want = [keys(memory, w) for w in qs]
    d = str(tmp_path / "db")
    with DB(d) as db:
        for key, geom in docs:
            put(db, key, geom)
    with DB(d) as db:  # grid rebuilt at open from the log
        assert [keys(db, w) for w in qs] == want
        db.compact()
    with DB(d) as db:  # and from the checkpoint
        assert [keys(db, w) for w in qs] == want
        put(db, "g0", point(0.0, 0.0))  # moves a polygon away, in front of the files
        memory_moved = [keys(memory, w) for w in qs]
    put(memory, "g0", point(0.0, 0.0))
    memory_moved = [keys(memory, w) for w in qs]
    with DB.open_paged(d) as pg:
        assert [keys(pg, w) for w in qs] == memory_moved
    with DB.open_read_only(d) as ro:
        assert [keys(ro, w) for w in qs] == memory_moved
    with DB.open_paged(d) as pg:  # a polygon of the files moved, then removed, in front of them
        ring = shapes[-1].rings[0]
        inside = f"ST_Contains(loc, POINT({ring[0][1]!r} {ring[0][0]!r}))"
        key = shapes[-1].key
        assert key in keys(pg, f"ST_Intersects(loc, {wkt_polygon(ring)})")
        put(pg, key, polygon(SQUARE_B))
        assert key not in keys(pg, f"ST_Intersects(loc, {wkt_polygon(ring)})")
        assert keys(pg, IN_B) == [key]
        pg.remove(f"places/{key}")
        assert keys(pg, IN_B) == [] and key not in keys(pg, inside)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_without_spatial_bin_the_geometry_comes_from_the_payloads(tmp_path, opener):
    """A checkpoint whose spatial.bin is gone: every open takes each node's box from its
    payload, and the next checkpoint writes the boxes back rather than none."""
    shapes, docs = random_places(21, "mid", n_points=60, n_polys=20)
    memory = DB()
    for key, geom in docs:
        put(memory, key, geom)
    memory.put("places/plain", json.dumps({"_collection": "places", "loc": "nowhere"}))
    qs = queries_for(shapes, 22) + ["ST_DWithin(loc, POINT(0 0), 20000000)"]
    want = [keys(memory, w) for w in qs]
    assert sum(map(bool, want)) >= 10 and len(want[-1]) == len(docs)
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for key, geom in docs:
            put(db, key, geom)
        db.put("places/plain", json.dumps({"_collection": "places", "loc": "nowhere"}))
        db.compact()
    os.remove(d / "spatial.bin")
    with opener(str(d)) as db:
        assert [keys(db, w) for w in qs] == want
    writer = DB if opener is DB.open_read_only else opener
    with writer(str(d)) as db:
        db.compact()
    assert (d / "spatial.bin").exists()
    for again in (DB, DB.open_paged):
        with again(str(d)) as db:
            assert [keys(db, w) for w in qs] == want


# ---------------------------------------------------------------- hostile input

HOSTILE = [
    ("str_nums", {"type": "Point", "coordinates": ["10", "50"]}),
    ("one_num", {"type": "Point", "coordinates": [10]}),
    ("short_pos", {"type": "LineString", "coordinates": [[10], [11, 50], "x", [12, 51, 300]]}),
    ("empty_ring", {"type": "Polygon", "coordinates": [[]]}),
    ("bad_outer", {"type": "Polygon", "coordinates": [5, [[10, 50], [11, 50], [11, 51], [10, 50]]]}),
    ("two_vertex", {"type": "Polygon", "coordinates": [[[10, 50], [11, 51]]]}),
    ("one_vertex", {"type": "Polygon", "coordinates": [[[10, 50]]]}),
    ("same_vertex", {"type": "Polygon", "coordinates": [[[10, 50], [10, 50], [10, 50]]]}),
    ("multi_odd", {"type": "MultiPolygon", "coordinates": [[], 7, [[[10, 50], [11, 50], [11, 51]]], [[9]]]}),
    ("lower_type", {"type": "point", "coordinates": [10, 50]}),
    ("collection", {"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [10, 50]}]}),
    ("huge", {"type": "Point", "coordinates": [1e300, -1e300]}),
    ("huge_poly", {"type": "Polygon", "coordinates": [[[-1e300, -1e300], [1e300, -1e300], [1e300, 1e300],
                                                       [-1e300, 1e300], [-1e300, -1e300]]]}),
    ("overflow", {"type": "Point", "coordinates": [1e308, 1e308]}),
    ("world", {"type": "Polygon", "coordinates": [[[-180, -90], [180, -90], [180, 90], [-180, 90], [-180, -90]]]}),
    ("deep", {"type": "Polygon", "coordinates": json.loads("[" * 60 + "]" * 60)}),
    ("big_ints", {"type": "Point", "coordinates": [18446744073709551615, -9223372036854775808]}),
    ("ok", {"type": "Point", "coordinates": [10, 50]}),
]

# The dialect has no exponent form: 10^300 written out.
E300 = "1" + "0" * 300 + ".0"  # a float: digits alone beyond 64 bits are refused

HOSTILE_QUERIES = [
    f"ST_DWithin(loc, POINT(10 50), 1000)",
    f"ST_DWithin(loc, POINT(10 50), {10**12})",
    f"ST_DWithin(loc, POINT(180 90), 0)",
    f"ST_DWithin(loc, POINT(-180 -90), {E300})",
    f"ST_Contains(loc, POINT(10.5 50.2))",
    f"ST_Contains(loc, POINT(0 0))",
    f"ST_Within(loc, POLYGON((-180 -90, 180 -90, 180 90, -180 90, -180 -90)))",
    f"ST_Contains(loc, POLYGON((10.5 50.2, 10.6 50.2, 10.6 50.3)))",
    f"ST_Intersects(loc, POLYGON((9 49, 12 49, 12 52, 9 52)))",
    f"ST_Intersects(loc, POLYGON((-180 -90, 180 -90, 180 90, -180 90)))",
]
# Query positions off the globe are refused, however large.
OFF_GLOBE_QUERIES = [
    f"ST_DWithin(loc, POINT({E300} {E300}), 1000)",
    f"ST_DWithin(loc, POINT(-{E300} 90), {E300})",
    f"ST_Contains(loc, POINT({E300} {E300}))",
    f"ST_Within(loc, POLYGON((-{E300} -{E300}, {E300} -{E300}, {E300} {E300}, -{E300} {E300})))",
    f"ST_Contains(loc, POLYGON(({E300} {E300}, -{E300} -{E300})))",
    f"ST_Intersects(loc, POLYGON((-{E300} 0, {E300} 0)))",
]


def test_hostile_geometry_and_queries_answer_alike():
    plain, grid = twin_dbs([])
    for db in (plain, grid):
        for key, geom in HOSTILE:
            put(db, key, geom)
        # Deep nesting past the reader's bound is refused as bad input, not a crash.
        with pytest.raises(OSError):
            db.put("places/deeper", '{"_collection":"places","loc":' + "[" * 100000 + "]" * 100000 + "}")
    grid.execute(GRID)  # also built over the hostile boxes
    for where in HOSTILE_QUERIES:
        assert keys(plain, where) == keys(grid, where), where
    for where in OFF_GLOBE_QUERIES:
        for db in (plain, grid):
            with pytest.raises(OSError, match="is not on the globe"):
                keys(db, where)
    # A few answers the rules fix.
    assert "world" in keys(grid, "ST_Contains(loc, POINT(0 0))")
    assert "ok" in keys(grid, "ST_DWithin(loc, POINT(10 50), 1000000000000)")
    # Positions off the globe and lines of broken positions are no geometry.
    assert "huge" not in keys(grid, f"ST_DWithin(loc, POINT(-180 -90), {E300})")
    within = keys(grid, "ST_Within(loc, POLYGON((-180 -90, 180 -90, 180 90, -180 90, -180 -90)))")
    assert "ok" in within and "short_pos" not in within and "huge" not in within


def test_rings_beyond_exact_arithmetic_are_not_pruned_by_their_box():
    # Products of coordinate differences overflow here, and the even-odd test counts a point
    # west of the whole ring as inside; the grid must still offer the node to that test.
    # Such a ring lies off the globe: it is no geometry, on either side.
    ring = [(1.0, 1.0), (0.0, 1.0), (1e300, 1.0), (-1e300, 1e308), (1.0, 1.0)]
    plain, grid = twin_dbs([("wild", polygon(ring)), ("tame", polygon(SQUARE_A))])
    for db in (plain, grid):
        assert keys(db, "ST_Contains(loc, POINT(-5 1))") == []
        tiny = "ST_Contains(loc, POLYGON((-5 1, -5.001 1, -5 1.001)))"
        assert keys(db, tiny) == keys(plain, tiny)
        assert "tame" in keys(db, "ST_Contains(loc, POINT(0.5 0.5))")
        assert keys(db, "ST_Contains(loc, POINT(0.5 0.5))") == keys(plain, "ST_Contains(loc, POINT(0.5 0.5))")


def test_large_polygons_are_found_with_and_without_grid():
    """Boxes too big for the cells sit in one cell only; searches still reach them."""
    plain, grid = twin_dbs([])
    big = [(-60.0, -150.0), (-60.0, 150.0), (70.0, 150.0), (70.0, -150.0), (-60.0, -150.0)]
    for db in (plain, grid):
        for i in range(300):  # small points make the cells fine
            put(db, f"p{i}", point(40 + i * 0.001, 10 + i * 0.001))
    grid.execute(GRID)
    for db in (plain, grid):
        put(db, "big", polygon(big))  # arrives after the grid was sized
    for where, want in [
        ("ST_Contains(loc, POINT(-100 -20))", ["big"]),
        ("ST_Contains(loc, POINT(100 60))", ["big"]),
        ("ST_DWithin(loc, POINT(155 0), 1000)", []),
        ("ST_DWithin(loc, POINT(150.005 0), 1000)", ["big"]),
        ("ST_DWithin(loc, POINT(-20 -20), 0)", ["big"]),
        ("ST_Intersects(loc, POLYGON((-170 0, -140 0, -140 5)))", ["big"]),
        ("ST_Contains(loc, POLYGON((-100 -20, 100 60, 100 -20)))", ["big"]),
    ]:
        assert keys(plain, where) == keys(grid, where) == want, where


# ---------------------------------------------------------------- QD_DEBUG

# The scan starts from the grid's candidates for the point: the far point "q" is not one.
TRACE = re.compile(r"^\[QD_DEBUG\] StContains FILTER n_in=2 cached_rings=1/2 out=1 "
                   r"\d+(\.\d+)?(s|ms|µs|ns)$")


def test_contains_point_traces_only_with_qd_debug(capfd, monkeypatch):
    plain, grid = DB(), DB()
    grid.execute(GRID)
    for db in (plain, grid):
        put(db, "sq", polygon(SQUARE_A))
        put(db, "p", point(0.5, 0.5))
        put(db, "q", point(5.0, 5.0))
    capfd.readouterr()
    monkeypatch.delenv("QD_DEBUG", raising=False)
    assert keys(grid, IN_A) == ["sq"]
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("QD_DEBUG", "")
    assert keys(plain, IN_A) == ["sq"]  # no grid: no trace
    assert capfd.readouterr().err == ""
    assert keys(grid, IN_A) == ["sq"]
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and TRACE.match(lines[0]), lines
    keys(grid, "ST_DWithin(loc, POINT(0.5 0.5), 10)")  # the other filters never trace
    assert capfd.readouterr().err == ""


def test_contains_point_with_a_grid_keeps_to_the_collection():
    """With a grid the scan starts from the cells around the point: nodes of other
    collections there, and members that come after a removal, must be sorted out."""
    plain, grid = DB(), DB()
    grid.execute(GRID)
    for db in (plain, grid):
        for i in range(3):
            put(db, f"a{i}", polygon(SQUARE_A))
            db.put(f"others/b{i}", json.dumps({"_collection": "others", "loc": polygon(SQUARE_A)}))
        db.remove("places/a1")
        put(db, "late", polygon(SQUARE_A))
        for coll, want in (("places", ["a0", "a2", "late"]), ("others", ["b0", "b1", "b2"]), ("nobody", [])):
            assert keys(db, IN_A, coll) == want, coll
        assert [h.slug for h in db.query(f"SELECT * FROM places WHERE {IN_A}")] == \
            ["places/a0", "places/a2", "places/late"]


# ---------------------------------------------------------------- distance to the whole geometry

BERLIN_POLY = {"type": "Polygon", "coordinates": [[[13.0, 52.2], [13.8, 52.2], [13.8, 52.8], [13.0, 52.8], [13.0, 52.2]]]}
BERLIN_LINE = {"type": "LineString", "coordinates": [[13.2, 52.5], [13.6, 52.5]]}
LONG_LINE = {"type": "LineString", "coordinates": [[13.4, 52.5], [20.0, 52.5], [30.0, 52.5]]}
OUTER = [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]
HOLE = [[0.01, 0.01], [0.99, 0.01], [0.99, 0.99], [0.01, 0.99], [0.01, 0.01]]


def rows_of(db, sql):
    return [(h.slug, json.loads(h.payload)) for h in db.query(sql)]


@pytest.fixture(params=["scan", "grid"])
def shapes_db(request):
    db = DB()
    db.put("z/poly", json.dumps({"_collection": "z", "_key": "poly", "g": BERLIN_POLY}))
    db.put("z/line", json.dumps({"_collection": "z", "_key": "line", "g": BERLIN_LINE}))
    db.put("r/l", json.dumps({"_collection": "r", "_key": "l", "geo": LONG_LINE}))
    db.put("r/h", json.dumps({"_collection": "r", "_key": "h", "geo": {"type": "Polygon", "coordinates": [OUTER, HOLE]}}))
    if request.param == "grid":
        db.execute("CREATE INDEX gz ON z USING spatial (g)")
    yield db
    db.close()


def test_distance_is_zero_inside_a_polygon_and_reaches_into_edges(shapes_db):
    got = dict((k, r["d"]) for k, r in rows_of(shapes_db, "SELECT _key, ST_DISTANCE(g, POINT(13.4 52.5)) AS d FROM z"))
    assert got["z/poly"] == 0.0
    # The line's edge is a great-circle arc, which bows about 19 m north of latitude 52.5 at
    # its middle: far nearer than its ends, 13.6 km away.
    assert 0 < got["z/line"] < 25
    assert keys(shapes_db, "ST_DISTANCE(g, POINT(13.4 52.5)) < 1000", coll="z") == ["line", "poly"]
    assert keys(shapes_db, "ST_DISTANCE(g, POINT(13.4 52.5), 1000)", coll="z") == ["line", "poly"]
    ranked = rows_of(shapes_db, "SELECT _key FROM z ORDER BY ST_DISTANCE(g, POINT(13.4 52.5)) ASC LIMIT 1")
    assert ranked == [("z/poly", {"_key": "poly"})]


def test_dwithin_measures_a_line_to_its_edges_not_its_centroid(shapes_db):
    assert keys(shapes_db, "ST_DWithin(geo, POINT(13.4 52.5), 1000)", coll="r") == ["l"]
    # Beside the middle of the first edge, 220 km from every vertex: the edge runs straight
    # along latitude 52.5, 1.1 km south of the point.
    [(_, row)] = rows_of(shapes_db, "SELECT ST_DISTANCE(geo, POINT(16.7 52.51)) AS d FROM r WHERE _key = 'l'")
    d = row["d"]
    assert d == pytest.approx(geodesic_m((52.51, 16.7), (52.5, 16.7)), abs=1e-3)
    for limit, want in [(d, ["l"]), (d * (1 - 1e-9), [])]:
        assert keys(shapes_db, f"ST_DWithin(geo, POINT(16.7 52.51), {limit!r})", coll="r") == want
        assert keys(shapes_db, f"ST_DISTANCE(geo, POINT(16.7 52.51)) <= {limit!r}", coll="r") == want


def test_polygon_holes_are_outside_the_polygon(shapes_db):
    assert keys(shapes_db, "ST_Contains(geo, POINT(0.5 0.5))", coll="r") == []
    assert keys(shapes_db, "ST_Contains(geo, POINT(0.005 0.5))", coll="r") == ["h"]
    # The frame between the rings measures about 4.9e8 square metres.
    assert keys(shapes_db, "ST_AREA(geo, 10000000000)", coll="r") == []
    assert keys(shapes_db, "ST_AREA(geo, 400000000)", coll="r") == ["h"]
    assert keys(shapes_db, "ST_AREA(geo, 600000000)", coll="r") == []
    # The hole's middle lies 0.49 degrees (54 km) from the nearest ring.
    assert keys(shapes_db, "ST_DWithin(geo, POINT(0.5 0.5), 1000)", coll="r") == []
    assert keys(shapes_db, "ST_DWithin(geo, POINT(0.5 0.5), 55000)", coll="r") == ["h"]


def test_grid_of_a_holed_polygon_answers_as_the_scan():
    holed = polygon(*[[(lat, lon) for lon, lat in r] for r in (OUTER, HOLE)])
    plain, grid = twin_dbs([("h", holed)])
    # Built with the grid, then put again under it.
    for db in (plain, grid):
        put(db, "h2", holed)
    for where, want in [("ST_Contains(loc, POINT(0.5 0.5))", []), ("ST_Contains(loc, POINT(0.995 0.5))", ["h"]),
                        ("ST_DWithin(loc, POINT(0.5 0.5), 1000)", []), ("ST_DWithin(loc, POINT(0.5 0.995), 10)", ["h"]),
                        ("ST_Contains(loc, POLYGON((0.5 0.5, 0.51 0.5, 0.5 0.51)))", []),
                        ("ST_Intersects(loc, POLYGON((0.4 0.4, 0.6 0.4, 0.6 0.6)))", [])]:
        want = sorted(want + [k + "2" for k in want])
        assert keys(plain, where) == keys(grid, where) == want, where


def test_match_dwithin_measures_the_node_geometry():
    db = DB()
    db.put("z/poly", json.dumps({"_collection": "z", "_key": "poly", "g": BERLIN_POLY}))
    db.put("z/line", json.dumps({"_collection": "z", "_key": "line", "g": BERLIN_LINE}))
    db.put("h/a", '{"_collection":"h","_key":"a"}')
    db.link("h/a", "z/poly", "in")
    db.link("h/a", "z/line", "in")
    # Inside the polygon near a corner, 38 km from its centroid.
    assert rows_of(db, "SELECT b._key FROM MATCH (a:h)-[:in]->(b) WHERE ST_DWithin(b.g, POINT(13.05 52.25), 100)") == [
        ("", {"b._key": "poly"})]
    ranked = rows_of(db, "SELECT b._key FROM MATCH (a:h)-[:in]->(b) ORDER BY ST_DISTANCE(b.g, POINT(13.4 52.5)) ASC")
    assert [r["b._key"] for _, r in ranked] == ["poly", "line"]


@pytest.mark.parametrize("open_as", ["memory", "reopened", "paged"])
def test_a_member_grid_serves_its_own_collection_through_moves_and_renames(tmp_path, open_as):
    # The grid of places (loc) once held every collection's `loc`, so shapes elsewhere cost its
    # searches; now it holds places only, and follows a node's move and the table's rename.
    db = DB() if open_as == "memory" else DB(str(tmp_path / "db"))
    db.execute(GRID)
    put(db, "p", point(50.0, 10.0))
    db.put("others/o", json.dumps({"_collection": "others", "loc": point(50.0, 10.0)}))
    if open_as != "memory":
        db.compact()
        db.close()
        db = DB(str(tmp_path / "db")) if open_as == "reopened" else DB.open_paged(str(tmp_path / "db"))
    near = "ST_DWithin(loc, POINT(10 50), 10)"
    nearest = "SELECT _key FROM {} ORDER BY ST_DISTANCE(loc, POINT(10 50)) ASC LIMIT 1"
    assert keys(db, near) == ["p"] and keys(db, near, "others") == ["o"]
    assert [h.slug for h in db.query(nearest.format("others"))] == ["others/o"]
    db.put("places/p", json.dumps({"_collection": "others", "loc": point(50.0, 10.0)}))
    assert keys(db, near) == [] and sorted(h.slug for h in db.query(f"SELECT * FROM others WHERE {near}")) == \
        ["others/o", "places/p"]
    db.put("others/o", json.dumps({"_collection": "places", "loc": point(50.0, 10.0)}))
    assert [h.slug for h in db.query(f"SELECT * FROM places WHERE {near}")] == ["others/o"]
    db.execute("ALTER TABLE places RENAME TO spots")
    assert [h.slug for h in db.query(f"SELECT * FROM spots WHERE {near}")] == ["others/o"]
    assert [h.slug for h in db.query(nearest.format("spots"))] == ["others/o"]
    db.close()


# ---------------------------------------------------------------- row order with and without a grid

ORDER_PLACES = [("n0", [13.0, 52.0]), ("n1", [13.0, 52.1]), ("n2", [13.2, 52.0])]
ORDER_CASES = [
    "ST_DWithin(loc, POINT(13.1 52.05), 20000)",
    "ST_Within(loc, POLYGON((12.9 51.9, 13.3 51.9, 13.3 52.2, 12.9 52.2)))",
    "ST_Intersects(loc, POLYGON((12.9 51.9, 13.3 51.9, 13.3 52.2, 12.9 52.2)))",
]


@pytest.mark.parametrize("where", ORDER_CASES, ids=lambda w: w.split("(")[0])
@pytest.mark.parametrize("open_as", ["memory", "reopen", "compact", "paged", "read-only"])
def test_a_grid_gives_the_rows_in_the_order_a_scan_does(tmp_path, open_as, where):
    """A LIMIT without ORDER BY keeps the same rows whether a grid or a scan finds them."""
    def answer(grid):
        path = str(tmp_path / f"db{grid}")
        db = DB() if open_as == "memory" else DB(path)
        if grid:
            db.execute(GRID)
        for key, loc in ORDER_PLACES:
            put(db, key, loc)
        if open_as != "memory":
            if open_as != "reopen":
                db.compact()
            db.close()
            db = {"paged": DB.open_paged, "read-only": DB.open_read_only}.get(open_as, DB)(path)
        with db:
            return [[h.slug for h in db.query(f"SELECT _key FROM places WHERE {where}{limit}")]
                    for limit in ("", " LIMIT 2")]

    assert answer(False) == [["places/n0", "places/n1", "places/n2"], ["places/n0", "places/n1"]]
    assert answer(True) == answer(False)
