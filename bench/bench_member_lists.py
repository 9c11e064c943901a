"""Growth of statements over many distinct members, long IN lists and high parameter numbers,
at N and 10N. Each workload runs in a child process (capped at 4 GiB of address space) over a
database of one row, or of N rows for the IN lists, and prints its time:
- prepare of COALESCE / || on the walk, CONCAT on the plain road, CASE arms and a GROUP BY list
  over N distinct members (each name was looked up in a list of the ones before it);
- a WHERE of N comparisons on N distinct members, ANDed and ORed (the filter's roots, likewise);
- an IN list of N values under NOT and under OR over N rows (walked per row);
- prepare of `... WHERE a = $N*1000` (a slot was made per number up to the highest).

    PYTHONPATH=build python3 bench/bench_member_lists.py --n 3000
"""

from common import growth_in_children

ONE_ROW = 'db = DB(); db.put("t/a", \'{"_collection":"t","s":"x"}\')\n'
Z = "', '.join('z%d' % i for i in range(N))"

WORKLOADS = {
    "COALESCE walk": ONE_ROW + "stmt = 'SELECT COALESCE(' + ', '.join('a.z%d' % i for i in range(N)) + ') AS c "
                               "FROM MATCH (a:t)'\nrun = lambda: db.prepare(stmt)",
    "|| walk": ONE_ROW + "stmt = 'SELECT ' + ' || '.join('a.z%d' % i for i in range(N)) + ' AS c FROM MATCH (a:t)'\n"
                         "run = lambda: db.prepare(stmt)",
    "CONCAT plain": ONE_ROW + "stmt = 'SELECT CONCAT(' + " + Z + " + ') FROM t'\nrun = lambda: db.prepare(stmt)",
    "CASE arms": ONE_ROW + "stmt = 'SELECT CASE ' + ' '.join(\"WHEN z%d = 1 THEN 'x'\" % i for i in range(N)) + "
                           "' END FROM t'\nrun = lambda: db.prepare(stmt)",
    "GROUP BY list": ONE_ROW + "stmt = 'SELECT ' + " + Z + " + ', COUNT(*) AS c FROM t GROUP BY ' + " + Z + "\n"
                               "run = lambda: db.prepare(stmt)",
    "WHERE AND": ONE_ROW + "stmt = 'SELECT _key FROM t WHERE ' + ' AND '.join('z%d = 1' % i for i in range(N))\n"
                           "run = lambda: db.query(stmt)",
    "WHERE OR": ONE_ROW + "stmt = 'SELECT _key FROM t WHERE ' + ' OR '.join('z%d = 1' % i for i in range(N))\n"
                          "run = lambda: db.query(stmt)",
    "IN under NOT": "db = DB(); db.put_many([(f't/{i}', json.dumps({'_collection': 't', 'n': i})) for i in range(N)])\n"
                    "listed = ', '.join(str(v) for v in range(0, 2 * N, 2))\n"
                    "run = lambda: db.query(f'SELECT _key FROM t WHERE NOT (n IN ({listed}))')",
    "IN under OR": "db = DB(); db.put_many([(f't/{i}', json.dumps({'_collection': 't', 'n': i})) for i in range(N)])\n"
                   "listed = ', '.join(str(v) for v in range(0, 2 * N, 2))\n"
                   "run = lambda: db.query(f'SELECT _key FROM t WHERE n = -1 OR n IN ({listed})')",
    "prepare $N*1000": ONE_ROW + "stmt = f'SELECT _key FROM t WHERE s = ${N * 1000}'\n"
                                 "def run():\n    try: db.prepare(stmt)\n    except OSError: pass",
}

HEAD = """
import json, resource, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from quendal import DB
N = {n}
"""
TAIL = """
t0 = time.perf_counter()
run()
print(f"{time.perf_counter() - t0:.3f} s")
"""


def main():
    growth_in_children(WORKLOADS, HEAD, TAIL, 3000, timeout=600)


if __name__ == "__main__":
    main()
