"""Long lists at N and 10N items: the time of one query, and the ratio, near 10 for work in
proportion to the list and near 100 for work in proportion to its square.

- a MATCH select list (`SELECT a.c0, ..., a.cN FROM MATCH (a:t)`), and the plain one beside it;
- the same list read over a hop (`SELECT b.c0, ... FROM MATCH (a:t)-[:E]->(b)`) and by a join
  (`FROM MATCH (a:t), MATCH (b:t {_key: '1'})`);
- the same items that are also the MATCH GROUP BY keys;
- a WITH stage of N columns before a further MATCH;
- a MATCH property map of N members (`MATCH (a:t {c0: 1, ...})`);
- plain GROUP BY keys (`SELECT COUNT(*) AS k FROM t GROUP BY c0, ..., cN`).

Each size runs in a child process over two nodes; a size that takes longer than --limit
seconds is shown as over it. --n sets the small list sizes (--big for the last two cases,
whose lists run into the millions).
"""
import json
import subprocess
import sys

from common import args

CHILD = r'''
import json, sys, time
import quendal
case, n = sys.argv[1], int(sys.argv[2])
db = quendal.DB()
for k in (1, 2):
    db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": str(k), "n": k, "c0": k, "c1": 2 * k}))
db.link("t/1", "t/2", "E")
names = [f"c{i}" for i in range(n)]
q = {
    "MATCH select items": lambda: "SELECT " + ", ".join("a." + c for c in names) + " FROM MATCH (a:t)",
    "plain select items": lambda: "SELECT " + ", ".join(names) + " FROM t",
    "select over a hop": lambda: "SELECT " + ", ".join("b." + c for c in names) + " FROM MATCH (a:t)-[:E]->(b)",
    "join select items": lambda: "SELECT " + ", ".join("a." + c for c in names)
                                 + " FROM MATCH (a:t), MATCH (b:t {_key: '1'})",
    "MATCH GROUP BY keys": lambda: "SELECT " + ", ".join("a." + c for c in names) + ", COUNT(*) AS k "
                                   "FROM MATCH (a:t) GROUP BY " + ", ".join("a." + c for c in names),
    "WITH columns": lambda: "SELECT b._key AS k FROM MATCH (a:t) WITH a, " + ", ".join(f"a.n AS {c}" for c in names)
                            + " MATCH (a)-[:E]->(b)",
    "MATCH property map": lambda: "SELECT a._key FROM MATCH (a:t {" + ", ".join(c + ": 1" for c in names) + "})",
    "plain GROUP BY keys": lambda: "SELECT COUNT(*) AS k FROM t GROUP BY " + ", ".join(names),
}[case]()
del names
t = time.perf_counter()
try:
    out = f"{len(db.query(q))} rows"
except (OSError, MemoryError) as e:
    out = type(e).__name__ + ": " + str(e)[:60]
print(json.dumps({"s": time.perf_counter() - t, "out": out}))
'''

SMALL = ["MATCH select items", "plain select items", "select over a hop", "join select items", "MATCH GROUP BY keys", "WITH columns"]
BIG = ["MATCH property map", "plain GROUP BY keys"]


def run(case, n, limit):
    try:
        p = subprocess.run([sys.executable, "-c", CHILD, case, str(n)], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return None, f"over {limit:.0f} s"
    if p.returncode != 0:
        return None, p.stderr.strip().splitlines()[-1] if p.stderr.strip() else f"exit {p.returncode}"
    got = json.loads(p.stdout)
    return got["s"], got["out"]


def cell(t, note):
    return f"{t * 1000:10.1f} ms" if t is not None else f"{note[:13]:>13}"


def main():
    opt = args(10_000, big=100_000, limit=120.0)
    print(f"{'list':<22} {'N':>9} {'at N':>13} {'10N':>9} {'at 10N':>13}  growth", flush=True)
    for case in SMALL + BIG:
        n = opt.big if case in BIG else opt.n
        (t1, o1), (t2, o2) = run(case, n, opt.limit), run(case, 10 * n, opt.limit)
        growth = f"{t2 / t1:6.1f}x" if t1 and t2 else "     -"
        print(f"{case:<22} {n:>9,} {cell(t1, o1)} {10 * n:>9,} {cell(t2, o2)}  {growth}", flush=True)
        for o in (o1, o2):
            if o.startswith(("OSError", "MemoryError")):
                print(f"  {o}", flush=True)


if __name__ == "__main__":
    main()
