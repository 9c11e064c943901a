"""Growth of `SELECT *` over one document of N members, at N and 10N, on each road that writes the
row from the stored text: the plain road, with WHERE and with LIMIT 1, prepared, a view and its
REFRESH, and the paged and read-only opens; `get` and a MATCH select of the same document are the
measure of its size. The members come in text order as a program writes them (m0, m1, ..., m10,
...) or in falling key order, the most a sort into key order has to move.

Each runs in a child (bench/common.py growth_in_children) and prints its CPU seconds.

    PYTHONPATH=build python3 bench/bench_wide_document.py --n 15000
"""
from common import growth_in_children

SETUP = """
        d = tempfile.mkdtemp()
        db = DB(d + '/db')
        db.put('t/w', json.dumps(dict([('_collection', 't')] + [('m%d' % i, i) for i in NAMES])))
        timings = []
        def timed(label, run):
            t0 = time.process_time(); run(); timings.append(f"{label} {time.process_time() - t0:.3f}")
        timed("get", lambda: db.get('t/w'))
        timed("MATCH", lambda: db.query('SELECT a FROM MATCH (a:t)'))
        timed("SELECT *", lambda: db.query('SELECT * FROM t'))
        timed("WHERE", lambda: db.query('SELECT * FROM t WHERE m1 = 1'))
        timed("LIMIT 1", lambda: db.query('SELECT * FROM t LIMIT 1'))
        timed("prepared", lambda: db.query_prepared(db.prepare('SELECT * FROM t'), []))
        timed("view", lambda: db.execute('CREATE MATERIALIZED VIEW v AS SELECT * FROM t'))
        timed("REFRESH", lambda: db.execute('REFRESH MATERIALIZED VIEW v'))
        db.compact()
        db.close()
        for label, opener in (("paged", DB.open_paged), ("read-only", DB.open_read_only)):
            with opener(d + '/db') as r:
                timed(label, lambda: r.query('SELECT * FROM t'))
        shutil.rmtree(d)
        out = ", ".join(timings) + " s"
"""

WORKLOADS = {
    "written order": "\n        NAMES = range(N)" + SETUP,
    "falling order": "\n        NAMES = sorted(range(N), key=lambda i: 'm%d' % i, reverse=True)" + SETUP,
}

HEAD = """
import json, resource, shutil, tempfile, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from quendal import DB
N = {n}
"""
TAIL = """
print(out)
"""


def main():
    growth_in_children(WORKLOADS, HEAD, TAIL, 15000, timeout=600)


if __name__ == "__main__":
    main()
