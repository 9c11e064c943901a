"""A MATCH one node of which is pinned (by _key, _id, its quoted slug or an indexed member),
wherever it stands in the pattern, is walked from that node: its rows, their order, its
counts and its LIMIT are those of the whole pattern's rows filtered to the pinned node, on
every open."""
import json
import random

import pytest

from helpers import open_road

P, Q = 30, 10


def fill(db):
    r = random.Random(7)
    db.put_many([(f"p/k{i}", json.dumps({"_collection": "p", "n": i % 7})) for i in range(P)]
                + [(f"q/j{i}", json.dumps({"_collection": "q", "n": i % 3})) for i in range(Q)])
    db.execute("CREATE INDEX pn ON p USING btree (n)")
    db.execute("CREATE INDEX qn ON q USING hash (n)")
    nodes = [f"p/k{i}" for i in range(P)] + [f"q/j{i}" for i in range(Q)]
    edges = [(r.choice(nodes), r.choice(nodes), r.choice("nm")) for _ in range(140)]
    edges += [(f"p/k{i}", f"p/k{i}", "n") for i in (3, 7)]  # self-loops
    edges += edges[:10]                                      # parallel edges
    db.link_many(edges)
    db.link_many([(f"p/k{i}", "p/ghost", "n") for i in (1, 2)])  # an end never put


# (pattern, its node variables, the pinned variable, its member, its values)
SHAPES = [
    ("(a:p)-[:n]->(b:p)", "ab", "b", "_key", ["k3", "k7", "k99"]),
    ("(a:p)<-[:n]-(b:p)", "ab", "b", "_key", ["k3", "k12"]),
    ("(a:p)-[:n]->(b:p)-[:m]->(c:p)", "abc", "c", "_key", ["k3", "k5"]),
    ("(a:p)-[:n]->(b:p)-[:n]->(c:p)", "abc", "b", "_key", ["k7"]),
    ("(a:p)-[:n]->(b:q)<-[:m]-(c:p)", "abc", "c", "_key", ["k4", "k9"]),
    ("(a:p)-[]->(b)", "ab", "b", "_id", ["p/k3", "q/j2", "p/ghost"]),
    ("(a:p)-[:n]->('p/k7')", "a", None, None, [None]),
    ("(a:p)-[:n*1..3]->(b:p)", "ab", "b", "_key", ["k3", "k8"]),
    ("(a:p)-[:n*2..3]->(b:p)-[:m]->(c:p)", "abc", "c", "_key", ["k3", "k11"]),
    ("(a:p)-[:n]-(b:p)", "ab", "b", "_key", ["k3", "k7"]),
    ("(a:p)-[:n]->(b:p)", "ab", "a", "n", [3, 8]),
    ("(a:p)-[:m]->(b:p)-[:n]->(c:q)", "abc", "c", "n", [1, 2]),
    ("(a:p)-[:n]->(b:p)-[:n]->(c:p)", "abc", "b", "n", [5]),
]
CASES = [(pat, vs, var, field, v) for pat, vs, var, field, values in SHAPES for v in values]


def expected(db, pat, vs, var, field, value):
    """The whole pattern's rows, in their order, filtered to the pinned node."""
    cols = ", ".join(f"{v}._key" for v in vs)
    pin = f", {var}.{field} AS pin" if var else ""
    out = []
    for hit in db.query(f"SELECT {cols}{pin} FROM MATCH {pat}"):
        row = json.loads(hit.payload)
        if var is None or row.pop("pin") == value:
            out.append(row)
    return out


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged"])
def test_pinned_node_answers_as_the_whole_pattern_filtered(tmp_path, road):
    db = open_road(road, tmp_path, fill)
    for pat, vs, var, field, value in CASES:
        cols = ", ".join(f"{v}._key" for v in vs)
        where = f" WHERE {var}.{field} = {json.dumps(value)}".replace('"', "'") if var else ""
        want = expected(db, pat, vs, var, field, value)
        case = (pat, where)
        assert [json.loads(h.payload) for h in db.query(f"SELECT {cols} FROM MATCH {pat}{where}")] == want, case
        assert [json.loads(h.payload) for h in db.query(f"SELECT {cols} FROM MATCH {pat}{where} LIMIT 2")] == want[:2], case
        [count] = db.query(f"SELECT COUNT(*) AS c FROM MATCH {pat}{where}")
        assert json.loads(count.payload) == {"c": len(want)}, case
        got = [json.loads(h.payload) for h in db.query(f"SELECT length(w) AS l, {cols} FROM MATCH w = {pat}{where}")]
        assert [{k: v for k, v in g.items() if k != "l"} for g in got] == want, case


def test_far_end_keyed_on_a_label_with_one_edge_each():
    """The reported case: k1 -> k8 -> k57 among N rows each with one outgoing edge."""
    from quendal import DB
    n = 2000
    db = DB()
    db.put_many([(f"p/k{i}", '{"_collection":"p","n":%d}' % i) for i in range(n)])
    db.execute("CREATE INDEX b ON p USING btree (n)")
    db.link_many([(f"p/k{i}", f"p/k{(i * 7 + 1) % n}", "n") for i in range(n)])
    cases = [
        ("SELECT a._key FROM MATCH (a:p)-[:n]->(b:p) WHERE b._key = 'k8' LIMIT 3", [{"a._key": "k1"}]),
        ("SELECT COUNT(*) AS c FROM MATCH (a:p)-[:n]->(b:p) WHERE b._key = 'k8'", [{"c": 1}]),
        ("SELECT a._key FROM MATCH (a:p)-[:n]->(b:p)-[:n]->(c:p) WHERE c._key = 'k57'", [{"a._key": "k1"}]),
        ("SELECT length(q) AS l FROM MATCH q = (a:p)-[:n*1..3]->(b:p) WHERE b._key = 'k57'",
         [{"l": 1}, {"l": 2}, {"l": 3}]),
        ("SELECT b._key FROM MATCH (a:p)-[:n]->(b:p) WHERE a.n = 8", [{"b._key": "k57"}]),
    ]
    for sql, want in cases:
        assert [json.loads(h.payload) for h in db.query(sql)] == want, sql
