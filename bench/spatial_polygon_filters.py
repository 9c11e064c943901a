"""Spatial filters served by a spatial index whose answer stays 20 rows: the cost at N and 10N
rows (ST_Within and ST_Intersects with a polygon take the grid cells of the polygon's box,
as ST_DWithin and ST_Contains with a point do)."""
import json
import sys
import time

import quendal
from common import query_ms

POLY = "POLYGON((0.0 0.0, 0.0195 0.0, 0.0195 0.0005, 0.0 0.0005, 0.0 0.0))"
QUERIES = [
    f"SELECT _key FROM t WHERE ST_Within(loc, {POLY})",
    f"SELECT _key FROM t WHERE ST_Intersects(loc, {POLY})",
    "SELECT _key FROM t WHERE ST_DWithin(loc, POINT(0.0095 0.0), 1100)",
]



for n in (int(a) for a in (sys.argv[1:] or ["10000", "100000"])):
    db = quendal.DB()
    db.execute("CREATE INDEX ON t USING spatial (loc)")
    # Points 0.001 degrees apart along rows of 1000: the polygon holds the first 20 of row 0.
    db.put_many([("t/r%d" % i, json.dumps({"_collection": "t", "loc": {"type": "Point", "coordinates": [
        (i % 1000) * 0.001, (i // 1000) * 0.01]}})) for i in range(n)])
    for q in QUERIES:
        ms, rows = query_ms(db, q)
        print(f"{n:>8} {ms:8.3f} ms {rows:>4} rows  {q}")
