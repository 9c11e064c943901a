"""MATCH SHORTEST: lengths and paths against networkx and a breadth-first reference, the path
fields, the ANY/ALL/NONE/SINGLE path tests (which choose among the paths that pass them), the
missing-end warnings on standard error, and graphs whose nodes and edges live in topology
files."""
import collections
import json
import random
import re

import networkx as nx
import pytest

from quendal import DB

from helpers import OPENS, in_neighbour_order, open_road, rows

WARN = "MATCH SHORTEST: {} node '{}' not found \u2014 did you specify the collection? e.g. ({}:collection)\n"


def shortest(db, start, end, select="length(r) AS n", where=""):
    """The path from the node of slug `start` to that of `end`, each named by its slug's key."""
    extra = f" AND {where}" if where else ""
    start, end = (slug.split("/", 1)[-1] for slug in (start, end))
    return rows(db, f"SELECT {select} FROM MATCH SHORTEST (a)-[r*]->(b) "
                    f"WHERE a._key = '{start}' AND b._key = '{end}'{extra}")


# Items that keep the query on the length-only road, and the same items plus one that needs the
# bound path (a payload field), so both roads answer the same question.
DIRECT = "length(r) AS n, a._key AS sk, b._key AS ek, a._id AS si, b._id AS ei"
GENERAL = DIRECT + ", a.name AS an"


def put_places(db, names, collection="places"):
    for name in names:
        db.put(f"{collection}/{name}", json.dumps({"_collection": collection, "name": name, "n": ord(name[0])}))


def bfs_reference(out, start, end, slug=lambda v: f"v/{v}"):
    """The path a breadth-first search records when every node takes the first queued node that
    reaches it as parent (adjacency in neighbour order, `slug` naming each node)."""
    parent = {start: start}
    queue = collections.deque([start])
    last = None  # the node the end is first reached from: from the start to itself, a cycle
    while queue and last is None:
        u = queue.popleft()
        for w in in_neighbour_order(out[u], end=slug):
            if w == end:
                last = u
                break
            if w not in parent:
                parent[w] = u
                queue.append(w)
    if last is None:
        return None
    path = [end, last]
    while path[-1] != start:
        path.append(parent[path[-1]])
    return path[::-1]


def shortest_length(g, s, t):
    """networkx's shortest path length, a path taking at least one edge: from a node to
    itself, the shortest cycle through it."""
    if s != t:
        return nx.shortest_path_length(g, s, t) if nx.has_path(g, s, t) else None
    back = [1 + nx.shortest_path_length(g, v, s) for v in g.successors(s) if nx.has_path(g, v, s)]
    return min(back, default=None)


def random_graph(seed, n, m):
    rng = random.Random(seed)
    links = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]  # parallel edges and loops kept
    out = collections.defaultdict(list)
    for s, d in links:
        out[s].append(d)
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from(links)
    return links, out, g


def build(db, n, links):
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "name": f"n{i}", "i": i})) for i in range(n)])
    db.link_many([(f"v/{s}", f"v/{d}", "e" if (s + d) % 3 else "f") for s, d in links])


def check_against_references(db, n, out, g, pairs, exact_path=True):
    for s, t in pairs:
        want_len = shortest_length(g, s, t)
        direct = shortest(db, f"v/{s}", f"v/{t}")
        general = shortest(db, f"v/{s}", f"v/{t}", "nodes(r) AS p, length(r) AS n, a.i AS ai")
        if want_len is None:
            assert direct == [] and general == [], (s, t)
            continue
        assert direct == [{"n": want_len}], (s, t)
        assert general[0]["n"] == want_len and general[0]["ai"] == s
        path = [int(x.split("/")[1]) for x in general[0]["p"]]
        assert len(path) == want_len + 1 and path[0] == s and path[-1] == t
        assert all(g.has_edge(x, y) for x, y in zip(path, path[1:]))
        if exact_path:
            assert path == bfs_reference(out, s, t), (s, t)


@pytest.mark.parametrize("seed,n,m", [(1, 60, 90), (2, 200, 500), (3, 400, 2400)])
def test_random_graphs_match_networkx_and_the_tie_rule(db, seed, n, m):
    links, out, g = random_graph(seed, n, m)
    build(db, n, links)
    rng = random.Random(seed + 100)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(150)]
    check_against_references(db, n, out, g, pairs)


@pytest.mark.parametrize("hub_out", [True, False])
def test_hubs_at_either_end_keep_the_tie_rule(db, hub_out):
    # A start with many out-edges makes the search grow from the end first, an end with many
    # in-edges from the start first; the path must not depend on which side met.
    rng = random.Random(5 if hub_out else 6)
    n = 120
    links = [(rng.randrange(2, n), rng.randrange(2, n)) for _ in range(300)]
    hub, other = (0, 1) if hub_out else (1, 0)
    links += [(hub, rng.randrange(2, n)) if hub_out else (rng.randrange(2, n), hub) for _ in range(60)]
    links += [(other, rng.randrange(2, n)) if hub_out else (rng.randrange(2, n), other) for _ in range(3)]
    out = collections.defaultdict(list)
    for s, d in links:
        out[s].append(d)
    g = nx.MultiDiGraph(links)
    build(db, n, links)
    pairs = [(0, 1)] + [(0, t) for t in range(2, 40)] + [(s, 1) for s in range(2, 40)]
    check_against_references(db, n, out, g, pairs)


def test_paged_database_searches_the_topology_files(tmp_path):
    n = 150
    links, out, g = random_graph(7, n, 450)
    with DB(str(tmp_path / "d")) as db:
        build(db, n, links[:300])
        db.compact()  # these edges now live in the topology files
        db.link_many([(f"v/{s}", f"v/{d}", "e") for s, d in links[300:]])
    rng = random.Random(8)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(100)]
    with DB.open_paged(str(tmp_path / "d")) as pg:
        # file edges come before in-memory ones in the adjacency, so only lengths and validity are held
        check_against_references(pg, n, out, g, pairs, exact_path=False)
        assert shortest(pg, "v/0", "v/nope") == []


@pytest.fixture
def places(db):
    put_places(db, "abcdefgh")
    return db


@pytest.mark.parametrize(
    "links",
    [
        # c and d both reach e in one more step: through the one a walk meets first, whatever
        # the order they were linked in
        [("a", "c"), ("a", "d"), ("c", "e"), ("d", "e")],
        [("a", "d"), ("a", "c"), ("c", "e"), ("d", "e")],
        # the parent queued first wins, however late its edge to the end was linked
        [("a", "b"), ("a", "c"), ("c", "f"), ("b", "g"), ("f", "e"), ("g", "e")],
        # a longer way linked first loses to a shorter one
        [("a", "b"), ("b", "c"), ("c", "e"), ("a", "d"), ("d", "e")],
    ],
)
def test_ties_follow_the_first_queued_parent(places, links):
    out = collections.defaultdict(list)
    for s, d in links:
        places.link(f"places/{s}", f"places/{d}", "road")
        out[s].append(d)
    want = bfs_reference(out, "a", "e", slug=lambda x: f"places/{x}")
    got = shortest(places, "places/a", "places/e", "nodes(r) AS p")
    assert got == [{"p": [f"places/{x}" for x in want]}]


def test_path_fields_and_edge_attributes(places):
    places.link_meta("places/a", "places/b", "road", json.dumps({"km": 3, "toll": True, "w": 1.5, "note": "x"}))
    places.link("places/b", "places/c", "ferry")
    places.link_meta("places/c", "places/d", "road", json.dumps({"km": -2, "open": False}))
    places.update_edge("places/c", "places/d", "road", "{}", json.dumps({"km": 7}))
    got = shortest(places, "places/a", "places/d",
                   "length(r) AS n, nodes(r) AS p, relationships(r) AS rel, a.name AS an, b.n AS bn")
    rels = [
        {"attrs": {"km": 3, "note": "x", "toll": True, "w": 1.5}, "from": "places/a", "to": "places/b", "type": "road"},
        {"attrs": {}, "from": "places/b", "to": "places/c", "type": "ferry"},
        {"attrs": {"km": 7, "open": False}, "from": "places/c", "to": "places/d", "type": "road"},
    ]
    nodes = ["places/a", "places/b", "places/c", "places/d"]
    assert got == [{"n": 3, "p": nodes, "rel": rels, "an": "a", "bn": ord("d")}]


def test_relationships_agree_with_match_path_values(places):
    places.link_meta("places/a", "places/b", "road", json.dumps({"km": 3, "toll": True}))
    places.link("places/b", "places/c", "road")
    short = shortest(places, "places/a", "places/c", "relationships(r) AS rel")
    walk = rows(places, "SELECT relationships(p) AS rel FROM MATCH p = (a:places)-[:road*2..2]->(b) "
                        "WHERE a._key = 'a'")
    assert short == walk


def test_start_equal_to_end_is_a_cycle(places):
    # A path takes an edge: from a node to itself it is the shortest cycle through it.
    assert shortest(places, "places/a", "places/a", DIRECT) == []
    places.link("places/a", "places/b", "road")
    places.link("places/b", "places/a", "road")
    got = shortest(places, "places/a", "places/a", "length(r) AS n, nodes(r) AS p, a.name AS an, b.name AS bn")
    assert got == [{"n": 2, "p": ["places/a", "places/b", "places/a"], "an": "a", "bn": "a"}]
    assert shortest(places, "places/a", "places/a", DIRECT) == [
        {"n": 2, "sk": "a", "ek": "a", "si": "places/a", "ei": "places/a"}]


@pytest.mark.parametrize("select", [DIRECT, GENERAL])
def test_direct_and_general_roads_agree(db, select):
    # a key holding "/" keeps everything after the first one, as the stored _key does
    db.put("geo/id/7", json.dumps({"_collection": "geo", "name": "seven"}))
    db.put("geo/id/8", json.dumps({"_collection": "geo", "name": "eight"}))
    db.link("geo/id/7", "geo/id/8", "near")
    got = shortest(db, "geo/id/7", "geo/id/8", select)
    want = {"n": 1, "sk": "id/7", "ek": "id/8", "si": "geo/id/7", "ei": "geo/id/8"}
    if select == GENERAL:
        want["an"] = "seven"
        assert json.loads(db.get("geo/id/7"))["_key"] == "id/7"
    assert got == [want]


def test_labels_prefix_the_keys_and_every_edge_type_is_followed(places):
    places.link("places/a", "places/b", "road")
    places.link("places/b", "places/c", "rail")
    got = rows(places, "SELECT length(r) AS n, a._key AS k FROM MATCH SHORTEST (a:places)-[r*]->(b:places) "
                       "WHERE a._key = 'a' AND b._key = 'c'")
    assert got == [{"n": 2, "k": "a"}]


@pytest.mark.parametrize("where, want", [
    ("b._key = 'c' AND b._key = 'b'", []),
    ("b._key = 'b' AND b._key = 'c'", []),
    ("b._key = 'c' AND b._key = 'c'", [{"n": 2}]),
    ("a._key = 'b' AND b._key = 'c'", []),
])
@pytest.mark.parametrize("form", [
    "SELECT length(r) AS n FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'a' AND {where}",
    "SELECT length(r) AS n FROM places AS t, MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'a' AND {where} "
    "AND t._key = 'a'",
])
def test_two_keys_on_one_end_that_name_different_nodes_name_none(places, form, where, want):
    # The last of the two named the end; every other road keeps no row for such a WHERE.
    places.link("places/a", "places/b", "road")
    places.link("places/b", "places/c", "rail")
    assert rows(places, form.format(where=where)) == want


RANGE_REFUSED = "MATCH SHORTEST finds paths of any length; a hop range in its brackets is not supported"

SHORTEST_FORMS = [
    "SELECT {items} FROM MATCH SHORTEST (a:places)-{hop}->(b:places) WHERE a._key = 'a' AND b._key = 'z'",
    "SELECT {items} FROM places AS t, MATCH SHORTEST (a)-{hop}->(b) "
    "WHERE a._key = 'a' AND b._key = 'z' AND t._key = 'a'",
]


@pytest.fixture
def routes(places):
    """A road edge a->z, and a rail route a->x->y->z whose middle also has a road edge x->y."""
    for k in "xyz":
        places.put(f"places/{k}", json.dumps({"_collection": "places"}))
    places.link("places/a", "places/z", "road")
    places.link("places/x", "places/y", "road")
    for u, v in [("a", "x"), ("x", "y"), ("y", "z")]:
        places.link(f"places/{u}", f"places/{v}", "rail")
    return places


@pytest.mark.parametrize("hop, want", [
    ("[r:rail*]", (3, ["places/a", "places/x", "places/y", "places/z"], ["rail"] * 3)),
    ("[r:road*]", (1, ["places/a", "places/z"], ["road"])),
    ("[r:road]", (1, ["places/a", "places/z"], ["road"])),
    ("[r*]", (1, ["places/a", "places/z"], ["road"])),
    ("[r*1..]", (1, ["places/a", "places/z"], ["road"])),
    ("[r:nosuchtype*]", None),
])
@pytest.mark.parametrize("form", SHORTEST_FORMS)
def test_shortest_follows_only_the_edge_type_it_names(routes, hop, want, form):
    sql = form.format(items="length(r) AS n, nodes(r) AS p, relationships(r) AS rel", hop=hop)
    got = rows(routes, sql)
    assert [json.loads(h.payload) for h in routes.query_prepared(routes.prepare(sql), [])] == got
    if want is None:
        assert got == []
        return
    n, path, types = want
    assert [(r["n"], r["p"], [e["type"] for e in r["rel"]]) for r in got] == [(n, path, types)]
    # The length alone takes the same search.
    assert rows(routes, form.format(items="length(r) AS n", hop=hop)) == [{"n": n}]


@pytest.mark.parametrize("hop, message", [
    ("[r*1..1]", RANGE_REFUSED),
    ("[r:rail*1..3]", RANGE_REFUSED),
    ("[r*2]", RANGE_REFUSED),
    ("[r*2..]", RANGE_REFUSED),
    ("[r* {w: 1}]", "MATCH SHORTEST's brackets hold only a path variable, an edge type and `*`"),
    ("[r {w: 1}]", "MATCH SHORTEST's brackets hold only a path variable, an edge type and `*`"),
])
@pytest.mark.parametrize("form", SHORTEST_FORMS)
def test_a_range_in_shortest_brackets_is_refused(routes, hop, message, form):
    sql = form.format(items="length(r) AS n", hop=hop)
    with pytest.raises(OSError, match=re.escape(message)):
        routes.query(sql)
    with pytest.raises(OSError, match=re.escape(message)):
        routes.query_prepared(routes.prepare(sql), [])


def test_a_query_without_path_variable_binds_the_ends(places):
    places.link("places/a", "places/b", "road")
    got = rows(places, "SELECT a, b.name AS bn FROM MATCH SHORTEST (a)-[*]->(b) "
                       "WHERE a._key = 'a' AND b._key = 'b'")
    assert len(got) == 1 and got[0]["bn"] == "b"
    assert got[0]["a"]["_id"] == "places/a" and got[0]["a"]["name"] == "a"


def test_order_by_and_limit(places):
    places.link("places/a", "places/b", "road")
    assert shortest(places, "places/a", "places/b", "length(r) AS n") == [{"n": 1}]
    q = ("SELECT length(r) AS n FROM MATCH SHORTEST (a)-[r*]->(b) "
         "WHERE a._key = 'a' AND b._key = 'b'")
    assert rows(places, q + " ORDER BY n DESC") == [{"n": 1}]
    assert rows(places, q + " LIMIT 0") == []
    assert rows(places, q.replace("length(r) AS n", "length(r) AS n, a.name AS x") + " LIMIT 0") == []


@pytest.fixture
def chain(places):
    # a -> c -> d with n = 97, 99, 100; b off the path
    places.link("places/a", "places/c", "road")
    places.link("places/c", "places/d", "road")
    places.link("places/a", "places/b", "road")
    return places


@pytest.mark.parametrize(
    "pred,holds",
    [
        ("ALL(x IN nodes(r) WHERE x.n > 96)", True),
        ("ALL(x IN nodes(r) WHERE x.n > 98)", False),
        ("ANY(x IN nodes(r) WHERE x.n = 99)", True),
        ("ANY(x IN nodes(r) WHERE x.n = 98)", False),
        ("NONE(x IN nodes(r) WHERE x.n = 98)", True),
        ("NONE(x IN nodes(r) WHERE x.name = 'c')", False),
        ("SINGLE(x IN nodes(r) WHERE x.n >= 99 AND x.n < 100)", None),  # not one comparison: parse error
        ("SINGLE(x IN nodes(r) WHERE x.n = 100)", True),
        ("SINGLE(x IN nodes(r) WHERE x.n > 96)", False),
        # a field no node has reads as null
        ("ALL(x IN nodes(r) WHERE x.missing = 1)", False),
        ("NONE(x IN nodes(r) WHERE x.missing = 1)", True),
        # a name that binds no path, or a test of another name than the element: refused
        ("ALL(x IN nodes(q) WHERE x.n > 0)", None),
        ("NONE(x IN nodes(q) WHERE x.n > 0)", None),
        ("ANY(x IN nodes(r) WHERE y.n > 0)", None),
    ],
)
def test_path_predicates(chain, pred, holds):
    if holds is None:
        with pytest.raises(OSError):
            shortest(chain, "places/a", "places/d", "length(r) AS n", pred)
        return
    got = shortest(chain, "places/a", "places/d", "length(r) AS n", pred)
    assert got == ([{"n": 2}] if holds else [])


def test_predicates_combine_and_see_the_whole_path(chain):
    both = "ANY(x IN nodes(r) WHERE x.n = 99) AND ALL(x IN nodes(r) WHERE x.n < 101)"
    assert shortest(chain, "places/a", "places/d", "nodes(r) AS p", both) == [
        {"p": ["places/a", "places/c", "places/d"]}]
    one_fails = both + " AND NONE(x IN nodes(r) WHERE x.name = 'a')"
    assert shortest(chain, "places/a", "places/d", "nodes(r) AS p", one_fails) == []


@pytest.fixture
def detour(db):
    # a -> b -> d -> z, the shortest, and a -> c -> e -> d -> z; a second a -> b edge by ferry
    db.put_many([(f"pl/{k}", json.dumps({"_collection": "pl", "name": k})) for k in "abcdez"])
    for src, dst, typ, w in [("a", "b", "road", 5), ("a", "b", "ferry", 1), ("b", "d", "road", 1),
                             ("d", "z", "road", 1), ("a", "c", "road", 1), ("c", "e", "road", 2),
                             ("e", "d", "road", 1)]:
        db.link_meta(f"pl/{src}", f"pl/{dst}", typ, json.dumps({"w": w}))
    return db


@pytest.mark.parametrize("pred,path,types", [
    ("", "abdz", ["road"] * 3),
    # a test that the shortest path fails finds the shortest path that passes it
    ("NONE(x IN nodes(r) WHERE x.name = 'b')", "acedz", ["road"] * 4),
    ("ALL(x IN nodes(r) WHERE x.name != 'b')", "acedz", ["road"] * 4),
    ("ANY(x IN nodes(r) WHERE x.name = 'c')", "acedz", ["road"] * 4),
    ("SINGLE(x IN nodes(r) WHERE x.name = 'e')", "acedz", ["road"] * 4),
    ("SINGLE(x IN nodes(r) WHERE x.name = 'd')", "abdz", ["road"] * 3),
    ("ANY(x IN nodes(r) WHERE x.name = 'c') AND NONE(x IN nodes(r) WHERE x.name = 'e')", None, None),
    # every path passes d, and the end nodes are nodes of the path
    ("NONE(x IN nodes(r) WHERE x.name = 'd')", None, None),
    ("ALL(x IN nodes(r) WHERE x.name != 'a')", None, None),
    ("NONE(x IN nodes(r) WHERE x.name = 'z')", None, None),
    # over the edges, by their attributes: the edge taken is the one that passes
    ("ALL(e IN relationships(r) WHERE e.w < 5)", "abdz", ["ferry", "road", "road"]),
    ("NONE(e IN relationships(r) WHERE e.w = 1)", None, None),
    ("ANY(e IN relationships(r) WHERE e.w = 2)", "acedz", ["road"] * 4),
    ("SINGLE(e IN relationships(r) WHERE e.w = 5)", "abdz", ["road"] * 3),
    ("SINGLE(e IN relationships(r) WHERE e.w = 1)", None, None),
    ("ANY(e IN relationships(r) WHERE e.missing = 1)", None, None),
])
def test_predicates_choose_among_the_paths_that_pass(detour, pred, path, types):
    got = shortest(detour, "pl/a", "pl/z", "nodes(r) AS p, relationships(r) AS e, length(r) AS n", pred)
    if path is None:
        assert got == []
        return
    assert got[0]["p"] == [f"pl/{k}" for k in path] and got[0]["n"] == len(path) - 1
    assert [e["type"] for e in got[0]["e"]] == types
    assert [(e["from"], e["to"]) for e in got[0]["e"]] == [(f"pl/{x}", f"pl/{y}") for x, y in zip(path, path[1:])]


@pytest.mark.parametrize("seed", [11, 12])
def test_predicate_paths_have_the_length_networkx_gives(db, seed):
    # ALL and NONE: a shortest path of the graph without the nodes that fail; ANY: the
    # shortest way through some node that passes.
    n = 80
    links, _, g = random_graph(seed, n, 200)
    flagged = {i for i in range(n) if i % 7 == 3}
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "f": int(i in flagged)})) for i in range(n)])
    db.link_many([(f"v/{s}", f"v/{d}", "e") for s, d in links])
    lengths = dict(nx.all_pairs_shortest_path_length(g))
    kept = g.subgraph(set(range(n)) - flagged)
    rng = random.Random(seed)
    # each start once also as its own end: a cycle through it
    for s, t in [(rng.randrange(n), rng.randrange(n)) for _ in range(60)] + [(k, k) for k in range(0, n, 9)]:
        # a flagged end is on every path; another flagged node is passed on the way
        through = [shortest_length(g, s, t) if v in (s, t) else lengths[s][v] + lengths[v][t]
                   for v in flagged if v in lengths[s] and t in lengths[v]]
        away = shortest_length(kept, s, t) if s in kept and t in kept else None
        for pred, want in [("NONE(x IN nodes(r) WHERE x.f = 1)", away),
                           ("ALL(x IN nodes(r) WHERE x.f = 0)", away),
                           ("ANY(x IN nodes(r) WHERE x.f = 1)", min((x for x in through if x is not None),
                                                                    default=None))]:
            got = shortest(db, f"v/{s}", f"v/{t}", "nodes(r) AS p", pred)
            if want is None:
                assert got == [], (pred, s, t)
                continue
            walk = [int(x.split("/")[1]) for x in got[0]["p"]]
            assert len(walk) == want + 1 and walk[0] == s and walk[-1] == t, (pred, s, t)
            assert all(g.has_edge(x, y) for x, y in zip(walk, walk[1:]))
            assert any(x in flagged for x in walk) if pred.startswith("ANY") else not flagged & set(walk)


@pytest.mark.parametrize("select", ["length(r) AS n", "nodes(r) AS p, a.name AS an"])
@pytest.mark.parametrize(
    "start,end,message",
    [
        ("zz", "places/b", WARN.format("start", "zz", "a")),  # a key no node has
        ("places/a", "zz", WARN.format("end", "zz", "b")),
        ("nope/x", "nope/y", WARN.format("start", "x", "a")),  # neither: only the start's line
        ("places/b", "places/a", ""),  # reachable only against the edge direction
        ("places/a", "places/h", ""),  # not connected at all
    ],
)
def test_missing_and_unreachable_ends(chain, capfd, select, start, end, message):
    capfd.readouterr()
    assert shortest(chain, start, end, select) == []
    assert capfd.readouterr().err == message


def test_warning_names_the_variables_of_the_query(chain, capfd):
    capfd.readouterr()
    assert rows(chain, "SELECT length(p) AS n FROM MATCH SHORTEST (src)-[p*]->(dst) "
                       "WHERE src._key = 'a' AND dst._key = 'zz'") == []
    assert capfd.readouterr().err == WARN.format("end", "zz", "dst")


def fill_ghost(db):
    for k in "ab":
        db.put(f"p/{k}", '{"_collection":"p"}')
    db.link("p/a", "ghost/x", "k")  # no node stored under ghost/x
    db.link("ghost/x", "p/b", "k")


# Every road that follows edges: the shortest path's (length alone, the path, typed, tested,
# a FROM-list item) and the MATCH hops' (walks, a count, distinct ends).
@pytest.mark.parametrize("sql, want", [
    ("SELECT length(r) AS h, nodes(r) AS n, relationships(r) AS rs FROM MATCH SHORTEST (a:p)-[r*]->(b:p) "
     "WHERE a._key='a' AND b._key='b'", []),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key='a' AND b._key='b'", []),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a:p)-[r:k*]->(b:p) WHERE a._key='a' AND b._key='b'", []),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key='a' AND b._key='b' "
     "AND NONE(x IN nodes(r) WHERE x.v = 1)", []),
    ("SELECT length(r) AS h FROM p AS t, MATCH SHORTEST (a)-[r*]->(b) WHERE a._key='a' AND b._key='b' "
     "AND t._key = 'a'", []),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a:p)-[r*]->(b) WHERE a._key='a' AND b._key='x'", []),
    ("SELECT c._key FROM MATCH (a:p)-[:k*2]->(c) WHERE a._key='a'", []),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:k*1..2]->(c) WHERE a._key='a'", [{"n": 0}]),
    ("SELECT DISTINCT c._key FROM MATCH (a:p)-[:k*1..2]->(c) WHERE a._key='a'", []),
])
@pytest.mark.parametrize("opened", OPENS)
def test_a_slug_without_a_node_is_not_walked_through(tmp_path, opened, sql, want):
    db = open_road(opened, tmp_path, fill_ghost)
    assert rows(db, sql) == want


def fill_two_hops(db):
    for k in "abc":
        db.put(f"p/{k}", '{"_collection":"p"}')
    db.link("p/a", "p/c", "k")
    db.link("p/c", "p/b", "k")


ONE_HOP = "SELECT length(r) AS h, nodes(r) AS n FROM MATCH SHORTEST (a:p)-{hop}->(b:p) WHERE a._key='a' AND {where}"


# `-[r]->` is one hop, as in a MATCH; `*` is what lets the path run on.
@pytest.mark.parametrize("sql, want", [
    (ONE_HOP.format(hop="[r]", where="b._key='b'"), []),
    (ONE_HOP.format(hop="[r:k]", where="b._key='b'"), []),
    ("SELECT b._key FROM MATCH (a:p)-[r]->(b:p) WHERE a._key='a' AND b._key='b'", []),
    ("SELECT length(r) AS h FROM p AS t, MATCH SHORTEST (a)-[r]->(b) WHERE a._key='a' AND b._key='b' "
     "AND t._key = 'a'", []),
    (ONE_HOP.format(hop="[r*]", where="b._key='b'"), [{"h": 2, "n": ["p/a", "p/c", "p/b"]}]),
    (ONE_HOP.format(hop="[r]", where="b._key='c'"), [{"h": 1, "n": ["p/a", "p/c"]}]),
    (ONE_HOP.format(hop="[r:k]", where="b._key='c' AND NONE(x IN nodes(r) WHERE x._key = 'b')"),
     [{"h": 1, "n": ["p/a", "p/c"]}]),
    (ONE_HOP.format(hop="[r]", where="b._key='c' AND ANY(x IN nodes(r) WHERE x._key = 'b')"), []),
    (ONE_HOP.format(hop="[r:other]", where="b._key='c'"), []),
    # No edge from a to itself and no cycle through it: no path of one hop, nor of more.
    (ONE_HOP.format(hop="[r]", where="b._key='a'"), []),
    (ONE_HOP.format(hop="[r*]", where="b._key='a'"), []),
])
@pytest.mark.parametrize("opened", OPENS)
def test_shortest_without_a_star_is_one_hop(tmp_path, opened, sql, want):
    db = open_road(opened, tmp_path, fill_two_hops)
    assert rows(db, sql) == want
    assert [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), [])] == want


def test_a_longer_path_of_nodes_is_taken_past_a_slug_without_one(db):
    fill_ghost(db)
    for k in "cd":
        db.put(f"p/{k}", '{"_collection":"p"}')
    for u, v in [("a", "c"), ("c", "d"), ("d", "b")]:
        db.link(f"p/{u}", f"p/{v}", "k")
    got = rows(db, "SELECT length(r) AS h, nodes(r) AS n, relationships(r) AS rs FROM MATCH SHORTEST "
                   "(a:p)-[r*]->(b:p) WHERE a._key='a' AND b._key='b'")
    assert [(g["h"], g["n"], [(e["from"], e["to"]) for e in g["rs"]]) for g in got] == [
        (3, ["p/a", "p/c", "p/d", "p/b"], [("p/a", "p/c"), ("p/c", "p/d"), ("p/d", "p/b")])]
    assert rows(db, "SELECT c._key FROM MATCH (a:p)-[:k*3]->(c) WHERE a._key='a'") == [{"c._key": "b"}]


def test_dense_cyclic_graph_with_long_range(db):
    # a 3000-node ring with a dense knot at its start: its first 150 nodes all linked both ways
    n, k = 3000, 150
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(n)])
    db.link_many([(f"v/{i}", f"v/{(i + 1) % n}", "next") for i in range(n)])
    db.link_many([(f"v/{i}", f"v/{j}", "knot") for i in range(k) for j in range(k) if i != j])
    got = rows(db, "SELECT length(r) AS n, nodes(r) AS p FROM MATCH SHORTEST (a)-[r*]->(b) "
                   "WHERE a._key = '150' AND b._key = '149'")
    # around the ring to v/0, then one step through the knot
    assert got[0]["n"] == n - k + 1
    assert got[0]["p"] == [f"v/{i}" for i in range(k, n)] + ["v/0", "v/149"]
    assert shortest(db, "v/150", "v/149") == [{"n": n - k + 1}]
    assert shortest(db, "v/149", "v/150") == [{"n": 1}]


def test_prepared_shortest_path(places):
    places.link("places/a", "places/b", "road")
    stmt = places.prepare("SELECT length(r) AS n, b._key AS k FROM MATCH SHORTEST (a)-[r*]->(b) "
                          "WHERE a._key = $1 AND b._key = $2")
    assert [json.loads(h.payload) for h in places.query_prepared(stmt, ["a", "b"])] == [
        {"n": 1, "k": "b"}]


@pytest.mark.parametrize("test, kept", [
    ("s.age = 999", False),
    ("e.age = 999", False),
    ("s.age = 30", True),
    ("s.age = 30 AND e.name = 'e'", True),
    ("e.name = 's'", False),
])
def test_a_from_list_shortest_item_applies_its_ends_conditions(db, test, kept):
    db.put("towns/t1", json.dumps({"_collection": "towns"}))
    for k in "se":
        db.put(f"p/{k}", json.dumps({"_collection": "p", "age": 30, "name": k}))
    db.link("p/s", "p/e", "k")
    for where in (f"s._key = 's' AND e._key = 'e' AND {test}", f"{test} AND s._key = 's' AND e._key = 'e'"):
        sql = f"SELECT length(r) AS n FROM towns AS t, MATCH SHORTEST (s)-[r*]->(e) WHERE {where}"
        want = [{"n": 1}] if kept else []
        assert rows(db, sql) == want
        assert [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), [])] == want


@pytest.mark.parametrize("opener", ["memory", "DB", "open_paged", "open_read_only"])
def test_aggregates_over_no_shortest_path_have_their_one_row(tmp_path, opener):
    # No path gave no row at all, where every other road gives COUNT 0 and SUM null.
    p = str(tmp_path / "db")
    with (DB() if opener == "memory" else DB(p)) as db:
        for k in "abc":
            db.put(f"q/{k}", '{"_collection":"q","n":1}')
        db.link("q/a", "q/b", "k")
        if opener != "memory":
            db.compact()
        rows = lambda d, sql: [json.loads(h.payload) for h in d.query(sql)]
        shortest = "FROM MATCH SHORTEST (a:q)-[r*]->(b:q) WHERE a._key = 'a' AND b._key = '{}'"
        cases = [("SELECT COUNT(*) AS c " + shortest.format("c"), [{"c": 0}]),
                 ("SELECT SUM(a.n) AS s " + shortest.format("c"), [{"s": None}]),
                 ("SELECT COUNT(*) AS c " + shortest.format("b"), [{"c": 1}]),
                 ("SELECT a._key AS k " + shortest.format("c"), [])]
        if opener in ("memory", "DB"):
            assert [rows(db, sql) for sql, _ in cases] == [want for _, want in cases]
    if opener not in ("memory", "DB"):
        with getattr(DB, opener)(p) as db:
            assert [rows(db, sql) for sql, _ in cases] == [want for _, want in cases]
