"""1-hop MATCH with a filter on the end node: a hub whose neighbours are tested in one batch
before the hop walks them, checked against plain Python. The hub's lists hold far more
neighbours than a small query's answers are kept for, repeats (parallel edges, a self-loop),
a removed node and values no number compares with."""
import json
import random

import pytest

from quendal import DB

from helpers import OPENS, load_graph, open_road

N = 60


def make_graph():
    rng = random.Random(5)
    people = {}
    for i in range(N):
        p = {"_collection": "people", "_key": f"p{i}"}
        if i % 7:
            p["age"] = rng.randint(0, 90)
        people[f"p{i}"] = p
    people["p3"]["age"] = "50"  # text never compares with a number
    people["p4"]["age"] = None
    people["p5"]["age"] = 50.5
    edges = [("p0", f"p{rng.randrange(N)}") for _ in range(80)]  # many repeats
    edges += [("p0", "p0"), ("p0", "p1"), ("p0", "p1"), ("p0", "gone")]
    edges += [(f"p{rng.randrange(N)}", "p0") for _ in range(40)]
    edges += [(f"p{rng.randrange(N)}", f"p{rng.randrange(N)}") for _ in range(100)]
    return people, edges


@pytest.fixture(scope="module")
def hub():
    people, edges = make_graph()
    db = DB()
    fill_graph(db)
    return db, people, [(a, b) for a, b in edges if b != "gone"]


def fill_graph(db):
    people, edges = make_graph()
    nodes = [(f"people/{k}", p) for k, p in people.items()] + [("people/gone", {"_collection": "people", "age": 80})]
    links = [(f"people/{a}", f"people/{b}", "knows") for a, b in edges]
    links.append(("people/p0", "people/p2", "likes"))  # another type: never followed
    load_graph(db, nodes, links)
    db.remove("people/gone")


def passes(p, op, v):
    # Only a number compares with a number; != keeps every other value, a null and a missing
    # member too.
    age = p.get("age")
    if not isinstance(age, (int, float)) or isinstance(age, bool):
        return op == "!="
    return {">": age > v, "<=": age <= v, "=": age == v, "!=": age != v}[op]


@pytest.mark.parametrize("arrow", ["->", "<-", "-"])
@pytest.mark.parametrize("op,value", [(">", 45), (">", -1), (">", 1000), ("<=", 50), ("=", 50.5), ("!=", 20)])
def test_end_filter_rows_equal_python(hub, arrow, op, value):
    db, people, edges = hub
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[arrow]
    stmt = db.prepare(
        f"SELECT b._key AS k FROM MATCH (a:people){left}[:knows]{right}(b:people) WHERE a._key = $1 AND b.age {op} $2")
    for start in ["p0", "p1", "p9", "nobody"]:
        outs = [b for a, b in edges if a == start]
        ins = [a for a, b in edges if b == start]
        # an undirected hop takes a self-loop once, from the out side
        ends = {"->": outs, "<-": ins, "-": outs + [a for a in ins if a != start]}[arrow]
        want = sorted(b for b in ends if passes(people[b], op, value))
        got = sorted(json.loads(h.payload)["k"] for h in db.query_prepared(stmt, [start, value]))
        assert got == want, (start, arrow, op, value)


@pytest.mark.parametrize("limit", [1, 3, 200])
def test_end_filter_with_limit_is_a_prefix_of_the_full_rows(hub, limit):
    db, _, _ = hub
    sql = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND b.age > $2"
    full = [h.payload for h in db.query_prepared(db.prepare(sql), ["p0", 30])]
    cut = [h.payload for h in db.query_prepared(db.prepare(sql + f" LIMIT {limit}"), ["p0", 30])]
    assert len(full) > 3
    assert cut == full[:limit]


# A key on the far end: the rows come in start order on every open (a paged open walks from
# the starts), and a LIMIT keeps the first of them, whether the starts with an edge to the
# keyed node come early or late.
@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("start_test", ["", " AND a.age > 80", " AND a.age > 1000"])
def test_a_key_on_the_far_end_gives_the_rows_in_start_order(tmp_path, road, start_test):
    people, edges = make_graph()
    db = open_road(road, tmp_path, fill_graph)
    sql = f"SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'p0'{start_test}"
    full = [json.loads(h.payload)["k"] for h in db.query(sql)]
    want = [a for a in people for x, b in edges if x == a and b == "p0"
            and (not start_test or passes(people[a], ">", int(start_test.split()[-1])))]
    assert full == want
    for limit in (1, 3, 200):
        assert [json.loads(h.payload)["k"] for h in db.query(f"{sql} LIMIT {limit}")] == want[:limit]
