"""Small answers: the latency of queries that return ten rows or fewer, at two collection sizes,
on quendal against the standard library's sqlite3 in the same run.

Collection `users` of small documents (about 200 bytes: name, age, city, score, email, bio;
ten documents per age), at --small and at --large documents. quendal has btree indexes on `age` and `score`; sqlite3
keeps each document as JSON text under a slug primary key, with expression indexes on
json_extract of `age` and `score`. Every query is prepared once (sqlite3's statement cache on
its side) and run --reps times with rotating parameters, each answer read as user code would:
quendal's rows (JSON text) with json.loads, sqlite3's document text with json.loads and its
columns as they come. Figures are microseconds per query, best of --runs.

Printed per query: the time at each size and its growth (target: at most 1.5x), and the ratio
against sqlite3 at the large size with its target; then the same two times with the rows
left as text (no json.loads), which is what each engine costs. Also printed: a row of a page of
SELECT * (Hit included) against a get() of the same document (target: at most 2x), parsed and
not, and the distinct count over a 3-hop reach on a graph of --graph-nodes nodes with ten edges
each against sqlite3's recursive CTE (target 10x). Missed targets are listed at the end; answers
that differ from sqlite3's fail the run.
"""
import json
import random
import sqlite3

import quendal
from common import args, best, exit_on_failures

CITIES = [f"city{i}" for i in range(50)]
PER_AGE = 10  # documents per age on average, so an equality matches about ten at every size

J = "json_extract(body, '$.{}')".format


def make_doc(i, n, rng):
    return {
        "_collection": "users",
        "_key": f"u{i}",
        "name": f"user number {i}",
        "age": rng.randrange(max(1, n // PER_AGE)),
        "city": CITIES[rng.randrange(len(CITIES))],
        "score": round(rng.uniform(0, 1000), 3),
        "email": f"user{i}@example.org",
        "bio": "likes graphs, documents and small fast answers " + "x" * rng.randrange(20),
    }


def build(n, seed):
    rng = random.Random(seed)
    docs = [make_doc(i, n, rng) for i in range(n)]
    pairs = [(f"users/{d['_key']}", json.dumps(d)) for d in docs]
    db = quendal.DB()
    db.put_many(pairs)
    db.execute("CREATE INDEX ON users USING btree (age)")
    db.execute("CREATE INDEX ON users USING btree (score)")
    # every user knows ten others, for the 1-hop MATCH
    links = [(f"users/u{i}", f"users/u{rng.randrange(n)}") for i in range(n) for _ in range(10)]
    db.link_many([(s, d, "knows") for s, d in links])
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, body TEXT)")
    sq.executemany("INSERT INTO users VALUES (?, ?)", pairs)
    for f in ("age", "score"):
        sq.execute(f"CREATE INDEX users_{f} ON users ({J(f)})")
    sq.execute("CREATE TABLE knows (src TEXT, dst TEXT)")
    sq.executemany("INSERT INTO knows VALUES (?, ?)", links)
    sq.execute("CREATE INDEX knows_src ON knows (src)")
    sq.commit()
    sq.execute("ANALYZE")
    return docs, db, sq


def ages_with_rows(docs, want):
    """Ages that some document has, so the equality returns rows."""
    seen = sorted({d["age"] for d in docs})
    return [seen[i * len(seen) // want] for i in range(want)]


def workloads(docs, reps):
    """(name, quendal sql, its params, sqlite sql, its params, the row's columns, target). sqlite
    returns the document text where quendal returns the whole document, which user code parses
    as JSON; otherwise it returns the columns, read as they come, and `columns` names the members
    of quendal's row that they stand for."""
    rng = random.Random(5)
    keys = [f"u{rng.randrange(len(docs))}" for _ in range(reps)]
    ages = ages_with_rows(docs, reps)
    by_age, by_key = [[a] for a in ages], [[k] for k in keys]
    one = [[]] * reps
    return [
        ("SELECT * LIMIT 10", "SELECT * FROM users LIMIT 10", one,
         "SELECT body FROM users LIMIT 10", one, None, 2.0),
        ("SELECT _key LIMIT 10", "SELECT _key FROM users LIMIT 10", one,
         f"SELECT {J('_key')} FROM users LIMIT 10", one, ["_key"], None),
        ("SELECT * WHERE age = $1", "SELECT * FROM users WHERE age = $1", by_age,
         f"SELECT body FROM users WHERE {J('age')} = ?", by_age, None, 2.0),
        ("SELECT _key WHERE age = $1", "SELECT _key FROM users WHERE age = $1", by_age,
         f"SELECT {J('_key')} FROM users WHERE {J('age')} = ?", by_age, ["_key"], None),
        ("SELECT name, city WHERE age = $1", "SELECT name, city FROM users WHERE age = $1", by_age,
         f"SELECT {J('name')}, {J('city')} FROM users WHERE {J('age')} = ?", by_age, ["name", "city"], 1.5),
        ("SELECT * WHERE _key = $1", "SELECT * FROM users WHERE _key = $1", by_key,
         "SELECT body FROM users WHERE slug = ?", [[f"users/{k}"] for k in keys], None, 2.0),
        ("ORDER BY score DESC LIMIT 10", "SELECT _key, score FROM users ORDER BY score DESC LIMIT 10", one,
         f"SELECT {J('_key')}, {J('score')} FROM users ORDER BY {J('score')} DESC LIMIT 10", one,
         ["_key", "score"], 1.5),
        ("ORDER BY score LIMIT 10 OFFSET 1000", "SELECT _id, score FROM users ORDER BY score LIMIT 10 OFFSET 1000",
         one, f"SELECT slug, {J('score')} FROM users ORDER BY {J('score')} LIMIT 10 OFFSET 1000", one,
         ["_id", "score"], 1.5),
        ("1-hop MATCH from a key", "SELECT b.name, b.city FROM MATCH (a:users)-[:knows]->(b) WHERE a._key = $1",
         by_key, f"SELECT {J('name')}, {J('city')} FROM knows JOIN users ON slug = dst WHERE src = ?",
         [[f"users/{k}"] for k in keys], ["b.name", "b.city"], 1.5),
    ]


def per_query_us(fn, reps, runs):
    t, out = best(fn, runs)
    return t / reps * 1e6, out


def time_quendal(db, sql, params, runs, parse=json.loads):
    stmt = db.prepare(sql)
    run = db.query_prepared
    return per_query_us(lambda: [[parse(h.payload) for h in run(stmt, p)] for p in params], len(params), runs)


def time_sqlite(sq, sql, params, runs, read):
    return per_query_us(lambda: [[read(r) for r in sq.execute(sql, p)] for p in params], len(params), runs)


def unparsed(text):
    return text


def parsed_body(row):
    return json.loads(row[0])


def body_text(row):
    return row[0]


def reach_graph(nodes, seed):
    rng = random.Random(seed)
    links = [(i, rng.randrange(nodes)) for i in range(nodes) for _ in range(10)]
    db = quendal.DB()
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people"})) for i in range(nodes)])
    db.link_many([(f"people/p{s}", f"people/p{d}", "knows") for s, d in links])
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE edges (src INTEGER, dst INTEGER)")
    sq.executemany("INSERT INTO edges VALUES (?, ?)", links)
    sq.execute("CREATE INDEX edges_out ON edges (src, dst)")
    sq.commit()
    return db, sq


def main():
    opts = args(0, small=2_000, large=200_000, reps=2_000, runs=5, graph_nodes=100_000, seed=3)
    failures, wrong = [], []
    figures = {}
    engine = {}
    for n in (opts.small, opts.large):
        docs, db, sq = build(n, opts.seed)
        work = workloads(docs, opts.reps)
        for name, q_sql, q_params, s_sql, s_params, columns, target in work:
            read = parsed_body if columns is None else tuple
            ours, q_rows = time_quendal(db, q_sql, q_params, opts.runs)
            theirs, s_rows = time_sqlite(sq, s_sql, s_params, opts.runs, read)
            figures[(name, n)] = (ours, theirs, target)
            if n == opts.large:
                # The same without json.loads: what each engine costs, the row text in hand.
                engine[name] = (time_quendal(db, q_sql, q_params, opts.runs, unparsed)[0],
                                time_sqlite(sq, s_sql, s_params, opts.runs, body_text if columns is None else tuple)[0])
            if "WHERE" in name or "MATCH" in name:
                if columns is None:
                    same = lambda rows: [sorted(json.dumps([d.get(k) for k in sorted(d) if not k.endswith("_unix")
                                                            and k != "_id"]) for d in r) for r in rows]
                    ok = same(q_rows) == same(s_rows)
                else:
                    ok = [sorted(tuple(d[c] for c in columns) for d in r) for r in q_rows] == [sorted(r) for r in s_rows]
                if not ok:
                    wrong.append(f"{name} at {n}: answers differ from sqlite3")
        if n == opts.large:
            slugs = [f"users/u{i}" for i in random.Random(9).sample(range(n), 10)]
            keys = [[s.split("/")[1]] for s in slugs]
            stmt, page = db.prepare("SELECT * FROM users WHERE _key = $1"), db.prepare("SELECT * FROM users LIMIT 10")
            row_costs = {}
            for label, parse in (("parsed", json.loads), ("unparsed", unparsed)):
                t_get, _ = per_query_us(lambda: [parse(db.get(s)) for s in slugs], 10, opts.runs)
                t_row, _ = per_query_us(lambda: [parse(h.payload) for k in keys for h in db.query_prepared(stmt, k)],
                                        10, opts.runs)
                t_page, _ = per_query_us(lambda: [parse(h.payload) for h in db.query_prepared(page, [])], 10, opts.runs)
                row_costs[label] = (t_get, t_row, t_page)
        del db, sq

    print(f"{'query (10 rows or fewer)':<32} {opts.small:>9,} {opts.large:>9,}  growth       sqlite3 at {opts.large:,}"
          "                        unparsed: quendal  sqlite3")
    for (name, n), (ours, theirs, target) in figures.items():
        if n != opts.large:
            continue
        small = figures[(name, opts.small)][0]
        growth = ours / small
        ratio = theirs / ours
        verdict = "" if target is None else f" (target {target}x: {'met' if ratio >= target else 'MISSED'})"
        e_ours, e_theirs = engine[name]
        print(f"{name:<32} {small:7.1f}us {ours:7.1f}us  {growth:4.2f}x "
              f"({'met' if growth <= 1.5 else 'MISSED'})  {theirs:7.1f}us {ratio:5.2f}x{verdict:<25}"
              f"  {e_ours:7.1f}us {e_theirs:7.1f}us ({e_theirs / e_ours:4.2f}x)", flush=True)
        if growth > 1.5:
            failures.append(f"{name}: grows {growth:.2f}x from {opts.small:,} to {opts.large:,}")
        if target is not None and ratio < target:
            failures.append(f"{name}: {ratio:.2f}x sqlite3, target {target}x")
    for label, (t_get, t_row, t_page) in row_costs.items():
        row_ratio = t_page / t_get
        print(f"{label}: a get() {t_get:.2f}us, a SELECT * row by _key {t_row:.2f}us, a row of SELECT * LIMIT 10 "
              f"{t_page:.2f}us: {row_ratio:.2f}x a get() (target 2x: {'met' if row_ratio <= 2 else 'MISSED'})", flush=True)
        if row_ratio > 2:
            failures.append(f"a SELECT * row ({label}) costs {row_ratio:.2f}x a get()")

    db, sq = reach_graph(opts.graph_nodes, opts.seed)
    starts = random.Random(4).sample(range(opts.graph_nodes), 200)
    stmt = db.prepare("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1")
    ours, q_counts = per_query_us(lambda: [json.loads(db.query_prepared(stmt, [f"p{s}"])[0].payload)["n"] for s in starts],
                                  len(starts), opts.runs)
    cte = ("WITH RECURSIVE r(id, depth) AS (SELECT dst, 1 FROM edges WHERE src = ?1 "
           "UNION SELECT e.dst, r.depth + 1 FROM r JOIN edges e ON e.src = r.id WHERE r.depth < 3) "
           "SELECT COUNT(DISTINCT id) FROM r")
    theirs, s_counts = per_query_us(lambda: [sq.execute(cte, (s,)).fetchone()[0] for s in starts], len(starts), 1)
    if q_counts != s_counts:
        wrong.append("distinct reach count: answers differ from sqlite3")
    ratio = theirs / ours
    print(f"{'COUNT(DISTINCT) 3-hop reach':<32} quendal {ours:8.1f}us  sqlite3 {theirs:8.1f}us {ratio:5.2f}x "
          f"(target 10x: {'met' if ratio >= 10 else 'MISSED'})", flush=True)
    if ratio < 10:
        failures.append(f"distinct reach count: {ratio:.2f}x sqlite3, target 10x")
    if failures:
        print("small-answer targets missed:", *failures, sep="\n  ", flush=True)
    exit_on_failures(wrong, "wrong answers:")


if __name__ == "__main__":
    main()
