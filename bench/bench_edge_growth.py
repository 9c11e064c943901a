"""Edge writes and reads at size N and 10N: the time of each and the ratio, about 10 for work in
proportion to the input and about 100 for work in proportion to its square.

- wide: one edge of N attributes, half numbers and half texts (the numbers live apart from the
  texts): link_meta, edges_from, and a MATCH reading one attribute;
- hub: N link_meta calls into one node and N out of one node, N link calls into one node, and
  N update_edge calls on the edges into / out of the hub; then the hubs emptied one edge a call,
  by unlink_where, unlink and remove (each flat per call but for the move of the list's tail).

Each case runs in a child process (one DB each); --scale multiplies every N (1.0: 2,000 attributes
and 10,000 edges at N).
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
def t(fn):
    t0 = time.perf_counter(); fn(); return time.perf_counter() - t0
out = {}
if case == "wide":
    db.put("a/1", '{"_collection":"a"}'); db.put("b/1", '{"_collection":"b"}')
    attrs = dict([("m%d" % i, i) for i in range(n // 2)] + [("s%d" % i, "t") for i in range(n // 2)])
    text = json.dumps(attrs)
    out["link_meta"] = t(lambda: db.link_meta("a/1", "b/1", "k", text))
    out["edges_from"] = t(lambda: db.edges_from("a/1"))
    out["match r.m1"] = t(lambda: db.query("SELECT r.m1 FROM MATCH ('a/1')-[r:k]->(b)"))
else:
    out["link_meta into hub"] = t(lambda: [db.link_meta("a/%d" % i, "b/1", "k", "{}") for i in range(n)])
    out["update_edge into hub"] = t(lambda: [db.update_edge("a/%d" % i, "b/1", "k", "{}", '{"x": 1}') for i in range(n)])
    out["link_meta out of hub"] = t(lambda: [db.link_meta("c/1", "d/%d" % i, "k", '{"n": %d}' % i) for i in range(n)])
    out["update_edge out of hub"] = t(lambda: [db.update_edge("c/1", "d/%d" % i, "k", "{}", '{"x": 1}') for i in range(n)])
    out["link into hub"] = t(lambda: [db.link("e/%d" % i, "f/1", "k") for i in range(n)])
    out["update_edge bare into hub"] = t(lambda: [db.update_edge("e/%d" % i, "f/1", "k", "{}", '{"x": 1}') for i in range(n)])
    out["unlink_where into hub"] = t(lambda: [db.unlink_where("a/%d" % i, "b/1", "k", '{"x": 1}') for i in range(n)])
    out["unlink into hub"] = t(lambda: [db.unlink("e/%d" % i, "f/1", "k") for i in range(n)])
    out["remove out of hub"] = t(lambda: [db.remove("d/%d" % i) for i in range(n)])
    assert not db.edges_to("b/1") and not db.edges_to("f/1") and not db.edges_from("c/1")
print(json.dumps(out))
'''


def run(case, n):
    r = subprocess.run([sys.executable, "-c", CHILD, case, str(n)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main():
    a = args(1, scale=1.0)
    for case, base in (("wide", 2000), ("hub", 10000)):
        n = int(base * a.scale)
        small, big = run(case, n), run(case, 10 * n)
        for name in small:
            ratio = big[name] / small[name] if small[name] > 0 else float("nan")
            print(f"{name:28s} N={n:7d} {small[name]:8.4f} s   10N={10 * n:8d} {big[name]:8.4f} s   x{ratio:6.1f}")


if __name__ == "__main__":
    main()
