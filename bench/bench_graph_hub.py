"""MATCH walks over one hub's edges at degree N, 10N and 100N: the time of each query and its
cost per edge. A label or a comparison on the hub's ends costs about the same per edge at
every degree when the cost grows about 10x per 10x (the ratio column).

One graph per degree: a hub `h/hub` with an `o` edge to each of N nodes of `t` (a member `v`),
and a `p` edge from every tenth of them to one of N/100 nodes of `u`. The queries: the
labelled count out of the hub and into it, the same with a comparison on the end, the
unlabelled count, a 2-hop count, the keys, DISTINCT keys, GROUP BY the end's member and a WITH
stage; counts and DISTINCT pinned to one edge, a 2-hop page and a DISTINCT page under LIMIT,
a lone node's ORDER BY and range on an indexed member (`u`), and last one DELETE of half the
leaves (timed once). Each query time is the best of --runs after one warm-up run (so a form the walks build once,
such as the compact adjacency, is built by then).

Measured with --runs 3 on one busy 8-core machine (best-of times; 10k / 100k / 1M edges):
                           before                          after
  count (b:t)              0.32 / 9.9 / 458 ms (32->458 ns/edge)   0.15 / 1.8 / 33 ms (15->33 ns/edge)
  count (a:h)<-(b:t)       0.16 / 7.0 / 247 ms                    0.12 / 1.1 / 19 ms
  count 2-hop (b:t)->(c:u) 1.1 / 24 / 797 ms                      0.31 / 3.7 / 68 ms
  count (b:t) AND b.v = 1  2.5 / 27 / 392 ms                      2.1 / 30 / 207 ms
The row-building roads (keys, DISTINCT, GROUP BY b.v, WITH) were unchanged, at about 0.3-0.8,
1.2-3 and 3.7-8.5 us per edge: mostly the rows they build (in a profile of GROUP BY b.v the
node lookups take about 6%; payload reads, per-node value maps and allocation the rest).
"""
import json
import subprocess
import sys

from common import args

QUERIES = [
    ("count (b:t)", "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub'"),
    ("count (b) unlabelled", "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b) WHERE a._key = 'hub'"),
    ("count (a:h)<-(b:t)", "SELECT COUNT(*) AS c FROM MATCH (a:h)<-[:o]-(b:t) WHERE a._key = 'hub'"),
    ("count (b:t) <- start", "SELECT COUNT(*) AS c FROM MATCH (b:t)<-[:o]-(a:h) WHERE a._key = 'hub'"),
    ("count (b:t) AND b.v = 1", "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' AND b.v = 1"),
    ("count 2-hop (b:t)->(c:u)",
     "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t)-[:p]->(c:u) WHERE a._key = 'hub'"),
    ("keys (b:t)", "SELECT b._key FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub'"),
    ("DISTINCT keys (b:t)", "SELECT DISTINCT b._key FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub'"),
    ("GROUP BY b.v", "SELECT b.v AS v, COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' GROUP BY b.v"),
    ("WITH b MATCH (b)->(c:u)",
     "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' WITH b MATCH (b)-[:p]->(c:u)"),
    ("count pinned b._key", "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' AND b._key = '77'"),
    ("DISTINCT pinned b._key",
     "SELECT DISTINCT b._key FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' AND b._key = '77'"),
    ("2-hop LIMIT 10", "SELECT c._key FROM MATCH (a:h)-[:o]->(b:t)-[:p]->(c:u) WHERE a._key = 'hub' LIMIT 10"),
    ("DISTINCT b.v LIMIT 2", "SELECT DISTINCT b.v FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' LIMIT 2"),
    ("MATCH ORDER BY x.u LIMIT 10", "SELECT x._key FROM MATCH (x:t) ORDER BY x.u LIMIT 10"),
    ("MATCH x.u < 10", "SELECT x._key FROM MATCH (x:t) WHERE x.u < 10"),
]
# Timed once, after the queries: half the hub's leaves removed by one statement.
DELETE = "DELETE FROM t WHERE v = 1"

CHILD = r'''
import json, sys, time
import quendal
n, runs, queries = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
db = quendal.DB()
db.put("h/hub", json.dumps({"_collection": "h"}))
db.execute("CREATE INDEX iu ON t USING btree (u)")
db.put_many([("t/%d" % i, json.dumps({"_collection": "t", "v": i % 2, "u": i})) for i in range(n)])
db.put_many([("u/%d" % i, json.dumps({"_collection": "u"})) for i in range(max(1, n // 100))])
db.link_many([("h/hub", "t/%d" % i, "o") for i in range(n)])
db.link_many([("t/%d" % i, "h/hub", "o") for i in range(0, n, 2)])
db.link_many([("t/%d" % i, "u/%d" % (i // 100), "p") for i in range(0, n, 10)])
out = {}
for name, sql in queries:
    db.query(sql)
    ts = []
    for _ in range(runs):
        t = time.perf_counter(); db.query(sql); ts.append(time.perf_counter() - t)
    out[name] = min(ts)
t = time.perf_counter(); db.execute(sys.argv[4]); out[sys.argv[4]] = time.perf_counter() - t
print(json.dumps(out))
'''


def run(n, runs):
    r = subprocess.run([sys.executable, "-c", CHILD, str(n), str(runs), json.dumps(QUERIES), DELETE],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main():
    a = args(10000, runs=4, sizes=3)
    sizes = [a.n * 10 ** k for k in range(a.sizes)]
    got = {n: run(n, a.runs) for n in sizes}
    for name in [q for q, _ in QUERIES] + [DELETE]:
        parts = [f"{name:28s}"]
        for k, n in enumerate(sizes):
            t = got[n][name]
            parts.append(f"N={n:8d} {t * 1e3:9.2f} ms {t * 1e9 / n:7.0f} ns/edge")
            if k:
                prev = got[sizes[k - 1]][name]
                parts.append(f"x{t / prev if prev > 0 else float('nan'):5.1f}")
        print("  ".join(parts), flush=True)


if __name__ == "__main__":
    main()
