"""What a big shape costs as it grows: one MultiPolygon of a ring of V vertices and P small parts
placed in the corners of the ring's box (each pair of the ring and a part has boxes that meet),
at (V, P), (10V, P) and (V, 10P), by default (8,000, 200).

Each case is timed in fresh interpreters, so that nothing one step learnt helps the next:
  store      the put of the shape (an undeclared member, the document's geometry too)
  area       ST_AREA(shape, 1) over its table, best of 3
  contains   ST_Contains(shape, POINT) without an index, best of 3
  index      CREATE INDEX ... USING spatial over the shape's table
  points ix  CREATE INDEX ... USING spatial over a table of 10,000 points beside it
  open       DB(path) of the compacted directory (shape and points, both indexed)
  1st area   ST_AREA in the opened database, its first query
  open pts   DB(path) of a compacted directory holding as many points as the shape has
             vertices (indexed), for comparison
A step that takes longer than --limit seconds is reported as over it (the build before the
shape check was made n log n takes minutes at these sizes). Run it against two builds with
PYTHONPATH to compare them.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

from common import args

SHAPE = textwrap.dedent("""
    import json, math
    def shape(v, p):
        ring = []
        for i in range(v):
            a = 2 * math.pi * i / v
            r = 5.0 * (1 + 0.02 * math.sin(37 * a))
            ring.append([10 + r * math.cos(a), 50 + r * math.sin(a)])
        ring.append(ring[0])
        parts = [[ring]]
        per = (p + 3) // 4
        side = max(1, math.ceil(math.sqrt(per)))
        for k in range(p):
            c, j = k // per, k % per
            sx, sy = (1 if c & 1 else -1), (1 if c & 2 else -1)
            x = 10 + sx * (4.0 + 1.0 * (j % side) / side)
            y = 50 + sy * (4.0 + 1.0 * (j // side) / side)
            s = 0.4 / side
            parts.append([[[x, y], [x + s, y], [x + s, y + s], [x, y + s], [x, y]]])
        return {"type": "MultiPolygon", "coordinates": parts}
    def points(n):
        return [("p/%d" % i, json.dumps({"_collection": "p", "loc": [-60 + (i % 1000) * 0.01, -30 + (i // 1000) * 0.01]}))
                for i in range(n)]
""")

BUILD = SHAPE + textwrap.dedent("""
    import sys, time, quendal
    path, v, p = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    text = json.dumps({"_collection": "c", "shape": shape(v, p)})
    db = quendal.DB(path)
    db.put_many(points(10000))
    out = {}
    t = time.perf_counter(); db.put("c/a", text); out["store"] = time.perf_counter() - t
    def best(sql):
        times = []
        for _ in range(3):
            t = time.perf_counter(); rows = db.query(sql); times.append(time.perf_counter() - t)
        assert len(rows) == 1, (sql, rows)
        return min(times)
    out["area"] = best("SELECT _key FROM c WHERE ST_AREA(shape, 1)")
    out["contains"] = best("SELECT _key FROM c WHERE ST_Contains(shape, POINT(10 50))")
    t = time.perf_counter(); db.execute("CREATE INDEX ON c USING spatial (shape)"); out["index"] = time.perf_counter() - t
    t = time.perf_counter(); db.execute("CREATE INDEX ON p USING spatial (loc)"); out["points ix"] = time.perf_counter() - t
    db.compact(); db.close()
    print(json.dumps(out))
""")

OPEN = textwrap.dedent("""
    import json, sys, time, quendal
    t = time.perf_counter(); db = quendal.DB(sys.argv[1]); out = {"open": time.perf_counter() - t}
    if sys.argv[2] == "shape":
        t = time.perf_counter(); rows = db.query("SELECT _key FROM c WHERE ST_AREA(shape, 1)")
        out["1st area"] = time.perf_counter() - t
        assert len(rows) == 1
    db.close()
    print(json.dumps(out))
""")

POINTS = SHAPE + textwrap.dedent("""
    import sys, quendal
    db = quendal.DB(sys.argv[1])
    db.put_many([(f"q/{i}", json.dumps({"_collection": "q", "loc": [(i % 1000) * 0.001, (i // 1000) * 0.001]}))
                 for i in range(int(sys.argv[2]))])
    db.execute("CREATE INDEX ON q USING spatial (loc)")
    db.compact(); db.close()
""")


def child(code, argv, limit):
    try:
        out = subprocess.run([sys.executable, "-c", code, *map(str, argv)], capture_output=True, text=True,
                             timeout=limit)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout) if out.stdout.strip() else {}


def figure(out, key, limit):
    if out is None:
        return f"> {limit:.0f} s".rjust(9)
    return f"{out[key] * 1000:9.1f}" if out[key] < 10 else f"{out[key]:7.1f} s"


def main():
    opt = args(8000, parts=200, limit=300.0)
    cases = [(opt.n, opt.parts), (opt.n * 10, opt.parts), (opt.n, opt.parts * 10)]
    keys = ["store", "area", "contains", "index", "points ix", "open", "1st area", "open pts"]
    print(f"{'vertices':>9} {'parts':>6}  " + "  ".join(f"{k:>9}" for k in keys) + "   (ms)", flush=True)
    for v, p in cases:
        base = tempfile.mkdtemp(prefix="bench_shape_")
        try:
            built = child(BUILD, [os.path.join(base, "s"), v, p], opt.limit)
            opened = child(OPEN, [os.path.join(base, "s"), "shape"], opt.limit) if built is not None else None
            child(POINTS, [os.path.join(base, "q"), v + 5 * p], opt.limit)
            pts = child(OPEN, [os.path.join(base, "q"), "points"], opt.limit)
            row = {k: (built, k) for k in keys[:5]}
            row.update({"open": (opened, "open"), "1st area": (opened, "1st area"),
                        "open pts": (pts and {"open pts": pts["open"]}, "open pts")})
            cells = [figure(out, k, opt.limit) for out, k in (row[k] for k in keys)]
            print(f"{v:>9} {p:>6}  " + "  ".join(cells), flush=True)
        finally:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
