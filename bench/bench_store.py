"""Store workload: quendal against the standard library's sqlite3 (in memory).

sqlite3 holds documents in a table keyed by slug with the JSON text, edges in a
table indexed on the source. Ratios > 1 mean quendal is faster.
"""
import json
import random
import sqlite3
import subprocess
import sys

import quendal
from common import args, report, rss_bytes, timed


def main():
    n = args(200_000).n
    n_edges = n * 5 // 2
    rng = random.Random(7)
    pairs = [(f"users/u{i}", json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90}))
             for i in range(n)]
    keys = [rng.randrange(n) for _ in range(n)]
    triples = [(f"users/u{rng.randrange(n)}", f"users/u{rng.randrange(n)}", "follows") for _ in range(n_edges)]
    probe = [f"users/u{rng.randrange(n)}" for _ in range(n // 2)]

    db = quendal.DB()
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT)")
    sq.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT)")
    sq.execute("CREATE INDEX edges_src ON edges(src)")

    def put_both(name, rows):
        def sq_put():
            sq.executemany("INSERT OR REPLACE INTO docs VALUES (?, ?)", rows)
            sq.commit()

        t_q, _ = timed(lambda: db.put_many(rows))
        report(name, t_q, {"sqlite3": timed(sq_put)[0]})

    put_both(f"put_many {n}", pairs)
    # Overwrites of stored documents, oldest first: each leaves its place in the member list.
    put_both(f"put_many {n // 2} overwrites",
             [(slug, body.replace('"age"', '"v": 1, "age"')) for slug, body in pairs[: n // 2]])

    # Overwrites of one 1 KB document: the store gives back the bytes of each replaced payload.
    one = '{"_collection":"docs","i":%d,"pad":"' + "x" * 1000 + '"}'

    def q_overwrite():
        p = db.put
        for i in range(n):
            p("docs/one", one % i)

    def s_overwrite():
        c = sq.cursor()
        for i in range(n):
            c.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", ("docs/one", one % i))
        sq.commit()

    before = rss_bytes()
    t_q, _ = timed(q_overwrite)
    grown = rss_bytes() - before
    report(f"put x{n} overwrites of 1 KB doc", t_q, {"sqlite3": timed(s_overwrite)[0]})
    print(f"  resident memory grown by those overwrites: {grown / 2**20:.1f} MiB", flush=True)

    def q_get():
        g = db.get
        for i in keys:
            g(pairs[i][0])

    def s_get():
        c = sq.cursor()
        for i in keys:
            c.execute("SELECT body FROM docs WHERE slug = ?", (pairs[i][0],)).fetchone()

    report(f"get x{n} random", timed(q_get)[0], {"sqlite3": timed(s_get)[0]})

    def sq_link():
        sq.executemany("INSERT INTO edges VALUES (?, ?, ?)", triples)
        sq.commit()

    report(f"link_many {n_edges}", timed(lambda: db.link_many(triples))[0], {"sqlite3": timed(sq_link)[0]})

    def q_from():
        f = db.edges_from
        for k in probe:
            f(k)

    def s_from():
        c = sq.cursor()
        for k in probe:
            c.execute("SELECT src, dst, type FROM edges WHERE src = ?", (k,)).fetchall()

    report(f"edges_from x{len(probe)}", timed(q_from)[0], {"sqlite3": timed(s_from)[0]})
    db.close()
    sq.close()

    # Resident memory per node, measured in a fresh process so earlier work doesn't count.
    m = max(n * 5, 1000)
    out = subprocess.run([sys.executable, __file__, "--memory", str(m)], capture_output=True, text=True, check=True)
    print(out.stdout.strip())


def memory(m):
    import gc
    payload = '{"_collection":"users","name":"user","age":%d}'
    gc.collect()
    before = rss_bytes()
    db = quendal.DB()
    step = 50_000
    for s in range(0, m, step):
        db.put_many([(f"users/u{i}", payload % (i % 90)) for i in range(s, min(m, s + step))])
    gc.collect()
    q = rss_bytes() - before
    del db
    gc.collect()
    before = rss_bytes()
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT)")
    for s in range(0, m, step):
        sq.executemany("INSERT INTO docs VALUES (?, ?)",
                       [(f"users/u{i}", payload % (i % 90)) for i in range(s, min(m, s + step))])
    sq.commit()
    s = rss_bytes() - before
    print(f"resident memory per node ({m} nodes)  quendal {q / m:7.1f} B  sqlite3 {s / m:7.1f} B ({s / max(q, 1):.2f}x)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        memory(int(sys.argv[2]))
    else:
        main()
