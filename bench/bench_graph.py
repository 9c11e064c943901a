"""Graph workload: MATCH patterns on quendal against the standard library's sqlite3 and Kuzu.

One random graph (seeded): --n `people` nodes with an `age`, --edges random `knows` edges
(parallel edges and self-loops left in). It is built in memory three times: quendal with
put_many/link_many; sqlite3 as nodes(id INTEGER PRIMARY KEY, age) and edges(src, dst) with an
index each way, asked with joins and a recursive CTE; Kuzu as a node table and a rel table,
asked in Cypher. Every query is prepared once and run with parameters on each side (sqlite3's
statement cache, Kuzu's prepare, quendal's prepare/query_prepared). Kuzu runs with its default
worker threads; sqlite3 and quendal run on the calling thread.

Workloads, --starts start nodes each (the whole graph for the last):
- the 1-hop neighbours of a start whose age is over a bound;
- the number of 2-hop and of 3-hop walks from a start;
- the distinct nodes reachable from a start within 3 hops;
- the number of edges whose source and target ages both pass a filter, over the whole graph;
- the number of 2-hop walks over the whole graph;
- the ten highest in-degrees (GROUP BY the end node, ORDER BY the count, LIMIT 10).

After them, a block of its own: the length and the node list of a shortest path for 100 random
pairs, against networkx (shortest_path_length, shortest_path; also the oracle of the lengths)
and Kuzu (* SHORTEST, lengths).

Each side's answers are checked against a plain-Python walk over the same edge list (walk
semantics: an edge may be taken again, parallel edges count apart). Times cover running the
queries and fetching their rows, best of --runs; per-start rates are queries per second, the
whole-graph rate is edges per second. Each ratio (> 1: quendal is faster) is printed against
the target it is held to. While quendal's MATCH raises "not available", its side of each
workload says so and the peers are still timed and checked.
"""
import collections
import json
import os
import random
import sqlite3
import sys
import tempfile
import warnings

import kuzu
import networkx as nx

import quendal
from common import args, best, report_rates, timed

END_AGE = 50                  # 1-hop: end node older than this
SOURCE_AGE, TARGET_AGE = 60, 30  # whole graph: source older than the first, target younger than the second


# Each workload: name, whether it runs once per start, the form of one answer, its query on each
# side, its parameters (Kuzu's by name), and the least ratio it is held to against each peer.
WORKLOADS = [
    {
        "name": "1-hop neighbours, end filter",
        "per_start": True,
        "answer": "keys",
        "quendal": "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND b.age > $2",
        "sqlite3": "SELECT e.dst FROM edges e JOIN nodes b ON b.id = e.dst WHERE e.src = ? AND b.age > ?",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people) WHERE a.id = $start AND b.age > $age RETURN b.id",
        "params": lambda start: (start, END_AGE),
        "kuzu_names": ("start", "age"),
        "targets": {"sqlite3": 1.0, "kuzu": 10.0},
    },
    {
        "name": "2-hop walk count",
        "per_start": True,
        "answer": "count",
        "depth": 2,
        "quendal": "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) WHERE a._key = $1",
        "sqlite3": "SELECT COUNT(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst WHERE e1.src = ?",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people)-[:knows]->(c:people) WHERE a.id = $start RETURN count(*)",
        "params": lambda start: (start,),
        "kuzu_names": ("start",),
        "targets": {"sqlite3": 2.0, "kuzu": 10.0},
    },
    {
        "name": "3-hop walk count",
        "per_start": True,
        "answer": "count",
        "depth": 3,
        "quendal": "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(d) "
                   "WHERE a._key = $1",
        "sqlite3": "SELECT COUNT(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst JOIN edges e3 ON e3.src = e2.dst "
                   "WHERE e1.src = ?",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people)-[:knows]->(c:people)-[:knows]->(d:people) "
                "WHERE a.id = $start RETURN count(*)",
        "params": lambda start: (start,),
        "kuzu_names": ("start",),
        "targets": {"sqlite3": 10.0, "kuzu": 10.0},
    },
    {
        "name": "reach within 3 hops",
        "per_start": True,
        "answer": "set",
        "quendal": "SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1",
        # UNION keeps each (node, depth) once, so every level is expanded from distinct nodes.
        "sqlite3": "WITH RECURSIVE r(id, depth) AS (SELECT dst, 1 FROM edges WHERE src = ?1 "
                   "UNION SELECT e.dst, r.depth + 1 FROM r JOIN edges e ON e.src = r.id WHERE r.depth < 3) "
                   "SELECT DISTINCT id FROM r",
        "kuzu": "MATCH (a:people)-[:knows*1..3]->(c:people) WHERE a.id = $start RETURN DISTINCT c.id",
        "params": lambda start: (start,),
        "kuzu_names": ("start",),
        "targets": {"sqlite3": 10.0, "kuzu": 10.0},
    },
    {
        "name": "1-hop count, ends filtered",
        "per_start": False,
        "answer": "count",
        "quendal": "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) WHERE a.age > $1 AND b.age < $2",
        "sqlite3": "SELECT COUNT(*) FROM edges e JOIN nodes a ON a.id = e.src JOIN nodes b ON b.id = e.dst "
                   "WHERE a.age > ? AND b.age < ?",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people) WHERE a.age > $age AND b.age < $age2 RETURN count(*)",
        "params": lambda _: (SOURCE_AGE, TARGET_AGE),
        "kuzu_names": ("age", "age2"),
        "targets": {"sqlite3": 2.0, "kuzu": 1.0},
    },
    {
        "name": "2-hop walk count",
        "per_start": False,
        "answer": "count",
        "depth": 2,
        "quendal": "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)",
        "sqlite3": "SELECT COUNT(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people)-[:knows]->(c:people) RETURN count(*)",
        "params": lambda _: (),
        "kuzu_names": (),
        "targets": {"sqlite3": 20.0, "kuzu": 1.0},
    },
    {
        # Ties make the nodes ambiguous: the answer is the ten counts.
        "name": "top 10 by in-degree",
        "per_start": False,
        "answer": "top",
        "quendal": "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b._key "
                   "ORDER BY n DESC LIMIT 10",
        "sqlite3": "SELECT dst, COUNT(*) AS n FROM edges GROUP BY dst ORDER BY n DESC LIMIT 10",
        "kuzu": "MATCH (a:people)-[:knows]->(b:people) RETURN b.id, count(*) AS n ORDER BY n DESC LIMIT 10",
        "params": lambda _: (),
        "kuzu_names": (),
        "targets": {"sqlite3": 2.0, "kuzu": 5.0},
    },
]


def make_graph(n, edges, seed):
    rng = random.Random(seed)
    ages = [rng.randrange(100) for _ in range(n)]
    links = [(rng.randrange(n), rng.randrange(n)) for _ in range(edges)]
    return ages, links


# ---- the plain-Python reference: walks over the adjacency lists.

def reference(w, ages, out, links, start):
    if w["answer"] == "top":
        return sorted(collections.Counter(d for _, d in links).values(), reverse=True)[:10]
    if not w["per_start"] and "depth" not in w:
        return sum(1 for s, d in links if ages[s] > SOURCE_AGE and ages[d] < TARGET_AGE)
    if w["answer"] == "keys":
        return sorted(d for d in out[start] if ages[d] > END_AGE)
    if w["answer"] == "count":
        walks = {start: 1} if w["per_start"] else dict.fromkeys(range(len(out)), 1)
        for _ in range(w["depth"]):
            step = collections.Counter()
            for v, c in walks.items():
                for d in out[v]:
                    step[d] += c
            walks = step
        return sum(walks.values())
    level, seen = {start}, set()
    for _ in range(3):
        level = {d for v in level for d in out[v]}
        seen |= level
    return sorted(seen)


# ---- building each side.

def build_quendal(ages, links):
    db = quendal.DB()
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people", "age": a})) for i, a in enumerate(ages)])
    db.link_many([(f"people/p{s}", f"people/p{d}", "knows") for s, d in links])
    return db


def build_sqlite(ages, links):
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, age INTEGER)")
    sq.execute("CREATE TABLE edges (src INTEGER, dst INTEGER)")
    sq.executemany("INSERT INTO nodes VALUES (?, ?)", enumerate(ages))
    sq.executemany("INSERT INTO edges VALUES (?, ?)", links)
    sq.execute("CREATE INDEX edges_out ON edges (src, dst)")
    sq.execute("CREATE INDEX edges_in ON edges (dst, src)")
    sq.commit()
    sq.execute("ANALYZE")
    return sq


def build_kuzu(ages, links):
    kz = kuzu.Database(":memory:")
    conn = kuzu.Connection(kz)
    conn.execute("CREATE NODE TABLE people (id INT64, age INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE knows (FROM people TO people)")
    with tempfile.TemporaryDirectory() as tmp:
        nodes_csv, edges_csv = os.path.join(tmp, "nodes.csv"), os.path.join(tmp, "edges.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{i},{a}\n" for i, a in enumerate(ages))
        with open(edges_csv, "w") as f:
            f.writelines(f"{s},{d}\n" for s, d in links)
        conn.execute(f"COPY people FROM '{nodes_csv}' (header=false)")
        conn.execute(f"COPY knows FROM '{edges_csv}' (header=false)")
    return kz, conn


# ---- running one workload on each side: a timed run returns raw results, read_quendal and
# read_rows turn them into answers afterwards, so decoding stays out of the times.

def param_rows(w, starts, key=lambda s: s):
    """One parameter tuple per query: per start (the start as key(start)), or one for the whole graph."""
    return [w["params"](key(s)) for s in starts] if w["per_start"] else [w["params"](None)]


def run_quendal(db, w, starts):
    stmt, query = db.prepare(w["quendal"]), db.query_prepared
    rows = [list(p) for p in param_rows(w, starts, lambda s: f"p{s}")]
    return lambda: [query(stmt, p) for p in rows]


def read_quendal(w, hits):
    if w["answer"] == "top":
        return [json.loads(h.payload)["n"] for h in hits]
    if w["answer"] == "count":
        return json.loads(hits[0].payload)["n"]
    return sorted(int(json.loads(h.payload)["k"][1:]) for h in hits)


def run_sqlite(sq, w, starts):
    cur, sql, rows = sq.cursor(), w["sqlite3"], param_rows(w, starts)
    return lambda: [cur.execute(sql, p).fetchall() for p in rows]


def run_kuzu(conn, w, starts):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a prepared statement is the point here
        stmt = conn.prepare(w["kuzu"])
    rows = [dict(zip(w["kuzu_names"], p)) for p in param_rows(w, starts)]
    return lambda: [conn.execute(stmt, p).get_all() for p in rows]


def read_rows(w, rows):
    """sqlite3's and Kuzu's rows (one column; the count second for "top") as one answer."""
    if w["answer"] == "top":
        return [row[1] for row in rows]
    if w["answer"] == "count":
        return rows[0][0]
    return sorted(row[0] for row in rows)


def differences(w, got, want, starts):
    """The first few places where `got` differs from `want`, as text."""
    labels = [f"start p{s}" for s in starts] if w["per_start"] else ["whole graph"]
    out = []
    for label, g, r in zip(labels, got, want):
        if g != r:
            text = lambda v: str(v) if len(str(v)) <= 80 else f"{len(v)} items"
            out.append(f"{label}: got {text(g)}, want {text(r)}")
    return out[:3]


# ---- shortest paths for random pairs: a block of its own after the MATCH workloads.

SHORTEST_PAIRS = 100
SHORTEST_LENGTH = {
    "quendal": "SELECT length(r) AS n FROM MATCH SHORTEST (a:people)-[r*]->(b:people) WHERE a._key = $1 AND b._key = $2",
    "kuzu": "MATCH (a:people)-[r:knows* SHORTEST 1..30]->(b:people) WHERE a.id = $s AND b.id = $t RETURN length(r)",
}
SHORTEST_NODES = "SELECT nodes(r) AS p FROM MATCH SHORTEST (a:people)-[r*]->(b:people) WHERE a._key = $1 AND b._key = $2"


def shortest_paths(db, conn, n, links, seed, runs):
    """Length and node list of a shortest path for random pairs of distinct nodes: quendal against
    networkx (length and node list) and Kuzu (length). Lengths must agree; a node list must be a
    chain of edges of that length (several shortest paths may tie). Returns the failures."""
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from(links)
    rng = random.Random(seed + 2)
    pairs = [tuple(rng.sample(range(n), 2)) for _ in range(SHORTEST_PAIRS)]
    failures = []

    def nx_length(s, t):
        try:
            return nx.shortest_path_length(g, s, t)
        except nx.NetworkXNoPath:
            return None

    def nx_path(s, t):
        try:
            return nx.shortest_path(g, s, t)
        except nx.NetworkXNoPath:
            return None

    def check(name, side, got, want):
        for (s, t), g_, w in zip(pairs, got, want):
            if g_ != w:
                failures.append(f"{name}: {side} p{s} -> p{t}: got {g_}, want {w}")
                return

    def chain_length(path):
        """The path's edge count when it is a chain of edges, else the path itself (a mismatch)."""
        if path is None:
            return None
        return len(path) - 1 if all(g.has_edge(x, y) for x, y in zip(path, path[1:])) else path

    params = [[f"p{s}", f"p{t}"] for s, t in pairs]
    t_nx, want = best(lambda: [nx_length(s, t) for s, t in pairs], runs)

    stmt = db.prepare(SHORTEST_LENGTH["quendal"])
    t_q, hits = best(lambda: [db.query_prepared(stmt, p) for p in params], runs)
    check("shortest length", "quendal", [json.loads(h[0].payload)["n"] if h else None for h in hits], want)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        kstmt = conn.prepare(SHORTEST_LENGTH["kuzu"])
    t_k, krows = best(lambda: [conn.execute(kstmt, {"s": s, "t": t}).get_all() for s, t in pairs], runs)
    check("shortest length", "kuzu", [r[0][0] if r else None for r in krows], want)
    report_rates(f"shortest-path length x{len(pairs)}", len(pairs), t_q,
                 {"networkx": (t_nx, 1.0, ">=1x"), "kuzu": (t_k, 10.0, ">=10x")})

    t_nx, paths = best(lambda: [nx_path(s, t) for s, t in pairs], runs)
    check("shortest node list", "networkx", [chain_length(p) for p in paths], want)
    stmt = db.prepare(SHORTEST_NODES)
    t_q, hits = best(lambda: [db.query_prepared(stmt, p) for p in params], runs)
    got = [[int(x[len("people/p"):]) for x in json.loads(h[0].payload)["p"]] if h else None for h in hits]
    check("shortest node list", "quendal", [chain_length(p) for p in got], want)
    check("shortest node list ends", "quendal", [(p[0], p[-1]) if p else None for p in got],
          [(s, t) if w is not None else None for (s, t), w in zip(pairs, want)])
    report_rates(f"shortest-path node list x{len(pairs)}", len(pairs), t_q, {"networkx": (t_nx, 1.0, ">=1x")})
    return failures


def main():
    opt = args(100_000, edges=1_000_000, starts=200, seed=12, runs=3)
    ages, links = make_graph(opt.n, opt.edges, opt.seed)
    starts = random.Random(opt.seed + 1).sample(range(opt.n), min(opt.starts, opt.n))
    out = [[] for _ in range(opt.n)]
    for s, d in links:
        out[s].append(d)
    print(f"{opt.n} nodes, {opt.edges} edges, {len(starts)} starts; best of {opt.runs} runs", flush=True)

    t_q, db = timed(lambda: build_quendal(ages, links))
    t_s, sq = timed(lambda: build_sqlite(ages, links))
    t_k, (kz, conn) = timed(lambda: build_kuzu(ages, links))
    print(f"{'build':<34} quendal {t_q:.2f} s  sqlite3 {t_s:.2f} s  kuzu {t_k:.2f} s", flush=True)

    failures = []
    for w in WORKLOADS:
        name = f"{w['name']} x{len(starts)}" if w["per_start"] else f"{w['name']} (all)"
        count = len(starts) if w["per_start"] else len(links)
        want = [reference(w, ages, out, links, s) for s in (starts if w["per_start"] else [None])]

        peers = {}
        for peer, run in (("sqlite3", run_sqlite(sq, w, starts)), ("kuzu", run_kuzu(conn, w, starts))):
            t, rows = best(run, opt.runs)
            got = [read_rows(w, r) for r in rows]
            for line in differences(w, got, want, starts):
                failures.append(f"{name}: {peer} {line}")
            peers[peer] = (t, w["targets"][peer], f">={w['targets'][peer]:g}x")

        try:
            t, hits = best(run_quendal(db, w, starts), opt.runs)
        except OSError as e:
            rate = lambda t: f"{count / t if t > 0 else float('inf'):11,.0f}/s"
            shown = "MATCH not available" if "not available" in str(e) else f"error: {e}"
            if not shown.startswith("MATCH"):
                failures.append(f"{name}: quendal raised {e}")
            print(f"{name:<34} quendal: {shown}  " + "  ".join(f"{p} {rate(v[0])}" for p, v in peers.items()),
                  flush=True)
            continue
        got = [read_quendal(w, h) for h in hits]
        for line in differences(w, got, want, starts):
            failures.append(f"{name}: quendal {line}")
        report_rates(name, count, t, peers)

    failures += shortest_paths(db, conn, opt.n, links, opt.seed, opt.runs)

    db.close()
    sq.close()
    conn.close()
    kz.close()
    if failures:
        print("answers differ from the plain-Python walk:", *failures, sep="\n  ", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
