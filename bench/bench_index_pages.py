"""Indexed filters under a LIMIT, and ANDs of two indexed filters, at --n rows and 10x that.

A table with a btree (or hash) on `a` (ten values), a btree on the unique `u` and a gin on `s`. A page of an
indexed filter should cost about the page at every size, as the unindexed scan does, and an AND
should cost the same in either order. Each figure is the best of --runs calls, in ms, at n and
10n, with the ratio (target: under 3x for 10x the rows).

Measured on a shared 8-core machine, best of 5 (ms at 20k -> 200k rows), btree on `a`:

    query                                      before            after
    a = 3 LIMIT 10                             0.20 -> 3.2       0.066 -> 0.061
    a >= 3 LIMIT 10                            1.7  -> 25.5      0.023 -> 0.022
    a IN (3, 4) LIMIT 10                       0.66 -> 11.9      0.023 -> 0.023
    a BETWEEN 3 AND 4 LIMIT 10                 0.38 -> 7.8       0.023 -> 0.023
    a = 3 AND u = 73                           0.52 -> 8.7       0.013 -> 0.013
    u = 73 AND a = 3                           0.013 -> 0.013    0.013 -> 0.013
    a = 3 AND u >= 73 AND u < 74               0.60 -> 10.5      0.017 -> 0.018
    MATCH (x:t) WHERE x.a = 3 AND x.u = 73     0.084 -> 0.69     0.021 -> 0.021
    (hash on `a`: the same shape; a = 3 LIMIT 10 was 0.13 -> 1.5, now 0.063 -> 0.065)
    gin LIKE '%xyz5%' LIMIT 10 over `s` = "xyz<i>"  0.068 -> 0.77      0.018 -> 0.020

A lone-node MATCH under a LIMIT walked every start, with or without the index; it now stops at the page
(ms at 20k -> 200k rows, btree / no index):

    query                                      before                  after
    MATCH (x:t) WHERE x.a = 3 LIMIT 10         6.5 -> 111 / 10 -> 130  0.21 -> 0.51 / 0.21 -> 0.30
    MATCH (x:t {a: 3}) LIMIT 10                6.6 -> 94 / 11 -> 129   0.21 -> 0.47 / 0.21 -> 0.32
    MATCH (x:t) RETURN x.a LIMIT 10            53 -> 783 / 66 -> 759   0.17 -> 0.39 / 0.17 -> 0.32
    MATCH (a:t)-[:r]->(b) LIMIT 10             (already stopped at the page: 0.03 -> 0.09)

`ORDER BY a LIMIT 10` over ten tied values looks up the member position of every id of the first run
of equal values (ties go in scan order, which only those positions give) until such lookups add up
to the collection's size, about ten calls here, after which the members in index order are kept and
a page costs the page (0.02 ms). Those first calls now load each node's entry ahead of its lookup:
0.15 -> 1.7 ms before, 0.08 -> 1.0 ms after (20k -> 200k rows). Still linear in the run's ids, not
in k: a page of the k first positions of a run needs every position of the run, and positions are
kept per node, not per index entry. `a = 3 LIMIT 10 OFFSET 50` takes the member-order page:
0.13 -> 0.20 ms.

An AND of the btree on `a` with a BM25, SEARCH, shape or gin LIKE condition read the whole `a = 7` group
when the btree condition came first; LIKE, ILIKE and NOT pages read the whole table (ms at 20k -> 200k
rows, best of 5):

    query                                          before            after
    a = 7 AND BM25(body, 'rareword') > 0           0.24 -> 4.4-5.0   0.029 -> 0.021
    a = 7 AND SEARCH('rareword')                   0.34 -> 7.0-9.2   0.019 -> 0.019
    a = 7 AND ST_Intersects(g, <small box>)        0.15 -> 3.8-6.4   0.068 -> 0.039
    a = 7 AND s LIKE '%zqxj%' (either order)       0.14 -> 3.8-6.1   0.031 -> 0.016
    (the other orders: 0.015-0.04 before, the same as the first order after)
    w LIKE 'w3%' LIMIT 10                          6.7 -> 63-67      0.115 -> 0.098
    w ILIKE 'W3%' LIMIT 10                         8-12 -> 80-150    0.141 -> 0.115
    NOT (b = 3) LIMIT 10                           6.5 -> 54-69      0.035 -> 0.032
    a = 3 AND w LIKE 'w%' LIMIT 10                 0.67-0.96 -> 11.5-23   0.109 -> 0.096
    a = 7 ORDER BY ST_DISTANCE(g, POINT(10 10)) LIMIT 1   7.5-10 -> 87-138   0.124 -> 0.182

(The figures are those of the cost-growth repros, whose tables match the one built here.) The walk
for the nearest rows tests the filters on each row it meets; a filter whose index answer is small
gives the sort its rows instead.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import args  # noqa: E402
from quendal import DB  # noqa: E402

QUERIES = [
    "SELECT _key FROM t WHERE a = 3 LIMIT 10",
    "SELECT _key FROM t WHERE a >= 3 LIMIT 10",
    "SELECT _key FROM t WHERE a IN (3, 4) LIMIT 10",
    "SELECT _key FROM t WHERE a BETWEEN 3 AND 4 LIMIT 10",
    "SELECT _key FROM t WHERE a = 3 LIMIT 10 OFFSET 50",
    "SELECT _key FROM t WHERE a = 3 AND u = 73",
    "SELECT _key FROM t WHERE u = 73 AND a = 3",
    "SELECT _key FROM t WHERE a = 3 AND u >= 73 AND u < 74",
    "SELECT x._key FROM MATCH (x:t) WHERE x.a = 3 AND x.u = 73",
    "SELECT x._key FROM MATCH (x:t {a: 3, u: 73})",
    "SELECT _key FROM t WHERE s LIKE '%xyz5%' LIMIT 10",
    "SELECT x._key FROM MATCH (x:t) WHERE x.a = 3 LIMIT 10",
    "SELECT x._key FROM MATCH (x:t {a: 3}) LIMIT 10",
    "SELECT x.a FROM MATCH (x:t) LIMIT 10",
    "SELECT _key FROM t ORDER BY a LIMIT 10",
]

BOX = "POLYGON((9.9 9.9, 10.1 9.9, 10.1 10.1, 9.9 10.1, 9.9 9.9))"
# An AND of the btree on `a` with a text or shape condition, in both orders (the answer is the
# one row 77), and LIKE, ILIKE and NOT pages that a tenth of the rows fill.
TEXT_QUERIES = [q for other in ("BM25(body, 'rareword') > 0", "SEARCH('rareword')", f"ST_Intersects(g, {BOX})",
                                "s LIKE '%zqxj%'")
                for q in (f"SELECT _key FROM t WHERE a = 7 AND {other}", f"SELECT _key FROM t WHERE {other} AND a = 7")] + [
    "SELECT _key FROM t WHERE w LIKE 'w3%' LIMIT 10",
    "SELECT _key FROM t WHERE w ILIKE 'W3%' LIMIT 10",
    "SELECT _key FROM t WHERE NOT (b = 3) LIMIT 10",
    "SELECT _key FROM t WHERE a = 3 AND w LIKE 'w%' LIMIT 10",
    "SELECT _key FROM t WHERE a = 7 ORDER BY ST_DISTANCE(g, POINT(10 10)) LIMIT 1",
]


def best_ms(fn, runs):
    b = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t)
    return b * 1e3


def table(n, kind, text=False):
    db = DB()
    db.execute(f"CREATE INDEX ia ON t USING {kind} (a)")
    db.execute("CREATE INDEX iu ON t USING btree (u)")
    db.execute("CREATE INDEX ig ON t USING gin (s)")
    if text:
        for ix in ("bm25 (body)", "search (body)", "spatial (g)"):
            db.execute("CREATE INDEX ON t USING " + ix)

    def doc(i):
        d = {"_collection": "t", "a": i % 10, "u": i, "s": f"xyz{i}"}
        if text:
            d.update(b=i % 10, w=f"w{i % 10}", body=f"w{i % 2000}" + (" rareword" if i == 77 else ""),
                     g=[10.0, 10.0] if i == 77 else [-170 + (i % 3000) * 0.11, -70 + (i // 3000) * 0.2])
            if i == 77:
                d["s"] += "zqxj"
        return d

    db.put_many([(f"t/{i}", json.dumps(doc(i))) for i in range(n)])
    return db


def compare(small, large, queries, runs):
    for q in queries:
        s = best_ms(lambda: small.query(q), runs)
        big = best_ms(lambda: large.query(q), runs)
        print(f"  {q:60s} {s:8.3f} -> {big:8.3f}  ({big / s:5.1f}x)")


def main():
    a = args(20000, runs=5)
    for kind in ("btree", "hash"):
        small, large = table(a.n, kind), table(a.n * 10, kind)
        print(f"{kind} on a: ms at {a.n} -> {a.n * 10} rows")
        compare(small, large, QUERIES, a.runs)
    small, large = table(a.n, "btree", True), table(a.n * 10, "btree", True)
    print(f"btree on a with text and shape conditions: ms at {a.n} -> {a.n * 10} rows")
    compare(small, large, TEXT_QUERIES, a.runs)


if __name__ == "__main__":
    main()
