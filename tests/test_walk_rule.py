"""One walk rule for a hop, however it is written: a range of k edges is k single hops, each
step any edge the hop's direction and type allow, taken again as often as a walk comes back to
it (an undirected hop may step straight back over the edge it came by, or over another). An
undirected hop offers an edge once from each end, so a self-loop, one edge with one end, once.
The very cases, then random small multigraphs against walks enumerated here in Python, on the
count, the grouped count, the listed rows and the sums, on every open."""
import collections
import json
import random

import pytest

from quendal import DB

from helpers import open_road, rows


def two_way(db):
    # a -> b and b -> a: two edges between one pair of nodes; c has a self-loop.
    db.put_many([(f"n/{k}", json.dumps({"_collection": "n", "v": i + 1})) for i, k in enumerate("abc")])
    db.link_meta("n/a", "n/b", "r", json.dumps({"w": 1}))
    db.link_meta("n/b", "n/a", "r", json.dumps({"w": 2}))
    db.link_meta("n/c", "n/c", "r", json.dumps({"w": 3}))


@pytest.fixture
def pair():
    db = DB()
    two_way(db)
    return db


def count(db, pattern):
    return rows(db, f"SELECT COUNT(*) AS c FROM MATCH {pattern}")[0]["c"]


@pytest.mark.parametrize("pattern, want", [
    # a range and the same hops written out walk alike, stepping back included
    ("('n/a')-[:r*2..2]-(x)", 4),
    ("('n/a')-[:r]-()-[:r]-(x)", 4),
    ("('n/a')-[:r*2]-(x)", 4),
    ("('n/a')-[:r]-{2,2}(x)", 4),
    # 2 + 4 + 8 undirected; 1 + 1 + 1 directed
    ("('n/a')-[:r*1..3]-(x)", 14),
    ("('n/a')-[:r*1..3]->(x)", 3),
    ("('n/a')-[:r]-()-[:r]-()-[:r]-(x)", 8),
    # a self-loop is one edge: one step of an undirected hop
    ("('n/c')-[:r]-(x)", 1),
    ("('n/c')-[:r*1..3]-(x)", 3),
    ("('n/c')-[:r*1..3]->(x)", 3),
    ("('n/c')<-[:r*1..3]-(x)", 3),
])
def test_a_range_walks_as_its_hops_written_out(pair, pattern, want):
    assert count(pair, pattern) == want
    # the rows the count stands for, listed
    assert len(rows(pair, f"SELECT x._key AS k FROM MATCH {pattern}")) == want


def test_the_rows_of_a_two_step_range_step_back(pair):
    got = rows(pair, "SELECT x._key AS k FROM MATCH ('n/a')-[:r*2..2]-(x)")
    assert got == [{"k": "a"}] * 4
    spelled = rows(pair, "SELECT x._key AS k FROM MATCH ('n/a')-[:r]-()-[:r]-(x)")
    assert spelled == got


def test_an_undirected_self_loop_is_one_row_with_its_one_edge(pair):
    assert rows(pair, "SELECT x._key AS k, e.w AS w FROM MATCH ('n/c')-[e:r]-(x)") == [{"k": "c", "w": 3}]
    assert rows(pair, "SELECT SUM(e.w) AS s, COUNT(*) AS c FROM MATCH ('n/c')-[e:r]-(x)") == [{"s": 3, "c": 1}]
    assert rows(pair, "SELECT SUM(x.v) AS s FROM MATCH (y:n)-[:r]-(x) WHERE y._key = 'c'") == [{"s": 3}]


@pytest.mark.parametrize("test, length", [
    ("ALL(x IN relationships(p) WHERE x.w < 6)", 2),
    ("ALL(x IN relationships(p) WHERE x.w > 1)", None),  # a -> b has w 1: no passing cycle
    ("ANY(x IN relationships(p) WHERE x.w = 2)", 2),
    ("NONE(x IN relationships(p) WHERE x.w >= 6)", 2),
    ("", 2),  # a path takes an edge, tested or not
])
def test_a_shortest_path_from_a_node_to_itself_finds_a_passing_cycle(pair, test, length):
    where = f" AND {test}" if test else ""
    got = rows(pair, "SELECT length(p) AS n, nodes(p) AS ns FROM MATCH SHORTEST (a)-[p*]->(b) "
                     f"WHERE a._key = 'a' AND b._key = 'a'{where}")
    if length is None:
        assert got == []
    else:
        assert got == [{"n": length, "ns": ["n/a", "n/b", "n/a"]}]


# Random small multigraphs: parallel edges, self-loops, two types, edges both ways.

def random_multigraph(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 5)
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice("st"), rng.randint(1, 9))
             for _ in range(rng.randint(0, 9))]
    return n, edges


def steps(edges, node, direction, typ):
    """The (neighbour, weight) steps of one hop from `node`: out, then in when undirected, an
    undirected hop taking a self-loop once (from its out side)."""
    out = [(d, w) for s, d, t, w in edges if s == node and t == typ]
    back = [(s, w) for s, d, t, w in edges if d == node and t == typ]
    if direction == "->":
        return out
    if direction == "<-":
        return back
    return out + [(s, w) for s, d, t, w in edges if d == node and t == typ and s != node]


def walks(n, edges, hops):
    """Every walk of the pattern from every node: (start, end, sum of the single hops' edge
    weights), one per way of taking the hops."""
    found = []
    for start in range(n):
        level = [(start, 0)]
        for direction, typ, lo, hi in hops:
            ends = []
            frontier = level
            for depth in range(1, hi + 1):
                frontier = [(nb, w + (ew if hi == 1 else 0)) for node, w in frontier
                            for nb, ew in steps(edges, node, direction, typ)]
                if depth >= lo:
                    ends.extend(frontier)
            level = ends
        found.extend((start, end, w) for end, w in level)
    return found


def hop_text(direction, typ, lo, hi, var=""):
    rng = "" if hi == 1 else f"*{lo}..{hi}"
    inner = f"[{var}:{typ}{rng}]"
    return {"->": f"-{inner}->", "<-": f"<-{inner}-", "-": f"-{inner}-"}[direction]


def random_hops(rng):
    hops = []
    for _ in range(rng.randint(1, 2)):
        hi = rng.choice([1, 1, 2, 3])
        hops.append((rng.choice(["->", "<-", "-", "-"]), rng.choice("st"), rng.randint(1, hi), hi))
    return hops


def written_out(hops):
    """A pattern of one range of fixed length spelled as its single hops."""
    (direction, typ, lo, hi), = hops
    return [(direction, typ, 1, 1)] * hi if lo == hi else None


def fill_graph(n, edges):
    def fill(db):
        db.put_many([(f"g/{i}", json.dumps({"_collection": "g", "_key": str(i), "v": i + 1})) for i in range(n)])
        for s, d, t, w in edges:
            db.link_meta(f"g/{s}", f"g/{d}", t, json.dumps({"w": w}))
    return fill


def pattern_of(hops, start="(a:g)", edge_vars=False):
    text = start
    for i, h in enumerate(hops):
        text += hop_text(*h, var=f"e{i}" if edge_vars and h[3] == 1 else "") + ("(b)" if i == len(hops) - 1 else "()")
    return text


@pytest.mark.parametrize("road", ["memory", "path", "paged"])
def test_random_multigraphs_walk_as_enumerated(tmp_path, road):
    for seed in range(40):
        n, edges = random_multigraph(seed)
        db = open_road(road, tmp_path / f"{seed}", fill_graph(n, edges))
        rng = random.Random(1000 + seed)
        for _ in range(6):
            hops = random_hops(rng)
            forms = [hops] + ([written_out(hops)] if len(hops) == 1 and written_out(hops) else [])
            want = walks(n, edges, hops)
            what = (seed, edges, hops)
            for form in forms:
                pattern = pattern_of(form)
                assert count(db, pattern) == len(want), what
                # the grouped count by the last node and by the start
                by_end = collections.Counter(str(e) for _, e, _ in want)
                got = rows(db, f"SELECT b._key AS k, COUNT(*) AS c FROM MATCH {pattern} GROUP BY b._key")
                assert {r["k"]: r["c"] for r in got} == by_end, what
                by_start = collections.Counter(str(s) for s, _, _ in want)
                got = rows(db, f"SELECT a._key AS k, COUNT(*) AS c FROM MATCH {pattern} GROUP BY a._key")
                assert {r["k"]: r["c"] for r in got} == by_start, what
                # the rows listed, and a sum over their end nodes
                got = rows(db, f"SELECT a._key AS s, b._key AS e FROM MATCH {pattern}")
                assert sorted((int(r["s"]), int(r["e"])) for r in got) == sorted((s, e) for s, e, _ in want), what
                got = rows(db, f"SELECT SUM(b.v) AS t FROM MATCH {pattern}")
                assert got[0]["t"] == (sum(e + 1 for _, e, _ in want) if want else None), what
            # a sum over the single hops' edges
            if any(h[3] == 1 for h in hops):
                items = " + ".join(f"e{i}.w" for i, h in enumerate(hops) if h[3] == 1)
                got = rows(db, f"SELECT SUM({items}) AS t FROM MATCH {pattern_of(hops, edge_vars=True)}")
                assert got[0]["t"] == (sum(w for _, _, w in want) if want else None), what
        db.close()
