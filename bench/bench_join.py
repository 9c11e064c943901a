"""Join workload: multi-FROM joins on quendal against the standard library's sqlite3.

One random data set (seeded): --n `places` with a `rating` (1..5) and a `city`, --n `people`
with an `age` and a `city`, and --tours `tours`, each with --per-tour `includes` edges to
random people. quendal holds them as collections and edges; sqlite3 as three tables (places,
people, includes(tour, person)) with an index on each filtered column and on the edge table.
Every query is prepared once and run with parameters on both sides.

Workloads:
- the filtered product of two collections (both filters on one side each);
- a collection joined with the people one tour includes, the collection filtered;
- the same product ordered by a column, cut to 10 rows.

Then the cost of pinning one table item by its key (`y._key = 'k7'`) at --key-rows rows (20,000
and 200,000), beside the same row named by `_id` and a plain `WHERE _key =`, in memory and on
open_paged: a lookup costs about the same at either size, a scan ten times more at the larger.

Each side's answers are checked against nested loops in plain Python. Times cover running the
queries and fetching their rows, best of --runs; the ratio (> 1: quendal is faster) is printed.
"""
import json
import random
import sqlite3
import tempfile

import quendal
from common import args, best, exit_on_failures, query_ms, report

CITIES = ["Oslo", "Rome", "Lima", "Pune", "Kyiv"]

WORKLOADS = [
    {
        "name": "filtered product",
        "quendal": "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b WHERE a.rating = $1 AND b.city = $2",
        "sqlite3": "SELECT a.key, b.key FROM places a, people b WHERE a.rating = ? AND b.city = ?",
        "params": (5, "Rome"),
        "ordered": False,
    },
    {
        "name": "collection x tour members",
        "quendal": "SELECT a._key AS p, b._key AS q FROM places AS a, MATCH (t:tours)-[:includes]->(b) "
                   "WHERE t._key = $1 AND a.city = $2",
        "sqlite3": "SELECT a.key, b.key FROM places a, includes e JOIN people b ON b.key = e.person "
                   "WHERE e.tour = ? AND a.city = ?",
        "params": ("t0", "Lima"),
        "ordered": False,
    },
    {
        "name": "ordered product, LIMIT 10",
        "quendal": "SELECT a._key AS p, b._key AS q, b.age AS age FROM places AS a, people AS b "
                   "WHERE a.rating = $1 AND b.city = $2 ORDER BY age DESC LIMIT 10",
        "sqlite3": "SELECT a.key, b.key, b.age FROM places a, people b WHERE a.rating = ? AND b.city = ? "
                   "ORDER BY b.age DESC LIMIT 10",
        "params": (4, "Oslo"),
        "ordered": True,
    },
]


def make_data(n, tours, per_tour, seed):
    rng = random.Random(seed)
    places = [{"_collection": "places", "_key": f"pl{i}", "rating": rng.randint(1, 5), "city": rng.choice(CITIES)}
              for i in range(n)]
    people = [{"_collection": "people", "_key": f"u{i}", "age": rng.randint(18, 80), "city": rng.choice(CITIES)}
              for i in range(n)]
    includes = [(f"t{t}", f"u{rng.randrange(n)}") for t in range(tours) for _ in range(per_tour)]
    return places, people, includes


def reference(w, places, people, includes):
    """The rows as (p, q) pairs, by nested loops; the ordered workload's first 10 ages."""
    if w["name"] == "collection x tour members":
        tour, city = w["params"]
        return sorted((a["_key"], u) for a in places if a["city"] == city for t, u in includes if t == tour)
    rating, city = w["params"]
    pairs = [(a["_key"], b["_key"], b["age"]) for a in places if a["rating"] == rating
             for b in people if b["city"] == city]
    if w["ordered"]:
        return sorted(age for _, _, age in pairs)[::-1][:10]
    return sorted((p, q) for p, q, _ in pairs)


def build_quendal(places, people, includes, tours):
    db = quendal.DB()
    db.put_many([(f"places/{p['_key']}", json.dumps(p)) for p in places])
    db.put_many([(f"people/{p['_key']}", json.dumps(p)) for p in people])
    db.put_many([(f"tours/t{t}", json.dumps({"_collection": "tours", "_key": f"t{t}"})) for t in range(tours)])
    db.link_many([(f"tours/{t}", f"people/{u}", "includes") for t, u in includes])
    for coll, field in (("places", "rating"), ("places", "city"), ("people", "city")):
        db.execute(f"CREATE INDEX ON {coll} USING btree ({field})")
    return db


def build_sqlite(places, people, includes):
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE places (key TEXT PRIMARY KEY, rating INTEGER, city TEXT)")
    sq.execute("CREATE TABLE people (key TEXT PRIMARY KEY, age INTEGER, city TEXT)")
    sq.execute("CREATE TABLE includes (tour TEXT, person TEXT)")
    sq.executemany("INSERT INTO places VALUES (?, ?, ?)", [(p["_key"], p["rating"], p["city"]) for p in places])
    sq.executemany("INSERT INTO people VALUES (?, ?, ?)", [(p["_key"], p["age"], p["city"]) for p in people])
    sq.executemany("INSERT INTO includes VALUES (?, ?)", includes)
    for ddl in ("CREATE INDEX places_rating ON places (rating)", "CREATE INDEX places_city ON places (city)",
                "CREATE INDEX people_city ON people (city)", "CREATE INDEX includes_tour ON includes (tour, person)"):
        sq.execute(ddl)
    sq.commit()
    sq.execute("ANALYZE")
    return sq


def answer(w, rows):
    """Rows of either side, as (p, q) pairs or, ordered, the ages in order."""
    if w["ordered"]:
        return [r[2] for r in rows]
    return sorted((r[0], r[1]) for r in rows)


KEYED = [
    ("join, y._key =", "SELECT x._key AS a, y._key AS b FROM t AS x, items AS y WHERE y._key = 'k7'"),
    ("join, y._id =", "SELECT x._key AS a, y._key AS b FROM t AS x, items AS y WHERE y._id = 'items/k7'"),
    ("join + MATCH, y._key =", "SELECT y._key AS b, z._key AS c FROM items AS y, MATCH (s:t)-[:r]->(z) "
                               "WHERE y._key = 'k7'"),
    ("plain WHERE _key =", "SELECT _key FROM items WHERE _key = 'k7'"),
]


def keyed_lookups(rows, runs):
    """The KEYED queries over `rows` items, in memory and on open_paged: ms per query."""
    with tempfile.TemporaryDirectory() as d:
        with quendal.DB(d) as db:
            db.put_many([(f"items/k{i}", json.dumps({"_collection": "items", "_key": f"k{i}", "n": i % 10}))
                         for i in range(rows)])
            db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "_key": k})) for k in "ab"])
            db.link("t/a", "items/k3", "r")
            db.compact()
        out = {}
        for road, opener in (("memory", quendal.DB), ("open_paged", quendal.DB.open_paged)):
            with opener(d) as db:
                for name, sql in KEYED:
                    out[(road, name)] = query_ms(db, sql, runs)
        return out


def main():
    opt = args(2_000, tours=50, per_tour=200, seed=5, runs=3, key_rows="20000,200000")
    places, people, includes = make_data(opt.n, opt.tours, opt.per_tour, opt.seed)
    db = build_quendal(places, people, includes, opt.tours)
    sq = build_sqlite(places, people, includes)
    print(f"{opt.n} places, {opt.n} people, {len(includes)} edges; best of {opt.runs} runs", flush=True)

    failures = []
    for w in WORKLOADS:
        want = reference(w, places, people, includes)
        stmt = db.prepare(w["quendal"])
        t_q, hits = best(lambda: db.query_prepared(stmt, list(w["params"])), opt.runs)
        rows = [json.loads(h.payload) for h in hits]
        got_q = answer(w, [(r["p"], r["q"], r.get("age")) for r in rows])
        cur = sq.cursor()
        t_s, srows = best(lambda: cur.execute(w["sqlite3"], w["params"]).fetchall(), opt.runs)
        got_s = answer(w, srows)
        for side, got in (("quendal", got_q), ("sqlite3", got_s)):
            if got != want:
                failures.append(f"{w['name']}: {side} gave {len(got)} rows, want {len(want)}")
        report(f"{w['name']} ({len(want)} rows)", t_q, {"sqlite3": t_s})

    db.close()
    sq.close()

    sizes = [int(n) for n in opt.key_rows.split(",")]
    by_size = {n: keyed_lookups(n, opt.runs) for n in sizes}
    print("one table item pinned by its key: ms per query (rows) at " + ", ".join(f"{n:,}" for n in sizes) + " items")
    for road in ("memory", "open_paged"):
        for name, _ in KEYED:
            cells = "  ".join(f"{by_size[n][(road, name)][0]:8.3f} ms ({by_size[n][(road, name)][1]})" for n in sizes)
            print(f"  {road:<10} {name:<24} {cells}", flush=True)
            counts = {by_size[n][(road, name)][1] for n in sizes}
            if len(counts) != 1:
                failures.append(f"{road} {name}: rows differ by size: {sorted(counts)}")
    exit_on_failures(failures, "answers differ from the nested loops:")


if __name__ == "__main__":
    main()
