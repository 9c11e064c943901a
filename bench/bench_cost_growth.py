"""Work that should follow what a call touches, not the size around it, at N and 10N:
- far key: `MATCH (a:p)-[:h]->(b:p) WHERE b._key = 'hub' LIMIT 3` over N nodes all linked to
  the hub (the keyed end is the far one), the median of 5 runs;
- pinned node: over N rows each with one edge (k1 -> k8 -> k57), `MATCH (a:p)-[:n]->(b:p) WHERE
  b._key = 'k8'` (1 hop), the same 2 hops keyed on `c`, a path of 1..3 hops to a keyed end, and
  a start filtered by a btree-indexed member (`a.n = 8`), the median of 5 runs each;
- hub unlink: N unlink calls emptying a hub of N incoming edges, then N remove calls of
  the sources of another hub, the time per call;
- bm25 page: `ORDER BY BM25(t, 'quokka') DESC LIMIT 3` over N rows of which one holds the term,
  bare and after `WHERE BM25(t, 'quokka') > 0`, the median of 9 runs each;
- far lines: the 5 nearest to a point near Berlin by ST_DISTANCE through a spatial index over
  10N points and N/2.5 long lines far south, the median of 5 runs;
- slug filter: `SELECT _key FROM p WHERE _id = 'p/k7'` over N rows, the median of 9 runs;
- picked aggregate: MAX, and AVG, over the rows a btree equality, a range and a hash equality
  pick out of N rows indexed on both members, the median of 9 runs each;
- picked join: `FROM a AS x, b AS y WHERE x.v = 7 AND y.v = 7` over N rows a side, each with a
  btree on v, the median of 9 runs;
- filtered nearest: `WHERE tag = 'y' ORDER BY emb <=> q LIMIT 5` over N 16-dimension vectors
  with an hnsw index, one row in 1000 tagged and a btree on tag, the median of 9 runs.

    PYTHONPATH=build python3 bench/bench_cost_growth.py --n 10000
"""
from common import growth_in_children

WORKLOADS = {
    "slug filter": """
        db.put_many([(f"p/k{i}", '{"_collection":"p"}') for i in range(N)])
        ms, rows = median_ms("SELECT _key FROM p WHERE _id = 'p/k7'", 9)
        assert len(rows) == 1
        out = f"{ms:.3f} ms"
    """,
    "far key": """
        db.put_many([(f"p/k{i}", '{"_collection":"p"}') for i in range(N)] + [("p/hub", '{"_collection":"p"}')])
        db.link_many([(f"p/k{i}", "p/hub", "h") for i in range(N)])
        ms, rows = median_ms("SELECT a._key FROM MATCH (a:p)-[:h]->(b:p) WHERE b._key = 'hub' LIMIT 3", 5)
        assert len(rows) == 3
        out = f"{ms:.3f} ms"
    """,
    "pinned node": """
        db.put_many([(f"p/k{i}", '{"_collection":"p","n":%d}' % i) for i in range(N)])
        db.execute("CREATE INDEX b ON p USING btree (n)")
        db.link_many([(f"p/k{i}", f"p/k{(i * 7 + 1) % N}", "n") for i in range(N)])
        parts = []
        for name, sql in [("1 hop", "SELECT a._key FROM MATCH (a:p)-[:n]->(b:p) WHERE b._key = 'k8'"),
                          ("2 hops", "SELECT a._key FROM MATCH (a:p)-[:n]->(b:p)-[:n]->(c:p) WHERE c._key = 'k57'"),
                          ("path", "SELECT length(q) AS l FROM MATCH q = (a:p)-[:n*1..3]->(b:p) WHERE b._key = 'k57'"),
                          ("indexed start", "SELECT b._key FROM MATCH (a:p)-[:n]->(b:p) WHERE a.n = 8")]:
            ms, rows = median_ms(sql, 5)
            assert rows, sql
            parts.append(f"{name} {ms:.3f} ms")
        out = ", ".join(parts)
    """,
    "hub unlink": """
        db.link_many([(f"a/{i}", "b/1", "h") for i in range(N)] + [(f"c/{i}", "d/1", "h") for i in range(N)])
        t0 = time.perf_counter()
        for i in range(N): db.unlink(f"a/{i}", "b/1", "h")
        t1 = time.perf_counter()
        for i in range(N): db.remove(f"c/{i}")
        t2 = time.perf_counter()
        assert not db.edges_to("b/1") and not db.edges_to("d/1")
        out = f"unlink {(t1 - t0) / N * 1e6:.1f} us/call, remove {(t2 - t1) / N * 1e6:.1f} us/call"
    """,
    "bm25 page": """
        db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "t": f"w{i} x{i % 977}" + (" quokka" if i == 5 else "")}))
                     for i in range(N)])
        db.execute("CREATE INDEX b ON d USING bm25 (t)")
        parts = []
        for where in ("", "WHERE BM25(t, 'quokka') > 0 "):
            ms, _ = median_ms(f"SELECT _key FROM d {where}ORDER BY BM25(t, 'quokka') DESC LIMIT 3", 9)
            parts.append(f"{'filtered' if where else 'bare'} {ms:.3f} ms")
        out = ", ".join(parts)
    """,
    "far lines": """
        import random
        R = random.Random(2)
        docs = [(f"g/k{i}", json.dumps({"_collection": "g", "loc": [R.uniform(-180, 180), R.uniform(-85, 85)]}))
                for i in range(10 * N)]
        docs += [(f"g/l{i}", json.dumps({"_collection": "g", "loc": {"type": "LineString", "coordinates": [
            [R.uniform(-180, 180), R.uniform(-85, -50)], [R.uniform(-180, 180), R.uniform(-85, -45)]]}}))
            for i in range(int(N / 2.5))]
        db.put_many(docs)
        db.execute("CREATE INDEX sp ON g USING spatial (loc)")
        ms, _ = median_ms("SELECT _key FROM g ORDER BY ST_DISTANCE(loc, POINT(13.4 52.5)) LIMIT 5", 5)
        out = f"{ms:.3f} ms"
    """,
    "picked aggregate": """
        db.put_many([(f"t/k{i}", json.dumps({"_collection": "t", "n": i, "h": f"h{i}"})) for i in range(N)])
        db.execute("CREATE INDEX b ON t USING btree (n)"); db.execute("CREATE INDEX hh ON t USING hash (h)")
        parts = []
        for sql in ("SELECT MAX(n) AS m FROM t WHERE n = 5", "SELECT MAX(n) AS m FROM t WHERE n > 100 AND n < 110",
                    "SELECT AVG(n) AS m FROM t WHERE h = 'h5'"):
            ms, rows = median_ms(sql, 9)
            assert len(rows) == 1
            parts.append(f"{sql.split(' WHERE ')[1]} {ms:.3f} ms")
        out = ", ".join(parts)
    """,
    "picked join": """
        db.put_many([(f"{c}/k{i}", json.dumps({"_collection": c, "v": i})) for c in "ab" for i in range(N)])
        db.execute("CREATE INDEX ia ON a USING btree (v)"); db.execute("CREATE INDEX ib ON b USING btree (v)")
        ms, rows = median_ms("SELECT x._key AS p, y._key AS q FROM a AS x, b AS y WHERE x.v = 7 AND y.v = 7", 9)
        assert len(rows) == 1
        out = f"{ms:.3f} ms"
    """,
    "filtered nearest": """
        import random
        R = random.Random(4)
        vs = [[R.gauss(0, 1) for _ in range(16)] for _ in range(N)]
        db.put_many([(f"v/k{i}", json.dumps({"_collection": "v", "tag": "y" if i % 1000 == 0 else "n"})) for i in range(N)])
        db.begin_bulk()
        for i in range(N): db.put_vector(f"v/k{i}", "emb", vs[i])
        db.end_bulk()
        db.execute("CREATE INDEX h ON v USING hnsw (emb)"); db.execute("CREATE INDEX bt ON v USING btree (tag)")
        q = "[" + ",".join(repr(x) for x in vs[5]) + "]"
        ms, rows = median_ms(f"SELECT _key FROM v WHERE tag = 'y' ORDER BY emb <=> {q} LIMIT 5", 9)
        assert len(rows) == 5
        out = f"{ms:.3f} ms"
    """,
}

HEAD = """
import json, statistics, time
from quendal import DB
N = {n}
db = DB()


# The median of `runs` runs of a query after one to warm up, in ms, with the last rows.
def median_ms(sql, runs):
    db.query(sql)
    ts, rows = [], None
    for _ in range(runs):
        t0 = time.perf_counter(); rows = db.query(sql); ts.append(time.perf_counter() - t0)
    return statistics.median(ts) * 1000, rows
"""
TAIL = """
print(out)
"""


def main():
    growth_in_children(WORKLOADS, HEAD, TAIL, 10000, timeout=600)


if __name__ == "__main__":
    main()
