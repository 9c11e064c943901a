"""Growth of two spatial costs at N and 10N:

- polygon against polygon: ST_Within, ST_Contains and ST_Intersects of one stored polygon of N
  vertices (a circle) with a query polygon of N vertices (a circle a little larger, smaller,
  or shifted), one row; the edges of both are indexed, so 10N costs about 10N log 10N, not
  100 N^2;
- the 5 nearest points by ORDER BY ST_DISTANCE ... LIMIT 5 with a spatial index, at the
  antimeridian (179.99, -179.99), at both poles and one degree away from them, over N points
  spread over the globe: the grid's rounds wrap across 180 degrees and over a pole, so each
  query measures a few cells there too.

Usage: python3 bench/spatial_edges_growth.py [N_VERTICES [N_POINTS]] (defaults 1000 and 20000;
each figure is also taken at 10N). Best of 3 runs, milliseconds.
"""
import json
import math
import random
import sys
import time

import quendal


def circle(cx, cy, r, n):
    ring = [[cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)] for i in range(n)]
    return ring + [ring[0]]


def wkt(ring):
    return "POLYGON((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"


def best_ms(db, sql, runs=3):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        n = len(db.query(sql))
        out.append((time.perf_counter() - t) * 1e3)
    return min(out), n


def polygons(n):
    db = quendal.DB()
    db.put("z/a", json.dumps({"_collection": "z", "shape": {"type": "Polygon", "coordinates": [circle(10, 10, 1, n)]}}))
    for name, sql in [
        ("ST_Within", f"SELECT _key FROM z WHERE ST_Within(shape, {wkt(circle(10, 10, 1.001, n))})"),
        ("ST_Contains", f"SELECT _key FROM z WHERE ST_Contains(shape, {wkt(circle(10, 10, 0.999, n))})"),
        ("ST_Intersects", f"SELECT _key FROM z WHERE ST_Intersects(shape, {wkt(circle(12.5, 10, 0.5, n))})"),
    ]:
        ms, rows = best_ms(db, sql)
        print(f"  {name:<14} {n:>7} vertices each  {ms:10.2f} ms  {rows} row")
    db.close()


def nearest(n):
    rng = random.Random(7)
    db = quendal.DB()
    db.execute("CREATE INDEX near_idx ON p USING spatial (loc)")
    docs = []
    for i in range(n):
        lat = math.degrees(math.asin(2 * rng.random() - 1))
        docs.append((f"p/{i}", json.dumps({"_collection": "p", "loc": [rng.uniform(-180, 180), lat]})))
    db.put_many(docs)
    for lon, lat in [(179.99, 0), (-179.99, 0), (179.0, 0), (0, 89.99), (0, -89.99), (0, 89.0)]:
        ms, rows = best_ms(db, f"SELECT _key FROM p ORDER BY ST_DISTANCE(loc, POINT({lon} {lat})) ASC LIMIT 5", runs=5)
        print(f"  nearest 5 of {n:>8} at POINT({lon} {lat}) {ms:10.3f} ms")
    db.close()


if __name__ == "__main__":
    v = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    p = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    print("polygon against polygon")
    for n in (v, 10 * v):
        polygons(n)
    print("nearest by distance with a spatial index")
    for n in (p, 10 * p):
        nearest(n)
