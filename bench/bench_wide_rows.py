"""Growth of statements over one row of N columns (a declared table) or N members (an undeclared
collection) that name them all, at N and 10N. Each column and member named was found by a scan
of the table's columns or of the document, so these cost N * N:
- UPDATE SET of every column; CREATE INDEX over every column (btree and hash);
- CREATE MATERIALIZED VIEW ... SELECT *, its REFRESH and SHOW;
- the plain road's select list, WHERE of N tests, GROUP BY, select list with GROUP BY;
- MATCH WHERE of N tests, MATCH select list with GROUP BY.

Each runs in a child (bench/common.py growth_in_children) and prints its seconds.

    PYTHONPATH=build python3 bench/bench_wide_rows.py --n 3000
"""
from common import growth_in_children

SETUP = """
        db = DB()
        if DECLARED:
            db.execute('CREATE TABLE w (_key TEXT PRIMARY KEY, ' + ', '.join('c%d INTEGER' % i for i in range(N)) + ')')
        db.put('w/a', json.dumps(dict([('_collection', 'w')] + [('c%d' % i, i) for i in range(N)])))
        cols = ', '.join('c%d' % i for i in range(N)); acols = ', '.join('a.c%d' % i for i in range(N))
        timings = []
        def timed(label, run):
            t0 = time.perf_counter(); run(); timings.append(f"{label} {time.perf_counter() - t0:.3f}")
"""

RUNS = """
        timed("UPDATE", lambda: db.execute('UPDATE w SET ' + ', '.join('c%d = 2' % i for i in range(N))))
        timed("view", lambda: db.execute('CREATE MATERIALIZED VIEW v AS SELECT * FROM w'))
        timed("REFRESH", lambda: db.execute('REFRESH MATERIALIZED VIEW v'))
        timed("SHOW", lambda: db.show('SHOW v'))
        timed("select", lambda: db.query('SELECT %s FROM w' % cols))
        timed("WHERE", lambda: db.query('SELECT _key FROM w WHERE ' + ' AND '.join('c%d = 2' % i for i in range(N))))
        timed("GROUP BY", lambda: db.query('SELECT COUNT(*) AS n FROM w GROUP BY %s' % cols))
        timed("select+GROUP BY", lambda: db.query('SELECT %s, COUNT(*) AS n FROM w GROUP BY %s' % (cols, cols)))
        timed("MATCH WHERE", lambda: db.query('SELECT a._key FROM MATCH (a:w) WHERE ' + ' AND '.join('a.c%d = 2' % i for i in range(N))))
        timed("MATCH select+GROUP BY", lambda: db.query('SELECT %s, COUNT(*) AS n FROM MATCH (a:w) GROUP BY %s' % (acols, acols)))
        timed("INDEX btree", lambda: db.execute('CREATE INDEX i ON w USING btree (%s)' % cols))
        timed("INDEX hash", lambda: db.execute('CREATE INDEX h ON w USING hash (%s)' % cols))
        out = ", ".join(timings) + " s"
"""

WORKLOADS = {
    "declared": "\n        DECLARED = True" + SETUP + RUNS,
    "undeclared": "\n        DECLARED = False" + SETUP + RUNS,
}

HEAD = """
import json, resource, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from quendal import DB
N = {n}
"""
TAIL = """
print(out)
"""


def main():
    growth_in_children(WORKLOADS, HEAD, TAIL, 3000, timeout=600)


if __name__ == "__main__":
    main()
