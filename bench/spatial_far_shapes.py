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
