"""Field-index workload: queries that an index on the field can answer, on quendal with btree and
hash indexes against the standard library's sqlite3 (JSON text with an expression index on
json_extract of every indexed field) and DuckDB (the same documents as a typed table).

One set of --n documents (seeded) in collection `items`: `cat` (2,000 values, so one value is
0.05% of the documents; hash index), `price` (a float, btree), `qty` (an integer, btree) and
`city` (50 values, btree), plus a `name` that no index covers.

Workloads, each a prepared query run --reps times with random parameters (the GROUP BY once):
- equality on `cat`;
- a narrow range of `price` (about 0.05% of the documents);
- `cat` equality ANDed with a `qty` range;
- ORDER BY `price` LIMIT 10, ascending and descending, and with OFFSET 1000;
- GROUP BY `city` with COUNT(*), AVG(price) and MAX(price), with COUNT(*) alone, and with SUM and
  AVG of `qty`.

The GROUP BY workloads are also timed on a twin collection `plain` of the same documents without
indexes, where every payload is read: the grouping from the indexes against that (target 2x).

Every answer is fetched into Python and compared across the three (as sorted rows; ordered
rows in order). Times are the best of --runs; ratios > 1 mean quendal is faster, each printed
against its target: at least 2x sqlite3 everywhere, ahead of DuckDB on equality, range and
ORDER BY LIMIT (the GROUP BY against DuckDB is reported, not held to a target).

At the end the spatial index workloads of index_spatial.py run when that module is present.
"""
import json
import random
import sqlite3
import sys
import tempfile

import duckdb

import quendal
from common import args, best, report_against

CATS = 2000
CITIES = 50
PRICE_MAX = 100_000.0


def make_docs(n, rng):
    return [
        {
            "_collection": "items",
            "_key": f"i{i}",
            "cat": f"c{rng.randrange(CATS)}",
            "price": round(rng.uniform(0, PRICE_MAX), 2),
            "qty": rng.randrange(1000),
            "city": f"city{rng.randrange(CITIES)}",
            "name": f"item {i}",
        }
        for i in range(n)
    ]


def canon(rows, ordered):
    rows = [tuple(round(v, 6) if isinstance(v, float) else v for v in r) for r in rows]
    return rows if ordered else sorted(rows, key=repr)


def main():
    opts = args(200_000, reps=200, runs=5, seed=7)
    n, reps = opts.n, opts.reps
    rng = random.Random(opts.seed)
    docs = make_docs(n, rng)
    pairs = [(f"items/{d['_key']}", json.dumps(d)) for d in docs]

    db = quendal.DB()
    db.put_many(pairs)
    db.put_many([(f"plain/{d['_key']}", json.dumps({**d, "_collection": "plain"})) for d in docs])
    db.execute("CREATE INDEX ON items USING hash (cat)")
    for f in ("price", "qty", "city"):
        db.execute(f"CREATE INDEX ON items USING btree ({f})")

    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE items (slug TEXT, body TEXT)")
    sq.executemany("INSERT INTO items VALUES (?, ?)", pairs)
    for f in ("cat", "price", "qty", "city"):
        sq.execute(f"CREATE INDEX items_{f} ON items (json_extract(body, '$.{f}'))")
    sq.commit()

    dk = duckdb.connect()
    with tempfile.NamedTemporaryFile("w", suffix=".json") as tmp:
        tmp.write("\n".join(text for _, text in pairs))
        tmp.flush()
        dk.execute("CREATE TABLE items (_key VARCHAR, cat VARCHAR, price DOUBLE, qty BIGINT, city VARCHAR, name VARCHAR)")
        dk.execute(f"INSERT INTO items SELECT _key, cat, price, qty, city, name "
                   f"FROM read_json('{tmp.name}', format = 'newline_delimited')")
    for f in ("cat", "price", "qty", "city"):
        dk.execute(f"CREATE INDEX items_{f} ON items ({f})")

    j = "json_extract(body, '$.{}')".format
    width = PRICE_MAX * 0.0005
    prng = random.Random(opts.seed + 1)
    cats = [f"c{prng.randrange(CATS)}" for _ in range(reps)]
    lows = [round(prng.uniform(0, PRICE_MAX - width), 2) for _ in range(reps)]
    qtys = [prng.randrange(1000) for _ in range(reps)]
    # name, rows ordered?, params per rep (None: run once), quendal, sqlite3, duckdb, DuckDB target
    workloads = [
        ("equality (0.05%)", False, [(c,) for c in cats],
         "SELECT _key, price FROM items WHERE cat = $1",
         f"SELECT {j('_key')}, {j('price')} FROM items WHERE {j('cat')} = ?",
         "SELECT _key, price FROM items WHERE cat = ?", 1.0),
        ("narrow range (0.05%)", False, [(lo, lo + width) for lo in lows],
         "SELECT _key, price FROM items WHERE price >= $1 AND price < $2",
         f"SELECT {j('_key')}, {j('price')} FROM items WHERE {j('price')} >= ? AND {j('price')} < ?",
         "SELECT _key, price FROM items WHERE price >= ? AND price < ?", 1.0),
        ("two indexed conditions (AND)", False, [(c, q) for c, q in zip(cats, qtys)],
         "SELECT _key, qty FROM items WHERE cat = $1 AND qty >= $2",
         f"SELECT {j('_key')}, {j('qty')} FROM items WHERE {j('cat')} = ? AND {j('qty')} >= ?",
         "SELECT _key, qty FROM items WHERE cat = ? AND qty >= ?", None),
        ("ORDER BY price LIMIT 10", True, [()] * reps,
         "SELECT _key, price FROM items ORDER BY price LIMIT 10",
         f"SELECT {j('_key')}, {j('price')} FROM items ORDER BY {j('price')} LIMIT 10",
         "SELECT _key, price FROM items ORDER BY price LIMIT 10", 1.0),
        ("ORDER BY price DESC LIMIT 10", True, [()] * reps,
         "SELECT _key, price FROM items ORDER BY price DESC LIMIT 10",
         f"SELECT {j('_key')}, {j('price')} FROM items ORDER BY {j('price')} DESC LIMIT 10",
         "SELECT _key, price FROM items ORDER BY price DESC LIMIT 10", 1.0),
        ("ORDER BY price LIMIT 10 OFFSET 1000", True, [()] * reps,
         "SELECT _key, price FROM items ORDER BY price LIMIT 10 OFFSET 1000",
         f"SELECT {j('_key')}, {j('price')} FROM items ORDER BY {j('price')} LIMIT 10 OFFSET 1000",
         "SELECT _key, price FROM items ORDER BY price LIMIT 10 OFFSET 1000", 1.0),
        ("GROUP BY city COUNT/AVG/MAX", False, None,
         "SELECT city, COUNT(*) AS n, AVG(price) AS a, MAX(price) AS m FROM items GROUP BY city",
         f"SELECT {j('city')}, COUNT(*), AVG({j('price')}), MAX({j('price')}) FROM items GROUP BY {j('city')}",
         "SELECT city, COUNT(*), AVG(price), MAX(price) FROM items GROUP BY city", None),
        ("GROUP BY city COUNT(*)", False, None,
         "SELECT city, COUNT(*) AS n FROM items GROUP BY city",
         f"SELECT {j('city')}, COUNT(*) FROM items GROUP BY {j('city')}",
         "SELECT city, COUNT(*) FROM items GROUP BY city", None),
        ("GROUP BY city SUM/AVG", False, None,
         "SELECT city, SUM(qty) AS s, AVG(qty) AS a FROM items GROUP BY city",
         f"SELECT {j('city')}, SUM({j('qty')}), AVG({j('qty')}) FROM items GROUP BY {j('city')}",
         "SELECT city, SUM(qty), AVG(qty) FROM items GROUP BY city", None),
    ]

    print(f"{n} documents; {reps} queries per workload (GROUP BY: one); best of {opts.runs} runs")
    for name, ordered, params, q_sql, s_sql, d_sql, duck_target in workloads:
        stmt = db.prepare(q_sql)
        cols = [c.strip().split(" AS ")[-1] for c in q_sql.split(" FROM ")[0][len("SELECT "):].split(",")]
        cols = [{"COUNT(*)": "n"}.get(c, c) for c in cols]
        plist = params if params is not None else [()]

        def ours():
            return [[h.payload for h in db.query_prepared(stmt, list(p))] for p in plist]

        def lite():
            return [sq.execute(s_sql, p).fetchall() for p in plist]

        def duck():
            return [dk.execute(d_sql, list(p)).fetchall() for p in plist]

        t_q, a_q = best(ours, opts.runs)
        if "GROUP BY" in name:
            # The same grouping over the twin without indexes reads every payload.
            plain = db.prepare(q_sql.replace("FROM items", "FROM plain"))
            t_p, a_p = best(lambda: [[h.payload for h in db.query_prepared(plain, [])]], opts.runs)
            if a_p != a_q:
                raise SystemExit(f"{name}: the grouping from the indexes differs from the payloads'")
        # Decoding the rows is left out of the time, as the peers' rows come decoded.
        a_q = [[tuple(json.loads(text).get(c) for c in cols) for text in a] for a in a_q]
        t_s, a_s = best(lite, opts.runs)
        t_d, a_d = best(duck, opts.runs)
        for k, (x, y, z) in enumerate(zip(a_q, a_s, a_d)):
            if not (canon(x, ordered) == canon(y, ordered) == canon(z, ordered)):
                raise SystemExit(f"{name}: answers differ for parameters {plist[k]}:\n"
                                 f" quendal {canon(x, ordered)[:5]}\n sqlite3 {canon(y, ordered)[:5]}\n"
                                 f" duckdb  {canon(z, ordered)[:5]}")
        rows = sum(len(a) for a in a_q) / len(plist)
        ms = lambda t: f"{t * 1000:9.2f} ms"
        peers = {"sqlite3": (t_s, 2.0, ">=2x")}
        peers["duckdb"] = (t_d, duck_target or 0.0, f">={duck_target:g}x" if duck_target else "reported")
        if "GROUP BY" in name:
            peers["payloads"] = (t_p, 2.0, ">=2x")
        report_against(f"{name} ({rows:g} rows)", ms(t_q), peers, ms, lambda t: t / t_q if t_q > 0 else float("inf"))
    db.close()

    # Spatial index workloads live beside this file and run here, with their own defaults,
    # when present.
    try:
        import index_spatial
    except ImportError:
        return
    sys.argv = sys.argv[:1]
    index_spatial.main()


if __name__ == "__main__":
    main()
