"""Spatial functions on the member they name: documents with two places, a GEO column's
position, query positions off the globe, containment that tests edges and holes, and one edge
model (straight in longitude and latitude) for the inside tests and the distances. Every case
runs without an index and with spatial indexes on one member, the other or both, in memory and
on DB(path), open_paged and open_read_only; the geometry is compared with shapely on random
concave, multi-part and holed shapes."""
import json
import math
import random

import pytest
from geographiclib.geodesic import Geodesic
from shapely.geometry import LineString, MultiPolygon, Point, Polygon

from quendal import DB

from helpers import open_road

WGS84 = Geodesic.WGS84
BERLIN = (13.4, 52.52)
PARIS = (2.35, 48.85)
INDEXES = {
    "none": [],
    "work": ["CREATE INDEX w ON people USING spatial (work)"],
    "home": ["CREATE INDEX h ON people USING spatial (home)"],
    "both": ["CREATE INDEX w ON people USING spatial (work)", "CREATE INDEX h ON people USING spatial (home)"],
}
ROADS = ["memory", "path", "paged", "read_only"]


def pt(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def box_ring(lon0, lat0, lon1, lat1):
    return [[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]


def wkt(ring):
    return "POLYGON((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def keys(db, sql):
    return sorted(h.slug.split("/", 1)[1] for h in db.query(sql))


# ---------------------------------------------------------------- the member a function names

def fill_people(indexes):
    def fill(db):
        for ddl in indexes:
            db.execute(ddl)
        db.put("people/n", json.dumps({"_collection": "people", "_key": "n", "home": pt(*BERLIN), "work": pt(*PARIS)}))
        db.put("people/m", json.dumps({"_collection": "people", "_key": "m", "home": pt(*PARIS)}))
        db.put("people/z", json.dumps({"_collection": "people", "_key": "z", "work": {
            "type": "Polygon", "coordinates": [box_ring(2.0, 48.5, 2.7, 49.2)]}}))
        db.put("hubs/h", json.dumps({"_collection": "hubs", "_key": "h"}))
        for k in ("n", "m", "z"):
            db.link("hubs/h", f"people/{k}", "at")
    return fill


NEAR_PARIS = "POINT(2.35 48.85)"
AROUND_PARIS = wkt(box_ring(2.0, 48.0, 3.0, 49.5))
MEMBER_CASES = [
    (f"ST_DWithin(work, {NEAR_PARIS}, 1000)", ["n", "z"]),
    (f"ST_DWithin(home, {NEAR_PARIS}, 1000)", ["m"]),
    (f"ST_DWithin(nosuch, {NEAR_PARIS}, 100000000)", []),
    (f"ST_DISTANCE(work, {NEAR_PARIS}) < 1000", ["n", "z"]),
    (f"ST_Contains(work, {NEAR_PARIS})", ["z"]),
    (f"ST_Contains(home, {NEAR_PARIS})", []),
    (f"ST_Contains(work, {wkt(box_ring(2.3, 48.8, 2.4, 48.9))})", ["z"]),
    (f"ST_Within(work, {AROUND_PARIS})", ["n", "z"]),
    (f"ST_Within(home, {AROUND_PARIS})", ["m"]),
    (f"ST_Intersects(home, {AROUND_PARIS})", ["m"]),
    (f"ST_Intersects(nosuch, {AROUND_PARIS})", []),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("index", sorted(INDEXES))
def test_spatial_functions_test_the_member_they_name(tmp_path, road, index):
    with open_road(road, tmp_path, fill_people(INDEXES[index])) as db:
        for where, want in MEMBER_CASES:
            assert keys(db, f"SELECT * FROM people WHERE {where}") == want, where
            match = where.replace("(work,", "(b.work,").replace("(home,", "(b.home,").replace("(nosuch,", "(b.nosuch,")
            if where.startswith("ST_DWithin"):
                got = rows(db, f"SELECT b._key FROM MATCH (a:hubs)-[:at]->(b) WHERE {match}")
                assert sorted(r["b._key"] for r in got) == want, match
        # The nearest by a member is measured on that member, whatever grid another has.
        near = f"SELECT * FROM people ORDER BY ST_DISTANCE(work, {NEAR_PARIS}) ASC LIMIT 2"
        assert keys(db, near) == ["n", "z"]
        assert keys(db, "SELECT * FROM people ORDER BY ST_DISTANCE(home, POINT(13.4 52.52)) ASC LIMIT 1") == ["n"]
        cent = rows(db, "SELECT _key, ST_Centroid(work) FROM people WHERE _key = 'n'")
        assert [r["__ST_Centroid__work"]["coordinates"] for r in cent] == [[2.35, 48.85]]


@pytest.mark.parametrize("index", sorted(INDEXES))
def test_update_and_delete_select_by_the_named_member_and_replay_alike(tmp_path, index):
    d = str(tmp_path / "db")
    with DB(d) as db:
        fill_people(INDEXES[index])(db)
        db.compact()
        db.execute(f"UPDATE people SET hit = 1 WHERE ST_DWithin(work, {NEAR_PARIS}, 1000)")
        db.execute(f"DELETE FROM people WHERE ST_DWithin(home, {NEAR_PARIS}, 1000)")
        assert keys(db, "SELECT * FROM people WHERE hit = 1") == ["n", "z"]
        assert keys(db, "SELECT * FROM people") == ["n", "z"]
    for opener in (DB, DB.open_paged, DB.open_read_only):  # the log replays the same rows
        with opener(d) as db:
            assert keys(db, "SELECT * FROM people WHERE hit = 1") == ["n", "z"]
            assert keys(db, "SELECT * FROM people") == ["n", "z"]
            assert keys(db, f"SELECT * FROM people WHERE ST_DWithin(work, {NEAR_PARIS}, 1000)") == ["n", "z"]


def test_a_member_index_serves_its_member_through_writes():
    db = DB()
    fill_people(INDEXES["work"])(db)
    near = f"SELECT * FROM people WHERE ST_DWithin(work, {NEAR_PARIS}, 1000)"
    db.put("people/n", json.dumps({"_collection": "people", "_key": "n", "work": pt(*BERLIN), "home": pt(*PARIS)}))
    assert keys(db, near) == ["z"]
    db.put("people/n", json.dumps({"_collection": "elsewhere", "_key": "n", "work": pt(*PARIS)}))
    assert keys(db, near) == ["z"]
    db.put("people/q", json.dumps({"_collection": "people", "_key": "q", "work": pt(*PARIS)}))
    assert keys(db, near) == ["q", "z"]
    db.remove("people/z")
    assert keys(db, near) == ["q"]
    db.execute("DROP INDEX ON people USING spatial (work)")
    assert keys(db, near) == ["q"]


# ---------------------------------------------------------------- a GEO column's position

GEO_WRITES = {
    "literal": lambda db: db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'A', [13.4, 52.52])"),
    "parameter": lambda db: db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'A', $1)", [[13.4, 52.52]]),
    "update": lambda db: [db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'A', [1, 2])"),
                          db.execute("UPDATE places SET loc = [13.4, 52.52] WHERE _key = 'a'")],
    "update-parameter": lambda db: [db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'A', [1, 2])"),
                                    db.execute("UPDATE places SET loc = $1 WHERE _key = 'a'", [[13.4, 52.52]])],
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("indexed", ["before", "after", "none"])
@pytest.mark.parametrize("write", sorted(GEO_WRITES))
def test_a_geo_column_position_is_a_point(tmp_path, road, indexed, write):
    def fill(db):
        db.execute("CREATE TABLE places (name TEXT, loc GEO)")
        if indexed == "before":
            db.execute("CREATE INDEX g ON places USING spatial (loc)")
        GEO_WRITES[write](db)
        db.execute("INSERT INTO places (_key, name, loc) VALUES ('far', 'F', [2.35, 48.85])")
        if indexed == "after":
            db.execute("CREATE INDEX g ON places USING spatial (loc)")

    with open_road(road, tmp_path, fill) as db:
        assert keys(db, "SELECT * FROM places WHERE ST_DWithin(loc, POINT(13.4 52.52), 10)") == ["a"]
        assert keys(db, "SELECT * FROM places WHERE ST_DISTANCE(loc, POINT(13.4 52.52)) < 10") == ["a"]
        assert keys(db, f"SELECT * FROM places WHERE ST_Within(loc, {wkt(box_ring(13, 52, 14, 53))})") == ["a"]
        assert keys(db, f"SELECT * FROM places WHERE ST_Intersects(loc, {wkt(box_ring(13, 52, 14, 53))})") == ["a"]
        assert keys(db, "SELECT * FROM places ORDER BY ST_DISTANCE(loc, POINT(13.4 52.52)) ASC LIMIT 1") == ["a"]
        got = {r["_key"]: r for r in rows(db, "SELECT _key, loc, ST_DISTANCE(loc, POINT(13.4 52.52)) AS d FROM places")}
        assert got["a"]["d"] == 0 and got["a"]["loc"] == [13.4, 52.52]
        assert got["far"]["d"] == pytest.approx(WGS84.Inverse(52.52, 13.4, 48.85, 2.35)["s12"], rel=1e-9)


# ---------------------------------------------------------------- query positions off the globe

OFF_GLOBE = [
    "SELECT * FROM people WHERE ST_DWithin(work, POINT(200 100), 1000)",
    "SELECT * FROM people WHERE ST_DISTANCE(work, POINT(200 100)) < 1000",
    "SELECT * FROM people ORDER BY ST_DISTANCE(work, POINT(200 100)) ASC LIMIT 1",
    "SELECT _key, ST_DISTANCE(work, POINT(200 100)) AS d FROM people",
    "SELECT * FROM people WHERE ST_Contains(work, POINT(200 100))",
    "SELECT b._key FROM MATCH (a:hubs)-[:at]->(b) WHERE ST_DWithin(b.work, POINT(200 100), 1000)",
]


@pytest.mark.parametrize("index", ["none", "work"])
@pytest.mark.parametrize("sql", OFF_GLOBE)
def test_a_query_position_off_the_globe_is_refused(sql, index):
    db = DB()
    fill_people(INDEXES[index])(db)
    with pytest.raises(OSError, match=r"POINT\(200 100\) is not on the globe"):
        db.query(sql)


@pytest.mark.parametrize("point, ok", [
    ("POINT(180 90)", True), ("POINT(-180 -90)", True), ("POINT(180.5 0)", False), ("POINT(0 -90.01)", False),
])
def test_the_globe_s_edges_are_on_it(point, ok):
    db = DB()
    fill_people([])(db)
    sql = f"SELECT * FROM people WHERE ST_DWithin(work, {point}, 1)"
    if ok:
        assert keys(db, sql) == []
    else:
        with pytest.raises(OSError, match="is not on the globe"):
            db.query(sql)


@pytest.mark.parametrize("fn", ["ST_Within", "ST_Intersects", "ST_Contains"])
def test_a_polygon_vertex_off_the_globe_is_refused(fn):
    db = DB()
    fill_people([])(db)
    with pytest.raises(OSError, match=r"POLYGON vertex \(10 95\) is not on the globe"):
        db.query(f"SELECT * FROM people WHERE {fn}(work, POLYGON((0 0, 10 0, 10 95, 0 0)))")


def test_stored_positions_off_the_globe_stay_readable():
    db = DB()
    db.put("people/odd", json.dumps({"_collection": "people", "_key": "odd", "work": pt(200, 100)}))
    assert keys(db, "SELECT * FROM people") == ["odd"]
    assert keys(db, "SELECT * FROM people WHERE ST_DWithin(work, POINT(0 0), 100000)") == []


# ---------------------------------------------------------------- containment tests edges

TWO_SQUARES = {"type": "MultiPolygon", "coordinates": [[box_ring(0.1, 0.1, 0.9, 0.9)], [box_ring(2.1, 0.1, 2.9, 0.9)]]}
U_SHAPE = {"type": "Polygon", "coordinates": [[[0, 0], [3, 0], [3, 3], [2, 3], [2, 1], [1, 1], [1, 3], [0, 3], [0, 0]]]}
HOLED = {"type": "Polygon", "coordinates": [box_ring(0, 0, 10, 10), box_ring(4, 4, 6, 6)]}
NOTCH_LINE = {"type": "LineString", "coordinates": [[0.5, 2], [2.5, 2]]}
# A U a little wider than U_SHAPE, with a notch a little narrower: U_SHAPE itself is not in it.
WIDE_U = [[-0.1, -0.1], [3.1, -0.1], [3.1, 3.1], [2.05, 3.1], [2.05, 0.95], [0.95, 0.95], [0.95, 3.1], [-0.1, 3.1],
          [-0.1, -0.1]]
CONTAINMENT_CASES = [
    # (what, where, the shapes that pass): "holed" is a 10-degree square around everything.
    ("strip across the gap", f"ST_Contains(shape, {wkt(box_ring(0.5, 0.4, 2.5, 0.6))})", ["holed", "notch"]),
    ("strip across the notch", f"ST_Contains(shape, {wkt(box_ring(0.5, 2, 2.5, 2.2))})", ["holed"]),
    ("square around the hole", f"ST_Contains(shape, {wkt(box_ring(3, 3, 7, 7))})", []),
    # Its edge only touches the hole's boundary, at two corners, on its way through the hole.
    ("strip through the hole's corners", "ST_Contains(shape, POLYGON((3 3, 7 7, 7.001 7)))", []),
    ("square inside a part", f"ST_Contains(shape, {wkt(box_ring(2.2, 0.2, 2.8, 0.8))})", ["gap", "holed", "notch"]),
    ("square beside the hole", f"ST_Contains(shape, {wkt(box_ring(1, 1, 3, 3))})", ["holed"]),
    ("within a U", f"ST_Within(shape, {wkt(WIDE_U)})", ["gap"]),
    ("within a band", f"ST_Within(shape, {wkt(box_ring(0, 1.5, 3, 2.5))})", ["line"]),
    ("within a box", f"ST_Within(shape, {wkt(box_ring(-0.5, -0.5, 3.5, 3.5))})", ["gap", "line", "notch"]),
]


def fill_shapes(indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX s ON zones USING spatial (shape)")
        for key, geom in (("gap", TWO_SQUARES), ("notch", U_SHAPE), ("holed", HOLED), ("line", NOTCH_LINE)):
            db.put(f"zones/{key}", json.dumps({"_collection": "zones", "_key": key, "shape": geom}))
    return fill


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "grid"])
def test_containment_tests_edges_holes_and_parts(tmp_path, road, indexed):
    with open_road(road, tmp_path, fill_shapes(indexed)) as db:
        for name, where, want in CONTAINMENT_CASES:
            assert keys(db, f"SELECT * FROM zones WHERE {where}") == want, name


# ---------------------------------------------------------------- one edge model

THIN_BOX = {"type": "Polygon", "coordinates": [box_ring(0, 45, 20, 45.1)]}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "grid"])
def test_distance_to_a_polygon_follows_its_straight_edges(tmp_path, road, indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX s ON zones USING spatial (shape)")
        db.put("zones/box", json.dumps({"_collection": "zones", "_key": "box", "shape": THIN_BOX}))

    south = WGS84.Inverse(44.999, 10, 45, 10)["s12"]  # 111 m to the edge straight north
    with open_road(road, tmp_path, fill) as db:
        def dist(lon, lat):
            return rows(db, f"SELECT ST_DISTANCE(shape, POINT({lon!r} {lat!r})) AS d FROM zones")[0]["d"]

        assert dist(10, 45.05) == 0
        d = dist(10, 44.999)
        assert d == pytest.approx(south, rel=1e-6)
        assert keys(db, "SELECT * FROM zones WHERE ST_DWithin(shape, POINT(10 44.999), 112)") == ["box"]
        assert keys(db, "SELECT * FROM zones WHERE ST_DWithin(shape, POINT(10 44.999), 110)") == []
        assert keys(db, "SELECT * FROM zones WHERE ST_DISTANCE(shape, POINT(10 44.999)) < 112") == ["box"]
        # Moved d metres toward the polygon, the point is inside it.
        moved = WGS84.Direct(44.999, 10, 0, d * (1 + 1e-9) + 1e-6)
        assert dist(10, moved["lat2"]) == 0
        assert keys(db, f"SELECT * FROM zones WHERE ST_Contains(shape, POINT(10 {moved['lat2']!r}))") == ["box"]


# ---------------------------------------------------------------- against shapely

def star(rng, cx, cy, radius, n, lo=0.5):
    """A ring around (cx, cy), concave for the most part, vertices at jittered even angles."""
    ring = []
    for i in range(n):
        a = 2 * math.pi * (i + rng.uniform(-0.3, 0.3)) / n
        r = radius * rng.uniform(lo, 1.0)
        ring.append([cx + r * math.cos(a), cy + r * math.sin(a)])
    return ring + [ring[0]]


def random_shape(rng):
    """A concave polygon, a holed one or a multi-part one, as GeoJSON and as shapely."""
    kind = rng.choice(["concave", "holed", "multi"])
    cx, cy, r = rng.uniform(6, 14), rng.uniform(41, 49), rng.uniform(0.1, 0.6)
    if kind == "concave":
        outer = star(rng, cx, cy, r, rng.randint(5, 12), lo=0.3)
        return {"type": "Polygon", "coordinates": [outer]}, Polygon(outer)
    if kind == "holed":
        outer = star(rng, cx, cy, r, rng.randint(6, 12))
        hole = star(rng, cx + rng.uniform(-0.05, 0.05) * r, cy, 0.3 * r, rng.randint(3, 7))
        return {"type": "Polygon", "coordinates": [outer, hole]}, Polygon(outer, [hole])
    parts = []
    for k in range(rng.randint(2, 3)):
        parts.append(star(rng, cx + 2.5 * r * k, cy + rng.uniform(-0.5, 0.5) * r, r, rng.randint(4, 9), lo=0.3))
    return ({"type": "MultiPolygon", "coordinates": [[p] for p in parts]},
            MultiPolygon([Polygon(p) for p in parts]))


def nearest_edge_m(shape, lon, lat):
    """The geodesic distance to the point of the shape's edges nearest in a plane scaled to the
    query's latitude: a point on an edge, so never below the nearest distance, and close."""
    k = math.cos(math.radians(lat))
    best = math.inf
    polys = shape.geoms if isinstance(shape, MultiPolygon) else [shape]
    for poly in polys:
        for ring in [poly.exterior, *poly.interiors]:
            scaled = LineString([(x * k, y) for x, y in ring.coords])
            near = scaled.interpolate(scaled.project(Point(lon * k, lat)))
            best = min(best, WGS84.Inverse(lat, lon, near.y, near.x / k)["s12"])
    return best


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "grid"])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_predicates_agree_with_shapely(indexed, seed):
    rng = random.Random(seed)
    db = DB()
    if indexed:
        db.execute("CREATE INDEX s ON zones USING spatial (shape)")
    shapes = {}
    while len(shapes) < 30:
        geo, shp = random_shape(rng)
        if shp.is_valid:
            key = f"s{len(shapes)}"
            shapes[key] = shp
            db.put(f"zones/{key}", json.dumps({"_collection": "zones", "_key": key, "shape": geo}))
    checked = {"contains": 0, "within": 0, "intersects": 0, "point": 0}
    for _ in range(60):
        key = rng.choice(sorted(shapes))
        if rng.random() < 0.5:  # around a shape
            c = shapes[key].centroid
            q = star(rng, c.x + rng.uniform(-0.3, 0.3), c.y + rng.uniform(-0.3, 0.3), rng.uniform(0.02, 1.5),
                     rng.randint(3, 8), lo=0.3)
        else:  # small, from a point inside a shape: often inside, sometimes over an edge or a hole
            c = shapes[key].representative_point()
            q = star(rng, c.x, c.y, rng.uniform(0.005, 0.2), rng.randint(3, 8), lo=0.3)
        qs = Polygon(q)
        if not qs.is_valid:
            continue
        for fn, test in (("ST_Contains", lambda s: s.contains(qs)), ("ST_Within", lambda s: s.within(qs)),
                         ("ST_Intersects", lambda s: s.intersects(qs))):
            want = sorted(k for k, s in shapes.items() if test(s))
            assert keys(db, f"SELECT * FROM zones WHERE {fn}(shape, {wkt(q)})") == want, (fn, q)
            checked[fn[3:].lower()] += bool(want)
    for _ in range(80):
        key = rng.choice(sorted(shapes))
        b = shapes[key].bounds
        lon, lat = rng.uniform(b[0] - 0.1, b[2] + 0.1), rng.uniform(b[1] - 0.1, b[3] + 0.1)
        inside = sorted(k for k, s in shapes.items() if s.contains(Point(lon, lat)))
        assert keys(db, f"SELECT * FROM zones WHERE ST_Contains(shape, POINT({lon!r} {lat!r}))") == inside
        got = {r["_key"]: r["d"] for r in rows(db, f"SELECT _key, ST_DISTANCE(shape, POINT({lon!r} {lat!r})) AS d FROM zones")}
        assert sorted(k for k, d in got.items() if d == 0) == inside
        d, edge = got[key], nearest_edge_m(shapes[key], lon, lat)
        if key not in inside:
            # A point of the edge measured geodesically: never below the nearest, and its nearest is
            # sought on the sphere, a few millionths off on the ellipsoid.
            assert edge * 0.995 <= d <= edge * (1 + 1e-5), (key, lon, lat)
            checked["point"] += 1
        # DWithin and the distance filter agree with the distance, with and without the grid.
        assert (key in keys(db, f"SELECT * FROM zones WHERE ST_DWithin(shape, POINT({lon!r} {lat!r}), {d * 1.001 + 1e-3!r})"))
    # The random cases reach every answer.
    assert all(n >= 3 for n in checked.values()), checked
