"""A path variable over a hop range, at N and 10N: `p = (a)-[:k*1..N]->(b)` over a ring of five
nodes has N walks, of lengths 1 to N. Each case runs in a child process (one DB each), best of
--runs, and prints its time, its answer and the ratio of the 10N time to the N time: about 10
when a walk costs one step, about 100 when each walk costs its length.

- length(p) ORDER BY ... LIMIT 1: reads only the lengths;
- the same range without the path variable (the walks alone);
- COUNT(*) over `*1..100000` from every node of N leaves that each lead into one ring of five:
  past the first step only the ring's five nodes carry walks, so a depth costs five steps, not N;
- COUNT(*) over `*1..100000` from every node of N pairs (a -> b): the walks end at depth one,
  and the count stops there;
- COUNT(*) over `*1..100000` from one end of an undirected chain of N/5 nodes (2,000 and
  20,000 at the default N), its end labelled and not: the count passes 2^64 near depth 70 and
  is refused there, not after every depth of the range (14 s at 2,000 nodes before).

The other cases' child raises MAX_MATCH_ROWS to the top: a cap SET on the session bounds the
walks a count counts (the funnel counts N * 100,000 of them), and the chain's would refuse it
before 2^64.
"""
import subprocess
import sys

from common import args

CHILD = r'''
import sys, time
import quendal
case, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = quendal.DB()
if not case.startswith("chain"):
    db.execute("SET MAX_MATCH_ROWS = 9223372036854775807")
if case.startswith("chain"):
    m = n // 5
    db.put_many([(f"c/c{i}", '{"_collection":"c"}') for i in range(m)])
    db.link_many([(f"c/c{i}", f"c/c{i + 1}", "n") for i in range(m - 1)])
    end = "(b:c)" if case == "chain" else "(b)"
    sql = "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..100000]-" + end + " WHERE a._key = 'c0'"
elif case in ("funnel", "pairs"):
    db.put_many([(f"t/k{i}", '{"_collection":"t"}') for i in range(n)])
    if case == "funnel":
        db.link_many([(f"t/k{i}", f"t/k{i % 5}", "k") for i in range(5, n)])
        db.link_many([(f"t/k{i}", f"t/k{(i + 1) % 5}", "k") for i in range(5)])
    else:
        db.link_many([(f"t/k{i}", f"t/k{i + 1}", "k") for i in range(0, n - 1, 2)])
    sql = "SELECT COUNT(*) AS c FROM MATCH (a:t)-[:k*1..100000]->(b)"
else:
    db.put_many([(f"t/k{i}", '{"_collection":"t"}') for i in range(5)])
    db.link_many([(f"t/k{i}", f"t/k{(i + 1) % 5}", "k") for i in range(5)])
    sql = {
        "length": "SELECT length(p) AS l FROM MATCH p = (a:t)-[:k*1..%d]->(b) WHERE a._key = 'k0' "
                  "ORDER BY l DESC LIMIT 1",
        "walks": "SELECT b._key FROM MATCH (a:t)-[:k*1..%d]->(b) WHERE a._key = 'k0'",
    }[case] % n
best = None
for _ in range(runs):
    t = time.perf_counter()
    try:
        got = db.query(sql)
        answer = got[0].payload if len(got) == 1 else f"{len(got)} rows"
    except OSError as e:
        answer = "refused: " + str(e)[:70]
    best = min(best or 1e9, time.perf_counter() - t)
print(f"{best:.4f} {answer}")
'''


def run(case, n, runs):
    out = subprocess.run([sys.executable, "-c", CHILD, case, str(n), str(runs)], capture_output=True, text=True,
                         timeout=600)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1:]
    t, answer = out.stdout.split(" ", 1)
    return float(t), answer.strip()


def main():
    a = args(10000, runs=3)
    for case in ("length", "walks", "funnel", "pairs", "chain", "chain_any"):
        t1, r1 = run(case, a.n, a.runs)
        t10, r10 = run(case, 10 * a.n, a.runs)
        ratio = f"x{t10 / t1:.1f}" if t1 and t10 else "-"
        fmt = lambda t: "failed" if t is None else f"{t * 1000:9.1f} ms"
        print(f"{case:9} N={a.n}: {fmt(t1)} ({r1})  10N: {fmt(t10)} ({r10})  {ratio}")


if __name__ == "__main__":
    main()
