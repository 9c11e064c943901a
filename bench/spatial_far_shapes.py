"""Spatial queries whose answer is one point 80 m from the query point while every other row lies
thousands of kilometres away: polygons wider than the grid's cells, and clusters of points or
tiny squares. The grid prunes the far shapes by their boxes and its nearest search stops at the
first cell beyond the k-th distance, so each figure should stay about the same as the far rows
grow tenfold.

Figures on a shared 8-core machine, best of 5 warm runs (ms), before -> after:
  1 polygon of 4000 vertices    ST_DWithin 21-25 -> 0.013   nearest-1 24-33 -> 0.02
  1000 polygons 2 deg wide      ST_DWithin 500-617 -> 0.012  nearest-1 560-766 -> 0.26
  1000 polygons 0.1 deg wide    nearest-1 1070-1590 -> 0.27
  10000 far points              nearest-1 105-142 -> 0.06
  10000 far 0.01 deg squares    nearest-1 1500-1650 -> 0.14

Rows without a geometry (nearest-1 sorted every row when the grid held no more rows than the
limit), and shapes of two parts at +180 and -180 (their box spanned the globe), before -> after:
  1000 -> 10000 rows, no loc member        nearest-1 0.65 -> 6.4             now 0.027 -> 0.031
  1000 -> 10000 rows, loc a text           nearest-1 1.25 -> 12.5            now 0.023 -> 0.025
  1000 -> 10000 split multipolygons        nearest-1 2.7 -> 29-55            now 0.074 -> 0.070
                                           ST_DWithin 0.15 -> 1.4            now 0.026 -> 0.021
  1000 -> 10000 split multilines           nearest-1 2.4 -> 19-55            now 0.059 -> 0.057
"""
import json
import math
import sys

import quendal
from common import query_ms

NEAR = "POINT(100 45)"
QUERIES = [
    f"SELECT _key FROM p WHERE ST_DWithin(loc, {NEAR}, 1000)",
    f"SELECT _key FROM p WHERE ST_DISTANCE(loc, {NEAR}) < 1000",
    f"SELECT _key FROM p ORDER BY ST_DISTANCE(loc, {NEAR}) LIMIT 1",
    f"SELECT _key FROM p ORDER BY ST_DISTANCE(loc, {NEAR}) LIMIT 5",
    f"SELECT _key FROM p WHERE ST_Contains(loc, {NEAR})",
    "SELECT _key FROM p WHERE ST_Intersects(loc, POLYGON((100 45, 100.01 45, 100.01 45.01, 100 45.01, 100 45)))",
]


def circle(cx, cy, r, v):
    ring = [[cx + r * math.cos(2 * math.pi * k / v), cy + r * math.sin(2 * math.pi * k / v)] for k in range(v)]
    return {"type": "Polygon", "coordinates": [ring + [ring[0]]]}


def square(x, y, d):
    return {"type": "Polygon", "coordinates": [[[x, y], [x + d, y], [x + d, y + d], [x, y + d], [x, y]]]}


SHAPES = {
    "circle r=1 deg": lambda i: circle(-170 + (i % 50) * 3, -60 + (i // 50) * 3, 1, 40),
    "circle r=0.05": lambda i: circle(-170 + (i % 50) * 3, -60 + (i // 50) * 3, 0.05, 40),
    "point": lambda i: [-170 + (i % 100) * 1.5, -60 + (i // 100) * 0.5],
    "square 0.01": lambda i: square(-170 + (i % 100) * 1.5, -60 + (i // 100) * 0.5, 0.01),
}

for n in (int(a) for a in (sys.argv[1:] or ["100", "1000", "10000"])):
    for name, shape in SHAPES.items():
        if n > 1000 and name.startswith("circle"):
            continue  # their rows run out of the globe's latitudes
        db = quendal.DB()
        db.execute("CREATE INDEX g ON p USING spatial (loc)")
        db.put_many([(f"p/s{i}", json.dumps({"_collection": "p", "loc": shape(i)})) for i in range(n)])
        db.put("p/near", json.dumps({"_collection": "p", "loc": [100.001, 45]}))
        for q in QUERIES:
            ms, rows = query_ms(db, q)
            print(f"{n:>6} {name:<15} {ms:9.3f} ms {rows:>3} rows  {q[:70]}", flush=True)
        db.close()
    # One polygon of many vertices far away.
    if n <= 1000:
        db = quendal.DB()
        db.execute("CREATE INDEX g ON p USING spatial (loc)")
        db.put("p/big", json.dumps({"_collection": "p", "loc": circle(-100, -50, 5, 4 * n)}))
        db.put("p/near", json.dumps({"_collection": "p", "loc": [100.001, 45]}))
        for q in QUERIES[:3]:
            ms, rows = query_ms(db, q)
            print(f"{n:>6} {'1 polygon, ' + str(4 * n) + ' vertices':<15} {ms:9.3f} ms {rows:>3} rows  {q[:70]}", flush=True)
        db.close()


def sq(x0, x1, y):
    return [[x0, y], [x1, y], [x1, y + 0.02], [x0, y + 0.02], [x0, y]]


NO_GEOMETRY = {"no loc member": lambda i: None, "loc a text": lambda i: f"x{i}",
               "loc a GeometryCollection": lambda i: {"type": "GeometryCollection", "geometries": []}}
FAR_PARTS = {
    "multipolygon split at 180": lambda y: {"type": "MultiPolygon", "coordinates": [[sq(179.99, 180, y)], [sq(-180, -179.99, y)]]},
    "multiline split at 180": lambda y: {"type": "MultiLineString", "coordinates": [[[179.99, y], [180, y]], [[-180, y], [-179.99, y]]]},
    "multipoint far apart": lambda y: {"type": "MultiPoint", "coordinates": [[-170, y], [170, -y]]},
}
FAR_QUERIES = ["SELECT _key FROM p ORDER BY ST_DISTANCE(loc, POINT(0 45)) LIMIT 1",
               "SELECT _key FROM p WHERE ST_DWithin(loc, POINT(0 45), 1000)"]

for n in (int(a) for a in (sys.argv[1:] or ["1000", "10000"])):
    for name, loc in NO_GEOMETRY.items():
        db = quendal.DB()
        db.execute("CREATE INDEX g ON p USING spatial (loc)")
        docs = [{"_collection": "p", "n": i} for i in range(n)]
        for i, d in enumerate(docs):
            if loc(i) is not None:
                d["loc"] = loc(i)
        db.put_many([(f"p/s{i}", json.dumps(d)) for i, d in enumerate(docs)])
        db.put("p/near", json.dumps({"_collection": "p", "loc": [100.001, 45]}))
        ms, rows = query_ms(db, QUERIES[2])
        print(f"{n:>6} {name:<26} {ms:9.3f} ms {rows:>3} rows  {QUERIES[2][:70]}", flush=True)
        db.close()
    for name, shape in FAR_PARTS.items():
        db = quendal.DB()
        db.execute("CREATE INDEX g ON p USING spatial (loc)")
        db.put_many([(f"p/s{i}", json.dumps({"_collection": "p", "loc": shape(-60 + (i % 1000) * 0.12)})) for i in range(n)])
        db.put("p/near", json.dumps({"_collection": "p", "loc": [0.001, 45]}))
        for q in FAR_QUERIES:
            ms, rows = query_ms(db, q)
            print(f"{n:>6} {name:<26} {ms:9.3f} ms {rows:>3} rows  {q[:70]}", flush=True)
        db.close()
