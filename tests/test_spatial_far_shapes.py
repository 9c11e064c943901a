"""Nearest-k and within-distance answers from a spatial grid that holds shapes far wider than
its cells (circles and boxes of degrees, a polygon around the query point, lines across the
globe), dense clusters far from the query point, places on the poles and the antimeridian, and
rows at exactly equal distances. The grid prunes by boxes and stops its nearest search early;
every open of it must answer as the unindexed road does."""
import json
import math
import random

import pytest

from helpers import open_road, rows


def circle(lon, lat, r, n=24):
    ring = [[lon + r * math.cos(2 * math.pi * k / n), lat + r * math.sin(2 * math.pi * k / n)] for k in range(n)]
    return {"type": "Polygon", "coordinates": [ring + [ring[0]]]}


def box(lon0, lat0, lon1, lat1):
    return {"type": "Polygon", "coordinates": [[[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]]}


def line(*points):
    return {"type": "LineString", "coordinates": [list(p) for p in points]}


def shapes():
    rng = random.Random(96)
    out = []
    # A dense cluster of points and tiny squares far from most query points.
    out += [[-170 + (i % 40) * 3.75, -60 + (i // 40) * 2] for i in range(400)]
    out += [box(x, y, x + 0.01, y + 0.01) for x, y in ((rng.uniform(-170, -20), rng.uniform(-60, -40))
                                                       for _ in range(150))]
    # Shapes wider than the cells: circles of a few degrees, boxes of tens, everywhere.
    out += [circle(rng.uniform(-175, 175), rng.uniform(-80, 80), rng.uniform(1, 4)) for _ in range(60)]
    out += [box(x, y, x + rng.uniform(5, 40), y + rng.uniform(5, 20)) for x, y in
            ((rng.uniform(-180, 140), rng.uniform(-90, 70)) for _ in range(15))]
    # A polygon around the point (0, 0) and one around it again, and caps reaching the poles.
    out += [box(-30, -20, 30, 20), circle(1, 1, 3), box(-180, 85, 180, 90), box(100, -90, 140, -87)]
    # Lines: across every longitude, across the antimeridian, up to a pole.
    out += [line((-179, 70), (179, 70)), line((179.5, 0), (180, 0.5)), line((-180, 0.5), (-179.5, 1)),
            line((10, 80), (10, 90)), line((-60, -10), (60, -10))]
    # One place spelled twice (the antimeridian), the poles at several longitudes, and copies of
    # points whose distances tie exactly.
    out += [[180, 5], [-180, 5], [0, 90], [120, 90], [-45, 90], [10, -90], [-170, -90]]
    out += [[100.001, 45]] * 4 + [[179.99, -10]] * 3 + [[-100, -50]] * 2
    out += [[rng.uniform(-180, 180), rng.uniform(-90, 90)] for _ in range(200)]
    return out


QUERIES = ["100 45", "0 90", "77 89.95", "-120 -89.9", "180 5", "-179.995 -10", "0 0", "-100 -50", "60 -75"]
KS = [1, 4, 25]


def fill_for(indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX sp ON g USING spatial (loc)")
        db.put_many([(f"g/s{i}", json.dumps({"_collection": "g", "loc": s})) for i, s in enumerate(shapes())])
    return fill


@pytest.fixture(scope="module")
def oracle():
    d = open_road("memory", None, fill_for(False))
    yield d
    d.close()


@pytest.fixture(scope="module", params=["memory", "live", "reopen", "read_only"])
def grid_db(request, tmp_path_factory):
    d = open_road(request.param, tmp_path_factory.mktemp("far"), fill_for(True))
    yield d
    d.close()


def nearest(db, q, k):
    return [(r["_key"], r["d"]) for r in rows(
        db, f"SELECT _key, ST_DISTANCE(loc, POINT({q})) AS d FROM g ORDER BY ST_DISTANCE(loc, POINT({q})) LIMIT {k}")]


def distances(db, q):
    return {r["_key"]: r["d"] for r in rows(db, f"SELECT _key, ST_DISTANCE(loc, POINT({q})) AS d FROM g")}


def within_answers(db, q, reach):
    return ({r["_key"] for r in rows(db, f"SELECT _key FROM g WHERE ST_DWithin(loc, POINT({q}), {reach!r})")},
            {r["_key"] for r in rows(db, f"SELECT _key FROM g WHERE ST_DISTANCE(loc, POINT({q})) < {reach!r}")},
            {r["k"] for r in rows(db, f"SELECT x._key AS k FROM MATCH (x:g) WHERE ST_DWithin(x.loc, POINT({q}), {reach!r})")})


def haversine_m(q, lonlat):
    lon0, lat0 = map(float, q.split())
    lon1, lat1 = lonlat
    p0, p1 = math.radians(lat0), math.radians(lat1)
    h = math.sin((p1 - p0) / 2) ** 2 + math.cos(p0) * math.cos(p1) * math.sin(math.radians(lon1 - lon0) / 2) ** 2
    return 2 * 6371008.8 * math.asin(math.sqrt(min(1.0, h)))


@pytest.mark.parametrize("q", QUERIES)
def test_nearest_k_answers_as_the_unindexed_road(grid_db, oracle, q):
    for k in KS:
        want = nearest(oracle, q, k)
        assert nearest(grid_db, q, k) == want, k
    # The unindexed road ranks by the distances the select list gives.
    assert [d for _, d in nearest(oracle, q, 25)] == sorted(distances(oracle, q).values())[:25]


@pytest.mark.parametrize("q", QUERIES)
def test_within_answers_as_the_unindexed_road(grid_db, oracle, q):
    ds = distances(oracle, q)
    # Reaches at exactly a row's distance (a tie at the edge), and round ones.
    reaches = sorted(set(ds.values()))[:40:13] + [1000.0, 1e6, 5e6]
    for reach in reaches:
        dwithin, below, match = within_answers(grid_db, q, reach)
        assert dwithin == match == {k for k, d in ds.items() if d <= reach}, reach
        assert below == {k for k, d in ds.items() if d < reach}, reach


@pytest.mark.parametrize("q", QUERIES)
def test_point_distances_agree_with_haversine(oracle, q):
    # The oracle's own points, against a sphere: the roads above are checked against a
    # distance that is itself the globe's, within the ellipsoid's half a percent.
    ds = distances(oracle, q)
    for i, s in enumerate(shapes()):
        if isinstance(s, list):
            want = haversine_m(q, s)
            assert ds[f"s{i}"] == pytest.approx(want, rel=6e-3, abs=1.0), s


def test_moved_and_removed_wide_shapes_leave_the_grid():
    grid, scan = open_road("memory", None, fill_for(True)), open_road("memory", None, fill_for(False))
    around, cap = shapes().index(box(-30, -20, 30, 20)), shapes().index(box(-180, 85, 180, 90))
    for d in (grid, scan):
        # The polygon around (0, 0) goes to the far side, a wide cap goes, and a wide box comes
        # in over the query point.
        d.put(f"g/s{around}", json.dumps({"_collection": "g", "loc": box(150, 10, 170, 30)}))
        d.remove(f"g/s{cap}")
        d.put("g/new", json.dumps({"_collection": "g", "loc": box(-5, -5, 25, 12)}))
    for q in ("0 0", "160 20", "0 90", "10 10"):
        for k in KS:
            assert nearest(grid, q, k) == nearest(scan, q, k), (q, k)
        for reach in (1.0, 2e5, 3e6):
            assert within_answers(grid, q, reach) == within_answers(scan, q, reach), (q, reach)
    grid.close()
    scan.close()


# Members that hold no geometry: the grid holds none of these rows, and each sorts after every
# row with a distance.
NO_GEOMETRY = [None, "x", {"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [1, 2]}]},
               {"type": "Polygon", "coordinates": [[[0, 0], [1, 1], [0, 1], [1, 0], [0, 0]]]}, 7, "missing"]


def fill_few_located(indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX sp ON p USING spatial (loc)")
        docs = []
        for i in range(60):
            d = {"_collection": "p", "n": i}
            if NO_GEOMETRY[i % len(NO_GEOMETRY)] != "missing":
                d["loc"] = NO_GEOMETRY[i % len(NO_GEOMETRY)]
            docs.append((f"p/s{i}", json.dumps(d)))
        # Three located rows among them, two at one distance.
        docs[10:10] = [("p/near", json.dumps({"_collection": "p", "loc": [100.001, 45]})),
                       ("p/tie1", json.dumps({"_collection": "p", "loc": [100, 45.01]})),
                       ("p/tie2", json.dumps({"_collection": "p", "loc": [100, 45.01]}))]
        db.put_many(docs)
    return fill


@pytest.mark.parametrize("road", ["memory", "live", "reopen", "paged", "read_only"])
def test_nearest_k_over_rows_without_geometry(tmp_path, road):
    # Rows without a geometry are taken only when fewer than k rows have one, in the order the
    # unindexed sort gives them.
    grid = open_road(road, tmp_path, fill_few_located(True))
    scan = open_road("memory", None, fill_few_located(False))
    for page in ("LIMIT 1", "LIMIT 2", "LIMIT 3", "LIMIT 4", "LIMIT 9", "LIMIT 2 OFFSET 1", "LIMIT 5 OFFSET 2",
                 "LIMIT 62", "LIMIT 70"):
        q = f"SELECT _key FROM p ORDER BY ST_DISTANCE(loc, POINT(100 45)) {page}"
        want = [h.slug for h in scan.query(q)]
        assert [h.slug for h in grid.query(q)] == want, page
    assert [h.slug for h in scan.query(q)][:3] == ["p/near", "p/tie1", "p/tie2"]
    grid.close()
    scan.close()


def sq(x0, x1, y, h=0.02):
    return [[x0, y], [x1, y], [x1, y + h], [x0, y + h], [x0, y]]


def split_shapes():
    """Shapes whose parts lie far apart, each kind on both sides of the antimeridian or across
    the globe, with a few near the query points and parts that touch them."""
    out = []
    for i in range(40):
        y = -60 + i * 3
        out.append({"type": "MultiPolygon", "coordinates": [[sq(179.99, 180, y)], [sq(-180, -179.99, y)]]})
        out.append({"type": "MultiLineString", "coordinates": [[[179.99, y], [180, y]], [[-180, y + 1], [-179.99, y + 1]]]})
        out.append({"type": "MultiPoint", "coordinates": [[-100 + i, y], [100 - i, -y]]})
    # Parts near the query points, and a far part with one near: found by the near part.
    out += [{"type": "MultiPoint", "coordinates": [[0.01, 45], [-170, -40]]},
            {"type": "MultiPolygon", "coordinates": [[sq(-0.5, 0.5, 44.5, 1)], [sq(150, 151, 0)]]},
            {"type": "MultiLineString", "coordinates": [[[179.9, 10], [180, 10]], [[-180, 10], [-179.9, 10.1]]]},
            {"type": "MultiPoint", "coordinates": [[180, 5], [-120, 5], [60, 5]]},
            # A cluster of near parts, listed by its box, and one part repeated.
            {"type": "MultiPoint", "coordinates": [[10, 10], [10.001, 10.001], [10.002, 10]]},
            {"type": "MultiPoint", "coordinates": [[30, 30], [30, 30]]},
            # A part across many cells beside a tiny far one.
            {"type": "MultiPolygon", "coordinates": [[sq(-60, -20, -30, 25)], [sq(120, 120.01, 70)]]},
            [0.001, 45], [179.995, 10.05]]
    return out


SPLIT_QUERIES = ["0 45", "180 10", "-179.995 10.05", "10 10", "60 5", "-40 -10", "120.005 70.01", "-100 -60"]


def fill_split(indexed):
    def fill(db):
        if indexed:
            db.execute("CREATE INDEX sp ON g USING spatial (loc)")
        db.put_many([(f"g/s{i}", json.dumps({"_collection": "g", "loc": s})) for i, s in enumerate(split_shapes())])
    return fill


def split_answers(db, q):
    lon, lat = map(float, q.split())
    w, e, s, n = max(lon - 1, -180), min(lon + 1, 180), max(lat - 1, -90), min(lat + 1, 90)
    box = f"POLYGON(({w} {s}, {e} {s}, {e} {n}, {w} {n}, {w} {s}))"
    out = {k: nearest(db, q, k) for k in KS}
    for reach in (1.0, 2e3, 2e5, 3e6):
        out[reach] = within_answers(db, q, reach)
    for pred in (f"ST_Intersects(loc, {box})", f"ST_Within(loc, {box})", f"ST_Contains(loc, POINT({q}))"):
        out[pred] = sorted(h.slug for h in db.query(f"SELECT _key FROM g WHERE {pred}"))
    return out


@pytest.mark.parametrize("road", ["memory", "live", "reopen", "read_only"])
def test_shapes_of_far_parts_answer_as_the_unindexed_road(tmp_path, road):
    grid, scan = open_road(road, tmp_path, fill_split(True)), open_road("memory", None, fill_split(False))
    for q in SPLIT_QUERIES:
        assert split_answers(grid, q) == split_answers(scan, q), q
    if road != "read_only":
        # Parted shapes move, become one part, or go; a point comes beside a far part.
        for d in (grid, scan):
            d.put("g/s0", json.dumps({"_collection": "g", "loc": {"type": "MultiPoint", "coordinates": [[0, 45.001], [-179, 0]]}}))
            d.put("g/s1", json.dumps({"_collection": "g", "loc": [180, 10]}))
            d.remove("g/s2")
            d.put("g/new", json.dumps({"_collection": "g", "loc": {"type": "MultiPolygon", "coordinates": [[sq(9.99, 10.01, 9.99)], [sq(-60, -59, -80)]]}}))
        for q in SPLIT_QUERIES:
            assert split_answers(grid, q) == split_answers(scan, q), q
    grid.close()
    scan.close()
