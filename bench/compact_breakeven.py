"""What the compact adjacency saves a reach query, beside what building it costs.

Run after building: PYTHONPATH=build python3 bench/compact_breakeven.py [nodes] [edges] [starts]
On bench_graph's graph (random `knows` edges, one type) it times the reach query of
bench_graph over `starts` start nodes on the plain lists and again once the compact form is
current, counts the reads the plain walk reports (list entries plus node lookups: one per
list probed and one per key read), and prints the saving per read. build/compact_micro
prints the build time; their ratio is the break-even read count the build waits for.
"""
import json
import random
import sys
import time

import quendal

n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
m = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
nstarts = int(sys.argv[3]) if len(sys.argv) > 3 else 200
rng = random.Random(7)
links = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
out = [[] for _ in range(n)]
for s, d in links:
    out[s].append(d)
starts = [rng.randrange(n) for _ in range(nstarts)]
REACH = "SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1"


def reads(start):
    """What the plain walk counts for one start: per depth its list probes and entries, then one lookup per key."""
    seen, frontier, total = set(), [start], 0
    for _ in range(3):
        grown = []
        total += len(frontier)
        for v in frontier:
            total += len(out[v])
            for d in out[v]:
                if d not in seen:
                    seen.add(d)
                    grown.append(d)
        frontier = grown
    return total + len(seen)


def run(db, stmt):
    t = time.perf_counter()
    for s in starts:
        db.query_prepared(stmt, [f"p{s}"])
    return time.perf_counter() - t


def fresh():
    db = quendal.DB()
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people", "age": i % 90})) for i in range(n)])
    db.link_many([(f"people/p{s}", f"people/p{d}", "knows") for s, d in links])
    return db, db.prepare(REACH)


units = sum(reads(s) for s in starts)
# Plain: each run on a fresh database, before the reads add up to a build.
plain = []
for _ in range(3):
    db, stmt = fresh()
    plain.append(min(run(db, stmt) for _ in range(2)))
# Compact: a whole-graph count builds the form, then the same runs read it.
db, stmt = fresh()
db.query("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)")
compact = min(run(db, stmt) for _ in range(5))
saving = min(plain) - compact
print(f"{nstarts} starts: plain {min(plain) * 1e3:.1f} ms, compact {compact * 1e3:.1f} ms, "
      f"saving {saving * 1e3:.1f} ms over {units} counted reads = {saving / units * 1e9:.1f} ns per read")
