"""The graph roads (MATCH selects, WITH stages, joins, graph mode) answer what their text says,
literal and prepared, on every open: a name a WITH stage carries stays what it was, two select
items never share a column, a join takes one WHERE whatever its FROM order, a list is never
sorted, and graph mode's LIMIT keeps the walks the rows keep."""
import json

import pytest

from helpers import load_graph, open_road

OPENS = ["memory", "reopen", "paged"]


def run(db, road, text):
    hits = db.query_prepared(db.prepare(text), []) if road == "prepared" else db.query(text)
    return [json.loads(h.payload) for h in hits]


def refused(db, road, text, match):
    with pytest.raises(OSError, match=match):
        run(db, road, text)


def carried(db):
    db.put("r/root", '{"_collection":"r"}')
    for i in range(3):
        db.put(f"p/k{i}", '{"_collection":"p"}')
        db.link("r/root", f"p/k{i}", "has")
    db.link("p/k0", "p/k1", "nx")


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("text, want", [
    # The carried a was overwritten by every walk's end: 3 rows, and 9 for the second.
    ("SELECT a._key AS id, b._key AS kb FROM MATCH (s:r)-[:has]->(a:p) WITH a MATCH (b:p)-[:nx]->(a)",
     [{"id": "k1", "kb": "k0"}]),
    ("SELECT a._key AS id FROM MATCH (s:r)-[:has]->(a:p) WITH a MATCH (s2:r)-[:has]->(a)",
     [{"id": "k0"}, {"id": "k1"}, {"id": "k2"}]),
    ("SELECT x._key AS id FROM MATCH (s:r)-[:has]->(a:p) WITH a AS x MATCH (b:p)-[:nx]->(x)", [{"id": "k1"}]),
])
def test_a_node_a_stage_carries_is_the_node_its_later_match_reaches(tmp_path, open_, road, text, want):
    db = open_road(open_, tmp_path, carried)
    assert sorted(run(db, road, text), key=lambda r: r["id"]) == want


@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("text, match", [
    # yy became the whole document of the walk's end.
    ("SELECT yy FROM MATCH (a:p)-[:k]->(b:p) WITH b, a.y AS yy MATCH (b)-[:k]->(yy)",
     "`yy` is a value the WITH stage carries, not a node"),
    ("SELECT n FROM MATCH (a:p)-[:k]->(b:p) WITH b, COUNT(*) AS n MATCH (b)-[:k]->(n)",
     "`n` is a value the WITH stage carries, not a node"),
    ("SELECT b FROM MATCH (a:p)-[r:k]->(b:p) WITH b, r MATCH (b)-[r:k]->(c)",
     "`r` is carried by the WITH stage and named again as an edge"),
    ("SELECT b FROM MATCH (a:p)-[r:k]->(b:p) WITH b, r MATCH (b)-[:k]->(r)",
     "`r` is a value the WITH stage carries, not a node"),
])
def test_a_stage_refuses_a_carried_value_or_edge_as_a_later_name(db, road, text, match):
    refused(db, road, text, match)


def two_p(db):
    db.put("p/x", '{"_collection":"p","y":1}')
    db.put("p/z", '{"_collection":"p","y":2}')
    db.link("p/x", "p/z", "k")


@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("text, name", [
    # Each kept one of the two columns under "b" (or "zz") and dropped the other.
    ("SELECT a.y AS b, b FROM MATCH (a:p)-[:k]->(b)", "b"),
    ("SELECT b, a.y AS b FROM MATCH (a:p)-[:k]->(b)", "b"),
    ("SELECT b.*, a.y AS b FROM MATCH (a:p)-[:k]->(b)", "b"),
    ("SELECT a.*, a FROM MATCH (a:p)-[:k]->(b)", "a"),
    ("SELECT a.y AS zz, zz FROM p AS zz, MATCH (a:p)-[:k]->(b)", "zz"),
    ("SELECT a.y AS s, s FROM MATCH SHORTEST (s:p)-[:k*1..3]->(e:p) WHERE s._key = 'x' AND e._key = 'z'", "s"),
])
def test_a_select_alias_named_as_a_bare_variable_is_refused(db, road, text, name):
    two_p(db)
    refused(db, road, text, f'two select items are both named "{name}"')


def five_p(db):
    db.put("q/z", '{"_collection":"q"}')
    for i in range(5):
        db.put(f"p/n{i}", json.dumps({"_collection": "p", "y": i}))


@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("text", [
    # The first applied both WHEREs and gave n3; the others were refused already.
    "SELECT a._key AS k FROM q AS zz, MATCH (a:p) WHERE a.y > 2 WHERE a.y < 4",
    "SELECT a._key AS k FROM MATCH (a:p), q AS zz WHERE a.y > 2 WHERE a.y < 4",
    "SELECT a._key AS k FROM q AS zz, p AS a WHERE a.y > 2 WHERE a.y < 4",
])
def test_a_join_takes_one_where_in_every_from_order(db, road, text):
    five_p(db)
    refused(db, road, text, "a WHERE here is not supported")
    assert sorted(r["k"] for r in run(db, road, text.replace(" WHERE a.y < 4", " AND a.y < 4"))) == ["n3"]


def ranged(db):
    for i in range(3):
        db.put(f"p/n{i}", json.dumps({"_collection": "p", "y": i}))
    db.link_meta("p/n0", "p/n1", "k", '{"w": 2}')
    db.link_meta("p/n1", "p/n2", "k", '{"w": 1}')


LIST_ERROR = r"rw is r\.w, and r\.w is the list of the walk's values; read them with PATH_SUM\(r\.w\)"


@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("text, match", [
    ("SELECT c._key AS k FROM MATCH (a:p)-[r:k*1..2]->(b:p) WITH b, r MATCH (b)-[:k]->(c) ORDER BY r.w",
     r"ORDER BY r\.w is not supported"),
    # Through a WITH alias the list was sorted as a value.
    ("SELECT c._key AS k FROM MATCH (a:p)-[r:k*1..2]->(b:p) WITH b, r.w AS rw MATCH (b)-[:k]->(c) ORDER BY rw",
     "ORDER BY rw is not supported: r binds a hop of more than one edge, so " + LIST_ERROR),
    ("SELECT rw AS z FROM MATCH (a:p)-[r:k*1..2]->(b:p) WITH b, r.w AS rw MATCH (b)-[:k]->(c) ORDER BY z",
     "ORDER BY z is not supported: r binds a hop of more than one edge, so z is r.w"),
    ("SELECT d._key AS k FROM MATCH (a:p)-[r:k*1..2]->(b:p) WITH b, r.w AS rw MATCH (b)-[:k]->(c) "
     "WITH c, rw AS v MATCH (c)-[:k]->(d) ORDER BY v", "ORDER BY v is not supported"),
    ("SELECT c._key AS k FROM MATCH (a:p)-[r:k*1..2]->(b:p) WITH b, r.w AS rw MATCH (b)-[:k]->(c) "
     "WHERE c.y > rw", "a scalar test of rw is not supported: r binds a hop of more than one edge, so " + LIST_ERROR),
])
def test_a_ranged_hops_list_is_refused_as_a_sort_key_however_it_is_named(db, road, text, match):
    ranged(db)
    refused(db, road, text, match)


def test_a_one_edge_members_with_column_still_sorts(db):
    ranged(db)
    text = "SELECT c._key AS k, rw FROM MATCH (a:p)-[r:k]->(b:p) WITH b, r.w AS rw MATCH (b)-[:k]->(c) ORDER BY rw"
    assert run(db, "literal", text) == [{"k": "n2", "rw": 2}]


def fan(db):
    load_graph(db, [(f"p/n{i}", {"_collection": "p"}) for i in range(3)],
               [("p/n1", "p/n0", "k"), ("p/n1", "p/n2", "k"), ("p/n2", "p/n0", "k")])


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("road", ["literal", "prepared"])
@pytest.mark.parametrize("limit", [1, 2, 3, 5])
def test_graph_mode_limit_keeps_the_walks_the_rows_keep(tmp_path, open_, road, limit):
    db = open_road(open_, tmp_path, fan)
    walks = run(db, road, f"SELECT a._key AS a, b._key AS b FROM MATCH (a:p)-[:k]->(b) LIMIT {limit}")
    [graph] = run(db, road, f"SELECT graph FROM MATCH (a:p)-[:k]->(b) LIMIT {limit}")
    # LIMIT 1 listed both edges of n1, the first start.
    assert sorted((e["from"], e["to"]) for e in graph["edges"]) == sorted(
        (f"p/{w['a']}", f"p/{w['b']}") for w in walks)
    assert {n["slug"] for n in graph["nodes"]} == {f"p/{w[v]}" for w in walks for v in "ab"}
