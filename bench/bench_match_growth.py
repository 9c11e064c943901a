"""MATCH inputs at size N and 10N: the time of each, and the ratio, which is about 10 for work in
proportion to the input and about 100 for work in proportion to its square.

- a MATCH select list of N items (`SELECT a.n AS c0, ..., a.n AS cN FROM MATCH (a:t)`);
- N select items that are also the N GROUP BY keys;
- a WITH stage of N columns, and of N columns and a COUNT(*), before a further MATCH;
- COUNT(*) over an undirected range `*1..12` on a graph of N nodes, two edges each;
- COUNT(*) over `*1..100000` on a ring of N nodes with two chords (its count passes 2^64 and is
  refused: the time is that of the refusal).

Each runs in a child process (one DB each), best of --runs; --scale multiplies every N (1.0:
3,000 or 4,000 items, and 100 or 300 nodes, at N).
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
names = [f"c{i}" for i in range(n)]
def small():
    for k in (1, 2):
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": str(k), "n": k, "c0": k, "c1": 2 * k}))
    db.link("t/1", "t/2", "E")
def ring(links):
    db.put_many([(f"m/{i}", json.dumps({"_collection": "m", "_key": str(i)})) for i in range(n)])
    db.link_many(links)
if case in ("select", "group", "with", "with_count"):
    small()
    q = {
        "select": "SELECT " + ", ".join(f"a.n AS {c}" for c in names) + " FROM MATCH (a:t)",
        "group": "SELECT " + ", ".join("a." + c for c in names) + ", COUNT(*) AS k FROM MATCH (a:t) GROUP BY "
                 + ", ".join("a." + c for c in names),
        "with": "SELECT b._key AS k FROM MATCH (a:t) WITH a, " + ", ".join(f"a.n AS {c}" for c in names)
                + " MATCH (a)-[:E]->(b)",
        "with_count": "SELECT b._key AS k FROM MATCH (a:t) WITH a, " + ", ".join(f"a.{c} AS {c}" for c in names)
                      + ", COUNT(*) AS cnt MATCH (a)-[:E]->(b)",
    }[case]
elif case == "undirected":
    ring([(f"m/{i}", f"m/{(i * 7 + 3) % n}", "e") for i in range(n)] + [(f"m/{i}", f"m/{(i + 1) % n}", "e") for i in range(n)])
    q = "SELECT COUNT(*) AS c FROM MATCH (a:m)-[:e*1..12]-(b)"
else:
    ring([(f"m/{i}", f"m/{i + 1}", "e") for i in range(n - 1)]
         + [(f"m/{n - 1}", "m/0", "e"), (f"m/{n // 2}", "m/0", "e"), (f"m/{n // 3}", f"m/{n // 4}", "e")])
    q = "SELECT COUNT(*) AS c FROM MATCH (a:m)-[:e*1..100000]->(b)"
t = time.perf_counter()
try:
    out = f"{len(db.query(q))} rows"
except OSError as e:
    out = "refused: " + str(e)[:60]
print(json.dumps({"s": time.perf_counter() - t, "out": out}))
'''

CASES = [("select", 4000), ("group", 3000), ("with", 3000), ("with_count", 3000), ("undirected", 300),
         ("long_range", 100)]


def run(case, n, runs):
    best = None
    for _ in range(runs):
        p = subprocess.run([sys.executable, "-c", CHILD, case, str(n)], capture_output=True, text=True, timeout=900)
        if p.returncode:
            return None, p.stderr.strip().splitlines()[-1:]
        got = json.loads(p.stdout)
        best = got if best is None or got["s"] < best["s"] else best
    return best["s"], best["out"]


def main():
    opt = args(1, runs=1, scale=1.0)
    for case, base in CASES:
        n = max(2, int(base * opt.scale))
        t1, out1 = run(case, n, opt.runs)
        t10, out10 = run(case, 10 * n, opt.runs)
        ratio = f"{t10 / t1:6.1f}x" if t1 and t10 else "  -"
        print(f"{case:<11} N={n:<6} {t1 or 0:8.3f} s   10N={10 * n:<7} {t10 or 0:8.3f} s   ratio {ratio}   "
              f"({out10})", flush=True)


if __name__ == "__main__":
    main()
