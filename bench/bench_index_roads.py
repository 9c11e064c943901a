"""Index-served filters on every open, and distance searches beside one wide shape.

Part 1: one table of --n rows (and 10x that) with a btree on `k`, a hash on `h`, gin on `name`,
search on `title`, bm25 on `body` and a spatial index on `loc`, written and checkpointed, then
opened with DB(path), open_read_only and open_paged. Each filter picks a handful of rows; the
time is the best of --runs over --reps calls. An index answer should cost about the same at
ten times the rows on every open: the paged figure is printed beside DB(path)'s (target 5x).

Part 2: 1,800 small squares with a spatial index, then the same with one wide shape added
(a MultiPolygon with parts at longitude 178 and -179, a MultiPoint 340 degrees apart, a
polar cap, a 180-degree line), then with it removed again: ST_DWithin, ST_DISTANCE < r and
nearest-by-distance, each against the plain table's time (target 5x).
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import quendal  # noqa: E402
from quendal import DB  # noqa: E402

N = int(os.environ.get("N", "10000"))
REPS = int(os.environ.get("REPS", "20"))


def best(fn, runs=3, reps=REPS):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        for _ in range(reps):
            fn()
        out.append((time.perf_counter() - t) / reps)
    return min(out)


def fill(d, n):
    with DB(d) as db:
        for stmt in ["CREATE INDEX ON t USING btree (k)", "CREATE INDEX ON t USING hash (h)",
                     "CREATE INDEX ON t USING gin (name)", "CREATE INDEX ON t USING search (title)",
                     "CREATE INDEX ON t USING bm25 (body)"]:
            db.execute(stmt)
        for i in range(n):
            lon, lat = -110 + (i % 1000) * 0.01, 35 + (i // 1000) * 0.001
            db.put(f"t/r{i}", json.dumps({"_collection": "t", "_key": f"r{i}", "k": i, "h": f"h{i}",
                                          "name": f"name{i:07d}", "title": f"word{i} common",
                                          "body": f"token{i} filler text",
                                          "loc": {"type": "Point", "coordinates": [lon, lat]}}))
        db.execute("CREATE INDEX ON t USING spatial (loc)")
        db.compact()


QUERIES = {
    "btree k = 777": "SELECT * FROM t WHERE k = 777",
    "hash h = 'h777'": "SELECT * FROM t WHERE h = 'h777'",
    "_key IN": "SELECT * FROM t WHERE _key IN ('r1', 'r777', 'r5000')",
    "gin LIKE": "SELECT * FROM t WHERE name LIKE '%me0000777%'",
    "SEARCH": "SELECT * FROM t WHERE SEARCH('word777')",
    "BM25": "SELECT * FROM t WHERE BM25(body, 'token777') > 0",
    "ST_DWithin": "SELECT * FROM t WHERE ST_DWithin(loc, POINT(-109.5 35.0), 100)",
}


def part1():
    print(f"== index filters (ms per call), N={N} and {10 * N}")
    for n in (N, 10 * N):
        d = tempfile.mkdtemp()
        try:
            fill(d, n)
            opens = {"DB(path)": DB, "read_only": DB.open_read_only, "paged": DB.open_paged}
            times = {}
            for name, opener in opens.items():
                db = opener(d)
                for q, sql in QUERIES.items():
                    db.query(sql)
                    times[(q, name)] = best(lambda: db.query(sql)) * 1000
                if name != "read_only":
                    def upd():
                        db.execute("UPDATE t SET extra = 1 WHERE k = 777")
                    times[("UPDATE by k", name)] = best(upd) * 1000
                db.close()
            for q in list(QUERIES) + ["UPDATE by k"]:
                row = "  ".join(f"{o}={times[(q, o)]:.3f}" for o in opens if (q, o) in times)
                ratio = times[(q, "paged")] / times[(q, "DB(path)")]
                print(f"  n={n:>7} {q:<16} {row}  paged/path={ratio:.1f}x")
        finally:
            shutil.rmtree(d)


def square(lon, lat, s=0.005):
    return {"type": "Polygon", "coordinates": [[[lon, lat], [lon + s, lat], [lon + s, lat + s],
                                                [lon, lat + s], [lon, lat]]]}


WIDE = {
    "multipolygon 178/-179": {"type": "MultiPolygon", "coordinates": [
        [[[178, 10], [179, 10], [179, 11], [178, 11], [178, 10]]],
        [[[-179, 10], [-178, 10], [-178, 11], [-179, 11], [-179, 10]]]]},
    "multipoint 340 apart": {"type": "MultiPoint", "coordinates": [[-170, 0], [170, 0]]},
    "polar cap": {"type": "Polygon", "coordinates": [[[-180, 80], [-60, 80], [60, 80], [180, 80], [180, 90],
                                                      [-180, 90], [-180, 80]]]},
    "180-degree line": {"type": "LineString", "coordinates": [[-90, 0], [90, 0]]},
}

SPATIAL = {
    "ST_DWithin": "SELECT * FROM s WHERE ST_DWithin(shape, POINT(-105.05 39.05), 10000)",
    "ST_DISTANCE <": "SELECT * FROM s WHERE ST_DISTANCE(shape, POINT(-105.05 39.05)) < 10000",
    "nearest": "SELECT * FROM s ORDER BY ST_DISTANCE(shape, POINT(-105.05 39.05)) LIMIT 5",
}


def part2():
    print("== one wide shape beside 1,800 small squares (ms per call)")
    for wide_name, wide in [(None, None)] + list(WIDE.items()):
        for build_after in (False, True):
            db = DB()
            if not build_after:
                db.execute("CREATE INDEX ON s USING spatial (shape)")
            for i in range(1800):
                lon, lat = -105.5 + (i % 60) * 0.02, 38.5 + (i // 60) * 0.03
                db.put(f"s/q{i}", json.dumps({"_collection": "s", "_key": f"q{i}", "shape": square(lon, lat)}))
            if wide is not None:
                db.put("s/wide", json.dumps({"_collection": "s", "_key": "wide", "shape": wide}))
            if build_after:
                db.execute("CREATE INDEX ON s USING spatial (shape)")
            row = []
            for q, sql in SPATIAL.items():
                row.append(f"{q}={best(lambda: db.query(sql), reps=3) * 1000:.2f}")
            if wide is not None:
                db.remove("s/wide")
                row.append(f"removed:dwithin={best(lambda: db.query(SPATIAL['ST_DWithin']), reps=3) * 1000:.2f}")
            when = "index after" if build_after else "index first"
            print(f"  {wide_name or 'squares alone':<24} {when:<12} " + "  ".join(row))
            db.close()


if __name__ == "__main__":
    which = sys.argv[1:] or ["1", "2"]
    if "1" in which:
        part1()
    if "2" in which:
        part2()
