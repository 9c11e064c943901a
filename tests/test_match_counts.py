"""Counting MATCH walks over a graph large enough for the compact adjacency, checked after
every kind of write against a plain-Python count over an edge list kept alongside: a
compact form left stale by any write would answer with the graph as it was."""
import json
import random
from collections import Counter

import pytest

from quendal import DB

from helpers import in_neighbour_order, limited_child

PEOPLE, PETS = 2600, 300


class Model:
    """The graph as the database should hold it: nodes by slug, edges in any order."""

    def __init__(self):
        self.nodes = {}  # slug -> (collection, age)
        self.edges = []  # (source, target, type)

    def collection(self, slug):
        n = self.nodes.get(slug)
        return n[0] if n else None

    def age(self, slug):
        return self.nodes[slug][1]

    def lists(self):
        out, inn = {}, {}
        for s, d, t in self.edges:
            out.setdefault(s, []).append((d, t))
            inn.setdefault(d, []).append((s, t))
        return out, inn

    def walks(self, starts, hops, tests, lists=None):
        """Walk counts per end node. hops: (type or None, "out" | "in" | "both", min, max);
        tests: position -> predicate on a slug. Walks, not paths: cycles and parallel edges
        count again; an end that is no stored node is skipped; "both" takes a self-loop once."""
        out, inn = lists or self.lists()
        ok = lambda pos, slug: slug in self.nodes and tests.get(pos, lambda _: True)(slug)
        level = Counter({s: 1 for s in starts if ok(0, s)})
        for i, (typ, way, lo, hi) in enumerate(hops):
            result = Counter()
            for depth in range(1, hi + 1):
                nxt = Counter()
                for v, c in level.items():
                    back = inn.get(v, [])
                    if way == "both":
                        back = [(nb, t) for nb, t in back if nb != v]
                    lists = ([out.get(v, [])] if way != "in" else []) + ([back] if way != "out" else [])
                    for lst in lists:
                        for nb, t in lst:
                            if (typ is None or t == typ) and nb in self.nodes:
                                nxt[nb] += c
                if depth >= max(lo, 1):
                    for v, c in nxt.items():
                        if ok(i + 1, v):
                            result[v] += c
                level = nxt
            level = result
        return level


def people(m):
    return [s for s in m.nodes if m.collection(s) == "people"]


# (query, hops, tests by position, grouped by the last node's key). The first node's label
# picks the starts; a later node's label keeps only its collection's nodes.
CASES = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)",
     [("knows", "out", 1, 1), ("knows", "out", 1, 1)], {}, False),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) WHERE a.age > 60 AND b.age < 30",
     [("knows", "out", 1, 1)], {0: lambda m, s: m.age(s) > 60, 1: lambda m, s: m.collection(s) == "people" and m.age(s) < 30}, False),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[]-(b)", [(None, "both", 1, 1)], {}, False),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)<-[:likes*1..2]-(b)", [("likes", "in", 1, 2)], {}, False),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*2..3]->(b) WHERE b.age < 10",
     [("knows", "out", 2, 3)], {1: lambda m, s: m.age(s) < 10}, False),
    ("SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b._key",
     [("knows", "out", 1, 1)], {}, True),
    ("SELECT c._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:likes]->(c) WHERE c.age < 50 "
     "GROUP BY c._key", [("knows", "out", 1, 1), ("likes", "out", 1, 1)], {2: lambda m, s: m.age(s) < 50}, True),
]


# Grouped by the start: one count per start, from the start alone (query, hops).
START_CASES = [
    ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[]-(b)-[:knows*1..2]->(c) GROUP BY a._key",
     [(None, "both", 1, 1), ("knows", "out", 1, 2)]),
]


def check(db, m, per_start=True):
    starts = people(m)
    for sql, hops, tests, grouped in CASES:
        bound = {pos: (lambda f: lambda s: f(m, s))(f) for pos, f in tests.items()}
        want = m.walks(starts, hops, bound)
        rows = [json.loads(h.payload) for h in db.query(sql)]
        if grouped:
            got = {r["k"]: r["n"] for r in rows}
            assert got == {s.split("/", 1)[1]: c for s, c in want.items()}, sql
        else:
            assert rows == [{"n": sum(want.values())}], sql

    # After the whole-graph counts: the per-start ones read the compact form they built.
    lists = m.lists()
    for sql, hops in START_CASES if per_start else ():
        got = {r["k"]: r["n"] for r in (json.loads(h.payload) for h in db.query(sql))}
        want = {}
        for s in starts:
            n = sum(m.walks([s], hops, {}, lists).values())
            if n:
                want[s.split("/", 1)[1]] = n
        assert got == want, sql


def put(db, m, slug, age):
    coll = slug.split("/", 1)[0]
    db.put(slug, json.dumps({"_collection": coll, "age": age}))
    m.nodes[slug] = (coll, age)


def link(db, m, rnd, slugs):
    s, d = rnd.choice(slugs), rnd.choice(slugs)
    t = rnd.choice(["knows", "knows", "likes"])
    if rnd.random() < 0.3:
        db.link_meta(s, d, t, json.dumps({"w": rnd.randrange(5)}))
    else:
        db.link(s, d, t)
    m.edges.append((s, d, t))


@pytest.fixture
def graph():
    rnd = random.Random(7)
    db, m = DB(), Model()
    db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER)")
    for i in range(PEOPLE):
        put(db, m, f"people/p{i}", rnd.randrange(100))
    for i in range(PETS):
        put(db, m, f"pets/x{i}", rnd.randrange(20))
    # Edge ends include slugs no node has (some put later), and self-loops and parallel edges
    # come up among 14,000 random picks.
    slugs = list(m.nodes) + [f"people/ghost{i}" for i in range(50)]
    for _ in range(14000):
        link(db, m, rnd, slugs)
    for s in rnd.sample(list(m.nodes), 40):
        m.edges.append((s, s, "knows"))
        db.link(s, s, "knows")
        m.edges.append((s, s, "knows"))
        db.link(s, s, "knows")
    return db, m, rnd, slugs


def test_whole_graph_counts_follow_every_write(graph):
    db, m, rnd, slugs = graph
    check(db, m)
    fresh = 0
    for round_ in range(30):
        for _ in range(rnd.randrange(1, 4)):
            op = rnd.choice(["put", "rewrite", "remove", "link", "unlink", "ghost", "failed_commit"])
            if op == "put":
                fresh += 1
                slug = f"people/n{fresh}" if rnd.random() < 0.8 else f"pets/n{fresh}"
                put(db, m, slug, rnd.randrange(100))
                slugs.append(slug)
            elif op == "rewrite":
                put(db, m, rnd.choice(people(m)), rnd.randrange(100))
            elif op == "ghost":
                # A missing edge end becomes a node: its lists start to count.
                put(db, m, f"people/ghost{rnd.randrange(50)}", rnd.randrange(100))
            elif op == "remove":
                slug = rnd.choice(list(m.nodes))
                db.remove(slug)
                del m.nodes[slug]
                m.edges = [e for e in m.edges if slug not in (e[0], e[1])]
            elif op == "link":
                link(db, m, rnd, slugs)
            elif op == "unlink":
                s, d, t = rnd.choice(m.edges)
                db.unlink(s, d, t)
                m.edges = [e for e in m.edges if e != (s, d, t)]
            else:
                # The rollback puts the deleted node's lists back: the model stays as it is.
                victim = max(people(m), key=lambda s: sum(1 for e in m.edges if s in (e[0], e[1])) if rnd.random() < 0.01 else 0)
                db.execute("BEGIN")
                db.execute("DELETE FROM people WHERE _key = $1", [victim.split("/", 1)[1]])
                db.execute("INSERT INTO people (_key, age) VALUES ($1, 5)", [f"t{round_}"])
                db.execute("DROP TABLE missing")
                with pytest.raises(OSError, match="missing"):
                    db.execute("COMMIT")
        check(db, m, per_start=round_ % 5 == 4)


def test_small_graph_and_single_start_agree(graph):
    # A per-start count (no whole-graph level) after a whole-graph one built the compact form.
    db, m, _, _ = graph
    check(db, m)
    for slug in people(m)[:20]:
        key = slug.split("/", 1)[1]
        want = sum(m.walks([slug], [("knows", "out", 1, 1), ("knows", "out", 1, 1)], {}).values())
        rows = [json.loads(h.payload) for h in db.query(
            "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) WHERE a._key = $1", [key])]
        assert rows == [{"n": want}]


@pytest.fixture(scope="module")
def one_collection():
    # Every node in one collection: each end node is its own group, so the cut can be made
    # on the counts. Few edges per node make many ties.
    rnd = random.Random(3)
    db = DB()
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people"})) for i in range(3000)])
    edges = [(rnd.randrange(3000), rnd.randrange(3000)) for _ in range(6000)]
    db.link_many([(f"people/p{s}", f"people/p{d}", "knows") for s, d in edges])
    return db, Counter(f"p{d}" for _, d in edges)


@pytest.mark.parametrize("way", ["DESC", "ASC"])
def test_top_groups_by_key_are_the_head_of_the_whole_order(one_collection, way):
    # The cut made on the counts keeps the groups, and the order of ties, of the whole list.
    db, indegree = one_collection
    base = f"SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b._key ORDER BY n {way}"
    whole = [json.loads(h.payload) for h in db.query(base)]
    assert {r["k"]: r["n"] for r in whole} == indegree
    for limit in (1, 10, 333):
        assert [json.loads(h.payload) for h in db.query(f"{base} LIMIT {limit}")] == whole[:limit]


def test_top_groups_merge_equal_keys_of_other_collections():
    # people/k0 and pets/k0 share the key "k0": their walks are one group.
    db = DB()
    for i in range(1500):
        db.put(f"people/k{i}", json.dumps({"_collection": "people"}))
    db.put("pets/k0", json.dumps({"_collection": "pets"}))
    db.put("pets/k1", json.dumps({"_collection": "pets"}))
    for i in range(1, 4):
        db.link(f"people/k{i}", "people/k0", "knows")
        db.link(f"people/k{i}", "pets/k0", "knows")  # k0: 6 in all
    for i in range(4, 9):
        db.link(f"people/k{i}", "people/k5", "knows")  # k5: 5
    db.link("people/k9", "pets/k1", "knows")
    rows = [json.loads(h.payload) for h in db.query(
        "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b._key ORDER BY n DESC LIMIT 2")]
    assert rows == [{"k": "k0", "n": 6}, {"k": "k5", "n": 5}]


# Per-start counts alone (no whole-graph query): repeated over every start, they build the
# compact form themselves once their reads add up to a build, and read it from then on.
PER_START = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(d) WHERE a._key = $1",
     [("knows", "out", 1, 1)] * 3),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[]->(b)<-[:likes]-(c) WHERE a._key = $1",
     [(None, "out", 1, 1), ("likes", "in", 1, 1)]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..2]->(b)-[]-(c) WHERE a._key = $1",
     [("knows", "out", 1, 2), (None, "both", 1, 1)]),
]


def check_every_start(db, m, stmts, round_):
    """Each prepared per-start count from every stored `people` node against the model."""
    lists = m.lists()
    for slug in people(m):
        key = slug.split("/", 1)[1]
        for stmt, hops in stmts:
            want = sum(m.walks([slug], hops, {}, lists).values())
            assert [json.loads(h.payload) for h in db.query_prepared(stmt, [key])] == [{"n": want}], (round_, slug)


def test_repeated_per_start_counts_follow_every_write(graph):
    db, m, rnd, slugs = graph
    stmts = [(db.prepare(sql), hops) for sql, hops in PER_START]
    for round_ in range(4):
        check_every_start(db, m, stmts, round_)
        # Each kind of write leaves the form built before it stale.
        if round_ == 0:
            link(db, m, rnd, slugs)
            m.edges.append(("people/p1", "people/p1", "knows"))
            db.link("people/p1", "people/p1", "knows")
        elif round_ == 1:
            s, d, t = next(e for e in m.edges if e[2] == "knows" and e[0] in m.nodes)
            db.unlink(s, d, t)
            m.edges = [e for e in m.edges if e != (s, d, t)]
            put(db, m, "people/ghost3", 40)
        elif round_ == 2:
            slug = people(m)[5]
            db.remove(slug)
            del m.nodes[slug]
            m.edges = [e for e in m.edges if slug not in (e[0], e[1])]


# One edge type only: a final hop is counted from the lengths of the lists (or a degree
# per node in the compact form) instead of their entries, which holds only while every
# entry is a step the hop takes. Each round's writes break or restore that.
ONE_TYPE = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(d) WHERE a._key = $1",
     [("knows", "out", 1, 1)] * 3),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[]->(b)-[]->(c) WHERE a._key = $1",
     [(None, "out", 1, 1)] * 2),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)<-[:knows]-(c) WHERE a._key = $1",
     [("knows", "out", 1, 1), ("knows", "in", 1, 1)]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)<-[:knows]-(b)-[:knows]-(c) WHERE a._key = $1",
     [("knows", "in", 1, 1), ("knows", "both", 1, 1)]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows*1..2]->(c) WHERE a._key = $1",
     [("knows", "out", 1, 1), ("knows", "out", 1, 2)]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:likes]->(c) WHERE a._key = $1",
     [("knows", "out", 1, 1), ("likes", "out", 1, 1)]),
]


@pytest.fixture
def knows_only():
    rnd = random.Random(11)
    db, m = DB(), Model()
    db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER)")
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people", "age": i % 100})) for i in range(1200)])
    m.nodes.update({f"people/p{i}": ("people", i % 100) for i in range(1200)})
    slugs = list(m.nodes)
    edges = [(rnd.choice(slugs), rnd.choice(slugs)) for _ in range(4000)]
    edges += [(s, s) for s in slugs[:30]] * 2  # self-loops, each twice
    edges += edges[:300]                        # parallel edges
    db.link_many([(s, d, "knows") for s, d in edges])
    m.edges = [(s, d, "knows") for s, d in edges]
    return db, m


def test_one_type_counts_follow_every_write(knows_only):
    db, m = knows_only
    stmts = [(db.prepare(sql), hops) for sql, hops in ONE_TYPE]
    hub = "people/p7"
    for round_ in range(7):
        check_every_start(db, m, stmts, round_)
        if round_ == 0:
            # A second type: lengths no longer count a typed hop's steps.
            db.link(hub, "people/p8", "likes")
            db.link("people/p8", hub, "likes")
            m.edges += [(hub, "people/p8", "likes"), ("people/p8", hub, "likes")]
        elif round_ == 1:
            db.unlink(hub, "people/p8", "likes")
            db.unlink("people/p8", hub, "likes")
            m.edges = [e for e in m.edges if e[2] == "knows"]
            db.link(hub, hub, "knows")
            m.edges.append((hub, hub, "knows"))
        elif round_ == 2:
            # An end that is no node is no step.
            db.link(hub, "people/ghost", "knows")
            db.link("people/ghost", hub, "knows")
            m.edges += [(hub, "people/ghost", "knows"), ("people/ghost", hub, "knows")]
        elif round_ == 3:
            db.put("people/ghost", json.dumps({"_collection": "people", "age": 1}))
            m.nodes["people/ghost"] = ("people", 1)
        elif round_ == 4:
            db.remove(hub)
            del m.nodes[hub]
            m.edges = [e for e in m.edges if hub not in (e[0], e[1])]
        elif round_ == 5:
            # A failed COMMIT puts the lists back as they were.
            victim = max(people(m), key=lambda s: sum(1 for e in m.edges if s in (e[0], e[1])))
            db.execute("BEGIN")
            db.execute("DELETE FROM people WHERE _key = $1", [victim.split("/", 1)[1]])
            db.execute("DROP TABLE missing")
            with pytest.raises(OSError, match="missing"):
                db.execute("COMMIT")


@pytest.mark.parametrize("hops", ["", "*1..2"])
@pytest.mark.parametrize("road", ["memory", "compacted"])
def test_tied_group_counts_keep_the_order_groups_were_first_seen(tmp_path, road, hops):
    # Groups of equal counts came in another order on every call: the LIMIT kept other names.
    db = DB() if road == "memory" else DB(str(tmp_path / "db"))
    db.put("p/a", json.dumps({"_collection": "p", "name": "a"}))
    for i in range(20):
        db.put(f"p/b{i}", json.dumps({"_collection": "p", "name": f"b{i}"}))
        db.link("p/a", f"p/b{i}", "knows")
    if road == "compacted":
        db.compact()
    sql = (f"SELECT b.name AS friend, COUNT(*) AS n FROM MATCH (a:p)-[:knows{hops}]->(b:p) WHERE a._key = 'a' "
           "GROUP BY b.name ORDER BY n DESC LIMIT 5")
    answers = {tuple(h.payload for h in db.query(sql)) for _ in range(20)}
    first = in_neighbour_order(range(20), end=lambda i: f"p/b{i}")[:5]
    assert [[json.loads(p) for p in answer] for answer in answers] == [[{"friend": f"b{i}", "n": 1} for i in first]]
    db.close()


# ---- a count over a long range stops at the depth its running total (or, grouped by the end,
# one end's count) passes 2^64, and a cap
# SET on the session bounds the walks it counts, on every counting road (one start, the whole
# graph, a labelled end tested per node) ----

OVERFLOW = "COUNT(*) does not fit in an unsigned 64-bit integer"


def chain(db, n):
    db.put_many([(f"c/c{i}", json.dumps({"_collection": "c", "_key": f"c{i}"})) for i in range(n)])
    db.link_many([(f"c/c{i}", f"c/c{i + 1}", "n") for i in range(n - 1)])


LONG_COUNTS = [
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..100000]-(b:c) WHERE a._key = 'c0'",
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..100000]-(b) WHERE a._key = 'c0'",
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..100000]-(b:c)",
    "SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:c)-[:n*1..100000]-(b:c) WHERE a._key = 'c0' GROUP BY b._key",
]


def test_a_count_is_refused_at_the_depth_it_passes_2_to_the_64():
    # An undirected chain of 20,000 from one end: the count passes 2^64 near depth 70, but
    # every depth of the range ran first (14 s for 2,000 nodes, ten times that here), so the
    # child's CPU limit ends it.
    out = limited_child(f"""
        import json
        from quendal import DB
        db = DB()
        db.put_many([(f"c/c{{i}}", json.dumps({{"_collection": "c", "_key": f"c{{i}}"}})) for i in range(20000)])
        db.link_many([(f"c/c{{i}}", f"c/c{{i + 1}}", "n") for i in range(19999)])
        for sql in {LONG_COUNTS!r}:
            try:
                print(db.query(sql)[0].payload)
            except OSError as e:
                print(e)
    """, cpu=60, timeout=300)
    assert [line.startswith(OVERFLOW) for line in out.splitlines()] == [True] * len(LONG_COUNTS), out


@pytest.mark.parametrize("sql", LONG_COUNTS + [
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..30]-(b:c) WHERE a._key = 'c0'",
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..30]->(b)",
    "SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n]-(b)-[:n*1..30]-(d)",
    "SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:c)-[:n*1..30]-(b:c) WHERE a._key = 'c0' GROUP BY b._key",
    "SELECT a._key AS k, COUNT(*) AS c FROM MATCH (a:c)-[:n*1..30]-(b) GROUP BY a._key",
], ids=["one_start_labelled", "one_start", "every_start", "grouped_long", "short", "directed", "two_hops", "grouped_end",
        "grouped_start"])
def test_a_set_cap_bounds_the_walks_a_count_counts(sql):
    db = DB()
    chain(db, 200)
    db.execute("SET MAX_MATCH_ROWS = 300")
    with pytest.raises(OSError, match=r"MATCH query holds more than 300 walks or rows \(max_match_rows\)"):
        db.query(sql)
    # Within the cap the count answers as before.
    db.execute("SET MAX_MATCH_ROWS = 100000")
    assert json.loads(db.query("SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..3]->(b) WHERE a._key = 'c0'")[0]
                      .payload) == {"c": 3}


def test_without_a_set_cap_a_count_past_the_default_cap_answers():
    # The default cap keeps memory; a count holds none of its walks.
    db = DB()
    chain(db, 200)
    (hit,) = db.query("SELECT COUNT(*) AS c FROM MATCH (a:c)-[:n*1..30]-(b:c) WHERE a._key = 'c0'")
    assert json.loads(hit.payload)["c"] > 5_000_000
