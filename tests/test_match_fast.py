"""MATCH queries that count, aggregate or group without binding every walk, the key-pinned
end node, and graph mode (SELECT graph): each answered as the general path and plain
Python answer it.

The general path is forced with a comparison on an edge attribute that every edge passes
(`rr.w >= 0`): a comparison of a node with a literal does not force it, since it is
answered per node while walks are counted or expanded.
"""
import json
import os
import random
import subprocess
import sys
from collections import Counter

import networkx as nx
import pytest

from quendal import DB

from helpers import OPENS, load_graph, rows

N = 40
AGES = [1, 1.0, 2, 2.5, "x", None, "missing"]  # 1 and 1.0 must group apart
CITIES = ["Oslo", "Rome", "Lima"]


def make_graph(seed=7):
    rnd = random.Random(seed)
    people = {}
    for i in range(N):
        doc = {"_collection": "people", "_key": f"p{i}", "city": rnd.choice(CITIES)}
        age = rnd.choice(AGES)
        if age != "missing":
            doc["age"] = age
        people[f"p{i}"] = doc
    # pets are reached from people over "knows" as well: only an unlabelled node keeps them.
    pets = {f"pet{i}": {"_collection": "pets", "_key": f"pet{i}", "age": rnd.choice([1, 3.0])} for i in range(5)}
    edges = []
    for _ in range(160):
        a, b = f"p{rnd.randrange(N)}", f"p{rnd.randrange(N)}"  # self-loops and parallel edges stay
        edges.append((a, b, "knows", rnd.choice([0, 1, 2, 3.5])))
    for _ in range(60):
        edges.append((f"p{rnd.randrange(N)}", f"p{rnd.randrange(N)}", "likes", rnd.choice([0, 5])))
    for i in range(5):
        edges.append((f"p{i}", f"pet{i}", "knows", 1))
    return people, pets, edges


PEOPLE, PETS, EDGES = make_graph()
# A pet whose key is a person's key: a labelled hop reaches both.
PETS["p3"] = {"_collection": "pets", "_key": "p3", "age": 9}
EDGES.append(("p5", "p3@pets", "likes", 0))


def slug(k):
    if k.endswith("@pets"):
        return "pets/" + k[:-5]
    return ("pets/" if k in PETS and k not in PEOPLE else "people/") + k


def build(indexed, path=None):
    """With `indexed`, a directory database reopened after CREATE INDEX, which builds the
    declared btree indexes."""
    d = DB(path) if indexed else DB()
    nodes = [(f"people/{k}", doc) for k, doc in PEOPLE.items()] + [(f"pets/{k}", doc) for k, doc in PETS.items()]
    load_graph(d, nodes, [(slug(a), slug(b), t, {"w": w}) for a, b, t, w in EDGES])
    if indexed:
        d.execute("CREATE INDEX ON people USING btree (age)")
        d.execute("CREATE INDEX ON people USING btree (city)")
        d.execute("CREATE INDEX ON pets USING btree (age)")
        d.close()
        d = DB(path)
    return d


@pytest.fixture(scope="module", params=["plain", "indexed"])
def gdb(request, tmp_path_factory):
    d = build(request.param == "indexed", str(tmp_path_factory.mktemp("fast")))
    yield d
    d.close()


def bag(got):
    return Counter(json.dumps(r, sort_keys=True) for r in got)


def general(sql):
    """The same query with an always-true comparison on the first hop's edge, which only
    the general path can test."""
    if "[r:" in sql or "[r]" in sql:
        return sql.replace(" WHERE ", " WHERE r.w >= 0 AND ", 1) if " WHERE " in sql else sql + " WHERE r.w >= 0"
    first = sql.index("]->")
    opening = sql.rindex("-[", 0, first)
    inner = sql[opening + 2:first]
    assert not inner.split(":")[0], "first hop must not name its edge"
    sql = sql[:opening] + "-[rr" + inner + sql[first:]
    if " WHERE " in sql:
        return sql.replace(" WHERE ", " WHERE rr.w >= 0 AND ", 1)
    for clause in (" GROUP BY ", " LIMIT "):
        if clause in sql:
            return sql.replace(clause, " WHERE rr.w >= 0" + clause, 1)
    return sql + " WHERE rr.w >= 0"


# ---- the plain-Python oracle ----


def docs():
    out = {slug(k): d for k, d in PEOPLE.items()}
    out.update({f"pets/{k}": d for k, d in PETS.items()})
    return out


def out_edges(node, types):
    return [(slug(b), w) for a, b, t, w in EDGES if slug(a) == node and t in types]


def walks(pattern, starts):
    """Walks (node lists) over hops given as sets of edge types, one edge each."""
    result = [[s] for s in starts]
    for types in pattern:
        result = [w + [b] for w in result for b, _ in out_edges(w[-1], types)]
    return result


def member(doc, field):
    return doc.get(field) if doc else None


PEOPLE_SLUGS = [f"people/{k}" for k in PEOPLE]


def one_form(v):
    """A value as a group keys it: a whole number as an int, so 1 and 1.0 are one key."""
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return [one_form(x) for x in v] if isinstance(v, list) else v


def grouped(ws, keyf):
    c = Counter()
    for w in ws:
        c[json.dumps(one_form(keyf(w)))] += 1
    return c


# ---- grouped counts ----

GROUPED = [
    # by the last node: counted per node, no walk built
    "SELECT b.age AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) GROUP BY b.age",
    "SELECT b._key AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) GROUP BY b._key",
    "SELECT c.city AS g, c.age AS h, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows*1..2]->(c) GROUP BY c.city, c.age",
    "SELECT b.city AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE b.age >= 2 GROUP BY b.city",
    # by the start node
    "SELECT a.age AS g, COUNT(*) AS n, NOW() AS t FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) GROUP BY a.age",
    "SELECT a._key AS g, a.city AS c, COUNT(*) AS n FROM MATCH (a:people)-[:likes]->(b) WHERE a.city = 'Rome' GROUP BY a._key, a.city",
    # over node tuples, earlier hops' values included
    "SELECT a.city AS g, c.age AS h, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) GROUP BY a.city, c.age",
    "SELECT c.city AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) WHERE b.age = 1 GROUP BY c.city",
    "SELECT b.age AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:likes]->(c) WHERE a.age < 3 AND c.city <> 'Lima' GROUP BY b.age",
    # pinned end node
    "SELECT a.city AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'p3' GROUP BY a.city",
    "SELECT b.age AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'p3' GROUP BY b.age",
]


def test_grouped_counts_equal_python(gdb):
    d = docs()
    ws = walks([{"knows"}, {"knows"}], PEOPLE_SLUGS)
    want = grouped(ws, lambda w: [member(d[w[0]], "city"), member(d[w[2]], "age")])
    got = rows(gdb, GROUPED[6])
    assert Counter({json.dumps(one_form([r["g"], r["h"]])): r["n"] for r in got}) == want
    # 1 and 1.0 are one group
    ages = [json.dumps(one_form([r["g"], r["h"]])) for r in got]
    assert len(ages) == len(set(ages))

    # b:people keeps the people among the ends, not the pets they know
    ws = [w for w in walks([{"knows"}], PEOPLE_SLUGS) if w[1].startswith("people/")]
    want = grouped(ws, lambda w: member(d[w[1]], "age"))
    got = rows(gdb, GROUPED[0])
    assert Counter({json.dumps(one_form(r["g"])): r["n"] for r in got}) == want


@pytest.mark.parametrize(
    "sql",
    [
        # 4^40 walks end on each node
        "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e*40]->(b) GROUP BY b._key",
        # four such nodes merged into one group
        "SELECT b.c AS c, COUNT(*) AS n FROM MATCH (a:k)-[:e*40]->(b) GROUP BY b.c",
        # by the start node
        "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e*40]->(b) GROUP BY a._key",
        # 4 * 2^62 walks: each node's count fits, their sum in one group does not
        "SELECT b.c AS c, COUNT(*) AS n FROM MATCH (a:k)-[:e*31]->(b) GROUP BY b.c",
    ],
)
def test_grouped_counts_that_do_not_fit_raise(sql):
    d = DB()
    for i in range(4):
        d.put(f"k/{i}", json.dumps({"_collection": "k", "_key": str(i), "c": "same"}))
    for i in range(4):
        for j in range(4):
            d.link(f"k/{i}", f"k/{j}", "e")
    with pytest.raises(OSError, match="does not fit in an unsigned 64-bit integer"):
        d.query(sql)
    # below the bound the groups are exact: 4^30 walks end on each node
    got = rows(d, "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e*30]->(b) GROUP BY b._key")
    assert sorted(got, key=lambda r: r["k"]) == [{"k": str(i), "n": 4 ** 30} for i in range(4)]
    d.close()


@pytest.mark.parametrize("reach", [2, 100, 10**5])
def test_a_count_over_a_long_hop_range_is_refused_at_the_overflow(reach):
    # 1,000 nodes, 3,000 edges: the walks pass 2^64 a few dozen levels down, and the count
    # is refused however far the range reaches beyond that.
    d = DB()
    d.put_many([(f"p/{i}", json.dumps({"_collection": "p", "_key": str(i)})) for i in range(1000)])
    rng = random.Random(1)
    for _ in range(3000):
        d.link(f"p/{rng.randrange(1000)}", f"p/{rng.randrange(1000)}", "E")
    d.link("p/0", "p/1", "E")
    sql = f"SELECT COUNT(*) AS c FROM MATCH (a:p)-[:E*1..{reach}]->(b) WHERE a._key='0'"
    if reach == 2:
        counted = rows(d, sql)[0]["c"]
        assert counted == len(d.query("SELECT b._key AS k FROM MATCH (a:p)-[:E*1..2]->(b) WHERE a._key='0'"))
    else:
        with pytest.raises(OSError, match="does not fit in an unsigned 64-bit integer"):
            d.query(sql)
    d.close()


@pytest.mark.parametrize("reach", [5, 10**5])
def test_a_count_over_a_long_hop_range_stops_where_the_walks_end(reach):
    d = DB()
    load_graph(d, [(f"c/{i}", {"_collection": "c", "_key": str(i)}) for i in range(6)],
               [(f"c/{i}", f"c/{i + 1}", "E") for i in range(5)])
    assert rows(d, f"SELECT COUNT(*) AS c FROM MATCH (a:c)-[:E*1..{reach}]->(b)") == [{"c": 15}]
    d.close()


def test_grouped_maps_obey_the_cap():
    d = DB()
    for i in range(300):
        d.put(f"k/{i}", json.dumps({"_collection": "k", "_key": str(i)}))
        d.link("k/0", f"k/{i}", "e")
        d.link(f"k/{i}", "k/1", "e")
    d.execute("SET max_match_rows = 100")
    for sql in [
        "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e]->(b) GROUP BY b._key",
        "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e]->(b) GROUP BY a._key",
        "SELECT a._key AS k, b._key AS j, COUNT(*) AS n FROM MATCH (a:k)-[:e]->(b) GROUP BY a._key, b._key",
    ]:
        with pytest.raises(OSError, match="max_match_rows"):
            d.query(sql)
    # few groups over few nodes stay within it
    assert rows(d, "SELECT b._key AS k, COUNT(*) AS n FROM MATCH ('k/5')-[:e]->(b) GROUP BY b._key") == [{"k": "1", "n": 1}]
    d.close()


def test_grouped_values_from_indexed_and_unindexed_collections(tmp_path):
    plain, indexed = build(False), build(True, str(tmp_path / "i"))
    # b is a person or a pet: both collections' nodes get their own values
    sql = "SELECT b.age AS g, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) GROUP BY b.age"
    assert bag(rows(plain, sql)) == bag(rows(indexed, sql))
    sql = "SELECT a.age AS g, c.city AS h, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) WHERE a.age = 1 GROUP BY a.age, c.city"
    got = rows(indexed, sql)
    assert bag(got) == bag(rows(plain, sql))
    # a.age = 1 holds for 1 and 1.0 alike, which are one group
    assert {r["g"] for r in got} == {1} and len({r["h"] for r in got}) == len(got)
    plain.close()
    indexed.close()


# ---- aggregates over one hop's edges ----

EDGE_AGGREGATES = [
    "SELECT COUNT(*) AS n, SUM(r.w) AS s, AVG(r.w) AS v, MIN(r.w) AS lo, MAX(r.w * 2) AS hi FROM MATCH (a:people)-[r:knows]->(b)",
    "SELECT SUM(r.w) AS s, NOW() AS t FROM MATCH (a:people)-[r]->(b)",
    "SELECT SUM(r.w) AS s, MAX(r.nope) AS m FROM MATCH (a:people)<-[r:likes]-(b) WHERE b.city = 'Oslo'",
    "SELECT AVG(r.w / r.w) AS q, COUNT(*) AS n FROM MATCH (a:people)-[r:knows]-(b)",
    "SELECT SUM(r.w) AS s, AVG(r.w) AS v, MIN(r.w) AS lo FROM MATCH (a:nobody)-[r:knows]->(b)",
]


def test_edge_aggregates_equal_python(gdb):
    ws = [w for a, b, t, w in EDGES if t == "knows"]
    (got,) = rows(gdb, EDGE_AGGREGATES[0])
    assert got == {"n": len(ws), "s": float(sum(ws)), "v": pytest.approx(sum(ws) / len(ws)),
                   "lo": float(min(ws)), "hi": float(max(ws) * 2)}
    assert rows(gdb, EDGE_AGGREGATES[4]) == [{"lo": None, "s": None, "v": None}]
    assert rows(gdb, EDGE_AGGREGATES[0] + " LIMIT 0") == []


# ---- the end node pinned by its key ----

PINNED = [
    "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'p3'",
    "SELECT a._key AS k, b.age AS g FROM MATCH (a:people)-[:likes]->(b:people) WHERE b._key = 'p3'",
    "SELECT a._key AS k FROM MATCH (a:people)-[:likes]->(b) WHERE b._key = 'p3'",
    "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'nobody'",
    "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'p3' AND a.age >= 2",
    "SELECT COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:people)-[r:knows]->(b:people) WHERE b._key = 'p3'",
]


@pytest.mark.parametrize("sql", GROUPED + EDGE_AGGREGATES + PINNED)
def test_fast_paths_equal_the_general_path(gdb, sql):
    fast = rows(gdb, sql)
    slow = rows(gdb, general(sql))
    for r in fast + slow:
        if "t" in r:
            assert isinstance(r["t"], str)  # NOW() is the time's text on every path
            r.pop("t")
    assert bag(fast) == bag(slow)
    assert fast or "nobody" in sql  # the table means something only when rows come back


@pytest.mark.parametrize("label, ends", [("", {"people/p3", "pets/p3"}), (":people", {"people/p3"}),
                                         (":pets", {"pets/p3"})])
def test_pinned_node_is_found_by_its_key_in_its_label(gdb, label, ends):
    # 'p3' is the key of people/p3 and pets/p3 alike: without a label the key finds both,
    # a label only its own collection's node, as expansion and WHERE find them.
    got = rows(gdb, f"SELECT a._key AS k, b._id AS b FROM MATCH (a:people)-[:likes]->(b{label}) WHERE b._key = 'p3'")
    want = [{"k": a, "b": slug(b)} for a, b, t, w in EDGES if t == "likes" and slug(b) in ends]
    assert bag(got) == bag(want) and {r["b"] for r in got} == ends
    assert bag(got) == bag(rows(gdb, general(f"SELECT a._key AS k, b._id AS b FROM MATCH (a:people)-[:likes]->(b{label}) WHERE b._key = 'p3'")))


# ---- graph mode ----


def nx_graph():
    # Keyed by position: parallel edges of one type are edges of their own (each holds a w).
    g = nx.MultiDiGraph()
    for i, (a, b, t, w) in enumerate(EDGES):
        g.add_edge(slug(a), slug(b), key=i, type=t, w=w)
    return g


def graph_row(d, sql):
    (row,) = rows(d, sql)
    return row


@pytest.mark.parametrize("types,depth", [(("knows",), (1, 1)), (("knows", "likes"), (1, 2)), (("likes",), (2, 2))])
def test_graph_mode_equals_the_networkx_subgraph(gdb, types, depth):
    g = nx_graph()
    sub = nx.MultiDiGraph()
    frontier = [(s, (s,)) for s in PEOPLE_SLUGS if s in g]
    want_edges = set()
    want_nodes = set()
    for level in range(1, depth[1] + 1):
        nxt = []
        for node, path in frontier:
            for _, b, i, t in g.out_edges(node, keys=True, data="type"):
                if t in types:
                    nxt.append((b, path + ((node, i, b),)))
        frontier = nxt
        if level >= depth[0]:
            for _, path in frontier:
                steps = path[1:]
                want_nodes.add(path[0])
                for a, i, b in steps:
                    want_nodes.update((a, b))
                    want_edges.add(i)
                    sub.add_edge(a, b, key=i, **g.edges[a, b, i])
    label = ":" + types[0] if len(types) == 1 else ""  # every edge type otherwise
    rng = "" if depth == (1, 1) else f"*{depth[0]}..{depth[1]}"
    row = graph_row(gdb, f"SELECT graph FROM MATCH (a:people)-[{label}{rng}]->(b)")
    got_edges = Counter((e["from"], e["type"], e["to"], e["attrs"]["w"]) for e in row["edges"])
    # Every edge walked, once: parallel edges of one type too, each with its own w.
    assert got_edges == Counter((a, d["type"], b, d["w"]) for a, b, d in sub.edges(data=True))
    assert sub.number_of_edges() == len(want_edges)
    slugs = [n["slug"] for n in row["nodes"]]
    assert len(slugs) == len(set(slugs)) and set(slugs) == want_nodes
    d = docs()
    for n in row["nodes"]:
        coll, _, k = n["slug"].partition("/")
        assert (n["collection"], n["key"]) == (coll, k)
        assert {f: v for f, v in n["payload"].items() if not f.startswith("_")} == {
            f: v for f, v in d[n["slug"]].items() if not f.startswith("_")}
    for e in row["edges"]:
        assert set(e["attrs"]) == {"w"}


def test_graph_mode_edge_cases():
    d = DB()
    for s in ("c/a", "c/b", "c/x"):
        coll, _, k = s.partition("/")
        d.put(s, json.dumps({"_collection": coll, "_key": k, "v": 1 if k == "a" else 2}))
    d.put("docs", json.dumps({"_key": "docs"}))
    d.link("c/a", "c/b", "t")
    d.link("c/a", "c/b", "u")
    d.link("c/b", "docs", "t")
    d.link_meta("c/x", "c/b", "t", json.dumps({"w": 4}))
    assert rows(d, "SELECT graph FROM MATCH (a:nothing)-[:t]->(b)") == [{"edges": [], "nodes": []}]
    row = graph_row(d, "SELECT graph FROM MATCH (a:c)-[*1..2]->(b)")
    assert [n["slug"] for n in row["nodes"]] == ["c/a", "c/b", "docs", "c/x"]
    assert [(e["from"], e["type"], e["to"]) for e in row["edges"]] == [
        ("c/a", "t", "c/b"), ("c/a", "u", "c/b"), ("c/b", "t", "docs"), ("c/x", "t", "c/b")]
    assert row["edges"][3]["attrs"] == {"w": 4} and row["edges"][0]["attrs"] == {}
    assert row["nodes"][2]["collection"] == "" and row["nodes"][2]["key"] == "docs"
    # LIMIT counts the start nodes that have a walk the WHERE lets through
    row = graph_row(d, "SELECT graph FROM MATCH (a:c)-[:t]->(b) LIMIT 1")
    assert [n["slug"] for n in row["nodes"]] == ["c/a", "c/b"]
    row = graph_row(d, "SELECT graph FROM MATCH (a:c)-[:t]->(b) WHERE b._key = 'docs' LIMIT 1")
    assert [n["slug"] for n in row["nodes"]] == ["c/b", "docs"]
    assert rows(d, "SELECT graph FROM MATCH (a:c)-[:t]->(b) WHERE a.v = 2 AND b.v = 99") == [
        {"edges": [], "nodes": []}]
    # without hops: the start nodes alone
    row = graph_row(d, "SELECT DISTINCT graph FROM MATCH (a:c)")
    assert [n["slug"] for n in row["nodes"]] == ["c/a", "c/b", "c/x"] and row["edges"] == []
    d.close()


# Runs in a child under a 1 GiB address-space cap, so that a walk that holds memory without
# bound fails there and not on the machine: prints each query's rows, or its error.
CAPPED_CYCLE = """
import json, pathlib, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from helpers import open_road, rows
def fill(db):
    for k in "abc": db.put(f"p/{k}", '{"_collection":"p"}')
    db.link("p/a","p/b","k"); db.link("p/b","p/c","k"); db.link("p/c","p/a","k")
db = open_road(sys.argv[1], pathlib.Path(sys.argv[2]), fill)
try:
    print(json.dumps(rows(db, sys.argv[3])))
except (OSError, MemoryError) as e:
    print(json.dumps(f"{type(e).__name__}: {e}"))
"""

CYCLE_GRAPH = {"nodes": ["p/a", "p/b", "p/c"], "edges": [("p/a", "p/b"), ("p/b", "p/c"), ("p/c", "p/a")]}


@pytest.mark.parametrize("sql, want", [
    # 20,000 walks of 1 to 20,000 steps: the graph is the three nodes and edges they share.
    ("SELECT graph FROM MATCH (a:p)-[:k*1..20000]->(b) WHERE a._key = 'a'", CYCLE_GRAPH),
    # `{1,}` goes up to 100,000 hops.
    ("SELECT graph FROM MATCH (a:p)-[:k]->{1,}(b) WHERE a._key = 'a'", CYCLE_GRAPH),
    # LIMIT counts walks: the first two are a->b and a->b->c.
    ("SELECT graph FROM MATCH (a:p)-[:k]->{1,}(b) WHERE a._key = 'a' LIMIT 2",
     {"nodes": ["p/a", "p/b", "p/c"], "edges": [("p/a", "p/b"), ("p/b", "p/c")]}),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:k]->{1,}(b) WHERE a._key = 'a'", [{"n": 100000}]),
    # A walk's length is read without listing its path: 20,000 walks.
    ("SELECT length(q) AS n FROM MATCH q = (a:p)-[:k*1..20000]->(b) WHERE a._key = 'a' ORDER BY n DESC LIMIT 1",
     [{"n": 20000}]),
    # Listing each walk's steps is what holds the sum of the walks' lengths.
    ("SELECT PATH_SUM(e.w) AS n FROM MATCH (a:p)-[e:k*1..20000]->(b) WHERE a._key = 'a'",
     "OSError: MATCH query holds more than 5000000 entries in its path values"),
])
@pytest.mark.parametrize("opened", OPENS)
def test_long_walks_keep_memory_bounded(tmp_path, opened, sql, want):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", CAPPED_CYCLE, opened, tmp_path, sql], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    if isinstance(want, str):
        assert got.startswith(want)
    elif isinstance(want, dict):
        (row,) = got
        assert [n["slug"] for n in row["nodes"]] == want["nodes"]
        assert [(e["from"], e["to"]) for e in row["edges"]] == want["edges"]
    else:
        assert got == want


@pytest.mark.parametrize("hop", ["-[:t]->", "-[r:t]->", "-[:t]-"])
def test_graph_mode_lists_parallel_edges_with_metadata(hop):
    d = DB()
    for k in "ab":
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k}))
    d.link_meta("p/a", "p/b", "t", '{"w":1}')
    d.link_meta("p/a", "p/b", "t", '{"w":2}')
    d.link("p/a", "p/b", "t")
    d.link("p/a", "p/b", "t")  # two edges without metadata: nothing tells them apart
    assert Counter(r.get("w") for r in rows(d, "SELECT r.w AS w FROM MATCH (x:p)-[r:t]->(y:p)")) == {1: 1, 2: 1, None: 2}
    row = graph_row(d, f"SELECT graph FROM MATCH (x:p){hop}(y:p)")
    assert sorted(json.dumps(e["attrs"]) for e in row["edges"]) == ['{"w": 1}', '{"w": 2}', "{}"]
    assert {(e["from"], e["type"], e["to"]) for e in row["edges"]} == {("p/a", "t", "p/b")}
    d.close()


@pytest.fixture(scope="module")
def acquaintances():
    d = DB()
    load_graph(d, [("p/ana", {"_collection": "p", "name": "Ana"}), ("p/bob", {"_collection": "p", "name": "Bob"}),
                   ("p/cy", {"_collection": "p", "name": "Cy"}), ("c/oslo", {"_collection": "c", "name": "Oslo"})],
               [("p/ana", "p/bob", "knows", {"since": 2001}), ("p/ana", "c/oslo", "knows", {"since": 1999}),
                ("p/bob", "p/cy", "knows")])
    yield d
    d.close()


@pytest.mark.parametrize("where,edges", [
    # a comparison on a later node, on the start, on the edge, and one of each together
    ("b.name = 'Cy'", [("p/bob", "p/cy")]),
    ("b.name != 'Cy'", [("p/ana", "p/bob"), ("p/ana", "c/oslo")]),
    ("a.name = 'Ana'", [("p/ana", "p/bob"), ("p/ana", "c/oslo")]),
    ("k.since < 2000", [("p/ana", "c/oslo")]),
    ("a.name = 'Ana' AND b.name = 'Bob' AND k.since = 2001", [("p/ana", "p/bob")]),
    ("a.name = 'Bob' AND b.name = 'Oslo'", []),
])
def test_graph_mode_applies_the_whole_where(acquaintances, where, edges):
    # The graph holds the nodes and edges of the walks the same WHERE gives rows for.
    hop = "-[k:knows]->" if "k." in where else "-[:knows]->"
    pattern = f"FROM MATCH (a:p){hop}(b)"
    row = graph_row(acquaintances, f"SELECT graph {pattern} WHERE {where}")
    assert [(e["from"], e["type"], e["to"]) for e in row["edges"]] == [(f, "knows", t) for f, t in edges]
    assert [n["slug"] for n in row["nodes"]] == list(dict.fromkeys(s for e in edges for s in e))
    walks = rows(acquaintances, f"SELECT a._id AS a, b._id AS b {pattern} WHERE {where}")
    assert [(w["a"], w["b"]) for w in walks] == edges


@pytest.mark.parametrize("order", ["DESC", "ASC"])
@pytest.mark.parametrize("limit", [1, 3, 1000])
def test_grouped_counts_ordered_by_the_count_and_cut(gdb, order, limit):
    base = "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b._key"
    full = {r["k"]: r["n"] for r in rows(gdb, base)}
    sql = f"{base} ORDER BY n {order} LIMIT {limit}"
    got = rows(gdb, sql)
    want = sorted(full.values(), reverse=order == "DESC")[:limit]
    # ties may pick other keys, never other counts
    assert [r["n"] for r in got] == want == [r["n"] for r in rows(gdb, general(sql))]
    assert all(full[r["k"]] == r["n"] for r in got)
