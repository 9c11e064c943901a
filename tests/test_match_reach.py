"""SELECT DISTINCT of the end node's key over one variable-length hop, answered breadth
first with one visited set: the rows and their order must be those of walk expansion,
which the same query with its column named twice still takes."""
import json
import random

import pytest

from quendal import DB

from helpers import load_graph, rows


@pytest.fixture(scope="module")
def rdb():
    rnd = random.Random(11)
    docs = [(f"people/p{i}", {"_collection": "people", "age": i}) for i in range(30)]
    # Keys shared across collections give one row each.
    docs += [(f"pets/p{i}", {"_collection": "pets"}) for i in range(0, 30, 7)]
    docs.append(("p4", {}))  # a slug without a collection part shares the key too
    nodes = [s for s, _ in docs]
    ends = nodes + ["people/ghost1", "people/ghost2"]  # ends that are no stored node
    edges = []
    for _ in range(70):
        edges.append((rnd.choice(nodes), rnd.choice(ends), rnd.choice(["knows", "knows", "likes"])))
    edges += [("people/p1", "people/p1", "knows"), ("people/p1", "people/p2", "knows"),
              ("people/p1", "people/p2", "knows"), ("people/p2", "people/p1", "knows"),
              ("people/p2", "pets/p0", "knows"), ("people/p2", "people/p0", "knows"),
              ("people/ghost1", "people/p3", "knows"), ("people/p3", "p4", "knows"),
              ("people/p3", "people/p4", "knows"), ("people/p5", "pets/p7", "knows")]
    db = DB()
    load_graph(db, docs, edges)
    return db, set(nodes), edges


def reference(nodes, edges, starts, typ, way, hi, field):
    """Breadth first, depth by depth, from every start together; the start itself only
    when a walk of at least one hop comes back to it."""
    lists = {}
    for s, d, t in edges:
        a, b = (s, d) if way == "out" else (d, s)
        lists.setdefault(a, []).append((b, t))
    seen, order, frontier = set(), [], [s for s in starts if s in nodes]
    for _ in range(hi):
        grown = []
        for v in frontier:
            for nb, t in lists.get(v, []):
                if (typ is None or t == typ) and nb in nodes and nb not in seen:
                    seen.add(nb)
                    grown.append(nb)
        order += grown
        frontier = grown
    rows = []
    for slug in order:
        row = {"k": slug if field == "_id" else slug.split("/", 1)[-1]}
        if row not in rows:
            rows.append(row)
    return rows


# (pattern after the start, hop type, direction, max depth, returned field)
CASES = [
    ("-[:knows*1..3]->(c)", "knows", "out", 3, "_key"),
    ("-[*1..2]->(c)", None, "out", 2, "_key"),
    ("-[:knows*1..4]->(c)", "knows", "out", 4, "_id"),
    ("<-[:knows*1..3]-(c)", "knows", "in", 3, "_key"),
    ("-[:knows*0..2]->(c)", "knows", "out", 2, "_key"),
    ("-[:knows]->(c)", "knows", "out", 1, "_key"),
    ("-[:nothing*1..3]->(c)", "nothing", "out", 3, "_key"),
]


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES)
@pytest.mark.parametrize("start", ["p1", "p2", "p3", "p5", "ghost1", "nobody"])
def test_reach_rows_equal_walk_expansion(rdb, pattern, typ, way, hi, field, start):
    db, nodes, edges = rdb
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern} WHERE a._key = $1"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k FROM MATCH (a:people){pattern} WHERE a._key = $1"
    got = rows(db, fast, [start])
    assert got == rows(db, general, [start])
    assert got == reference(nodes, edges, [f"people/{start}"], typ, way, hi, field)
    for limit in (0, 1, 3):
        assert rows(db, fast + f" LIMIT {limit}", [start]) == got[:limit]


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES)
def test_reach_from_every_start_of_a_label(rdb, pattern, typ, way, hi, field):
    db, nodes, edges = rdb
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern}"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k FROM MATCH (a:people){pattern}"
    got = rows(db, fast)
    assert got == rows(db, general)
    starts = [f"people/p{i}" for i in range(30)]
    assert got == reference(nodes, edges, starts, typ, way, hi, field)


def test_reach_is_not_taken_where_earlier_depths_do_not_count(rdb):
    # *2..3 drops nodes reached only at depth 1; a label on the end filters it.
    db, _, _ = rdb
    for pattern in ["-[:knows*2..3]->(c)", "-[:knows*1..3]->(c:pets)", "-[:knows*1..2]-(c)"]:
        fast = f"SELECT DISTINCT c._key AS k FROM MATCH (a:people){pattern} WHERE a._key = 'p1'"
        general = f"SELECT DISTINCT c._key AS k, c._key AS k FROM MATCH (a:people){pattern} WHERE a._key = 'p1'"
        assert rows(db, fast) == rows(db, general)


def test_reach_after_writes_sees_the_graph_as_it_is():
    # Repeated reaches build the compact form; each write leaves it stale.
    db = DB()
    db.put_many([(f"people/p{i}", "{}") for i in range(20)])
    db.link_many([(f"people/p{i}", f"people/p{(i * 7 + 3) % 20}", "knows") for i in range(20)])
    sql = "SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1"
    general = "SELECT DISTINCT c._key AS k, c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1"
    writes = [lambda: db.link("people/p0", "people/p19", "knows"),
              lambda: db.put("people/p20", "{}"),
              lambda: db.link("people/p0", "people/p20", "knows"),
              lambda: db.unlink("people/p0", "people/p3", "knows"),
              lambda: db.remove("people/p19")]
    for write in [lambda: None] + writes:
        write()
        for _ in range(5):
            for i in range(21):
                assert rows(db, sql, [f"p{i}"]) == rows(db, general, [f"p{i}"])


# Keys that need escapes, long enough to live off the inline buffer, non-ASCII, with a
# second slash, and shared across collections (then one row).
ODD_KEYS = ['q"x', "b\\y", "c\tz", "é✓", "long" * 10, "a/b", "p0", "p1"]


@pytest.fixture(scope="module")
def odd_db():
    db = DB()
    rnd = random.Random(5)
    nodes = [f"people/p{i}" for i in range(40)] + [f"people/{k}" for k in ODD_KEYS]
    nodes += [f"pets/{k}" for k in ODD_KEYS[:4]] + ["pets/p0", "p1"]
    db.put_many([(s, json.dumps({"_collection": s.split("/")[0]}) if "/" in s else "{}") for s in nodes])
    edges = [(rnd.choice(nodes), rnd.choice(nodes), rnd.choice(["knows", "knows", "likes"])) for _ in range(160)]
    edges += [(f"people/p{i}", k, "knows") for i, k in enumerate(nodes[40:])]
    db.link_many(edges)
    return db, set(nodes), edges


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES[:4])
def test_reach_over_the_compact_form_writes_every_key_exactly(odd_db, pattern, typ, way, hi, field):
    # Many reaches in a row build the compact form and go on reading it; every round from
    # every start must give the rows of walk expansion, whatever the previous start marked.
    db, nodes, edges = odd_db
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern} WHERE a._key = $1"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k FROM MATCH (a:people){pattern} WHERE a._key = $1"
    stmt = db.prepare(fast)
    starts = [f"p{i}" for i in range(40)] + ODD_KEYS
    want = {s: reference(nodes, edges, [f"people/{s}"], typ, way, hi, field) for s in starts}
    for _ in range(3):
        for s in starts:
            got = [json.loads(h.payload) for h in db.query_prepared(stmt, [s])]
            assert got == want[s], s
    for s in starts:
        assert rows(db, general, [s]) == want[s]
