"""The check of a polygon's parts and holes, on shapes of many vertices, against shapely.

A MultiPolygon's parts may touch but not overlap, a hole lies inside its outer ring (touching
it allowed) and holes may touch but not overlap. The check looks at each pair of parts or
holes only where their boxes meet and remembers each shape's verdict: here its answers are
compared with shapely's areas on tricky shapes drawn coarsely and finely (edges of a
twentieth of a degree and of a twenty-thousandth), a shape's verdict is its own however often
it is written or read, on every open, and a big outline with many parts is stored, measured,
indexed and opened again in a child within a generous time."""
import json
import math
import random
import subprocess
import sys
import textwrap

import pytest
from shapely.geometry import Polygon

from quendal import DB

from helpers import open_road


def keys(db, sql):
    return sorted(h.slug.split("/", 1)[1] for h in db.query(sql))


def edge(a, b, step):
    """The positions from a towards b (b left out), `step` apart on a lattice line."""
    n = round(max(abs(b[0] - a[0]), abs(b[1] - a[1])) / step)
    return [[a[0] + (b[0] - a[0]) * i / n, a[1] + (b[1] - a[1]) * i / n] for i in range(n)]


def rect(x0, y0, x1, y1, step=None):
    """A closed rectangle ring, counter-clockwise; with `step` every edge holds a vertex that often."""
    corners = [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]
    if step is None:
        return corners + [corners[0]]
    ring = [p for i in range(4) for p in edge(corners[i], corners[(i + 1) % 4], step)]
    return ring + [ring[0]]


# The outer ring of every case: the square [0, 8]² with a vertex every sixteenth.
B = rect(0, 0, 8, 8, step=1 / 16)
HOLE = rect(2, 2, 6, 6)

CASES = {
    "a part touching the ring at a corner": ("MultiPolygon", [[B], [rect(8, 8, 9, 9)]]),
    "a part sharing a stretch of an edge": ("MultiPolygon", [[B], [rect(8, 2, 9, 3)]]),
    "a part overlapping the ring": ("MultiPolygon", [[B], [rect(7.5, 7.5, 8.5, 8.5)]]),
    "a part inside the ring": ("MultiPolygon", [[B], [rect(2, 2, 3, 3)]]),
    "a part along the inside of an edge": ("MultiPolygon", [[B], [rect(2, 0, 3, 1)]]),
    "the same polygon twice": ("MultiPolygon", [[B], [B]]),
    "an island in a hole": ("MultiPolygon", [[B, HOLE], [rect(3, 3, 4, 4)]]),
    "an island filling its hole": ("MultiPolygon", [[B, HOLE], [rect(2, 2, 6, 6, step=1 / 16)]]),
    "an island touching its hole at a corner": ("MultiPolygon", [[B, HOLE], [rect(5, 5, 6, 6)]]),
    "an island across its hole's edge": ("MultiPolygon", [[B, HOLE], [rect(5.5, 3, 6.5, 4)]]),
    "a hole touching the ring at a vertex": ("Polygon", [B, [[0, 0], [2, 1], [1, 2], [0, 0]]]),
    "a hole touching the ring along an edge": ("Polygon", [B, rect(0, 2, 2, 4)]),
    "a hole touching the ring at two corners": ("Polygon", [B, [[0, 4], [4, 0], [4, 4], [0, 4]]]),
    "a hole crossing the ring": ("Polygon", [B, rect(7, 3, 9, 5)]),
    "a hole outside the ring": ("Polygon", [B, rect(9, 9, 10, 10)]),
    "holes touching at a corner": ("Polygon", [B, rect(1, 1, 3, 3), rect(3, 3, 5, 5)]),
    "holes sharing an edge": ("Polygon", [B, rect(1, 1, 3, 3), rect(3, 1, 5, 3)]),
    "holes overlapping": ("Polygon", [B, rect(1, 1, 3, 3), rect(2, 2, 4, 4)]),
    "a hole in a hole": ("Polygon", [B, rect(1, 1, 5, 5), rect(2, 2, 3, 3)]),
    "the same hole twice": ("Polygon", [B, rect(1, 1, 3, 3, step=1 / 16), rect(1, 1, 3, 3, step=1 / 16)]),
}

# Drawn at two sizes: edges of 1/16 degree, and of 1/16384 (about 7 m), below the thousandth of a
# degree where a point a millionth of an edge beside it lies within the edge margin.
SCALES = {"coarse": 1.0, "fine": 1 / 1024}


def placed(coords, scale):
    """The shape at (10, 50), its coordinates multiplied by the scale (exactly: powers of two)."""
    if isinstance(coords[0], (int, float)):
        return [10 + coords[0] * scale, 50 + coords[1] * scale]
    return [placed(c, scale) for c in coords]


def expected_fault(kind, coords):
    """The words of the first fault shapely's areas show, in the order the check reads: each
    polygon's holes inside its outer ring, then its holes against each other, then the parts."""
    parts = coords if kind == "MultiPolygon" else [coords]

    def first_pair(polygons):
        pairs = [(j, i) for j in range(len(polygons)) for i in range(j)
                 if polygons[i].intersection(polygons[j]).area > 0]
        return min(pairs, default=None)

    for rings in parts:
        shell = Polygon(rings[0])
        for h, hole in enumerate(rings[1:], 1):
            if not shell.covers(Polygon(hole)):
                return f"a Polygon's hole {h} is not inside its outer ring"
        pair = first_pair([Polygon(h) for h in rings[1:]])
        if pair:
            return f"a Polygon's holes {pair[1] + 1} and {pair[0] + 1} overlap"
    pair = first_pair([Polygon(r[0], r[1:]) for r in parts])
    if pair:
        return f"a MultiPolygon's polygons {pair[1] + 1} and {pair[0] + 1} overlap"
    return None


def verdict(db, key, value):
    """None where a GEO column takes the value, else the words it refuses it with."""
    try:
        db.put(f"z/{key}", json.dumps({"_collection": "z", "g": value}))
        return None
    except OSError as e:
        return str(e)


@pytest.mark.parametrize("scale", sorted(SCALES))
@pytest.mark.parametrize("name", sorted(CASES))
def test_tricky_parts_and_holes_are_judged_as_shapely_measures_them(name, scale):
    kind, coords = CASES[name]
    coords = placed(coords, SCALES[scale])
    want = expected_fault(kind, coords)
    db = DB()
    db.execute("CREATE TABLE z (g GEO)")
    got = verdict(db, "x", {"type": kind, "coordinates": coords})
    if want is None:
        assert got is None
    else:
        assert got is not None and want in got, got
    # Undeclared, what the column refuses is no geometry; what it takes is measured.
    db.put("u/x", json.dumps({"_collection": "u", "g": {"type": kind, "coordinates": coords}}))
    assert keys(db, "SELECT _key FROM u WHERE ST_AREA(g, 1)") == ([] if want else ["x"])


def test_random_parts_and_holes_on_a_lattice_agree_with_shapely():
    rng = random.Random(7)

    def square():
        x, y = rng.randint(-4, 34) / 4, rng.randint(-4, 34) / 4
        w = rng.choice([0.25, 0.5, 1, 2])
        return rect(x, y, x + w, y + w)

    db = DB()
    db.execute("CREATE TABLE z (g GEO)")
    disagree = []
    for i in range(120):
        scale = SCALES["fine"] if i % 2 else SCALES["coarse"]
        holes = [square() for _ in range(rng.randint(0, 3))]
        parts = [[B] + holes] + [[square()] for _ in range(rng.randint(1, 4))]
        coords = placed(parts, scale)
        want = expected_fault("MultiPolygon", coords)
        got = verdict(db, i, {"type": "MultiPolygon", "coordinates": coords})
        if (got is None) != (want is None) or (want and want not in got):
            disagree.append((parts, want, got))
    assert disagree == []


def big_ring(n=600, r=1.0, x=10):
    ring = [[x + r * math.cos(2 * math.pi * i / n), 50 + r * math.sin(2 * math.pi * i / n)] for i in range(n)]
    return ring + [ring[0]]


def crossing(ring):
    """The ring with its westmost vertex pulled past its east side: its edges cross the ring."""
    out = [list(p) for p in ring]
    out[len(ring) // 2] = [11.5, 50.0]
    return out


def test_a_shape_s_verdict_is_its_own_however_often_it_is_written():
    """Verdicts are remembered by content: a copy with one vertex moved, or one number spelt as a
    float, gets its own, and the message names the shape's own positions."""
    db = DB()
    db.execute("CREATE TABLE z (g GEO)")
    good = big_ring()
    crossed = crossing(good)
    for value, words in [(good, None), (crossed, "crosses itself"), (good, None), (crossed, "crosses itself")]:
        got = verdict(db, "a", {"type": "Polygon", "coordinates": [value]})
        assert (got is None) if words is None else (words in got), got
    for bad, text in [([500, 1], "position [500,1] is not on the globe"),
                      ([500.0, 1], "position [500.0,1] is not on the globe"),
                      ([500, 1], "position [500,1] is not on the globe")]:
        ring = good[:300] + [bad] + good[300:]
        assert text in verdict(db, "b", {"type": "Polygon", "coordinates": [ring]})


BIG_FAULTS = {
    "crossing": {"type": "Polygon", "coordinates": [crossing(big_ring())]},
    "the same fine polygon twice": {"type": "MultiPolygon", "coordinates": [[big_ring(3000, 0.1)]] * 2},
    "a hole across the ring": {"type": "Polygon", "coordinates": [big_ring(), big_ring(600, 0.5, x=10.8)]},
}


@pytest.mark.parametrize("index", [False, True])
@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
def test_a_big_shape_that_fails_the_check_is_no_geometry_on_every_open(tmp_path, road, index):
    def fill(db):
        if index:
            db.execute("CREATE INDEX ON u USING spatial (g)")
        db.put("u/ok", json.dumps({"_collection": "u", "g": {"type": "MultiPolygon", "coordinates": [
            [big_ring()], [big_ring(3000, 0.1, x=13)]]}}))
        for i, name in enumerate(sorted(BIG_FAULTS)):
            db.put(f"u/b{i}", json.dumps({"_collection": "u", "g": BIG_FAULTS[name]}))

    with open_road(road, tmp_path, fill) as db:
        for _ in range(2):  # the second read finds the verdicts the first one left
            assert keys(db, "SELECT _key FROM u WHERE ST_AREA(g, 1)") == ["ok"]
            assert keys(db, "SELECT _key FROM u WHERE ST_Contains(g, POINT(10 50))") == ["ok"]
            assert keys(db, "SELECT _key FROM u WHERE ST_DWithin(g, POINT(10 50), 1000)") == ["ok"]


def test_a_big_outline_of_many_parts_is_stored_measured_indexed_and_opened_in_a_child(tmp_path):
    # A ring of 60,000 vertices and 600 small parts in the corners of its box, beside 10,000
    # points in another table: each step once read every part against the whole ring.
    code = textwrap.dedent("""
        import json, math, sys
        from quendal import DB
        v, p = 60000, 600
        ring = [[10 + 5 * math.cos(2 * math.pi * i / v), 50 + 5 * math.sin(2 * math.pi * i / v)] for i in range(v)]
        parts = [[ring + [ring[0]]]]
        per, side = p // 4, 13
        for k in range(p):
            c, j = k // per, k % per
            x = 10 + (1 if c & 1 else -1) * (4.0 + (j % side) / side)
            y = 50 + (1 if c & 2 else -1) * (4.0 + (j // side) / side)
            s = 0.4 / side
            parts.append([[[x, y], [x + s, y], [x + s, y + s], [x, y + s], [x, y]]])
        shape = {"type": "MultiPolygon", "coordinates": parts}
        got = []
        with DB(sys.argv[1]) as db:
            db.put_many([("p/%d" % i, json.dumps({"_collection": "p", "loc": [-60 + i % 100 * 0.01, i // 100 * 0.01]}))
                         for i in range(10000)])
            db.put("c/a", json.dumps({"_collection": "c", "shape": shape}))
            for q in ("ST_AREA(shape, 1)", "ST_PERIMETER(shape, 1)", "ST_Contains(shape, POINT(10 50))",
                      "ST_DWithin(shape, POINT(10 55.001), 1000)"):
                got.append(len(db.query("SELECT _key FROM c WHERE " + q)))
            db.execute("CREATE INDEX ON c USING spatial (shape)")
            db.execute("CREATE INDEX ON p USING spatial (loc)")
            db.compact()
        with DB(sys.argv[1]) as db:
            got.append(len(db.query("SELECT _key FROM c WHERE ST_Contains(shape, POINT(10 50))")))
            got.append(len(db.query("SELECT _key FROM p WHERE ST_DWithin(loc, POINT(-60 0), 10)")))
            got.append(len(db.query("SELECT _key FROM c WHERE ST_AREA(shape, 1)")))
        print(got)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "db")], capture_output=True, text=True,
                         timeout=120, env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[1, 1, 1, 1, 1, 1, 1]"
