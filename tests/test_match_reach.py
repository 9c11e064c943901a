"""SELECT DISTINCT of the end node's key over one variable-length hop, answered breadth
first with one visited set: the rows and their order must be those of walk expansion,
which the same query with its column named twice still takes."""
import json
import random

import pytest

from quendal import DB

from helpers import in_neighbour_order, load_graph, rows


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
    lists = {a: in_neighbour_order(out, end=lambda e: e[0]) for a, out in lists.items()}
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


def general_rows(db, sql, params=None):
    """The rows of `sql`, whose second column k2 (there to keep the query off the reach) is k again."""
    got = rows(db, sql, params)
    assert all(r.pop("k2") == r["k"] for r in got)
    return got


# (pattern after the start, hop type, direction, max depth, returned field)
CASES = [
    ("-[:knows*1..3]->(c)", "knows", "out", 3, "_key"),
    ("-[*1..2]->(c)", None, "out", 2, "_key"),
    ("-[:knows*1..4]->(c)", "knows", "out", 4, "_id"),
    ("<-[:knows*1..3]-(c)", "knows", "in", 3, "_key"),
    ("-[:knows*1..2]->(c)", "knows", "out", 2, "_key"),
    ("-[:knows]->(c)", "knows", "out", 1, "_key"),
    ("-[:nothing*1..3]->(c)", "nothing", "out", 3, "_key"),
]


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES)
@pytest.mark.parametrize("start", ["p1", "p2", "p3", "p5", "ghost1", "nobody"])
def test_reach_rows_equal_walk_expansion(rdb, pattern, typ, way, hi, field, start):
    db, nodes, edges = rdb
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern} WHERE a._key = $1"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k2 FROM MATCH (a:people){pattern} WHERE a._key = $1"
    got = rows(db, fast, [start])
    assert got == general_rows(db, general, [start])
    assert got == reference(nodes, edges, [f"people/{start}"], typ, way, hi, field)
    for limit in (0, 1, 3):
        assert rows(db, fast + f" LIMIT {limit}", [start]) == got[:limit]


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES)
@pytest.mark.parametrize("where", ["a._id = 'people/p1' AND c.age >= 10", "a.age < 3 AND c._key <> 'p0'",
                                   "c.age = 4", "a._key = 'p2' AND c.age > 0 AND c.age <= 20"])
def test_reach_rows_with_node_comparisons_equal_walk_expansion(rdb, pattern, typ, way, hi, field, where):
    # A start that fails is not reached from; an end that fails is passed through.
    db, _, _ = rdb
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern} WHERE {where}"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k2 FROM MATCH (a:people){pattern} WHERE {where}"
    assert rows(db, fast) == general_rows(db, general)


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES)
def test_reach_from_every_start_of_a_label(rdb, pattern, typ, way, hi, field):
    db, nodes, edges = rdb
    fast = f"SELECT DISTINCT c.{field} AS k FROM MATCH (a:people){pattern}"
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k2 FROM MATCH (a:people){pattern}"
    got = rows(db, fast)
    assert got == general_rows(db, general)
    starts = [f"people/p{i}" for i in range(30)]
    assert got == reference(nodes, edges, starts, typ, way, hi, field)


def test_reach_is_not_taken_where_earlier_depths_do_not_count(rdb):
    # *2..3 drops nodes reached only at depth 1; an undirected hop never steps straight back;
    # a label on the end keeps its collection's nodes.
    db, _, _ = rdb
    for pattern in ["-[:knows*2..3]->(c)", "-[:knows*1..3]->(c:pets)", "-[:knows*1..2]-(c)"]:
        fast = f"SELECT DISTINCT c._key AS k FROM MATCH (a:people){pattern} WHERE a._key = 'p1'"
        general = f"SELECT DISTINCT c._key AS k, c._key AS k2 FROM MATCH (a:people){pattern} WHERE a._key = 'p1'"
        assert rows(db, fast) == general_rows(db, general)


def test_reach_after_writes_sees_the_graph_as_it_is():
    # Repeated reaches build the compact form; each write leaves it stale.
    db = DB()
    db.put_many([(f"people/p{i}", "{}") for i in range(20)])
    db.link_many([(f"people/p{i}", f"people/p{(i * 7 + 3) % 20}", "knows") for i in range(20)])
    sql = "SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1"
    general = "SELECT DISTINCT c._key AS k, c._key AS k2 FROM MATCH (a:people)-[:knows*1..3]->(c) WHERE a._key = $1"
    writes = [lambda: db.link("people/p0", "people/p19", "knows"),
              lambda: db.put("people/p20", "{}"),
              lambda: db.link("people/p0", "people/p20", "knows"),
              lambda: db.unlink("people/p0", "people/p3", "knows"),
              lambda: db.remove("people/p19")]
    for write in [lambda: None] + writes:
        write()
        for _ in range(5):
            for i in range(21):
                assert rows(db, sql, [f"p{i}"]) == general_rows(db, general, [f"p{i}"])


# Keys that need escapes, long enough to live off the inline buffer, non-ASCII, with a
# second slash, and shared across collections (then one row).
ODD_KEYS = ['q"x', "b\\y", "c\tz", "é✓", "long" * 10, "a/b", "p0", "p1"]


@pytest.fixture(scope="module")
def odd_db():
    db = DB()
    rnd = random.Random(5)
    nodes = [f"people/p{i}" for i in range(40)] + [f"people/{k}" for k in ODD_KEYS]
    nodes += [f"pets/{k}" for k in ODD_KEYS[:4]] + ["pets/p0", "p1"]
    # One batch names each slug once: a key shared across the lists is one row.
    db.put_many([(s, json.dumps({"_collection": s.split("/")[0]}) if "/" in s else "{}") for s in dict.fromkeys(nodes)])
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
    general = f"SELECT DISTINCT c.{field} AS k, c.{field} AS k2 FROM MATCH (a:people){pattern} WHERE a._key = $1"
    stmt = db.prepare(fast)
    starts = [f"p{i}" for i in range(40)] + ODD_KEYS
    want = {s: reference(nodes, edges, [f"people/{s}"], typ, way, hi, field) for s in starts}
    for _ in range(3):
        for s in starts:
            got = [json.loads(h.payload) for h in db.query_prepared(stmt, [s])]
            assert got == want[s], s
    for s in starts:
        assert general_rows(db, general, [s]) == want[s]


# ---- COUNT(DISTINCT) of the end node: counted over the nodes reached ----


def walk_ends(edges, starts, typ, way, lo, hi):
    """The nodes some walk of lo..hi hops ends on (never the start at depth 0), level by level:
    walks, not paths, so a node may come back at any depth."""
    lists = {}
    for s, d, t in edges:
        a, b = (s, d) if way == "out" else (d, s)
        if typ is None or t == typ:
            lists.setdefault(a, []).append(b)
    level, found = set(starts), set()
    for depth in range(1, hi + 1):
        level = {nb for v in level for nb in lists.get(v, [])}
        if depth >= lo:
            found |= level
    return found


@pytest.fixture(scope="module")
def cdb():
    people = [(f"people/p{i}", {"_collection": "people", "age": i % 4}) for i in range(8)]
    others = [("people/lone", {"_collection": "people"}), ("pets/p1", {"_collection": "pets", "age": 9}),
              ("pets/p3", {"_collection": "pets"}), ("p2", {})]
    # One batch gives both the same time stamps and their slugs have one key: their payloads
    # differ only in the table and the _id (a table keeps one row per key).
    twins = [(s, {"_collection": c, "age": 1}) for s, c in (("people/t1", "people"), ("kin/t1", "kin"))]
    edges = [("people/p0", "people/p1", "knows"), ("people/p0", "people/p1", "knows"),
             ("people/p1", "people/p1", "knows"), ("people/p1", "people/p2", "knows"),
             ("people/p2", "people/p0", "knows"), ("people/p2", "pets/p1", "knows"),
             ("people/p2", "people/ghost", "knows"), ("pets/p1", "people/p3", "knows"),
             ("people/p3", "p2", "knows"), ("people/p3", "people/t1", "knows"),
             ("people/p3", "kin/t1", "knows"), ("people/p0", "pets/p3", "likes"),
             ("people/p4", "people/p5", "likes"), ("people/p5", "people/p6", "knows"),
             ("people/p6", "people/p7", "knows"), ("people/p7", "people/p4", "knows"),
             ("p2", "people/p4", "knows")]
    db = DB()
    load_graph(db, people + others, [])
    db.put_many([(s, json.dumps(d)) for s, d in twins])
    db.link_many(edges)
    docs = {s: json.loads(db.get(s)) for s, _ in people + others + twins}
    return db, docs, edges


# (pattern after the start, hop type, direction, min and max depth)
COUNT_PATTERNS = [
    ("-[:knows*1..3]->(c)", "knows", "out", 1, 3),
    ("-[*1..2]->(c)", None, "out", 1, 2),
    ("<-[:knows*1..4]-(c)", "knows", "in", 1, 4),
    ("-[:knows*1..2]->(c)", "knows", "out", 1, 2),
    ("-[:knows]->(c)", "knows", "out", 1, 1),
    ("-[:knows*1..5]->(c:pets)", "knows", "out", 1, 5),
    ("-[:nothing*1..3]->(c)", "nothing", "out", 1, 3),
    ("-[:knows*2..3]->(c)", "knows", "out", 2, 3),
    ("-[:knows*1..3]-(c)", "knows", "both", 1, 3),
]

# (SELECT item, its row form, its column name, the value it counts of an end's payload)
COUNT_ITEMS = [
    ("COUNT(DISTINCT c._key)", "c._key", "count", lambda doc, slug: slug.split("/", 1)[-1]),
    ("COUNT(DISTINCT c._id) AS n", "c._id", "n", lambda doc, slug: slug),
    ("COUNT(DISTINCT c) AS n", "c", "n", lambda doc, slug: json.dumps(doc, sort_keys=True)),
    ("COUNT(DISTINCT c.age) AS ages", "c.age", "ages", lambda doc, slug: doc.get("age")),
]

# How the start is given: (MATCH start, its WHERE comparisons), {k} its key.
START_FORMS = [("(a:people)", ["a._key = '{k}'"]), ("('people/{k}')", []),
               ("(a:people)", ["a._id = 'people/{k}'"]), ("(:people {{_key: '{k}'}})", [])]

# Comparisons on the end node, with the test they make of an end's payload.
END_FILTERS = [([], lambda doc: True), (["c.age >= 2"], lambda doc: doc.get("age", -1) >= 2),
               (["c._key <> 'p1'"], lambda doc: doc["_key"] != "p1")]


def labelled(pattern, doc):
    """Whether an end's document belongs to the end's label, if the pattern gives one."""
    label = pattern.rsplit("(c", 1)[1].rstrip(")").lstrip(":")
    return not label or doc.get("_collection") == label


@pytest.mark.parametrize("item,row_item,column,value", COUNT_ITEMS, ids=[i[0] for i in COUNT_ITEMS])
@pytest.mark.parametrize("pattern,typ,way,lo,hi", COUNT_PATTERNS, ids=[p[0] for p in COUNT_PATTERNS])
def test_distinct_end_count_equals_the_distinct_rows(cdb, item, row_item, column, value, pattern, typ, way, lo, hi):
    db, docs, edges = cdb
    for start in ["p0", "p3", "p4", "lone", "nobody"]:
        if way == "both":
            want = None  # an undirected walk never steps straight back: left to the row form
        else:
            ends = walk_ends(edges, [f"people/{start}"], typ, way, lo, hi)
        for node, start_conds in START_FORMS:
            for end_conds, passes in END_FILTERS:
                conds = [c.format(k=start) for c in start_conds] + end_conds
                tail = node.format(k=start) + pattern + (" WHERE " + " AND ".join(conds) if conds else "")
                got = rows(db, f"SELECT {item} FROM MATCH {tail}")
                # A row without the member ({}) holds no value, as null holds none.
                distinct = [next(iter(r.values()), None) for r in rows(db, f"SELECT DISTINCT {row_item} FROM MATCH {tail}")]
                assert got == [{column: len([v for v in distinct if v is not None])}], tail
                if way != "both":
                    counted = {value(docs[s], s) for s in ends
                               if s in docs and passes(docs[s]) and labelled(pattern, docs[s])}
                    want = len(counted - {None})
                    assert got == [{column: want}], tail


def test_distinct_end_count_with_a_start_label_counts_from_every_member(cdb):
    db, docs, edges = cdb
    starts = [s for s, d in docs.items() if d.get("_collection") == "people"]
    want = len(walk_ends(edges, starts, "knows", "out", 1, 3) & docs.keys())
    assert rows(db, "SELECT COUNT(DISTINCT c._id) AS n FROM MATCH (a:people)-[:knows*1..3]->(c)") == [{"n": want}]
    assert rows(db, "SELECT DISTINCT COUNT(DISTINCT c._id) AS n FROM MATCH (a:people)-[:knows*1..3]->(c) "
                    "WHERE a._key = 'p0' ORDER BY n LIMIT 5") == [{"n": 4}]  # p1, p2, p0, pets/p1
    assert rows(db, "SELECT COUNT(DISTINCT c._id) AS n FROM MATCH (a:people)-[:knows*1..3]->(c) "
                    "WHERE a._key = 'p0' LIMIT 0") == []


def test_distinct_end_count_visits_each_node_once():
    # Every node links to every node: millions of walks within six hops, twelve ends.
    db = DB()
    db.put_many([(f"k/{i}", json.dumps({"_collection": "k"})) for i in range(12)])
    db.link_many([(f"k/{i}", f"k/{j}", "e") for i in range(12) for j in range(12)])
    db.execute("SET max_match_rows = 100000")
    for sql in ["SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:k)-[:e*1..6]->(c) WHERE a._key = '0'",
                "SELECT COUNT(DISTINCT c) AS n FROM MATCH ('k/0')-[:e*1..6]->(c) WHERE c._key <> '3'",
                "SELECT COUNT(DISTINCT c._id) AS n FROM MATCH (a:k)-[*1..6]->(c)"]:
        want = 11 if "<>" in sql else 12
        assert rows(db, sql) == [{"n": want}], sql
    # A shape whose walks the reach does not answer still expands them.
    with pytest.raises(OSError, match="max_match_rows"):
        db.query("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH ('k/0')-[:e*1..6]-(c)")


@pytest.mark.parametrize("pattern,typ,way,hi,field", CASES[:4])
def test_distinct_end_count_over_the_compact_form(odd_db, pattern, typ, way, hi, field):
    # Repeated reaches build the compact form; the counts must stay those of the rows.
    db, nodes, edges = odd_db
    stmt = db.prepare(f"SELECT COUNT(DISTINCT c.{field}) AS n FROM MATCH (a:people){pattern} WHERE a._key = $1")
    starts = [f"p{i}" for i in range(40)] + ODD_KEYS
    want = {s: len(reference(nodes, edges, [f"people/{s}"], typ, way, hi, field)) for s in starts}
    for _ in range(3):
        for s in starts:
            assert [json.loads(h.payload) for h in db.query_prepared(stmt, [s])] == [{"n": want[s]}], s


# An open-ended range over a cycle: one walk per depth up to the range's end (100,000), so
# the rows number that many and their work must grow with them, not with its square (84 s
# for the self-loop, past 10 minutes for the ring, before the mend). A child process with a
# timeout keeps a hang from holding the suite.
CYCLE_CHILD = r"""
import json, sys
from quendal import DB
ring = sys.argv[1] == "ring"
with DB() as db:
    size = 5 if ring else 1
    for i in range(size):
        db.put(f"n/{i}", json.dumps({"_collection": "n"}))
        db.link(f"n/{i}", f"n/{(i + 1) % size}", "k")
    out = {}
    for name, sql in [("ends", "SELECT b._key AS k FROM MATCH (a:n)-[:k]->{2,}(b)"),
                      ("limited", "SELECT b._key AS k FROM MATCH (a:n)-[:k]->{2,}(b) LIMIT 99990"),
                      ("lengths", "SELECT length(p) AS k FROM MATCH p = (a:n)-[:k]->{2,}(b)"),
                      ("paths", "SELECT nodes(p) AS k FROM MATCH p = (a:n)-[:k]->{2,}(b)")]:
        if name == "lengths":
            db.execute("SET MAX_MATCH_ROWS = 1000000")
        try:
            keys = [json.loads(h.payload)["k"] for h in db.query(sql)]
            out[name] = [len(keys), min(keys), max(keys)] if name == "lengths" else [len(keys), sorted(set(keys))]
        except OSError as e:
            out[name] = str(e)
    print(json.dumps(out))
"""


@pytest.mark.parametrize("graph, rows_per_start", [("loop", 99_999), ("ring", 99_999)])
def test_an_open_range_over_a_cycle_answers_in_time_with_its_rows(graph, rows_per_start):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", CYCLE_CHILD, graph], capture_output=True, text=True, env=env,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout)
    starts = 5 if graph == "ring" else 1
    keys = [str(i) for i in range(starts)]
    assert got["ends"] == [starts * rows_per_start, keys]
    assert got["limited"] == [99_990, keys]
    # A walk's length is read without listing its path: the walks and rows stay under the cap.
    assert got["lengths"] == [starts * rows_per_start, 2, 100_000]
    # Each path listed step by step: their entries pass the cap, which names them.
    assert got["paths"].startswith("MATCH query holds more than 1000000 entries in its path values")
