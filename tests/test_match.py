"""SELECT ... FROM MATCH: rows checked against networkx and plain Python over one randomized
graph, and small graphs that each pin one rule of the graph road."""
import json
import random
import re
import time
from collections import Counter, defaultdict

import networkx as nx
import pytest

from quendal import DB

from helpers import in_neighbour_order, kind_order, load_graph, node_id, open_road, put_doc, rows

NAMES = ["Ann", "Ann Lee", "ann", "Bob", "Émile", "Zoe", "bo", "Cleo"]
CITIES = ["Oslo", "Rome", "Lima", "Pune"]
N = 40
MISSING = object()


def make_people():
    rng = random.Random(12)
    people = []
    for i in range(N):
        p = {"_collection": "people", "_key": f"p{i:02d}", "name": NAMES[i % len(NAMES)], "city": CITIES[i % 4]}
        if i % 9:
            p["age"] = rng.randint(18, 70)
        people.append(p)
    people[4]["age"] = "30"  # a text never compares with numbers
    people[5]["age"] = 30.0
    del people[6]["city"]
    return people


def make_edges():
    rng = random.Random(7)
    knows = [(rng.randrange(N), rng.randrange(N)) for _ in range(140)]
    knows += [(3, 3), (1, 2), (1, 2)]  # a self-loop and a parallel pair
    likes = [(rng.randrange(N), rng.randrange(N), rng.randint(1, 9)) for _ in range(30)]
    return knows, likes


PEOPLE = make_people()
KNOWS, LIKES = make_edges()
PETS = [(i, f"pet{i}") for i in range(0, N, 5)]  # people/pI -[:owns]-> pets/petI


def key(i):
    return f"p{i:02d}"


@pytest.fixture(scope="module")
def graph():
    g = nx.MultiDiGraph()
    for p in PEOPLE:
        g.add_node(p["_key"], **p)
    for a, b in KNOWS:
        g.add_edge(key(a), key(b), type="knows")
    for a, b, w in LIKES:
        g.add_edge(key(a), key(b), type="likes", w=w)
    for i, pet in PETS:
        g.add_node(pet, _collection="pets")
        g.add_edge(key(i), pet, type="owns")
    return g


def load(d):
    d.put_many([(f"people/{p['_key']}", json.dumps(p)) for p in PEOPLE])
    d.put_many([(f"pets/{pet}", json.dumps({"_collection": "pets", "_key": pet, "name": pet})) for _, pet in PETS])
    for a, b in KNOWS:
        d.link(f"people/{key(a)}", f"people/{key(b)}", "knows")
    for a, b, w in LIKES:
        d.link_meta(f"people/{key(a)}", f"people/{key(b)}", "likes", json.dumps({"w": w}))
    for i, pet in PETS:
        d.link(f"people/{key(i)}", f"pets/{pet}", "owns")


@pytest.fixture(scope="module", params=["plain", "indexed"])
def gdb(request):
    """The graph, once without and once with btree indexes on the fields WHERE reads: every
    query must answer the same either way."""
    d = DB()
    load(d)
    if request.param == "indexed":
        for field in ("age", "city", "name"):
            d.execute(f"CREATE INDEX ON people USING btree ({field})")
    yield d
    d.close()


def slug_key(node):
    return node.split("/")[-1]


# ---- the oracle: walks over the multigraph ----


def neighbours(g, node, types, direction):
    """(neighbour) per qualifying edge: out-edges, then in-edges for an undirected hop, which
    takes a self-loop once."""
    out = []
    if direction in ("out", "both"):
        out += [v for _, v, t in g.out_edges(node, data="type") if types is None or t in types]
    if direction in ("in", "both"):
        out += [u for u, _, t in g.in_edges(node, data="type")
                if (types is None or t in types) and not (direction == "both" and u == node)]
    return out


def hop_ends(g, start, types, direction, lo, hi):
    if hi == 1:
        return neighbours(g, start, types, direction)
    ends = []
    frontier = [start]  # each depth one single hop more, stepping back included
    for depth in range(1, hi + 1):
        frontier = [n for node in frontier for n in neighbours(g, node, types, direction)]
        if depth >= max(lo, 1):
            ends += frontier
    return ends


def walk_ends(g, start, hops):
    ends = [start]
    for hop in hops:
        ends = [e for s in ends for e in hop_ends(g, s, *hop)]
    return ends


KNOWS_T = {"knows"}

PATTERNS = [
    ("-[:knows]->", [(KNOWS_T, "out", 1, 1)]),
    ("<-[:knows]-", [(KNOWS_T, "in", 1, 1)]),
    ("-[:knows]-", [(KNOWS_T, "both", 1, 1)]),
    ("-[:knows*1]->", [(KNOWS_T, "out", 1, 1)]),
    ("-[:knows*2]->", [(KNOWS_T, "out", 2, 2)]),
    ("<-[:knows*3]-", [(KNOWS_T, "in", 3, 3)]),
    ("-[:knows*1..3]-", [(KNOWS_T, "both", 1, 3)]),
    ("-[:knows]->{1,2}", [(KNOWS_T, "out", 1, 2)]),
    ("-->", [(None, "out", 1, 1)]),
    ("-[:knows]->()-[:likes]->", [(KNOWS_T, "out", 1, 1), ({"likes"}, "out", 1, 1)]),
    ("-[:knows*2]->()<-[:owns]-", [(KNOWS_T, "out", 2, 2), ({"owns"}, "in", 1, 1)]),
]


@pytest.mark.parametrize("pattern,hops", PATTERNS, ids=[p for p, _ in PATTERNS])
def test_walk_counts_per_start(gdb, graph, pattern, hops):
    got = {r["k"]: r["n"] for r in rows(gdb, f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:people){pattern}(b) GROUP BY a._key")}
    want = {p["_key"]: len(walk_ends(graph, p["_key"], hops)) for p in PEOPLE}
    assert got == {k: n for k, n in want.items() if n}


# A range without its lower bound is refused, never read as one hop.
@pytest.mark.parametrize("sql", [
    "SELECT b._key FROM MATCH (a:people)-[:knows*..3]->(b)",
    "SELECT b._key FROM MATCH ('people/p01')<-[r*..2]-(b)",
    "SELECT COUNT(*) FROM MATCH (a:people)-[:knows]->(b)-[*..3]-(c)",
    "SELECT c._key FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)-[:knows*..3]->(c)",
    "SELECT a._key FROM pets AS a, MATCH (b:people)-[:knows*..3]->(c)",
])
def test_range_without_a_lower_bound_is_refused(gdb, sql):
    with pytest.raises(OSError) as e:
        gdb.query(sql)
    assert str(e.value) == "expected a hop count after `*` (write `*1..3` for one to three hops), got `DotDot`"


@pytest.fixture
def two_types():
    """ann -T-> bob -T-> cid, and ann -U-> dan."""
    db = DB()
    load_graph(db, [(f"p/{n}", {"_collection": "p"}) for n in ("ann", "bob", "cid", "dan")],
               [("p/ann", "p/bob", "T"), ("p/bob", "p/cid", "T"), ("p/ann", "p/dan", "U")])
    return db


# What a hop's brackets hold beyond its variable, type, range and property map is refused: a
# quoted or keyword variable took the type with it, so every edge type was followed.
@pytest.mark.parametrize("hop,got", [
    ("-['r':T]->", 'Str("r")'),
    ("-[key:T]->", "Kw(Key)"),
    ("-[:T *1 *2]->", "Star"),
    ("-[:T {} {}]->", "LBrace"),
    ("-[r:T x]->", 'Ident("x")'),
])
def test_stray_hop_bracket_content_is_refused(two_types, hop, got):
    with pytest.raises(OSError) as e:
        two_types.query(f"SELECT b._key FROM MATCH (a:p){hop}(b) WHERE a._key = 'ann'")
    assert str(e.value) == f"expected ] to close the hop (a hop reads [var:TYPE *min..max {{key: value}}]), got `{got}`"


@pytest.mark.parametrize("hop", ["-[:T *2 {}]->", "-[:T {} *2]->", "-[r:T {} *2]->"])
def test_hop_range_after_the_property_map_is_read(two_types, hop):
    assert rows(two_types, f"SELECT b._key AS k FROM MATCH (a:p){hop}(b) WHERE a._key = 'ann'") == [{"k": "cid"}]


# `(a)--(b)` is an undirected hop of any type; read as a comment it hid the rest of the query,
# which gave one row per node of the first label.
@pytest.mark.parametrize("pattern", ["(a:p)--(b)", "(a:p)- -(b)", "(a:p)-[]-(b)"])
def test_tight_double_dash_is_an_undirected_hop(two_types, pattern):
    got = rows(two_types, f"SELECT b._key AS k FROM MATCH {pattern} WHERE a._key = 'bob'")
    assert sorted(r["k"] for r in got) == ["ann", "cid"]


# A map on a hop of several edges compared each literal with the list of the walk's values,
# so it matched nothing; on one edge it keeps the edges that hold the values.
@pytest.mark.parametrize("hop", ["-[:T*1..2 {w: 1}]->", "-[:T {w: 1} *2]->", "-[r:T {w: 1}]->{1,2}"])
def test_property_map_on_a_ranged_hop_is_refused(hop):
    db = DB()
    load_graph(db, [(f"p/{n}", {"_collection": "p"}) for n in ("ann", "bob", "cid")],
               [("p/ann", "p/bob", "T", {"w": 1}), ("p/bob", "p/cid", "T", {"w": 1})])
    with pytest.raises(OSError) as e:
        db.query(f"SELECT b._key FROM MATCH (a:p){hop}(b) WHERE a._key = 'ann'")
    assert str(e.value) == ("invalid value: a property map on a hop of more than one edge is not supported "
                            "(the edge variable of such a hop binds lists of the edges' values)")
    assert rows(db, "SELECT b._key AS k FROM MATCH (a:p)-[:T*1 {w: 1}]->(b) WHERE a._key = 'ann'") == [{"k": "bob"}]


@pytest.mark.parametrize("start", [1, 3, 17, 30])
def test_reachable_within_three_hops(gdb, graph, start):
    got = rows(gdb, f"SELECT DISTINCT b._key AS k FROM MATCH ('people/{key(start)}')-[:knows*1..3]->(b)")
    reach = set(walk_ends(graph, key(start), [(KNOWS_T, "out", 1, 3)]))
    assert sorted(r["k"] for r in got) == sorted(reach)
    # DISTINCT keeps the order in which the walks first reach each node.
    firsts = list(dict.fromkeys(r["k"] for r in rows(gdb, f"SELECT b._key AS k FROM MATCH ('people/{key(start)}')-[:knows*1..3]-(b)")))
    both = rows(gdb, f"SELECT DISTINCT b._key AS k FROM MATCH ('people/{key(start)}')-[:knows*1..3]-(b)")
    assert [r["k"] for r in both] == firsts
    assert set(firsts) == set(walk_ends(graph, key(start), [(KNOWS_T, "both", 1, 3)]))
    # The same set through the graph library: nodes at distance 1..3, plus the start when
    # a cycle of at most three edges returns to it.
    near = nx.single_source_shortest_path_length(nx.DiGraph([(key(a), key(b)) for a, b in KNOWS]), key(start), cutoff=3)
    assert reach - {key(start)} == set(near) - {key(start)}


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def test_grouped_aggregates(gdb, graph):
    sql = ("SELECT b.city AS c, COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS a, MIN(b.age) AS lo, "
           "MAX(b.age) AS hi, COUNT(DISTINCT a._key) AS d FROM MATCH (a:people)-[:knows]->(b:people) "
           "WHERE a.age > 30 GROUP BY b.city")
    groups = defaultdict(list)
    for a, b in KNOWS:
        pa, pb = PEOPLE[a], PEOPLE[b]
        if isinstance(pa.get("age"), (int, float)) and pa["age"] > 30:
            groups[pb.get("city")].append((pa, pb))
    want = {}
    for city, walks in groups.items():
        # A walk whose age is missing or no number is no value of SUM and AVG; MIN and MAX
        # take texts and booleans too, in ORDER BY's order of kinds.
        ages = [float(pb["age"]) for _, pb in walks if is_num(pb.get("age"))]
        scalars = [pb["age"] for _, pb in walks if isinstance(pb.get("age"), (bool, int, float, str))]
        want[city] = {"c": city, "n": len(walks), "s": float(sum(ages)) if ages else None,
                      "a": sum(ages) / len(ages) if ages else None,
                      "lo": min(scalars, key=kind_order, default=None), "hi": max(scalars, key=kind_order, default=None),
                      "d": len({pa["_key"] for pa, _ in walks})}
    got = {r["c"]: r for r in rows(gdb, sql)}
    assert got.keys() == want.keys()
    for city, row in got.items():
        assert row == {k: pytest.approx(v) if isinstance(v, float) else v for k, v in want[city].items()}


def test_where_on_every_variable_and_between(gdb, graph):
    sql = ("SELECT a._key AS a, b._key AS b, r.w AS w FROM MATCH (a:people)-[r:likes]->(b:people) "
           "WHERE r.w >= 3 AND a.age BETWEEN 20 AND 50 AND b.city != 'Oslo'")
    want = Counter()
    for a, b, w in LIKES:
        pa, pb = PEOPLE[a], PEOPLE[b]
        age = pa.get("age")
        if w >= 3 and isinstance(age, (int, float)) and 20 <= age <= 50 and pb.get("city") != "Oslo":  # != keeps a missing city
            want[(pa["_key"], pb["_key"], w)] += 1
    got = Counter((r["a"], r["b"], r["w"]) for r in rows(gdb, sql))
    assert got == want


def test_order_by_column_alias_and_limit(gdb):
    base = "SELECT a._key AS k, b.name AS who FROM MATCH (a:people)-[:knows]->(b:people)"
    full = rows(gdb, base)
    ordered = rows(gdb, base + " ORDER BY who")
    # Strings order by their bytes: "Ann" before "Ann Lee", capitals before small letters.
    assert [r["who"] for r in ordered] == sorted(r["who"] for r in full)
    assert Counter(json.dumps(r, sort_keys=True) for r in ordered) == Counter(json.dumps(r, sort_keys=True) for r in full)
    desc = rows(gdb, "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) ORDER BY b.name DESC LIMIT 5")
    assert len(desc) == 5 and all(set(r) == {"k"} for r in desc)  # the hidden sort column is gone
    counts = rows(gdb, "SELECT b.name AS who, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) GROUP BY b.name ORDER BY n DESC")
    assert [r["n"] for r in counts] == sorted((r["n"] for r in counts), reverse=True)


@pytest.fixture
def knows_four(db):
    for name, age in [("ann", 30), ("bob", 25), ("cy", 41), ("dee", 35), ("eve", 28)]:
        put_doc(db, "people", name, age=age, **({"__order_key__": "mine"} if name == "cy" else {}))
    for a, b in [("ann", "bob"), ("ann", "cy"), ("bob", "dee"), ("cy", "eve")]:
        db.link(f"people/{a}", f"people/{b}", "knows")
    db.put_vector("people/bob", "emb", [1.0, 0.0])
    db.put_vector("people/dee", "emb", [0.0, 1.0])
    return db


@pytest.mark.parametrize("sql, want", [
    # Named as the columns the engine once added for its own ordering and took away again.
    ("SELECT b._key AS __order_key__ FROM MATCH (a:people)-[:knows]->(b) ORDER BY b.age",
     [{"__order_key__": k} for k in ["bob", "eve", "dee", "cy"]]),
    ("SELECT b._key AS __pp_id__ FROM MATCH (a:people)-[:knows]->(b) ORDER BY VECTOR_L2(b.emb, [1, 0])",
     [{"__pp_id__": "bob"}, {"__pp_id__": "dee"}, {"__pp_id__": "cy"}, {"__pp_id__": "eve"}]),
    ("SELECT b._key AS __order_key__ FROM MATCH (a:people)-[:knows]->(b) ORDER BY b.age DESC LIMIT 2",
     [{"__order_key__": "cy"}, {"__order_key__": "dee"}]),
    # A member of that name spread from a payload is the node's own.
    ("SELECT b FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 40 ORDER BY a.age",
     [{"_collection": "people", "_key": "cy", "age": 41, "__order_key__": "mine"}]),
    # Columns of the user's that begin with two underscores take part in DISTINCT.
    ("SELECT DISTINCT b.age AS __age FROM MATCH (a:people)-[:knows]->(b) ORDER BY __age",
     [{"__age": 25}, {"__age": 28}, {"__age": 35}, {"__age": 41}]),
    ("SELECT a._key AS __order_key__ FROM people AS a, people AS b WHERE b.age = 41 ORDER BY a.age LIMIT 2",
     [{"__order_key__": "bob"}, {"__order_key__": "eve"}]),
])
def test_columns_named_as_hidden_ones_are_kept(knows_four, sql, want):
    got = rows(knows_four, sql)
    for r in got:
        for stamped in ("_created_unix", "_updated_unix", "_id"):
            r.pop(stamped, None)
    assert got == want


def test_distinct_and_union(gdb, graph):
    a_side = {key(a) for a, _ in KNOWS}
    b_side = {key(b) for _, b in KNOWS}
    got = rows(gdb, "SELECT DISTINCT a._key AS k FROM MATCH (a:people)-[:knows]->(b)")
    assert sorted(r["k"] for r in got) == sorted(a_side)
    two = "SELECT {} c.name AS n, c.city AS c FROM MATCH (a:people)-[:knows]->(b)<-[:likes]-(c) WHERE a.age > 25"
    firsts = {json.dumps(r, sort_keys=True): r for r in rows(gdb, two.format(""))}  # first-seen order
    assert rows(gdb, two.format("DISTINCT")) == list(firsts.values())
    union = rows(gdb, "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b) "
                      "UNION SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b)")
    assert sorted(r["k"] for r in union) == sorted(a_side | b_side)


def test_bare_and_edge_variables(gdb):
    got = rows(gdb, "SELECT b, r FROM MATCH ('people/p01')-[r:knows]->(b)")
    # Beside another column each bare variable is a column holding its whole value.
    assert [r["b"]["_key"] for r in got] == [key(b) for a, b in KNOWS if a == 1]
    assert all(r["b"]["_collection"] == "people" and "name" in r["b"] and r["r"] == {} for r in got)
    alone = rows(gdb, "SELECT b FROM MATCH ('people/p01')-[r:knows]->(b)")
    assert alone == [r["b"] for r in got]  # alone, its members are the row
    liked = rows(gdb, "SELECT r.w AS w FROM MATCH (a:people)-[r:likes]->(b) WHERE a._key = 'p00'")
    assert sorted(r["w"] for r in liked) == sorted(w for a, _, w in LIKES if a == 0)


def test_missing_things_answer_empty(gdb):
    for sql in [
        "SELECT a._key FROM MATCH (a:nobody)-[:knows]->(b)",
        "SELECT b._key FROM MATCH ('people/none')-[:knows]->(b)",
        "SELECT b._key FROM MATCH (a:people)-[:no_type]->(b)",
        "SELECT p._key FROM MATCH (p:nobody)",
    ]:
        assert rows(gdb, sql) == []
    assert rows(gdb, "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:no_type]->(b)") == [{"n": 0}]


@pytest.mark.parametrize("end, want", [("(b:people)", []), ("(b:pets)", sorted(pet for _, pet in PETS)),
                                       ("(b)", sorted(pet for _, pet in PETS))])
def test_labels_of_later_nodes_keep_their_collection(gdb, end, want):
    # owns leads from people to pets only: b:people reaches none of them.
    got = rows(gdb, f"SELECT b._key AS k FROM MATCH (a:people)-[:owns]->{end}")
    assert sorted(r["k"] for r in got) == want


# ---- path values ----


@pytest.fixture
def chain(db):
    for k in "abc":
        db.put(f"n/{k}", json.dumps({"_collection": "n", "_key": k}))
    db.link("n/a", "n/b", "t")
    db.link_meta("n/a", "n/b", "u", json.dumps({"w": 5}))
    db.link("n/c", "n/b", "t")
    return db


def test_path_values(chain):
    got = rows(chain, "SELECT length(p) AS l, nodes(p) AS n, relationships(p) AS r FROM MATCH p = ('n/a')-[:t]->()<-[:t]-(c) WHERE c._key = 'c'")
    assert got == [{"l": 2, "n": ["n/a", "n/b", "n/c"],
                    "r": [{"attrs": {}, "from": "n/a", "to": "n/b", "type": "t"},
                          {"attrs": {}, "from": "n/c", "to": "n/b", "type": "t"}]}]


def test_untyped_hop_over_parallel_edges_records_each_walks_edge(chain):
    got = rows(chain, "SELECT relationships(p) AS r FROM MATCH p = ('n/a')-[*1..1]->(b)")
    assert [r["r"][0]["type"] for r in got] == ["t", "u"]
    assert [r["r"][0]["attrs"] for r in got] == [{}, {"w": 5}]


@pytest.fixture
def two_way(db):
    for k in "abcd":
        db.put(f"n/{k}", json.dumps({"_collection": "n", "_key": k}))
    for a, b, attrs in [("a", "b", {"w": 1}), ("b", "a", {"w": 2}), ("b", "c", {"w": 3}), ("c", "d", {})]:
        db.link_meta(f"n/{a}", f"n/{b}", "t", json.dumps(attrs))
    return db


def edge(a, b, w):
    return {"attrs": {"w": w}, "from": f"n/{a}", "to": f"n/{b}", "type": "t"}


@pytest.mark.parametrize("sql,want", [
    # An undirected hop reports the edge each walk took, also where both directions exist.
    ("SELECT relationships(p) AS r FROM MATCH p = ('n/a')-[:t]-(x)", [{"r": [edge("a", "b", 1)]},
                                                                      {"r": [edge("b", "a", 2)]}]),
    # An edge variable of a ranged hop lists each attribute over the walk's edges that carry it.
    ("SELECT r, x._key AS k FROM MATCH ('n/b')-[r:t*2..2]->(x)", [{"k": "b", "r": {"w": [2, 1]}},
                                                                {"k": "d", "r": {"w": [3]}}]),
    # A bare key pins an unlabelled end node by its key, as the WHERE says.
    ("SELECT a._key AS k FROM MATCH (a:n)-[:t]->(b) WHERE b._key = 'b'", [{"k": "a"}]),
    ("SELECT a._key AS k FROM MATCH (a:n)-[:t]->(b) WHERE b._key = 'n/b'", []),
])
def test_hop_bindings_follow_the_walk(two_way, sql, want):
    assert rows(two_way, sql) == want


# ---- single rules, each on a small graph of its own ----


@pytest.fixture
def lives(db):
    # a knows b1 (no lives edge) then b2 (lives in c).
    for k in ["a", "b1", "b2", "c"]:
        db.put(f"n/{k}", json.dumps({"_collection": "n", "_key": k, "v": 1}))
    db.link("n/a", "n/b1", "knows")
    db.link("n/a", "n/b2", "knows")
    db.link("n/b2", "n/c", "lives")
    for i in range(10):
        db.put(f"m/{i}", json.dumps({"_collection": "m", "_key": str(i), "v": i}))
        db.link("n/a", f"m/{i}", "has")
    return db


def test_limit_never_changes_what_is_found_or_counted(lives):
    got = rows(lives, "SELECT c._key AS k FROM MATCH (a:n)-[:knows]->(b)-[:lives]->(c) LIMIT 1")
    assert got == [{"k": "c"}]
    assert rows(lives, "SELECT COUNT(*) AS n FROM MATCH ('n/a')-[:has]->(m) LIMIT 3") == [{"n": 10}]
    assert rows(lives, "SELECT COUNT(*) AS n FROM MATCH ('n/a')-[:has]->(m) WHERE m.v >= 0 LIMIT 3") == [{"n": 10}]
    assert len(rows(lives, "SELECT m._key FROM MATCH ('n/a')-[:has]->(m) LIMIT 3")) == 3


def test_aggregates_with_match_filters_filter_first(lives):
    lives.execute("CREATE INDEX ON m USING bm25 (body)")
    assert rows(lives, "SELECT COUNT(*) AS n FROM MATCH ('n/a')-[:has]->(d) WHERE BM25(d.body, 'x') > 0") == [{"n": 0}]
    assert rows(lives, "SELECT COUNT(*) AS n FROM MATCH ('n/a')-[:has]->(d) WHERE BM25(d.body, 'x') >= 0") == [{"n": 10}]
    # No node carries geometry yet: every distance test fails, none raises.
    assert rows(lives, "SELECT COUNT(*) AS n FROM MATCH (a:n) WHERE ST_DWithin(a.geo, POINT(0 0), 10)") == [{"n": 0}]


def test_aggregate_over_no_walks_gives_one_row_on_every_path(lives):
    want = [{"a": None, "hi": None, "lo": None, "n": 0, "s": None}]
    items = "COUNT(*) AS n, SUM(x.v) AS s, AVG(x.v) AS a, MIN(x.v) AS lo, MAX(x.v) AS hi"
    assert rows(lives, f"SELECT {items} FROM MATCH ('n/a')-[:none]->(x)") == want
    assert rows(lives, f"SELECT {items} FROM MATCH (x:nothing)") == want
    assert rows(lives, f"SELECT {items} FROM MATCH (a:n)-[:knows]->(x) WHERE x.v > 5") == want
    assert rows(lives, f"SELECT {items} FROM MATCH (a:n)-[:knows]->(b) WITH b MATCH (b)-[:none]->(x)") == want
    assert rows(lives, f"SELECT {items} FROM MATCH ('n/a')-[:none]->(x) GROUP BY x.v") == []
    # SUM over walks that hold no number is null, as over no walks.
    assert lives.query("SELECT SUM(x.nope) AS s FROM MATCH ('n/a')-[:has]->(x)")[0].payload == '{"s":null}'


@pytest.fixture
def sparse_w(db):
    """w is 1, 2, missing and null on t; h has an edge to each, with w 1, 2 and none; u/c's w is text."""
    for k, doc in [("a", {"w": 1}), ("b", {"w": 2}), ("c", {}), ("d", {"w": None})]:
        put_doc(db, "t", k, **doc)
    put_doc(db, "h", "h")
    for k, attrs in zip("abcd", [{"w": 1}, {"w": 2}, {}, {}]):
        db.link_meta("h/h", f"t/{k}", "has", json.dumps(attrs))
    put_doc(db, "u", "c", w="n/a")
    return db


@pytest.mark.parametrize("sql", [
    "SELECT AVG(w) AS a, MIN(w) AS lo FROM t",
    "SELECT AVG(x.w) AS a, MIN(x.w) AS lo FROM MATCH (x:t)",
    "SELECT AVG(x.w) AS a, MIN(x.w) AS lo FROM MATCH (h:h)-[:has]->(x:t)",
    "SELECT AVG(r.w) AS a, MIN(r.w) AS lo FROM MATCH (h:h)-[r:has]->(x:t)",
    "SELECT AVG(x.w) AS a, MIN(x.w) AS lo FROM MATCH (h:h)-[:has]->(x:t) GROUP BY h._key",
    "SELECT a, lo FROM MATCH (h:h)-[:has]->(x:t) WITH h, AVG(x.w) AS a, MIN(x.w) AS lo MATCH (h)",
])
def test_aggregates_pass_over_members_without_a_number(sparse_w, sql):
    assert rows(sparse_w, sql) == [{"a": 1.5, "lo": 1.0}]


@pytest.mark.parametrize("plain, match, want", [
    # MAX takes the text as it stands; SUM and AVG of rows holding no number are null, as of no rows.
    ("SELECT MAX(w) AS m FROM u", "SELECT MAX(x.w) AS m FROM MATCH (x:u)", {"m": "n/a"}),
    ("SELECT AVG(w) AS m FROM u", "SELECT AVG(x.w) AS m FROM MATCH (x:u)", {"m": None}),
    ("SELECT SUM(w) AS m FROM u", "SELECT SUM(x.w) AS m FROM MATCH (x:u)", {"m": None}),
    ("SELECT SUM(w) AS m FROM u WHERE w = 'x'", "SELECT SUM(x.w) AS m FROM MATCH (x:u) WHERE x.w = 'x'", {"m": None}),
])
def test_aggregates_without_a_number_agree_on_both_roads(sparse_w, plain, match, want):
    assert rows(sparse_w, plain) == rows(sparse_w, match) == [want]


@pytest.fixture
def xy(db):
    db.execute("INSERT INTO p (_key,x,y) VALUES ('a',1,2),('b',3,4)")
    db.link("p/a", "p/b", "k")
    return db


@pytest.mark.parametrize("arg, want", [
    ("b.x + b.y * 2", 11.0),
    ("b.y * 2 + b.x", 11.0),
    ("(b.x + b.y) * 2", 14.0),
    ("b.x - b.y / 2", 1.0),
    ("b.x - b.y - 1", -2.0),        # from the left: (3 - 4) - 1
    ("b.y / b.x / 2", 4 / 3 / 2),
    ("a.x + b.x * b.y - a.y", 11.0),
])
def test_aggregate_arguments_multiply_before_adding(xy, arg, want):
    assert rows(xy, f"SELECT SUM({arg}) AS s FROM MATCH (a:p)-[:k]->(b)") == [{"s": pytest.approx(want)}]


@pytest.fixture
def a_knows_b(db):
    put_doc(db, "p", "a", name="A", age=1)
    put_doc(db, "p", "b", name="B")
    db.link("p/a", "p/b", "k")
    return db


A = {"_collection": "p", "_key": "a", "_id": "p/a", "name": "A", "age": 1}
B = {"_collection": "p", "_key": "b", "_id": "p/b", "name": "B"}


def without_times(v):
    if isinstance(v, dict):
        return {k: without_times(x) for k, x in v.items() if k not in ("_created_unix", "_updated_unix")}
    return v


@pytest.mark.parametrize("items, want", [
    ("x, y", {"x": A, "y": B}),
    ("y.name AS name, x", {"name": "B", "x": A}),
    ("x.*, y.name AS n", {"x": A, "n": "B"}),
    ("x, y._key AS n", {"x": A, "n": "b"}),  # beside an aggregate it is refused (test_one_reading)
    # Alone, a bare variable's members are the row, also when an ORDER BY adds a hidden column.
    ("x", A),
    ("y.*", B),
])
def test_bare_variables_beside_other_columns_keep_their_own_column(a_knows_b, items, want):
    for tail in ["", " ORDER BY x.age"]:
        got = rows(a_knows_b, f"SELECT {items} FROM MATCH (x:p)-[:k]->(y:p){tail}")
        assert [without_times(r) for r in got] == [want]


@pytest.fixture
def stage_values(db):
    for k, v in [("a", {"x": 1, "y": [2]}), ("b", 5), ("c", {"_key": "zz", "v": 9})]:
        db.put("p/" + k, json.dumps({"_collection": "p", "n": v}))
        db.link("p/" + k, "p/a", "e")
    return db


STAGE_VALUES = [{"x": 1, "y": [2]}, 5, {"_key": "zz", "v": 9}]


@pytest.mark.parametrize("sql", [
    "SELECT v FROM MATCH (a:p) WITH a, a.n AS v MATCH (a)-[:e]->(b)",
    "SELECT DISTINCT v FROM MATCH (a:p) WITH a, a.n AS v MATCH (a)-[:e]->(b)",
    "SELECT v FROM MATCH (a:p) WITH a, a.n AS v MATCH (a)-[:e]->(b) ORDER BY a._key",
    "SELECT w AS v FROM MATCH (a:p) WITH a, a.n AS w MATCH (a)-[:e]->(b)",
    "SELECT v FROM MATCH (a:p) WITH a, a.n AS w MATCH (a)-[:e]->(b) WITH a, w AS v MATCH (a)-[:e]->(c)",
    "SELECT a.n AS v FROM MATCH (a:p)",
    "SELECT n AS v FROM p",
])
def test_a_stage_value_alone_is_a_column(stage_values, sql):
    # Only a variable bound to a node spreads its members into the row; a value column
    # keeps its name whatever the value holds.
    got = rows(stage_values, sql)
    assert sorted(got, key=json.dumps) == sorted(({"v": v} for v in STAGE_VALUES), key=json.dumps)


@pytest.fixture
def a_b_people(db):
    db.execute("INSERT INTO people (_key,name) VALUES ('a','A'),('b','B')")
    db.link("people/a", "people/b", "knows")
    return db


STAGE = "SELECT y._key AS y FROM MATCH (q:people)-[:knows]->(b) WITH b MATCH "


@pytest.mark.parametrize("sql, want", [
    ("SELECT b._key FROM MATCH (q:people)-[:knows]->(b) WHERE q._key = 'b' AND q._key = 'a'", []),
    ("SELECT b._key FROM MATCH (q:people)-[:knows]->(b) WHERE q._key = 'a' AND q._key = 'b'", []),
    ("SELECT b._key FROM MATCH (q:people)-[:knows]->(b) WHERE q._key = 'a' AND q._key = 'a'", [{"b._key": "b"}]),
    ("SELECT _key FROM people WHERE _key = 'b' AND _key = 'a'", []),
    (STAGE + "(z:people)-[:knows]->(y) WHERE z._key = 'b' AND z._key = 'a'", []),
    (STAGE + "(z:people WHERE _key = 'b' AND _key = 'a')-[:knows]->(y)", []),
    (STAGE + "(z:people WHERE _key = 'b')-[:knows]->(y) WHERE z._key = 'a'", []),
    (STAGE + "(z:people WHERE _key = 'a')-[:knows]->(y) WHERE z._key = 'a'", [{"y": "b"}]),
])
def test_start_keys_that_disagree_pin_no_node(a_b_people, sql, want):
    assert rows(a_b_people, sql) == want


@pytest.fixture
def towns(db):
    """Four people, one without a city and one whose city is null; a knows each of the others."""
    for k, extra in [("a", {"city": "Oslo"}), ("b", {"city": "Rome"}), ("c", {"city": None}), ("d", {}),
                     ("e", {"city": "Oslo"})]:
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "g": 1, **extra}))
    for k, since in [("b", 2020), ("c", None), ("d", 2021), ("e", None)]:
        attrs = {} if since is None else {"since": since}
        db.link_meta("t/a", f"t/{k}", "knows", json.dumps(attrs))
    return db


@pytest.mark.parametrize("sql,want", [
    ("SELECT COUNT(p.city) AS n FROM MATCH (p:t)", [{"n": 3}]),
    ("SELECT COUNT(DISTINCT p.city) AS n FROM MATCH (p:t)", [{"n": 2}]),
    ("SELECT p.g AS g, COUNT(p.city) AS n FROM MATCH (p:t) GROUP BY p.g", [{"g": 1, "n": 3}]),
    ("SELECT COUNT(b.city) AS n, COUNT(*) AS all FROM MATCH (a:t)-[:knows]->(b)", [{"all": 4, "n": 2}]),
    ("SELECT a._key AS k, COUNT(b.city) AS n FROM MATCH (a:t)-[:knows]->(b) GROUP BY a._key", [{"k": "a", "n": 2}]),
    ("SELECT COUNT(r.since) AS n FROM MATCH (a:t)-[r:knows]->(b)", [{"n": 2}]),
])
def test_a_count_of_a_field_counts_its_values(towns, sql, want):
    assert rows(towns, sql) == want
    # The same documents on the plain road.
    assert rows(towns, "SELECT COUNT(city) AS n, COUNT(DISTINCT city) AS d FROM t") == [{"d": 2, "n": 3}]


def test_one_rule_per_item_kind(lives):
    lives.put("t/far", json.dumps({"_collection": "t", "_key": "far", "when": -9223372036854775808, "soon": 9223372036854775807}))
    (row,) = rows(lives, "SELECT x.nope AS miss, NOW() AS now, AGE_DAYS(x.when) AS d, AGE_HOURS(x.soon) AS h FROM MATCH (x:t)")
    assert "miss" not in row and isinstance(row["now"], str)
    assert row["d"] is None and row["h"] is None  # no time has no age, as it has no YEAR
    (grouped,) = rows(lives, "SELECT b.v AS v, NOW() AS now, COUNT(*) AS n FROM MATCH ('n/a')-[:knows]->(b) GROUP BY b.v")
    assert grouped["n"] == 2 and isinstance(grouped["now"], str)
    staged = rows(lives, "SELECT x.nope AS miss, NOW() AS now FROM MATCH ('n/a')-[:knows]->(b) WITH b MATCH (b)-[:lives]->(x)")
    assert "miss" not in staged[0] and isinstance(staged[0]["now"], str)


@pytest.mark.parametrize(
    "when,secs",
    [
        ("2024-02-30", None),  # no such date: no time, as on the plain road
        ("2024-01--5", None),
        ("2024-01-15", 1705276800),
        ("2024-01-15T10:00:00+02:00", 1705305600),
        ("2024-01-15 10:00:00", 1705312800),
        ("2024-01-15T10:00", 1705312800),
        ("2024-1-5", 1704412800),  # 5 January 2024, as the plain road reads it
        ("2024-02-30T10:00:00", None),  # a date-time must exist
        ("2024011500", None),
        ("2024-01-15T10:00:00.5", None),
    ],
)
def test_age_reads_the_timestamp_forms(db, when, secs):
    db.put("t/x", json.dumps({"_collection": "t", "when": when}))
    before = int(time.time())
    (row,) = rows(db, "SELECT AGE_DAYS(x.when) AS d, AGE_HOURS(x.when) AS h FROM MATCH (x:t)")
    after = int(time.time())
    if secs is None:
        assert row == {"d": None, "h": None}
    else:
        assert (before - secs) // 86400 <= row["d"] <= (after - secs) // 86400
        assert (before - secs) // 3600 <= row["h"] <= (after - secs) // 3600


def test_scalar_with_alias_reads_alike_in_group_by_and_select(db):
    for i, city in enumerate(["Oslo", "Rome", "Oslo"]):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "city": city}))
    db.put("h/one", json.dumps({"_collection": "h"}))
    staged = "FROM MATCH (a:p) WITH a.city AS c MATCH (x:h)"
    got = rows(db, f"SELECT c.x AS city, COUNT(*) AS n {staged} GROUP BY c.x")
    assert got == [{"city": "Oslo", "n": 2}, {"city": "Rome", "n": 1}]
    # without grouping each row shows its own value
    assert rows(db, f"SELECT c.x AS city {staged}") == [{"city": "Oslo"}, {"city": "Rome"}, {"city": "Oslo"}]


@pytest.fixture
def stages(db):
    for k in ["a", "b", "c", "d", "e"]:
        db.put(f"n/{k}", json.dumps({"_collection": "n", "_key": k, "rank": ord(k) - 96}))
    db.link("n/a", "n/b", "knows")
    db.link("n/c", "n/b", "knows")   # b <- c: only an incoming hop from b reaches c
    db.link("n/b", "n/d", "ate")
    db.link("n/d", "n/e", "ate")     # b -ate-> d -ate-> e: a range reaches e
    db.link("n/b", "n/e", "likes")
    return db


@pytest.mark.parametrize(
    "cont,want",
    [
        ("MATCH (b)-[:ate]->(x)", ["d"]),
        ("MATCH (b)<-[:knows]-(x)", ["a", "c"]),
        ("MATCH (b)-[:knows]-(x)", ["a", "c"]),
        ("MATCH (b)-[:ate*1..2]->(x)", ["d", "e"]),
        ("MATCH (b)-->(x)", ["d", "e"]),
        ("MATCH (b)-[:ate*1..2]->(x) WHERE x.rank > 4", ["e"]),
        ("MATCH (b)-[:ate*1..2]->(x {rank: 4})", ["d"]),
    ],
)
def test_with_continuation_follows_the_hop(stages, cont, want):
    got = rows(stages, f"SELECT x._key AS k FROM MATCH ('n/a')-[:knows]->(b) WITH b {cont}")
    assert sorted(r["k"] for r in got) == want


def test_with_stage_grouping_and_reference_conditions(stages):
    got = rows(stages, "SELECT b._key AS k, cnt, x._key AS x FROM MATCH (a:n)-[:knows]->(b) "
                       "WITH b, COUNT(*) AS cnt MATCH (b)-[:ate]->(x)")
    assert got == [{"cnt": 2, "k": "b", "x": "d"}]
    # x.rank compared with the count the WITH list computed (2).
    got = rows(stages, "SELECT x._key AS k FROM MATCH (a:n)-[:knows]->(b) WITH b, COUNT(*) AS cnt "
                       "MATCH (b)-[:ate*1..2]->(x) WHERE x.rank > cnt")
    assert sorted(r["k"] for r in got) == ["d", "e"]
    got = rows(stages, "SELECT x._key AS k FROM MATCH (a:n)-[:knows]->(b) WITH b, COUNT(*) AS cnt "
                       "MATCH (b)-[:ate*1..2]->(x) WHERE x.rank < cnt")
    assert got == []


@pytest.mark.parametrize("where, want", [
    # Over no walks aggregates alone still give their one row, as the select list's COUNT does.
    ("WHERE a.rank > 99", {"n": 0, "s": None, "lo": None}),
    ("", {"n": 2, "s": 4, "lo": None}),
])
def test_with_stage_of_aggregates_alone_gives_one_row(stages, where, want):
    got = rows(stages, f"SELECT n, s, lo FROM MATCH (a:n)-[:knows]->(b) {where} "
                       "WITH COUNT(*) AS n, SUM(b.rank) AS s, MIN(b.nope) AS lo MATCH (z:n)")
    assert got == [want] * 5


def test_with_stage_grouped_by_a_column_over_no_walks_gives_no_row(stages):
    assert rows(stages, "SELECT n FROM MATCH (a:n)-[:knows]->(b) WHERE a.rank > 99 "
                        "WITH a, COUNT(*) AS n MATCH (a)-[:knows]->(z)") == []


@pytest.fixture
def authors(db):
    """Authors at x = 1, 2, 0 (written in that order), each with one document at the origin."""
    for k, x in [("mid", 1.0), ("far", 2.0), ("near", 0.0)]:
        db.put(f"au/{k}", json.dumps({"_collection": "au", "_key": k, "loc": {"type": "Point", "coordinates": [x, 0]}}))
        db.put_vector(f"au/{k}", "emb", [x, 0.0])
        db.put(f"doc/{k}", json.dumps({"_collection": "doc", "_key": k, "loc": {"type": "Point", "coordinates": [0, 0]}}))
        db.put_vector(f"doc/{k}", "emb", [0.0, 0.0])
        db.link(f"au/{k}", f"doc/{k}", "wrote")
    return db


@pytest.mark.parametrize("score", ["ST_DISTANCE(a.loc, POINT(0 0))", "VECTOR_L2(a.emb, [0, 0])"])
@pytest.mark.parametrize("pattern", [
    "FROM MATCH (a:au)-[:wrote]->(d)",
    "FROM MATCH (x:au)-[:wrote]->(d) WITH x AS a MATCH (a)-[:wrote]->(e)",
])
@pytest.mark.parametrize("direction, want", [("ASC", ["near", "mid", "far"]), ("DESC", ["far", "mid", "near"])])
def test_order_by_score_scores_the_variable_it_names(authors, score, pattern, direction, want):
    got = rows(authors, f"SELECT a._key AS k {pattern} ORDER BY {score} {direction}")
    assert [r["k"] for r in got] == want


def test_large_payload_values_in_the_middle_are_read(db):
    filler = "x" * 40000
    for i in range(3):
        doc = {"_collection": "big", "_key": str(i), "head": filler, "age": 20 + i, "tail": filler}
        db.put(f"big/{i}", json.dumps(doc))
        db.link("big/0", f"big/{i}", "r")
    got = rows(db, "SELECT b._key AS k, b.age AS age FROM MATCH ('big/0')-[:r]->(b) WHERE b.age > 20")
    assert sorted(r["k"] for r in got) == ["1", "2"]
    grouped = rows(db, "SELECT b.age AS age, COUNT(*) AS n FROM MATCH ('big/0')-[:r]->(b) GROUP BY b.age")
    assert sorted(r["age"] for r in grouped) == [20, 21, 22]


def test_strings_order_by_bytes(db):
    for i, name in enumerate(["Ann Lee", "Bo", "Ann", "ann", "Ann Lee"]):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "_key": str(i), "name": name}))
        db.link("p/0", f"p/{i}", "k")
    got = rows(db, "SELECT b.name AS n FROM MATCH ('p/0')-[:k]->(b) ORDER BY n")
    assert [r["n"] for r in got] == ["Ann", "Ann Lee", "Ann Lee", "Bo", "ann"]


@pytest.fixture
def dense(db):
    for i in range(12):
        db.put(f"k/{i}", json.dumps({"_collection": "k", "_key": str(i)}))
    for i in range(12):
        for j in range(12):
            db.link(f"k/{i}", f"k/{j}", "e")
    return db


def test_runaway_queries_raise_naming_the_cap(dense):
    # A count is counted, not walked: past 2^64 - 1 it is refused as such; a cap SET on the
    # session bounds the walks it counts as it does the walks a query holds.
    with pytest.raises(OSError, match=r"COUNT\(\*\) does not fit"):
        dense.query("SELECT COUNT(*) AS n FROM MATCH (a:k)-[*1..40]-(b)")
    dense.execute("SET max_match_rows = 200000")
    with pytest.raises(OSError, match="max_match_rows"):
        dense.query("SELECT b._key FROM MATCH (a:k)-[*1..40]-(b)")
    with pytest.raises(OSError, match="max_match_rows"):
        dense.query("SELECT COUNT(*) AS n FROM MATCH (a:k)-[*1..40]-(b)")
    with pytest.raises(OSError, match="max_match_rows"):
        dense.query("SELECT a._key, b._key FROM MATCH (a:k)-[:e]->(b)-[:e]->(c)-[:e]->(d)-[:e]->(x)-[:e]->(y)")
    # A LIMIT ends the walk early instead.
    assert len(rows(dense, "SELECT b._key FROM MATCH ('k/0')-[*1..40]-(b) LIMIT 3")) == 3
    assert rows(dense, "SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*2]->(b)") == [{"n": 12 ** 3}]


def test_self_loops_in_ranged_hops(db):
    db.put("s/a", json.dumps({"_collection": "s", "_key": "a"}))
    db.link("s/a", "s/a", "loop")
    # The loop is one edge, one step each depth whichever way the hop is written.
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ('s/a')-[:loop*1..2]-(b)") == [{"n": 2}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ('s/a')-[:loop*1..2]->(b)") == [{"n": 2}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ('s/a')-[:loop]-(b)") == [{"n": 1}]


@pytest.fixture
def loop_b(db):
    """s/a -> s/b and a self-loop s/b -> s/b."""
    for k in "ab":
        put_doc(db, "s", k)
    db.link("s/a", "s/b", "k")
    db.link("s/b", "s/b", "k")
    return db


@pytest.mark.parametrize("hop, want", [
    ("-[:k]-", ["a", "b"]),
    ("-[:k*1..1]-", ["a", "b"]),
    # Depth 2: over the loop to b and a again, and from a straight back to b.
    ("-[:k*1..2]-", ["a", "a", "b", "b", "b"]),
])
def test_an_undirected_hop_takes_a_self_loop_once(loop_b, hop, want):
    got = rows(loop_b, f"SELECT y._key AS y FROM MATCH ('s/b'){hop}(y)")
    assert sorted(r["y"] for r in got) == want
    assert rows(loop_b, f"SELECT COUNT(*) AS n FROM MATCH ('s/b'){hop}(y)") == [{"n": len(want)}]
    assert rows(loop_b, f"SELECT y._key AS y, COUNT(*) AS n FROM MATCH ('s/b'){hop}(y) GROUP BY y._key ORDER BY y") == \
        [{"y": k, "n": want.count(k)} for k in sorted(set(want))]


# ---- comparisons answered by a btree index agree with the values ----

VALUES = [1, 2.5, 5, "5", "x", "", None, True, False, [1], {"a": 1}, MISSING, 7, -3, 5.0]


def compare(op, left, right):
    """The WHERE rules: = holds between equal values of one kind (numbers by value), != is its
    negation (so a missing member, a null or another kind passes it), and the order
    operators compare numbers with numbers and texts with texts."""
    kind = lambda v: "bool" if isinstance(v, bool) else "num" if isinstance(v, (int, float)) else type(v).__name__
    same = left is not MISSING and kind(left) == kind(right)
    if op in ("=", "!="):
        return (same and left == right) == (op == "=")
    if not same or kind(left) not in ("num", "str"):
        return False
    return {"<": left < right, ">": left > right, "<=": left <= right, ">=": left >= right}[op]


@pytest.fixture(scope="module", params=["plain", "indexed"])
def mixed(request):
    d = DB()
    d.put("h/0", json.dumps({"_collection": "h", "_key": "0"}))
    for coll in ("v", "w"):  # w has no index: its nodes are always value-tested
        for i, v in enumerate(VALUES):
            doc = {"_collection": coll, "_key": str(i)}
            if v is not MISSING:
                doc["v"] = v
            d.put(f"{coll}/{i}", json.dumps(doc))
            d.link("h/0", f"{coll}/{i}", "e")
    if request.param == "indexed":
        d.execute("CREATE INDEX ON v USING btree (v)")
    yield d
    d.close()


@pytest.mark.parametrize("op", ["=", "!=", "<", ">", "<=", ">="])
@pytest.mark.parametrize("lit", ["5", "2", "'5'", "'a'", "true", "null", "-3"])
def test_index_answers_what_values_answer(mixed, op, lit):
    sql = f"SELECT b._id AS k FROM MATCH ('h/0')-[:e]->(b) WHERE b.v {op} {lit}"
    right = json.loads(lit.replace("'", '"'))
    if op not in ("=", "!=") and (right is None or isinstance(right, bool)):
        # An ordered test against a null or a boolean orders nothing: refused.
        with pytest.raises(OSError, match="needs a numeric or text bound"):
            mixed.query(sql)
        return
    got = rows(mixed, sql)
    want = [f"{c}/{i}" for c in ("v", "w") for i, v in enumerate(VALUES) if compare(op, v, right)]
    assert sorted(r["k"] for r in got) == sorted(want)


# ---- != and <> keep what the WHERE of a plain SELECT keeps, on every MATCH road ----

UNEQUAL = {"b": 1, "c": "x", "d": None, "e": True, "f": MISSING, "g": 1.0, "h": [1]}


@pytest.fixture(scope="module", params=["plain", "indexed"])
def unequal(request):
    d = DB()
    d.put("s/s", json.dumps({"_collection": "s", "_key": "s"}))
    for k, v in UNEQUAL.items():
        doc = {"_collection": "t", "_key": k} | ({} if v is MISSING else {"v": v})
        d.put(f"t/{k}", json.dumps(doc))
        d.link("s/s", f"t/{k}", "r")
        d.link_meta("s/s", f"t/{k}", "q", json.dumps({} if v is MISSING else {"v": v}))
    if request.param == "indexed":
        d.execute("CREATE INDEX ON t USING btree (v)")
    yield d
    d.close()


def keys_of(got):
    """The keys a road's rows name: a key column, a whole node, a count's worth, a graph's nodes."""
    if len(got) == 1 and "nodes" in got[0]:
        return sorted(n["key"] for n in got[0]["nodes"] if n["collection"] == "t")
    if len(got) == 1 and "n" in got[0]:
        return got[0]["n"]
    return sorted(r.get("k", r.get("_key")) for r in got)


UNEQUAL_ROADS = {
    "sql": "SELECT _key FROM t WHERE v {cmp}",
    "start by label": "SELECT b._key AS k FROM MATCH (b:t) WHERE b.v {cmp}",
    "whole start rows": "SELECT b FROM MATCH (b:t) WHERE b.v {cmp}",
    "start by key": "SELECT b._key AS k FROM MATCH (b:t) WHERE b._key = '{key}' AND b.v {cmp}",
    "later node": "SELECT b._key AS k FROM MATCH ('s/s')-[:r]->(b) WHERE b.v {cmp}",
    "labelled later node": "SELECT b._key AS k FROM MATCH (a:s)-[:r]->(b:t) WHERE b.v {cmp}",
    "edge attribute": "SELECT b._key AS k FROM MATCH ('s/s')-[e:q]->(b) WHERE e.v {cmp}",
    "with stage": "SELECT b._key AS k FROM MATCH (a:s) WITH a MATCH (a)-[:r]->(b) WHERE b.v {cmp}",
    "count": "SELECT COUNT(*) AS n FROM MATCH (b:t) WHERE b.v {cmp}",
    "grouped": "SELECT b._key AS k, COUNT(*) AS c FROM MATCH ('s/s')-[:r]->(b) WHERE b.v {cmp} GROUP BY b._key",
    "distinct ranged": "SELECT DISTINCT b._key AS k FROM MATCH (a:s)-[:r*1..2]->(b) WHERE b.v {cmp}",
    "graph": "SELECT graph FROM MATCH ('s/s')-[:r]->(b) WHERE b.v {cmp}",
}


@pytest.mark.parametrize("road", list(UNEQUAL_ROADS) + ["prepared"])
@pytest.mark.parametrize("cmp,want", [
    ("!= 1", "cdefh"),
    ("<> 'x'", "bdefgh"),
    ("!= true", "bcdfgh"),
    ("!= null", "bcefgh"),
    ("= 1", "bg"),
])
def test_unequal_keeps_null_missing_and_other_kinds(unequal, road, cmp, want):
    if road == "prepared":
        op, lit = cmp.split(" ", 1)
        stmt = unequal.prepare(f"SELECT b._key AS k FROM MATCH ('s/s')-[:r]->(b) WHERE b.v {op} $1")
        got = keys_of([json.loads(h.payload) for h in unequal.query_prepared(stmt, [json.loads(lit.replace("'", '"'))])])
    elif "{key}" in UNEQUAL_ROADS[road]:
        got = sorted(k for k in UNEQUAL for r in rows(unequal, UNEQUAL_ROADS[road].format(key=k, cmp=cmp)))
    else:
        got = keys_of(rows(unequal, UNEQUAL_ROADS[road].format(cmp=cmp)))
    assert got == (len(want) if road == "count" else list(want))


PAGED_QUERIES = [
    "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..2]-(b) GROUP BY a._key",
    "SELECT a._key AS a, b.name AS n, r.w AS w FROM MATCH (a:people)-[r:likes]->(b) WHERE b.age > 30 ORDER BY a",
    "SELECT relationships(p) AS r FROM MATCH p = ('people/p01')-[*1..2]->(b)",
    "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)<-[:knows]-(c) WHERE c.city = 'Rome'",
    "SELECT p.name AS n, COUNT(*) AS c FROM MATCH (p:people) WHERE p.age >= 40 GROUP BY p.name",
]


def test_paged_database_answers_as_loaded(tmp_path):
    path = str(tmp_path / "g")
    with DB(path) as d:
        load(d)
        d.execute("CREATE INDEX ON people USING btree (age)")
        want = [as_set(rows(d, q)) for q in PAGED_QUERIES]
        d.compact()
    with DB.open_paged(path) as pg:
        # The files may list members and neighbours in another order.
        assert [as_set(rows(pg, q)) for q in PAGED_QUERIES] == want


def as_set(got):
    return Counter(json.dumps(r, sort_keys=True) for r in got)


def test_order_by_a_score_expression(db):
    db.put("h/0", json.dumps({"_collection": "h", "_key": "0"}))
    for i, (lon, lat) in enumerate([(10, 10), (0, 0), (5, 5), (20, 1)]):
        db.put(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "loc": {"type": "Point", "coordinates": [lon, lat]}}))
        db.link("h/0", f"c/{i}", "near")
    base = "SELECT b._key AS k FROM MATCH ('h/0')-[:near]->(b) ORDER BY "
    assert [r["k"] for r in rows(db, base + "ST_DISTANCE(b.loc, POINT(0 0))")] == ["1", "2", "0", "3"]
    assert rows(db, base + "ST_DISTANCE(b.loc, POINT(0 0)) DESC LIMIT 2") == [{"k": "3"}, {"k": "0"}]
    # Without a BM25 index the score is refused, naming the index to create.
    with pytest.raises(OSError, match=r"CREATE INDEX ON t USING bm25 \(loc\), t being any table whose rows hold loc"):
        db.query(base + "BM25(b.loc, 'x') DESC")


def test_hub_with_limit_and_the_longest_range(db):
    n = 100_000
    db.put("h/0", json.dumps({"_collection": "h", "_key": "0"}))
    db.put_many([(f"n/{i}", json.dumps({"_collection": "n", "_key": str(i), "v": i})) for i in range(n)])
    db.link_many([("h/0", f"n/{i}", "e") for i in range(n)] + [(f"n/{i}", f"n/{i + 1}", "e") for i in range(0, 50, 10)])
    first = sorted(range(n), key=lambda i: node_id(f"n/{i}"))
    assert rows(db, "SELECT b._key AS k FROM MATCH ('h/0')-[:e]->(b) LIMIT 2") == [{"k": str(i)} for i in first[:2]]
    ends = [str(i + 1) for i in first if i < 50 and i % 10 == 0]
    assert rows(db, "SELECT c._key AS k FROM MATCH ('h/0')-[:e]->(b)-[:e]->(c) LIMIT 2") == [{"k": k} for k in ends[:2]]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ('h/0')-[:e]->(b) WHERE b.v >= 99990") == [{"n": 10}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ('n/0')-[:e*1..100000]->(b)") == [{"n": 1}]


def test_long_paths_on_every_walk_hit_the_cap(db):
    n = 3000
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i)})) for i in range(n)])
    db.link_many([(f"c/{i}", f"c/{i + 1}", "next") for i in range(n - 1)])
    db.execute("SET max_match_rows = 1000000")
    # 3,000 walks, but their paths list 4.5 million steps between them; their lengths alone
    # list none.
    with pytest.raises(OSError, match="entries in its path values \\(.*max_match_rows"):
        db.query(f"SELECT nodes(p) AS l FROM MATCH p = ('c/0')-[:next*1..{n}]->(b)")
    assert len(db.query(f"SELECT length(p) AS l FROM MATCH p = ('c/0')-[:next*1..{n}]->(b)")) == n - 1
    assert rows(db, f"SELECT length(p) AS l FROM MATCH p = ('c/0')-[:next*1..{n}]->(b) WHERE b._key = '2999'") == [{"l": 2999}]


# ---- COUNT(*) answered by counting walks per node ----


@pytest.mark.parametrize("pattern,hops", PATTERNS, ids=[p for p, _ in PATTERNS])
def test_walk_counts_without_grouping(gdb, graph, pattern, hops):
    total = sum(len(walk_ends(graph, p["_key"], hops)) for p in PEOPLE)
    assert rows(gdb, f"SELECT COUNT(*) AS n, COUNT(*) AS m FROM MATCH (a:people){pattern}(b)") == [{"m": total, "n": total}]
    for start in (1, 3, 17):
        want = len(walk_ends(graph, key(start), hops))
        assert rows(gdb, f"SELECT COUNT(*) AS n FROM MATCH ('people/{key(start)}'){pattern}(b) LIMIT 1") == [{"n": want}]


def test_walk_counts_with_node_comparisons(gdb, graph):
    def age(k):
        v = graph.nodes[k].get("age")
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None

    ends = [(p["_key"], e) for p in PEOPLE for e in walk_ends(graph, p["_key"], [(KNOWS_T, "out", 1, 2)])]
    want = sum(1 for a, b in ends if (age(a) or 0) > 30 and graph.nodes[b].get("city") == "Oslo")
    sql = "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..2]->(b) WHERE a.age > 30 AND b.city = 'Oslo'"
    assert rows(gdb, sql) == [{"n": want}]
    # The same walks bound one by one.
    assert len(rows(gdb, sql.replace("COUNT(*) AS n", "a._key AS x, b._key AS y"))) == want


@pytest.mark.parametrize(
    "links,start,hop,want",
    [
        ([("a", "b"), ("b", "a")], "a", "*1..4", 4),  # around the cycle again at every depth
        ([("a", "b"), ("b", "a")], "a", "*2..3", 2),
        ([("a", "b"), ("a", "b")], "a", "", 2),  # parallel edges count apart
        ([("a", "b"), ("a", "gone")], "a", "", 1),  # an end that is no node
        ([("a", "b")], "nobody", "*1..3", 0),
    ],
)
def test_walk_count_cases(db, links, start, hop, want):
    for k in "abc":
        db.put(f"w/{k}", json.dumps({"_collection": "w"}))
    for a, b in links:
        db.link(f"w/{a}", f"w/{b}", "t")
    db.link("w/a", "w/c", "other")
    assert rows(db, f"SELECT COUNT(*) AS n FROM MATCH ('w/{start}')-[:t{hop}]->(x)") == [{"n": want}]


@pytest.mark.parametrize("sql", [
    "SELECT y._key AS y FROM MATCH ('w/a')-[:t*0..2]->(y)",
    "SELECT COUNT(*) AS n FROM MATCH ('w/a')-[:t*0..2]->(y)",
    "SELECT COUNT(DISTINCT y._key) AS n FROM MATCH (a:w)-[:t*0..2]->(y)",
    "SELECT y._key AS y, COUNT(*) AS n FROM MATCH (a:w)-[:t*0..2]-(y) GROUP BY y._key",
    "SELECT graph FROM MATCH ('w/a')-[:t*0..2]->(y)",
    "SELECT y._key AS y FROM MATCH ('w/a')-[:t]->{0,2}(y)",
    "SELECT y._key AS y FROM MATCH ('w/a')-[:t]->(b) WITH b MATCH (b)-[:t*0..2]->(y)",
    "SELECT y._key AS y FROM MATCH ('w/a')-[:t*0..2]->(y), w AS z",
])
def test_a_hop_range_from_zero_is_refused(db, sql):
    # Read as *1..2 it answered another range than the one written.
    for k in "abc":
        db.put(f"w/{k}", json.dumps({"_collection": "w"}))
    db.link("w/a", "w/b", "t")
    db.link("w/b", "w/c", "t")
    with pytest.raises(OSError, match=r"a hop range starts at 1: 0\.\.2 would include walks of no hop, "
                                      r"which are not matched; write 1\.\.2"):
        db.query(sql)


@pytest.mark.parametrize("hop", ["*0..0", "*0"])
def test_a_hop_range_of_zero_hops_is_refused(db, hop):
    db.put("w/a", json.dumps({"_collection": "w"}))
    with pytest.raises(OSError, match=r"a hop range starts at 1: 0\.\.0 asks for walks of no hop, which are not "
                                      r"matched; leave the hop out"):
        db.query(f"SELECT y._key AS y FROM MATCH ('w/a')-[:t{hop}]->(y)")


def test_edges_to_missing_nodes_count_once_the_node_exists(db):
    db.put("w/a", json.dumps({"_collection": "w"}))
    db.link("w/a", "w/b", "t")
    count = "SELECT COUNT(*) AS n FROM MATCH (a:w)-[:t]->(b)"
    assert rows(db, count) == [{"n": 0}]
    db.put("w/b", json.dumps({"_collection": "w"}))
    assert rows(db, count) == [{"n": 1}]
    db.remove("w/b")
    db.link("w/a", "w/c", "t")
    assert rows(db, count) == [{"n": 0}]


def test_walk_counts_past_two_to_the_64_raise(dense):
    # 12 * (12 + 12 ** 2 + ... + 12 ** 20) walks: far past 2 ** 64.
    with pytest.raises(OSError, match="does not fit in an unsigned 64-bit integer"):
        dense.query("SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*1..20]->(b)")
    # Below the bound the count is exact.
    assert rows(dense, "SELECT COUNT(*) AS n FROM MATCH ('k/0')-[:e*16]->(b)") == [{"n": 12 ** 16}]
    assert rows(dense, "SELECT COUNT(*) AS n FROM MATCH ('k/0')-[:e*17]->(b)") == [{"n": 12 ** 17}]


def test_count_of_a_fully_linked_hundred_raises(db):
    # sum over d = 1..9 of 100 * 100 ** d walks, about 10 ** 20: no 64-bit count holds it.
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p"})) for i in range(100)])
    db.link_many([(f"p/{i}", f"p/{j}", "e") for i in range(100) for j in range(100)])
    with pytest.raises(OSError, match="COUNT.*does not fit in an unsigned 64-bit integer"):
        db.query("SELECT COUNT(*) FROM MATCH (a:p)-[:e*1..9]->(b)")
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:e*1..9]->(b) LIMIT 0") == []
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:e*8]->(b)") == [{"n": 100 ** 9}]


@pytest.fixture(scope="module", params=["plain", "indexed"])
def big(request):
    """Enough nodes that comparisons asked about most of them are answered in one pass."""
    rng = random.Random(5)
    n = 6000
    ages = [rng.randrange(100) for _ in range(n)]
    links = [(rng.randrange(n), rng.randrange(n)) for _ in range(30000)]
    d = DB()
    d.put_many([(f"b/{i}", json.dumps({"_collection": "b", "age": a})) for i, a in enumerate(ages)])
    d.put_many([(f"o/{i}", json.dumps({"_collection": "o", "age": i})) for i in range(50)])
    d.link_many([(f"b/{s}", f"b/{t}", "e") for s, t in links] + [(f"b/{i}", f"o/{i}", "e") for i in range(50)])
    if request.param == "indexed":
        d.execute("CREATE INDEX ON b USING btree (age)")
    yield d, ages, links
    d.close()


def test_comparisons_over_most_nodes_answer_as_one_by_one(big):
    d, ages, links = big
    want = sum(1 for s, t in links if ages[s] > 60 and ages[t] < 30) + sum(1 for i in range(50) if ages[i] > 60 and i < 30)
    sql = "SELECT COUNT(*) AS n FROM MATCH (a:b)-[:e]->(x) WHERE a.age > 60 AND x.age < 30"
    assert rows(d, sql) == [{"n": want}]
    assert len(rows(d, sql.replace("COUNT(*) AS n", "a._key AS p, x._key AS q"))) == want
    out = defaultdict(list)
    for s, t in links:
        out[s].append(t)
    two = sum(1 for s, _ in links for t in out[_] if ages[s] < 10 and ages[t] >= 90)
    assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:b)-[:e]->()-[:e]->(x) WHERE a.age < 10 AND x.age >= 90") == [{"n": two}]

@pytest.mark.parametrize("sql, n", [
    ("SELECT COUNT(*) AS c FROM MATCH (a:n) WITH a MATCH (b:n) WHERE b.v < 0", 0),
    ("SELECT COUNT(*) AS c FROM MATCH (a:n) WITH a.v AS x MATCH (b:n WHERE v = x)", 60),
    ("SELECT COUNT(*) AS c FROM MATCH (a:n) WITH a.v AS x MATCH (b:n) WHERE b.v > x", 1770),
])
def test_continuation_match_counts_every_pairing_it_tests(db, sql, n):
    db.put_many([(f"n/{i}", json.dumps({"_collection": "n", "v": i})) for i in range(60)])
    assert rows(db, sql) == [{"c": n}]
    # 60 rows times 60 walks: 3,600 pairings tested, however few are kept.
    db.execute("SET max_match_rows = 2000")
    with pytest.raises(OSError, match="max_match_rows"):
        db.query(sql)


UNION_ARMS = ("SELECT a.name AS n, a.age AS g FROM MATCH (a:people) "
              "UNION SELECT a.name AS n, a.age AS g FROM MATCH (a:pets)")


@pytest.mark.parametrize("tail, want", [
    ("LIMIT 1", ["Ann"]),
    ("ORDER BY g DESC", ["Tom", "Cy", "Ann", "Bob", "Rex"]),
    ("ORDER BY n LIMIT 2", ["Ann", "Bob"]),
    ("ORDER BY g LIMIT 10", ["Rex", "Bob", "Ann", "Cy", "Tom"]),
])
def test_order_by_and_limit_after_a_union_apply_to_the_merged_rows(db, tail, want):
    # Read as the last arm's own, they sorted and cut the pets alone: LIMIT 1 gave 4 rows.
    db.execute("INSERT INTO people (_key, name, age) VALUES ('a','Ann',30),('b','Bob',20),('c','Cy',40)")
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('p','Rex',5),('q','Tom',50)")
    assert [json.loads(h.payload)["n"] for h in db.query(f"{UNION_ARMS} {tail}")] == want


UNION_SHAPES = "each SELECT of a UNION gives the same columns in the same order: "


@pytest.mark.parametrize("sql, differ", [
    ("SELECT a.year FROM MATCH (a:s) UNION SELECT a.year, a._key FROM MATCH (a:s)",
     "(a.year) and (a.year, a._key) differ"),
    ("SELECT a.name AS n FROM MATCH (a:s) UNION SELECT a.name AS m FROM MATCH (a:s)", "(n) and (m) differ"),
    ("SELECT a.name AS n, a.year AS y FROM MATCH (a:s) UNION SELECT a.year AS y, a.name AS n FROM MATCH (a:s)",
     "(n, y) and (y, n) differ"),
    ("SELECT a.name AS n FROM MATCH (a:s) UNION SELECT a.name AS n FROM MATCH (a:s) UNION SELECT a FROM MATCH (a:s)",
     "(n) and a whole document differ"),
])
@pytest.mark.parametrize("road", ["query", "prepared", "view"])
def test_a_union_of_selects_with_other_columns_is_refused(db, sql, differ, road):
    db.execute("INSERT INTO s (_key, name, year) VALUES ('a', 'Ann', 1)")
    with pytest.raises(OSError) as e:
        if road == "query":
            db.query(sql)
        elif road == "prepared":
            db.query_prepared(db.prepare(sql))
        else:
            db.execute(f"CREATE MATERIALIZED VIEW v AS {sql}")
    assert str(e.value) == "invalid value: " + UNION_SHAPES + differ
    assert db.all_slugs() == ["s/a"]


def test_a_union_of_whole_documents_stays(db):
    db.execute("INSERT INTO s (_key, name) VALUES ('a', 'Ann')")
    db.execute("INSERT INTO t (_key, name) VALUES ('b', 'Bo')")
    rows = db.query("SELECT a FROM MATCH (a:s) UNION SELECT b FROM MATCH (b:t)")
    assert sorted(json.loads(h.payload)["name"] for h in rows) == ["Ann", "Bo"]


@pytest.mark.parametrize("tail, message", [
    ("ORDER BY a.age", "ORDER BY after UNION names an output column, not `a.age`"),
])
def test_a_union_order_needs_an_output_column(db, tail, message):
    with pytest.raises(OSError, match=re.escape(message)):
        db.query(f"{UNION_ARMS} {tail}")


REPEATED = "variable `{}` is named twice in the MATCH pattern; a repeated variable is not supported"


@pytest.mark.parametrize("sql, name", [
    ("SELECT a._key AS k FROM MATCH (a:n)-[:t]->(a)", "a"),
    ("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:t]->(a)", "a"),
    ("SELECT a._key AS k FROM MATCH (a)-[:t]->(a)", "a"),
    ("SELECT a._key AS k FROM MATCH (a:n)-[:t]->(b)-[:t]->(b)", "b"),
    ("SELECT a._key AS k FROM MATCH (a:n)-[e:t]->(e)", "e"),
    ("SELECT a._key AS k FROM MATCH (a:n)-[e:t]->(b)-[e:t]->(c)", "e"),
    ("SELECT graph FROM MATCH (a:n)-[:t]->(a)", "a"),
    ("SELECT q._key AS k FROM MATCH (a:n) WITH a MATCH (a)-[:t]->(q)-[:t]->(q)", "q"),
    ("SELECT x._key AS k FROM n AS x, MATCH (a:n)-[:t]->(a)", "a"),
])
def test_a_repeated_pattern_variable_is_refused(db, sql, name):
    # n/c has a self-loop; n/a -> n/b does not: a rebinding answered both.
    load_graph(db, [(f"n/{k}", {"_collection": "n"}) for k in "abc"], [("n/a", "n/b", "t"), ("n/c", "n/c", "t")])
    with pytest.raises(OSError, match=re.escape(REPEATED.format(name))):
        db.query(sql)
    with pytest.raises(OSError, match=re.escape(REPEATED.format(name))):
        db.query_prepared(db.prepare(sql), [])


def test_a_quoted_slug_may_come_twice(db):
    load_graph(db, [(f"n/{k}", {"_collection": "n"}) for k in "ab"], [("n/a", "n/b", "t"), ("n/b", "n/a", "t")])
    assert rows(db, "SELECT b._key AS k FROM MATCH ('n/a')-[:t]->(b)-[:t]->('n/a')") == [{"k": "b"}]


# ---- a slug with a label as the first node ----

SLUG_START_REFUSED = r"a slug \(quoted or bound\) with a label is not supported as a MATCH's first node"


def fill_slugs(d):
    for k in "abc":
        d.put(f"n/{k}", json.dumps({"_collection": "n", "_key": k}))
    d.put("t/x", json.dumps({"_collection": "t", "_key": "x"}))
    d.link("n/a", "n/b", "k")
    d.link("n/c", "n/b", "k")


@pytest.mark.parametrize("sql, params", [
    ("SELECT b._key FROM MATCH ('n/a':n)-[:k]->(b)", None),
    ("SELECT COUNT(*) FROM MATCH ('n/a':n)-[:k]->(b)", None),
    ("SELECT graph FROM MATCH ('n/a':n)-[:k]->(b)", None),
    ("SELECT b._key FROM MATCH (a:n) WITH a MATCH (a)-[:k]->(b) UNION SELECT b._key FROM MATCH ('n/a':n)-[:k]->(b)",
     None),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH ('n/a':n)-[:k]->(b), t AS z", None),
    ("SELECT b._key AS bk, z._key AS zk FROM t AS z, MATCH ('n/a':n)-[:k]->(b)", None),
    ("SELECT b._key FROM MATCH ($1:n)-[:k]->(b)", ["n/a"]),
], ids=["select", "count", "graph", "union_arm", "join_first", "join_last", "bound"])
@pytest.mark.parametrize("opened", ["memory", "paged"])
def test_a_labelled_slug_start_is_refused(tmp_path, opened, sql, params):
    d = open_road(opened, tmp_path, fill_slugs)
    try:
        with pytest.raises(OSError, match=SLUG_START_REFUSED):
            rows(d, sql, params)
        if params is not None:
            with pytest.raises(OSError, match=SLUG_START_REFUSED):
                d.query_prepared(d.prepare(sql), params)
    finally:
        d.close()


def test_match_insert_from_a_labelled_slug_writes_nothing():
    d = DB()
    fill_slugs(d)
    with pytest.raises(OSError, match=SLUG_START_REFUSED):
        d.execute("MATCH ('n/a':n) INSERT ('n/a')-[:z]->('n/c')")
    assert rows(d, "SELECT a._key AS a FROM MATCH (a:n)-[:z]->(b)") == []


@pytest.mark.parametrize("sql, params, want", [
    ("SELECT b._key AS k FROM MATCH ('n/a')-[:k]->(b)", None, ["b"]),
    ("SELECT a._key AS k FROM MATCH (a:n)-[:k]->('n/b':n)", None, ["a", "c"]),
    ("SELECT a._key AS k FROM MATCH (a:n)-[:k]->($1:n)", ["n/b"], ["a", "c"]),
    ("SELECT a._key AS k FROM MATCH (a:n)-[:k]->($1:t)", ["n/b"], []),
])
def test_a_slug_pins_its_node_where_it_is_read(sql, params, want):
    d = DB()
    fill_slugs(d)
    assert [r["k"] for r in rows(d, sql, params)] == want


# ---- the PATH_* functions over one edge, and what they do not read ----


def fill_weights(d):
    for k in "abc":
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k, "w": 5}))
    d.link_meta("p/a", "p/b", "knows", json.dumps({"w": 2}))
    d.link_meta("p/b", "p/c", "knows", json.dumps({"w": 3}))


ONE_EDGE_HOPS = ["-[r:knows*1..1]->", "-[r:knows*1]->", "-[r:knows]->{1,1}", "-[r:knows]->"]
PATH_OF_ONE = [("PATH_SUM", 2.0), ("PATH_AVG", 2.0), ("PATH_MIN", 2.0), ("PATH_MAX", 2.0),
               ("PATH_PRODUCT", 2.0), ("PATH_FIRST", 2), ("PATH_LAST", 2)]


@pytest.mark.parametrize("fn, want", PATH_OF_ONE)
@pytest.mark.parametrize("hop", ONE_EDGE_HOPS, ids=["1..1", "1", "{1,1}", "plain"])
@pytest.mark.parametrize("opened", ["memory", "path"])
def test_a_path_function_over_one_edge_reads_that_edge(tmp_path, opened, hop, fn, want):
    d = open_road(opened, tmp_path, fill_weights)
    try:
        sql = f"SELECT b._key AS k, {fn}(r.w) AS s FROM MATCH (a:p){hop}(b) WHERE a._key = 'a'"
        assert rows(d, sql) == [{"k": "b", "s": want}]
        # The same walk under a range reads the same value.
        ranged = sql.replace(hop, "-[r:knows*1..2]->")
        assert rows(d, ranged)[0] == {"k": "b", "s": want}
    finally:
        d.close()


def fill_huge_path(d):
    for i in range(3):
        d.put(f"p/k{i}", json.dumps({"_collection": "p", "_key": f"k{i}"}))
    for i in range(2):
        d.link_meta(f"p/k{i}", f"p/k{i+1}", "e", json.dumps({"w": 1e308}))


@pytest.mark.parametrize("sql", [
    "SELECT PATH_SUM(r.w) AS s, PATH_AVG(r.w) AS a FROM MATCH (x:p)-[r:e*2..2]->(y) WHERE x._key = 'k0'",
    "SELECT DISTINCT PATH_SUM(r.w) AS s FROM MATCH (x:p)-[r:e*2..2]->(y) ORDER BY s",
    "SELECT s FROM MATCH (x:p)-[r:e*2..2]->(y) WITH x, PATH_SUM(r.w) AS s MATCH (x)-[:e]->(z)",
    "SELECT PATH_SUM(r.w) AS s FROM MATCH (x:p)-[r:e*2..2]->(y), MATCH (z:p)",
])
@pytest.mark.parametrize("opened", ["memory", "path"])
def test_a_path_sum_past_the_float_range_is_refused_as_sum_is(tmp_path, opened, sql):
    # Null would read as "no numbers"; PATH_AVG of the same walk stays in range.
    d = open_road(opened, tmp_path, fill_huge_path)
    try:
        with pytest.raises(OSError, match=r"SUM in column 's' is beyond the range of a 64-bit float"):
            d.query(sql)
        assert rows(d, "SELECT PATH_AVG(r.w) AS a FROM MATCH (x:p)-[r:e*2..2]->(y)") == [{"a": 1e308}]
    finally:
        d.close()


@pytest.mark.parametrize("w", [[-5, "x", 3], [True, 2], ["b", False, "a", 1.5]], ids=str)
@pytest.mark.parametrize("opened", ["memory", "path"])
def test_path_extremes_and_sums_give_what_the_aggregates_give(tmp_path, opened, w):
    # PATH_MIN and PATH_MAX take texts and booleans in MIN and MAX's kind order; PATH_SUM and
    # PATH_AVG add the numbers, as SUM and AVG do.
    def fill(d):
        for i in range(len(w) + 1):
            d.put(f"p/k{i}", json.dumps({"_collection": "p"}))
        for i, v in enumerate(w):
            d.link_meta(f"p/k{i}", f"p/k{i+1}", "e", json.dumps({"w": v}))
            d.put(f"q/k{i}", json.dumps({"_collection": "q", "w": v}))

    d = open_road(opened, tmp_path, fill)
    try:
        n = len(w)
        walk = rows(d, f"SELECT PATH_MIN(r.w) AS mi, PATH_MAX(r.w) AS ma, PATH_SUM(r.w) AS s, PATH_AVG(r.w) AS a "
                       f"FROM MATCH (x:p)-[r:e*{n}..{n}]->(y) WHERE x._key = 'k0'")
        plain = rows(d, "SELECT MIN(w) AS mi, MAX(w) AS ma, SUM(w) AS s, AVG(w) AS a FROM q")
        match = rows(d, "SELECT MIN(b.w) AS mi, MAX(b.w) AS ma, SUM(b.w) AS s, AVG(b.w) AS a FROM MATCH (b:q)")
        assert walk == plain == match
        assert (walk[0]["mi"], walk[0]["ma"]) == (min(w, key=kind_order), max(w, key=kind_order))
    finally:
        d.close()


RANGED_TEST = r"a scalar test of r\.w is not supported: r binds a hop of more than one edge.*PATH_SUM\(r\.w\)"
NODE_PATH = r"PATH_SUM\(b\.w\): b is a node; the PATH_\* functions read an edge variable"


@pytest.mark.parametrize("sql, match", [
    ("SELECT PATH_SUM(b.w) AS s FROM MATCH (a:p)-[r:knows*1..2]->(b)", NODE_PATH),
    ("SELECT PATH_SUM(b.w) AS s FROM MATCH (a:p)-[r:knows]->(b)", NODE_PATH),
    ("SELECT PATH_SUM(b.w) AS s FROM MATCH (x:p) WITH x MATCH (x)-[r:knows]->(b)", NODE_PATH),
    ("SELECT PATH_SUM(b.w) AS s, z._key AS zk FROM MATCH (a:p)-[r:knows]->(b), p AS z", NODE_PATH),
    ("SELECT b._key FROM MATCH (a:p)-[r:knows*1..2]->(b) WHERE r.w > 1", RANGED_TEST),
    ("SELECT b._key FROM MATCH (a:p)-[r:knows*1..2]->(b) WHERE r.w != 2", RANGED_TEST),
    ("SELECT COUNT(*) FROM MATCH (a:p)-[r:knows*1..2]->(b) WHERE r.w > 1", RANGED_TEST),
    ("SELECT b._key FROM MATCH (x:p) WITH x MATCH (x)-[r:knows*1..2]->(b) WHERE r.w > 1", RANGED_TEST),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a:p)-[r:knows*1..2]->(b), p AS z WHERE r.w > 1", RANGED_TEST),
    ("SELECT b._key AS bk, z._key AS zk FROM p AS z, MATCH (a:p)-[r:knows*1..2]->(b) WHERE r.w = 2", RANGED_TEST),
])
@pytest.mark.parametrize("road", ["plain", "prepared"])
def test_path_reads_a_hop_cannot_answer_are_refused(sql, match, road):
    d = DB()
    fill_weights(d)
    with pytest.raises(OSError, match=match):
        if road == "prepared":
            d.query_prepared(d.prepare(sql), [])
        else:
            d.query(sql)


def test_a_one_edge_hop_keeps_its_scalar_test():
    d = DB()
    fill_weights(d)
    assert rows(d, "SELECT b._key AS k FROM MATCH (a:p)-[r:knows]->(b) WHERE r.w != 2") == [{"k": "c"}]
