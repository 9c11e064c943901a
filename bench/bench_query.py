"""Query workload: plain collection queries on quendal against the standard library's sqlite3
(JSON text queried with json_extract) and DuckDB (the same documents loaded as a table).

No indexes on any side. Every query fetches its whole result into Python. Times are the best
of three runs; ratios > 1 mean quendal is faster.
"""
import json
import random
import sqlite3
import tempfile

import duckdb

import quendal
from common import args, best, report

CATS = [f"c{i}" for i in range(20)]
REGIONS = [f"r{i}" for i in range(8)]


def main():
    n = args(200_000).n
    rng = random.Random(11)
    perm = list(range(n))
    rng.shuffle(perm)
    docs = [
        {
            "_collection": "docs",
            "_key": f"d{i}",
            "n": perm[i],
            "cat": CATS[rng.randrange(len(CATS))],
            "region": REGIONS[rng.randrange(len(REGIONS))],
            "price": round(rng.uniform(1, 1000), 2),
            "qty": rng.randrange(100),
            "name": f"item {i}",
        }
        for i in range(n)
    ]
    pairs = [(f"docs/{d['_key']}", json.dumps(d)) for d in docs]

    db = quendal.DB()
    db.put_many(pairs)

    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE docs (slug TEXT, body TEXT)")
    sq.executemany("INSERT INTO docs VALUES (?, ?)", pairs)
    sq.commit()

    dk = duckdb.connect()
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write("\n".join(text for _, text in pairs))
        f.flush()
        dk.execute("CREATE TABLE docs AS SELECT 'docs/' || _key AS slug, n, cat, region, price, qty, name "
                   f"FROM read_json('{f.name}', format = 'newline_delimited')")

    cut = n // 100
    j = "json_extract(body, '$.{}')".format
    workloads = [
        (
            "WHERE number (1%)",
            f"SELECT * FROM docs WHERE n < {cut}",
            f"SELECT slug, body FROM docs WHERE {j('n')} < {cut}",
            f"SELECT * FROM docs WHERE n < {cut}",
        ),
        (
            "WHERE AND/OR/IN (3 fields)",
            "SELECT name FROM docs WHERE cat IN ('c1', 'c2', 'c3') AND (region = 'r1' OR qty > 90)",
            f"SELECT {j('name')} FROM docs WHERE {j('cat')} IN ('c1', 'c2', 'c3') "
            f"AND ({j('region')} = 'r1' OR {j('qty')} > 90)",
            "SELECT name FROM docs WHERE cat IN ('c1', 'c2', 'c3') AND (region = 'r1' OR qty > 90)",
        ),
        (
            "ORDER BY field LIMIT 10",
            "SELECT name, price FROM docs ORDER BY price LIMIT 10",
            f"SELECT {j('name')}, {j('price')} FROM docs ORDER BY {j('price')} LIMIT 10",
            "SELECT name, price FROM docs ORDER BY price LIMIT 10",
        ),
        (
            "GROUP BY COUNT/AVG/MAX",
            "SELECT cat, COUNT(*) AS n, AVG(price) AS a, MAX(qty) AS m FROM docs GROUP BY cat",
            f"SELECT {j('cat')}, COUNT(*), AVG({j('price')}), MAX({j('qty')}) FROM docs GROUP BY {j('cat')}",
            "SELECT cat, COUNT(*), AVG(price), MAX(qty) FROM docs GROUP BY cat",
        ),
        (
            "two-column projection (all)",
            "SELECT name, price FROM docs",
            f"SELECT {j('name')}, {j('price')} FROM docs",
            "SELECT name, price FROM docs",
        ),
        (
            "aliased column (all)",
            "SELECT name AS n FROM docs",
            f"SELECT {j('name')} AS n FROM docs",
            "SELECT name AS n FROM docs",
        ),
        (
            "CASE column (all)",
            "SELECT CASE WHEN qty > 30 THEN 'old' ELSE 'young' END AS g FROM docs",
            f"SELECT CASE WHEN {j('qty')} > 30 THEN 'old' ELSE 'young' END AS g FROM docs",
            "SELECT CASE WHEN qty > 30 THEN 'old' ELSE 'young' END AS g FROM docs",
        ),
        (
            "UPPER column (all)",
            "SELECT UPPER(name) FROM docs",  # the string functions take no AS here
            f"SELECT UPPER({j('name')}) AS u FROM docs",
            "SELECT UPPER(name) AS u FROM docs",
        ),
    ]
    print(f"{n} documents; best of 3 runs")
    ours = {}
    for name, q_sql, s_sql, d_sql in workloads:
        t_q, hits = best(lambda: db.query(q_sql))
        ours[name] = t_q
        t_s, s_rows = best(lambda: sq.execute(s_sql).fetchall())
        t_d, d_rows = best(lambda: dk.execute(d_sql).fetchall())
        if not (len(hits) == len(s_rows) == len(d_rows)):
            raise SystemExit(f"{name}: row counts differ: quendal {len(hits)}, sqlite3 {len(s_rows)}, "
                             f"duckdb {len(d_rows)}")
        report(f"{name} ({len(hits)} rows)", t_q, {"sqlite3": t_s, "duckdb": t_d})
    # Computed columns against the plain aliased column they are built like.
    base = ours["aliased column (all)"]
    for name in ("CASE column (all)", "UPPER column (all)"):
        print(f"{name} / aliased column: {ours[name] / base:.2f}x")
    db.close()


if __name__ == "__main__":
    main()
