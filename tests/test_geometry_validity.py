"""One check of a geometry on every road, and the shape's own centroid.

A geometry that cannot be measured (a ring that crosses or folds back over itself, a position
off the globe, a line of one position) is refused by a GEO column and in a query's POLYGON,
naming the fault, and is no geometry in an undeclared member: every spatial function passes
over it, with and without a spatial index, on the plain and the MATCH road, on every open.
ST_CENTROID is the centroid of what the shape covers (by area, by length, or the mean of
points), compared with shapely; ST_AsGeoJSON of what is no geometry has no value. Polygon
against polygon tests look only at nearby edges (a big pair is answered in a child process),
and the nearest search with a spatial index wraps across the antimeridian and over the poles
(compared with a brute-force geodesic nearest)."""
import json
import math
import random
import subprocess
import sys
import textwrap

import pytest
from geographiclib.geodesic import Geodesic
from shapely.geometry import shape, LinearRing, LineString, MultiLineString, MultiPoint, MultiPolygon, Point, Polygon

from quendal import DB

from helpers import open_road, rows

WGS84 = Geodesic.WGS84
OPENS = ["memory", "reopen", "path", "paged", "read_only"]


def wkt(ring):
    return "POLYGON((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"


def keys(db, sql):
    return sorted(h.slug.split("/", 1)[1] for h in db.query(sql))


SQUARE = [[0, 0], [3, 0], [3, 3], [0, 3], [0, 0]]
BOWTIE = [[0, 0], [2, 2], [2, 0], [0, 2], [0, 0]]

# What cannot be measured, and the words a GEO column refuses it with.
FAULTS = {
    "self-crossing ring": ({"type": "Polygon", "coordinates": [BOWTIE]}, "crosses itself"),
    "ring folding back": ({"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [1, 0], [1, 1], [0, 0]]]},
                          "crosses itself"),
    "hole crossing itself": ({"type": "Polygon", "coordinates": [SQUARE, [[0.5, 0.5], [1.5, 1.5], [1.5, 0.5],
                                                                          [0.5, 1.5], [0.5, 0.5]]]},
                             "crosses itself"),
    "longitude 500": ({"type": "Point", "coordinates": [500, 1]}, "is not on the globe"),
    "position off the globe": ([500, 1], "is not on the globe"),
    "one-position LineString": ({"type": "LineString", "coordinates": [[1, 1]]}, "at least two positions, got 1"),
    "ring of two positions": ({"type": "Polygon", "coordinates": [[[1, 1], [2, 2], [1, 1]]]},
                              "three distinct positions, got 2"),
    "hole outside its shell": ({"type": "Polygon", "coordinates": [SQUARE, [[5, 5], [6, 5], [6, 6], [5, 5]]]},
                               "hole 1 is not inside its outer ring"),
    "hole crossing its shell": ({"type": "Polygon", "coordinates": [SQUARE, [[2, 1], [4, 1], [4, 2], [2, 2], [2, 1]]]},
                                "hole 1 is not inside its outer ring"),
    "second polygon's hole outside": ({"type": "MultiPolygon", "coordinates": [
        [SQUARE], [[[10, 10], [12, 10], [12, 12], [10, 12], [10, 10]], [[0.5, 0.5], [1, 0.5], [1, 1], [0.5, 0.5]]]]},
        "hole 1 is not inside its outer ring"),
    "holes overlapping": ({"type": "Polygon", "coordinates": [SQUARE, [[1, 1], [2, 1], [2, 2], [1, 2], [1, 1]],
                                                              [[1.5, 1.5], [2.5, 1.5], [2.5, 2.5], [1.5, 2.5], [1.5, 1.5]]]},
                          "holes 1 and 2 overlap"),
    "hole in a hole": ({"type": "Polygon", "coordinates": [SQUARE, [[0.5, 0.5], [2.5, 0.5], [2.5, 2.5], [0.5, 2.5],
                                                                    [0.5, 0.5]], [[1, 1], [2, 1], [2, 2], [1, 1]]]},
                       "holes 1 and 2 overlap"),
    "the same hole twice": ({"type": "Polygon", "coordinates": [SQUARE, [[1, 1], [2, 1], [2, 2], [1, 1]],
                                                                [[1, 1], [2, 1], [2, 2], [1, 1]]]},
                            "holes 1 and 2 overlap"),
    "polygons overlapping": ({"type": "MultiPolygon", "coordinates": [
        [SQUARE], [[[2, 2], [4, 2], [4, 4], [2, 4], [2, 2]]]]}, "polygons 1 and 2 overlap"),
    "the same polygon twice": ({"type": "MultiPolygon", "coordinates": [[SQUARE], [SQUARE]]},
                               "polygons 1 and 2 overlap"),
    "polygon inside another": ({"type": "MultiPolygon", "coordinates": [
        [[[10, 10], [11, 10], [11, 11], [10, 10]]], [SQUARE], [[[1, 1], [2, 1], [2, 2], [1, 1]]]]},
        "polygons 2 and 3 overlap"),
}


# ---------------------------------------------------------------- a GEO column refuses

GEO_WRITES = {
    "put": lambda db, v: db.put("places/b", json.dumps({"_collection": "places", "_key": "b", "loc": v})),
    "insert literal": lambda db, v: db.execute(f"INSERT INTO places (_key, loc) VALUES ('b', '{json.dumps(v)}')"),
    "insert bound": lambda db, v: db.execute("INSERT INTO places (_key, loc) VALUES ('b', $1)", [json.dumps(v)]),
    "update bound": lambda db, v: db.execute("UPDATE places SET loc = $1 WHERE _key = 'a'", [json.dumps(v)]),
}


@pytest.mark.parametrize("write", sorted(GEO_WRITES))
@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_a_geo_column_refuses_what_cannot_be_measured_naming_the_fault(fault, write):
    value, words = FAULTS[fault]
    db = DB()
    db.execute("CREATE TABLE places (loc GEO)")
    db.execute("INSERT INTO places (_key, loc) VALUES ('a', [1, 1])")
    with pytest.raises(OSError, match=words):
        GEO_WRITES[write](db, value)
    assert [r["loc"] for r in rows(db, "SELECT loc FROM places")] == [[1, 1]]


def test_a_geo_column_takes_a_simple_ring_of_ten_thousand_positions():
    db = DB()
    db.execute("CREATE TABLE places (loc GEO)")
    ring = circle(10, 10, 1, 10000)
    db.execute("INSERT INTO places (_key, loc) VALUES ('a', $1)", [json.dumps({"type": "Polygon", "coordinates": [ring]})])
    assert keys(db, "SELECT _key FROM places WHERE ST_Contains(loc, POINT(10 10))") == ["a"]


# ---------------------------------------------------------------- a query literal refuses

LITERAL_QUERIES = [
    "SELECT _key FROM d WHERE ST_Within(g, {p})",
    "SELECT _key FROM d WHERE ST_Intersects(g, {p})",
    "SELECT _key FROM d WHERE ST_Contains(g, {p})",
    "DELETE FROM d WHERE ST_Within(g, {p})",
    "UPDATE d SET z = 1 WHERE ST_Intersects(g, {p})",
]


@pytest.mark.parametrize("ring, words", [
    (BOWTIE, "POLYGON crosses itself: the edge from \\[0.0, 0.0\\] to \\[2.0, 2.0\\] meets"),
    ([[0, 0], [2, 0], [1, 0], [1, 1], [0, 0]], "POLYGON crosses itself"),
    ([[0, 0], [1, 1], [2, 2], [0, 0]], "POLYGON positions all lie on one line"),
])
@pytest.mark.parametrize("sql", LITERAL_QUERIES)
def test_a_query_polygon_that_cannot_be_measured_is_refused(sql, ring, words):
    db = DB()
    db.put("d/a", json.dumps({"_collection": "d", "_key": "a", "g": {"type": "Polygon", "coordinates": [SQUARE]}}))
    with pytest.raises(OSError, match=words):
        db.execute(sql.format(p=wkt(ring))) if not sql.startswith("SELECT") else db.query(sql.format(p=wkt(ring)))
    assert keys(db, "SELECT _key FROM d") == ["a"]


# ---------------------------------------------------------------- an undeclared member: no geometry

BIG = wkt([[-179, -89], [179, -89], [179, 89], [-179, 89], [-179, -89]])
# Every query finds the square "ok"; a geometry that could be measured would be found too.
MEMBER_QUERIES = {
    "ST_DWithin": "SELECT _key FROM d WHERE ST_DWithin(g, POINT(1 1), 100000000)",
    "ST_DISTANCE filter": "SELECT _key FROM d WHERE ST_DISTANCE(g, POINT(1 1)) < 100000000",
    "ST_Intersects": f"SELECT _key FROM d WHERE ST_Intersects(g, {BIG})",
    "ST_Within": f"SELECT _key FROM d WHERE ST_Within(g, {BIG})",
    "MATCH ST_DWithin": "SELECT a._key FROM MATCH (a:d) WHERE ST_DWithin(a.g, POINT(1 1), 100000000)",
}


@pytest.mark.parametrize("index", [False, True])
@pytest.mark.parametrize("road", OPENS)
def test_an_undeclared_member_that_cannot_be_measured_has_no_geometry(tmp_path, road, index):
    def fill(db):
        if index:
            db.execute("CREATE INDEX gi ON d USING spatial (g)")
        db.put("d/ok", json.dumps({"_collection": "d", "_key": "ok", "g": {"type": "Polygon", "coordinates": [SQUARE]}}))
        for i, name in enumerate(sorted(FAULTS)):
            db.put(f"d/b{i}", json.dumps({"_collection": "d", "_key": f"b{i}", "g": FAULTS[name][0]}))

    with open_road(road, tmp_path, fill) as db:
        for name, sql in MEMBER_QUERIES.items():
            got = [r.get("_key") for r in rows(db, sql)] if "MATCH" not in sql else \
                [r["a._key"] for r in rows(db, sql)]
            assert got == ["ok"], name
        # Nearest first: the rows without a geometry come after, without a distance.
        near = rows(db, "SELECT _key, ST_DISTANCE(g, POINT(1 1)) AS dist FROM d ORDER BY ST_DISTANCE(g, POINT(1 1)) "
                        "ASC LIMIT 3")
        assert [(r["_key"] == "ok", r.get("dist") is None) for r in near] == [(True, False), (False, True), (False, True)]
        assert keys(db, "SELECT _key FROM d WHERE ST_Contains(g, POINT(1 0.5))") == ["ok"]
        shown = {r["_key"]: r for r in rows(
            db, "SELECT _key, ST_DISTANCE(g, POINT(1 1)) AS dist, ST_AsGeoJSON(g) AS gj, ST_CENTROID(g) FROM d")}
        for k, r in shown.items():
            if k == "ok":
                assert r["dist"] == 0 and json.loads(r["gj"])["type"] == "Polygon"
                assert r["__ST_Centroid__g"]["coordinates"] == [1.5, 1.5]
            else:
                assert r.get("dist") is None and r.get("gj") is None and r.get("__ST_Centroid__g") is None, k


# ---------------------------------------------------------------- centroids and GeoJSON of what is no geometry

def test_st_asgeojson_of_what_is_no_geometry_has_no_value():
    db = DB()
    for k, v in [("t", "text"), ("b", True), ("n", 5), ("o", {"a": 1}), ("p", [13.4, 52.5])]:
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k, "g": v}))
    got = {r["_key"]: r.get("gj") for r in rows(db, "SELECT _key, ST_AsGeoJSON(g) AS gj FROM d")}
    assert got == {"t": None, "b": None, "n": None, "o": None,
                   "p": json.dumps({"coordinates": [13.4, 52.5], "type": "Point"}, separators=(",", ":"))}


def test_the_finding_s_hole_outside_its_shell_is_refused_and_no_geometry_in_a_member():
    sq = {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}
    ho = {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]], [[5, 5], [6, 5], [6, 6], [5, 5]]]}
    db = DB()
    db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, g GEO)")
    db.put("d/sq", json.dumps({"_collection": "d", "g": sq}))
    with pytest.raises(OSError, match="a Polygon's hole 1 is not inside its outer ring: it lies outside it or "
                                      "crosses it"):
        db.put("d/ho", json.dumps({"_collection": "d", "g": ho}))
    # Undeclared, the same shape is no geometry to the inside test, the measures and the centroid alike.
    db.put("u/sq", json.dumps({"_collection": "u", "g": sq}))
    db.put("u/ho", json.dumps({"_collection": "u", "g": ho}))
    assert keys(db, "SELECT _key FROM u WHERE ST_Contains(g, POINT(1.5 1.1))") == ["sq"]
    assert keys(db, "SELECT _key FROM u WHERE ST_AREA(g, 45000000000)") == ["sq"]
    assert keys(db, "SELECT _key FROM u WHERE ST_PERIMETER(g, 1)") == ["sq"]
    got = {r["_key"]: r.get("__ST_Centroid__g") for r in rows(db, "SELECT _key, ST_CENTROID(g) FROM u")}
    assert got["ho"] is None and got["sq"]["coordinates"] == pytest.approx([1, 1])


def test_the_finding_s_bare_position_shows_as_its_point():
    db = DB()
    db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, g GEO)")
    db.put("d/pos", '{"_collection":"d","g":[1, 1, 5]}')
    db.put("d/pt", '{"_collection":"d","g":{"type":"Point","coordinates":[1, 1, 5]}}')
    db.put("d/f", '{"_collection":"d","g":[1.5, 2]}')
    got = {r["_key"]: r["gj"] for r in rows(db, "SELECT _key, ST_AsGeoJSON(g) AS gj FROM d")}
    assert got["pos"] == got["pt"] == '{"coordinates":[1,1,5],"type":"Point"}'
    assert got["f"] == '{"coordinates":[1.5,2],"type":"Point"}'


SQUARE_CLOSED = [[13, 52], [14, 52], [14, 53], [13, 53], [13, 52]]


@pytest.mark.parametrize("geometry, centroid", [
    ({"type": "Polygon", "coordinates": [SQUARE_CLOSED]}, (13.5, 52.5)),
    ({"type": "Polygon", "coordinates": [SQUARE_CLOSED[:-1]]}, (13.5, 52.5)),
    ({"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 0]]]}, (20 / 3, 10 / 3)),
    ({"type": "LineString", "coordinates": [[0, 0], [10, 0], [10, 1]]}, (60 / 11, 0.5 / 11)),
    ({"type": "MultiPoint", "coordinates": [[0, 0], [0, 0], [3, 3]]}, (1, 1)),
    ({"type": "Point", "coordinates": [7, 8]}, (7, 8)),
    ({"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]], [[0, 0], [1, 0], [1, 1], [0, 0]]]},
     Polygon([[0, 0], [2, 0], [2, 2], [0, 2]], [[[0, 0], [1, 0], [1, 1]]]).centroid.coords[0]),
], ids=["square closed", "square open", "triangle", "line", "multipoint", "point", "hole touching its shell"])
@pytest.mark.parametrize("road", OPENS)
def test_st_centroid_is_the_shape_s(tmp_path, road, geometry, centroid):
    def fill(db):
        db.put("d/a", json.dumps({"_collection": "d", "_key": "a", "g": geometry}))

    with open_road(road, tmp_path, fill) as db:
        got = rows(db, "SELECT ST_CENTROID(g) FROM d")[0]["__ST_Centroid__g"]["coordinates"]
        assert got == pytest.approx(list(centroid), abs=1e-12)


def random_polygon(rng, cx, cy, r, n):
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    return [[cx + r * rng.uniform(0.3, 1) * math.cos(a), cy + r * rng.uniform(0.3, 1) * math.sin(a)] for a in angles]


def test_st_centroid_agrees_with_shapely_on_random_shapes():
    rng = random.Random(5)
    db = DB()
    expected = {}
    for i in range(60):
        kind = i % 5
        cx, cy = rng.uniform(-150, 150), rng.uniform(-60, 60)
        if kind == 0:
            outer = random_polygon(rng, cx, cy, 5, rng.randrange(3, 40))
            hole = [[cx + 0.5 * math.cos(a), cy + 0.5 * math.sin(a)] for a in (0, 2, 4)]
            g, s = {"type": "Polygon", "coordinates": [outer + [outer[0]], hole + [hole[0]]]}, Polygon(outer, [hole])
        elif kind == 1:
            a, b = random_polygon(rng, cx, cy, 2, 7), random_polygon(rng, cx + 5, cy, 2, 9)
            g, s = {"type": "MultiPolygon", "coordinates": [[a], [b]]}, MultiPolygon([Polygon(a), Polygon(b)])
        elif kind == 2:
            line = [[cx + rng.uniform(-3, 3), cy + rng.uniform(-3, 3)] for _ in range(rng.randrange(2, 9))]
            g, s = {"type": "LineString", "coordinates": line}, LineString(line)
        elif kind == 3:
            lines = [[[cx + rng.uniform(-3, 3), cy + rng.uniform(-3, 3)] for _ in range(3)] for _ in range(3)]
            g, s = {"type": "MultiLineString", "coordinates": lines}, MultiLineString(lines)
        else:
            pts = [[cx + rng.uniform(-3, 3), cy + rng.uniform(-3, 3)] for _ in range(5)]
            g, s = {"type": "MultiPoint", "coordinates": pts}, MultiPoint(pts)
        if not s.is_valid:
            continue
        db.put(f"d/s{i}", json.dumps({"_collection": "d", "_key": f"s{i}", "g": g}))
        expected[f"s{i}"] = [s.centroid.x, s.centroid.y]
    got = {r["_key"]: r["__ST_Centroid__g"]["coordinates"] for r in rows(db, "SELECT _key, ST_CENTROID(g) FROM d")}
    assert got.keys() == expected.keys()
    for k in expected:
        assert got[k] == pytest.approx(expected[k], abs=1e-9), k


# ---------------------------------------------------------------- polygon against polygon

def circle(cx, cy, r, n):
    ring = [[cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)] for i in range(n)]
    return ring + [ring[0]]


def test_polygon_tests_over_many_edges_agree_with_shapely():
    rng = random.Random(11)
    db = DB()
    stored = {}
    for i in range(12):
        ring = random_polygon(rng, rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(1, 4), rng.randrange(40, 300))
        if not Polygon(ring).is_valid:
            continue
        stored[f"s{i}"] = Polygon(ring)
        db.put(f"d/s{i}", json.dumps({"_collection": "d", "_key": f"s{i}",
                                      "g": {"type": "Polygon", "coordinates": [ring + [ring[0]]]}}))
    for q in range(12):
        ring = random_polygon(rng, rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(0.5, 6), rng.randrange(40, 300))
        query = Polygon(ring)
        if not query.is_valid:
            continue
        p = wkt(ring + [ring[0]])
        assert keys(db, f"SELECT _key FROM d WHERE ST_Intersects(g, {p})") == \
            sorted(k for k, s in stored.items() if s.intersects(query))
        assert keys(db, f"SELECT _key FROM d WHERE ST_Within(g, {p})") == \
            sorted(k for k, s in stored.items() if query.covers(s))
        assert keys(db, f"SELECT _key FROM d WHERE ST_Contains(g, {p})") == \
            sorted(k for k, s in stored.items() if s.covers(query))


def test_ten_thousand_vertices_against_ten_thousand_are_answered_in_a_child():
    code = textwrap.dedent("""
        import json, math, sys
        from quendal import DB
        def circle(cx, cy, r, n):
            ring = [[cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)] for i in range(n)]
            return ring + [ring[0]]
        def wkt(ring):
            return "POLYGON((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"
        n = 10000
        db = DB()
        db.execute("CREATE TABLE z (shape GEO)")
        db.execute("INSERT INTO z (_key, shape) VALUES ('a', $1)", [json.dumps({"type": "Polygon", "coordinates": [circle(10, 10, 1, n)]})])
        got = [len(db.query(f"SELECT _key FROM z WHERE ST_Within(shape, {wkt(circle(10, 10, 1.001, n))})")),
               len(db.query(f"SELECT _key FROM z WHERE ST_Contains(shape, {wkt(circle(10, 10, 0.999, n))})")),
               len(db.query(f"SELECT _key FROM z WHERE ST_Intersects(shape, {wkt(circle(11, 10, 0.5, n))})")),
               len(db.query(f"SELECT _key FROM z WHERE ST_Intersects(shape, {wkt(circle(12.5, 10, 0.5, n))})"))]
        print(got)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[1, 1, 1, 0]"


# ---------------------------------------------------------------- nearest across the antimeridian and the poles

QUERY_POINTS = [(179.99, 0), (-179.99, 0), (180, 10), (-180, -10), (0, 89.99), (120, -89.99), (45, 90), (0, -90)]


@pytest.fixture(scope="module")
def spread():
    rng = random.Random(3)
    points = []
    for i in range(3000):
        if i % 3 == 0:  # near the antimeridian
            lon, lat = rng.choice([-1, 1]) * rng.uniform(178, 180), rng.uniform(-30, 30)
        elif i % 3 == 1:  # near a pole
            lon, lat = rng.uniform(-180, 180), rng.choice([-1, 1]) * rng.uniform(87, 90)
        else:
            lon, lat = rng.uniform(-180, 180), math.degrees(math.asin(rng.uniform(-1, 1)))
        points.append((lon, lat))
    return points


@pytest.mark.parametrize("road", ["memory", "paged"])
def test_nearest_wraps_across_the_antimeridian_and_over_the_poles(tmp_path, spread, road):
    def fill(db):
        db.execute("CREATE INDEX pi ON p USING spatial (loc)")
        db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "loc": [lon, lat]})) for i, (lon, lat) in
                     enumerate(spread)])

    with open_road(road, tmp_path, fill) as db:
        for lon, lat in QUERY_POINTS:
            dist = sorted((WGS84.Inverse(lat, lon, b, a)["s12"], str(i)) for i, (a, b) in enumerate(spread))
            got = [h.slug.split("/")[1] for h in
                   db.query(f"SELECT _key FROM p ORDER BY ST_DISTANCE(loc, POINT({lon} {lat})) ASC LIMIT 5")]
            assert got == [k for _, k in dist[:5]], (lon, lat)


# ---------------------------------------------------------------- one ring check: simple as shapely says, n log n

def small_rings():
    # Few distinct positions on a small grid of whole numbers: touching, overlapping and
    # collinear edges come often, and every test is exact.
    rng = random.Random(11)
    out = []
    for _ in range(1500):
        n = rng.randint(3, 9)
        out.append([[rng.randint(0, 4), rng.randint(0, 4)] for _ in range(n)])
    return out


def test_the_ring_check_agrees_with_shapely_on_small_rings():
    db = DB()
    db.execute("CREATE TABLE z (g GEO)")
    disagree = []
    for i, ring in enumerate(small_rings()):
        closed = ring + [ring[0]]
        distinct = {tuple(p) for p in ring}
        lr = LinearRing(closed) if len(distinct) >= 3 else None
        simple = lr is not None and lr.is_simple and Polygon(closed).area > 0
        try:
            db.put(f"z/{i}", json.dumps({"_collection": "z", "g": {"type": "Polygon", "coordinates": [closed]}}))
            took = True
        except OSError:
            took = False
        if took != simple:
            disagree.append(ring)
    assert disagree == []


def test_a_ring_of_crowded_vertices_is_checked_on_every_road_in_a_child():
    # A fan: many vertices on a tiny arc and one far vertex; checked on a query POLYGON, a GEO
    # column write and an undeclared member.
    code = textwrap.dedent("""
        import json, math
        from quendal import DB
        def fan(n, r=0.001):
            pts = [[-50.0, 0.0]] + [[r * math.cos(math.radians(-60 + 120 * i / (n - 1))),
                                     r * math.sin(math.radians(-60 + 120 * i / (n - 1)))] for i in range(n)]
            return pts + [pts[0]]
        n = 200000
        db = DB()
        db.put('g/1', '{"_collection":"g","loc":[-10,0]}')
        lit = 'POLYGON((' + ', '.join('%.15f %.15f' % tuple(p) for p in fan(n)) + '))'
        got = [len(db.query('SELECT _key FROM g WHERE ST_Within(loc, ' + lit + ')'))]
        db.execute('CREATE TABLE c (_key TEXT PRIMARY KEY, loc GEO)')
        db.put('c/1', json.dumps({'_collection': 'c', 'loc': {'type': 'Polygon', 'coordinates': [fan(n)]}}))
        db.put('h/1', json.dumps({'_collection': 'h', 'loc': {'type': 'Polygon', 'coordinates': [fan(n)]}}))
        for t in ('c', 'h'):
            got.append(len(db.query(f'SELECT _key FROM {t} WHERE ST_Contains(loc, POINT(-10 0))')))
        print(got)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[1, 1, 1]"


# ---------------------------------------------------------------- holes and polygons that overlap

def sq(a, b):
    return [[a, a], [b, a], [b, b], [a, b], [a, a]]


OUTER = [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]]
# The finding's shapes: each overlap would be taken out (or counted) twice by the area and the centroid.
OVERLAPS = {
    "overlapping_holes": ({"type": "Polygon", "coordinates": [OUTER, sq(1, 3), sq(2, 3.5)]}, "holes 1 and 2 overlap"),
    "hole_in_hole": ({"type": "Polygon", "coordinates": [OUTER, sq(1, 3), sq(1.5, 2.5)]}, "holes 1 and 2 overlap"),
    "same_hole_twice": ({"type": "Polygon", "coordinates": [OUTER, sq(1, 3), sq(1, 3)]}, "holes 1 and 2 overlap"),
    "overlapping_parts": ({"type": "MultiPolygon", "coordinates": [[sq(0, 2)], [sq(1, 3)]]},
                          "polygons 1 and 2 overlap"),
}
# Touching is no overlap: these stay geometries, measured as shapely measures them.
TOUCHING = {
    "holes meeting at a corner": {"type": "Polygon", "coordinates": [OUTER, sq(1, 2), sq(2, 3)]},
    "holes sharing an edge": {"type": "Polygon", "coordinates": [
        OUTER, [[1, 1], [2, 1], [2, 3], [1, 3], [1, 1]], [[2, 1], [3, 1], [3, 3], [2, 3], [2, 1]]]},
    "polygons sharing an edge": {"type": "MultiPolygon", "coordinates": [
        [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]], [[[2, 0], [4, 0], [4, 2], [2, 2], [2, 0]]]]},
    "an island in a hole": {"type": "MultiPolygon", "coordinates": [[OUTER, sq(1, 3)], [sq(1.5, 2.5)]]},
    "an island filling a hole": {"type": "MultiPolygon", "coordinates": [[OUTER, sq(1, 3)], [sq(1, 3)]]},
}


@pytest.mark.parametrize("name", sorted(OVERLAPS))
def test_the_finding_s_overlapping_holes_and_polygons_are_refused_and_no_geometry_in_a_member(name):
    value, words = OVERLAPS[name]
    db = DB()
    db.execute("CREATE TABLE gc (g GEO)")
    with pytest.raises(OSError, match=words):
        db.put("gc/x", json.dumps({"_collection": "gc", "g": value}))
    db.put("u/x", json.dumps({"_collection": "u", "g": value}))
    assert keys(db, "SELECT _key FROM u WHERE ST_Contains(g, POINT(0.5 0.5))") == []
    assert keys(db, "SELECT _key FROM u WHERE ST_AREA(g, 1)") == []
    assert rows(db, "SELECT ST_CENTROID(g) FROM u")[0].get("__ST_Centroid__g") is None


@pytest.mark.parametrize("name", sorted(TOUCHING))
def test_holes_and_polygons_that_only_touch_are_geometries(name):
    value = TOUCHING[name]
    db = DB()
    db.execute("CREATE TABLE gc (g GEO)")
    db.put("gc/x", json.dumps({"_collection": "gc", "g": value}))
    s = shape(value)
    got = rows(db, "SELECT ST_CENTROID(g) FROM gc")[0]["__ST_Centroid__g"]["coordinates"]
    assert got == pytest.approx([s.centroid.x, s.centroid.y], abs=1e-9)


def test_the_overlap_check_agrees_with_shapely_on_random_squares():
    rng = random.Random(5)
    db = DB()
    db.execute("CREATE TABLE z (g GEO)")
    disagree = []
    for i in range(300):
        a = [(rng.randint(0, 3), rng.randint(0, 3), rng.randint(1, 2)) for _ in range(2)]
        rings = [[[x, y], [x + w, y], [x + w, y + w], [x, y + w], [x, y]] for x, y, w in a]
        overlap = Polygon(rings[0]).intersection(Polygon(rings[1])).area > 0
        for value in ({"type": "Polygon", "coordinates": [[[-1, -1], [7, -1], [7, 7], [-1, 7], [-1, -1]]] + rings},
                      {"type": "MultiPolygon", "coordinates": [[r] for r in rings]}):
            try:
                db.put(f"z/{i}", json.dumps({"_collection": "z", "g": value}))
                took = True
            except OSError:
                took = False
            if took == overlap:
                disagree.append((value["type"], rings))
    assert disagree == []
