"""Paths of walks: SHORTEST from a node to itself is the shortest cycle through it, whatever
quantifier spells its test (ALL(x WHERE P) and NONE(x WHERE NOT P) are one test), on every road
and open, against networkx; a path variable over a hop range costs a step per walk (its length
is read without listing it, and the cap counts walks or rows, or the entries of the lists a
query does build, each named as such); a ranged count over the compact adjacency reads the
nodes that carry walks, not the graph, at each depth."""
import collections
import json
import os
import subprocess
import sys

import networkx as nx
import pytest

from helpers import OPENS, open_road, rows

# a -> b -> c -> a (w 1, 2, 3), a -> d -> a (w 0, 4), e -> e (w 7); node values v 1..5
EDGES = [("a", "b", 1), ("b", "c", 2), ("c", "a", 3), ("a", "d", 0), ("d", "a", 4), ("e", "e", 7)]
VALUES = {k: i + 1 for i, k in enumerate("abcde")}


def fill_cycles(db):
    for k, v in VALUES.items():
        db.put(f"p/{k}", json.dumps({"_collection": "p", "v": v}))
    for s, d, w in EDGES:
        db.link_meta(f"p/{s}", f"p/{d}", "e", json.dumps({"w": w}))


def graph():
    g = nx.MultiDiGraph()
    g.add_nodes_from(VALUES)
    for s, d, w in EDGES:
        g.add_edge(s, d, w=w)
    return g


def cycle_length(g, start, edge_ok=lambda w: True, node_ok=lambda v: True, counted=None, once=False):
    """The shortest cycle through `start` on the edges and nodes that pass; with `counted`, one
    that takes at least one edge whose weight `counted` holds for (exactly one when `once`)."""
    h = nx.MultiDiGraph()
    h.add_nodes_from(k for k in g if node_ok(VALUES[k]))
    h.add_edges_from((s, d) for s, d, w in g.edges(data="w") if s in h and d in h and edge_ok(w)
                     and not (once and counted(w)))
    dist = lambda x, y: nx.shortest_path_length(h, x, y) if x in h and y in h and nx.has_path(h, x, y) else None
    lengths = []
    for s, d, w in g.edges(data="w"):
        if counted is None:
            if s == start and s in h and h.has_edge(s, d):
                back = dist(d, start)
                lengths += [] if back is None else [1 + back]
        elif counted(w):
            there, back = dist(start, s), dist(d, start)
            if there is not None and back is not None:
                lengths.append(there + 1 + back)
    return min(lengths, default=None)


# (start, test, the shortest cycle's length from networkx)
G = graph()
CYCLES = [
    ("a", "", cycle_length(G, "a")),
    ("a", "ALL(x IN relationships(r) WHERE x.w > 0)", cycle_length(G, "a", edge_ok=lambda w: w > 0)),
    ("a", "NONE(x IN relationships(r) WHERE x.w <= 0)", cycle_length(G, "a", edge_ok=lambda w: w > 0)),
    ("a", "ALL(x IN relationships(r) WHERE x.w > 5)", cycle_length(G, "a", edge_ok=lambda w: w > 5)),
    ("a", "ALL(x IN nodes(r) WHERE x.v < 4)", cycle_length(G, "a", node_ok=lambda v: v < 4)),
    ("a", "NONE(x IN nodes(r) WHERE x.v >= 4)", cycle_length(G, "a", node_ok=lambda v: v < 4)),
    ("a", "ANY(x IN relationships(r) WHERE x.w = 2)", cycle_length(G, "a", counted=lambda w: w == 2)),
    ("a", "SINGLE(x IN relationships(r) WHERE x.w > 2)",
     cycle_length(G, "a", counted=lambda w: w > 2, once=True)),
    ("b", "", cycle_length(G, "b")),
    ("e", "", cycle_length(G, "e")),
    ("e", "NONE(x IN relationships(r) WHERE x.w = 7)", None),
]

SHORTEST = "SELECT {select} FROM MATCH SHORTEST (x:p)-[r{type}*]->(y:p) WHERE x._key = '{s}' AND y._key = '{s}'"
JOINED = ("SELECT {select} FROM p AS t, MATCH SHORTEST (x)-[r{type}*]->(y) WHERE x._key = '{s}' AND y._key = '{s}' "
          "AND t._key = 'a'")


def ask(db, road, sql):
    if road == "prepared":
        return [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), [])]
    return rows(db, sql)


def fill_triangle(db):
    for k in "abc":
        db.put("p/" + k, '{"_collection":"p"}')
    for s, d, w in EDGES[:3]:
        db.link_meta(f"p/{s}", f"p/{d}", "r", json.dumps({"w": w}))


@pytest.mark.parametrize("opened", OPENS)
def test_the_repro_a_cycle_whichever_quantifier_spells_the_test(tmp_path, opened):
    db = open_road(opened, tmp_path, fill_triangle)
    base = "SELECT length(r) AS L FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key = 'a' AND b._key = 'a'"
    for test in [" AND ALL(x IN relationships(r) WHERE x.w > 0)", " AND NONE(x IN relationships(r) WHERE x.w <= 0)",
                 ""]:
        assert rows(db, base + test) == [{"L": 3}], test


def check_cycles(db, roads=("query", "prepared")):
    """Every case of CYCLES on every road: plain and as a FROM item, typed or not, the length
    alone (the length-only road) and with the path."""
    edges = {(s, d) for s, d, _ in EDGES}
    for start, test, length in CYCLES:
        for form in (SHORTEST, JOINED):
            for typed in ("", ":e"):
                for road in roads:
                    for select in ("length(r) AS n", "length(r) AS n, nodes(r) AS ns"):
                        if test and form is JOINED:
                            continue
                        sql = form.format(select=select, type=typed, s=start) + (f" AND {test}" if test else "")
                        got = ask(db, road, sql)
                        what = (start, test, sql, road)
                        if length is None:
                            assert got == [], what
                            continue
                        assert [r["n"] for r in got] == [length], what
                        if "ns" in got[0]:
                            ns = [x.split("/")[1] for x in got[0]["ns"]]
                            assert ns[0] == ns[-1] == start and len(ns) == length + 1, what
                            assert all((u, v) in edges for u, v in zip(ns, ns[1:])), what


@pytest.mark.parametrize("opened", OPENS)
def test_shortest_from_a_node_to_itself_is_its_shortest_passing_cycle(tmp_path, opened):
    check_cycles(open_road(opened, tmp_path, fill_cycles))


# A ring of five nodes: `*1..n` from one of them has n walks, of lengths 1 to n.
def fill_ring(db):
    for i in range(5):
        db.put(f"t/k{i}", '{"_collection":"t"}')
    for i in range(5):
        db.link_meta(f"t/k{i}", f"t/k{(i + 1) % 5}", "k", json.dumps({"w": i}))


LONGEST = ("SELECT length(p) AS l FROM MATCH p = (a:t)-[:k*1..{n}]->(b) WHERE a._key = 'k0' "
           "ORDER BY l DESC LIMIT 1")


@pytest.mark.parametrize("n", [10000, 100000])
def test_a_path_variable_over_a_long_range_costs_a_step_per_walk(n):
    # Each walk listed whole cost the sum of the lengths (and counted them against the cap):
    # refused at 10,000 walks. Now a child process with a memory limit answers at once.
    code = f"""
import resource, json
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import quendal
db = quendal.DB()
for i in range(5): db.put('t/k%d' % i, '{{"_collection":"t"}}')
for i in range(5): db.link('t/k%d' % i, 't/k%d' % ((i + 1) % 5), 'k')
print(json.dumps([json.loads(h.payload) for h in db.query({LONGEST.format(n=n)!r})]))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [{"l": n}]


@pytest.mark.parametrize("cap, select, refused", [
    # 10,000 walks and 10,000 rows: the cap counts those, not the walks' steps
    (20000, "length(p) AS l", None),
    (19999, "length(p) AS l", "more than 19999 walks or rows"),
    # the lists a query does build count their entries, and the refusal names them
    (20000, "nodes(p) AS n", "more than 20000 entries in its path values"),
    (20000, "relationships(p) AS n", "more than 20000 entries in its path values"),
    (20000, "PATH_SUM(e.w) AS n", "more than 20000 entries in its path values"),
])
def test_the_cap_counts_what_its_message_names(cap, select, refused):
    db = open_road("memory", None, fill_ring)
    db.execute(f"SET MAX_MATCH_ROWS = {cap}")
    sql = f"SELECT {select} FROM MATCH p = (a:t)-[e:k*1..10000]->(b) WHERE a._key = 'k0'"
    if refused:
        with pytest.raises(OSError, match=refused):
            db.query(sql)
    else:
        assert len(db.query(sql)) == 10000


def check_ring_paths(db):
    """The path values of the walks `*2..7` from k2 over the ring, as enumerated here."""
    got = rows(db, "SELECT length(p) AS l, nodes(p) AS n, relationships(p) AS r, PATH_SUM(e.w) AS s "
                   "FROM MATCH p = (a:t)-[e:k*2..7]->(b) WHERE a._key = 'k2'")
    want = []
    for length in range(2, 8):
        ks = [(2 + j) % 5 for j in range(length + 1)]
        want.append({"l": length, "n": [f"t/k{k}" for k in ks], "s": sum(ks[:-1]),
                     "r": [{"attrs": {"w": u}, "from": f"t/k{u}", "to": f"t/k{v}", "type": "k"}
                           for u, v in zip(ks, ks[1:])]})
    assert got == want
    # the length alone, as the listed path gives it
    assert rows(db, "SELECT length(p) AS l FROM MATCH p = (a:t)-[:k*2..7]->(b) WHERE a._key = 'k2'") == [
        {"l": w["l"]} for w in want]


@pytest.mark.parametrize("opened", OPENS)
def test_path_values_over_a_range_list_each_walk(tmp_path, opened):
    check_ring_paths(open_road(opened, tmp_path, fill_ring))


def fill_funnel(db, n=1500):
    # n nodes, each leading into a ring of the first five: a count over every node is summed
    # over whole-graph arrays, and past the first step only the ring carries walks.
    db.put_many([(f"t/k{i}", '{"_collection":"t"}') for i in range(n)])
    db.link_many([(f"t/k{i}", f"t/k{i % 5}", "k") for i in range(5, n)])
    db.link_many([(f"t/k{i}", f"t/k{(i + 1) % 5}", "k") for i in range(5)])


def funnel_counts(n, depth):
    g = nx.DiGraph([(i, i % 5) for i in range(5, n)] + [(i, (i + 1) % 5) for i in range(5)])
    ends = collections.Counter()
    level = collections.Counter({v: 1 for v in g})
    for _ in range(depth):
        level = sum((collections.Counter({w: c for w in g.successors(v)}) for v, c in level.items()),
                    collections.Counter())
        ends += level
    return ends


@pytest.mark.parametrize("opened", ["memory", "paged"])
def test_ranged_counts_over_a_funnel_equal_networkx(tmp_path, opened):
    db = open_road(opened, tmp_path, fill_funnel)
    want = funnel_counts(1500, 40)
    pattern = "(a:t)-[:k*1..40]->(b)"
    assert rows(db, f"SELECT COUNT(*) AS c FROM MATCH {pattern}") == [{"c": sum(want.values())}]
    got = rows(db, f"SELECT b._key AS k, COUNT(*) AS c FROM MATCH {pattern} GROUP BY b._key")
    assert {r["k"]: r["c"] for r in got} == {f"k{v}": c for v, c in want.items()}
    # a long range over the same graph: five ring nodes per depth, 100,000 depths
    big = rows(db, "SELECT COUNT(*) AS c FROM MATCH (a:t)-[:k*1..100000]->(b)")
    assert big == [{"c": 1500 * 100000}]
