"""WHERE over equalities on two indexed members joined by OR (hash on h, btree on n): time at
N and 10N rows, in memory and on a paged open, and an UPDATE of the rows such an OR names.
Served from the two lookups, the time follows the answer (growth near 1), not the table."""
import json
import os
import shutil
import tempfile

import quendal
from common import args, best

QUERIES = ["SELECT _key FROM t WHERE h = 'h1' OR n = 9", "SELECT _key FROM t WHERE h = 'h1' OR h = 'h2' OR n = 9"]


def fill(db, rows):
    db.put_many([(f"t/k{i}", json.dumps({"_collection": "t", "n": i, "h": f"h{i}", "pad": "x" * 150}))
                 for i in range(rows)])
    db.execute("CREATE INDEX b ON t USING btree (n)")
    db.execute("CREATE INDEX hh ON t USING hash (h)")


def main():
    a = args(30000)
    print(f"{'':<52} {a.n:>8} rows {10 * a.n:>8} rows  growth")
    times = {}
    for rows in (a.n, 10 * a.n):
        d = tempfile.mkdtemp()
        with quendal.DB(d + "/db") as db:
            fill(db, rows)
            for q in QUERIES:
                times.setdefault(("memory", q), []).append(best(lambda: db.query(q))[0])
            db.compact()
        with quendal.DB.open_paged(d + "/db") as pg:
            for q in QUERIES:
                times.setdefault(("paged", q), []).append(best(lambda: pg.query(q))[0])
            n = iter(range(10**9))
            upd = lambda: pg.execute(f"UPDATE t SET pad = 'y{next(n)}' WHERE h = 'h3' OR n = 4")
            times.setdefault(("paged", "UPDATE ... WHERE h = 'h3' OR n = 4"), []).append(best(upd)[0])
        shutil.rmtree(d)
    for (road, q), (t1, t2) in times.items():
        print(f"{road:<7}{q[-45:]:<45} {t1 * 1000:10.3f} ms {t2 * 1000:10.3f} ms  {t2 / t1:6.1f}x")


if __name__ == "__main__":
    main()
