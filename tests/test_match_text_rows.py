"""MATCH selects whose items are all plain node columns (v.f) have their rows written as
JSON text straight from slugs and payload texts. Each is compared byte for byte with the
same select run through the value path, which an ORDER BY on the anchored start's key
forces: every row has the same sort key, so the stable sort keeps the walk order, and the
hidden sort column is stripped before the rows are written.
"""
import json

import pytest

from quendal import DB

from helpers import in_neighbour_order, load_graph

# Payload texts as stored: members of every JSON kind, written in forms that are not
# canonical (exponents, trailing zeros, escapes the writer does not use).
DOCS = {
    "hub": '{"_collection": "people", "tag": "hub", "n": 0}',
    "p0": '{"_collection": "people", "obj": {"b": [1, {"z": null}], "a": "x"}, "arr": [1, "two", [3.50], {}],'
          ' "s": "q\\" b\\\\ nl\\n tab\\t ctl\\u0001 sl\\/ \\u00e9", "u": "ünï ☃ 😀", "n": 1.0, "big": 1E300,'
          ' "neg0": -0.0, "i": -12, "huge": 12345678901234567890, "t": true, "f": false, "z": null, "tag": "a"}',
    "p1": '{"_collection": "people", "n": 0.10, "big": 1e-7, "neg0": -0, "i": 7, "tag": "a", "obj": {}}',
    "p2": '{"_collection": "people", "tag": "b"}',
    "p3": '{"_collection": "people", "tag": "b", "n": 3, "s": ""}',
    # A key shared with a person: DISTINCT on _key merges them, on _id keeps both.
    "pets/p1": '{"_collection": "pets", "tag": "pet", "n": 2}',
}
LARGE_MIDDLE = json.dumps({"_collection": "people", "pad1": "x" * 40000, "mid": {"k": [1, 2.0]},
                           "tag": "large", "pad2": "y" * 40000})
LARGE_HEAD = json.dumps({"_collection": "people", "tag": "head", "n": 5, "pad": "z" * 70000})
# hub -> every person and the pet; a ring among the people for the deeper walks.
EDGES = [("hub", k) for k in ("p0", "p1", "p2", "p3", "large", "head", "pets/p1")] + [
    ("p0", "p1"), ("p1", "p2"), ("p2", "p3"), ("p3", "p0"), ("p1", "large"), ("p2", "head"),
    ("p0", "pets/p1"), ("large", "p0"), ("head", "hub"), ("p3", "p3")]


def slug(k):
    return k if "/" in k else f"people/{k}"


@pytest.fixture(scope="module", params=["memory", "reopened"])
def tdb(request, tmp_path_factory):
    """In memory, and a directory database reopened, whose nodes are read from its files."""
    path = str(tmp_path_factory.mktemp("textrows")) if request.param == "reopened" else None
    d = DB(path) if path else DB()
    nodes = [(slug(k), text) for k, text in DOCS.items()]
    nodes += [("people/large", LARGE_MIDDLE), ("people/head", LARGE_HEAD)]
    load_graph(d, nodes, [(slug(a), slug(b), "knows", {"w": i % 3}) for i, (a, b) in enumerate(EDGES)])
    if path:
        d.close()
        d = DB(path)
    yield d
    d.close()


def payloads(db, sql):
    return [h.payload for h in db.query(sql)]


HUB = "WHERE a._key = 'hub'"
QUERIES = [
    # every kind of member, a missing one null
    f"SELECT b.obj AS obj, b.arr AS arr, b.s AS s, b.u AS u FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    f"SELECT b.n AS n, b.big AS big, b.neg0 AS neg0, b.i AS i, b.huge AS huge FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    f"SELECT b.t AS t, b.f AS f, b.z AS z, b.nothing AS nothing FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    # slug members alone, and mixed with payload members
    f"SELECT b._key AS k, b._id AS id FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    f"SELECT b._key AS k, b.tag AS tag FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    # members of a large payload: in the middle, and in its head
    f"SELECT b.mid AS mid, b.tag AS tag, b.n AS n FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    # default names, names out of key order
    f"SELECT b.tag, b.n, a.tag FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    f"SELECT b.tag AS z, b.n AS a, b.s AS m FROM MATCH (a:people)-[:knows]->(b) {HUB}",
    # names that need escaping
    f'SELECT b.tag AS "ta\tb\\", b.n AS "ü" FROM MATCH (a:people)-[:knows]->(b) {HUB}',
    # two and three variables, the same node under two of them
    f"SELECT a.tag AS at, b.tag AS bt, c._key AS ck, c.n AS cn FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) {HUB}",
    f"SELECT b._key AS b, c._key AS c FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) {HUB}",
    # a ranged hop, a backward hop, a comparison on a node and one left for the walks (an edge's)
    f"SELECT c._id AS id, c.tag AS tag FROM MATCH (a:people)-[:knows*1..3]->(c) {HUB}",
    f"SELECT b._key AS k, b.n AS n FROM MATCH (a:people)<-[:knows]-(b) {HUB}",
    f"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) {HUB} AND b.n > 0",
    f"SELECT b._key AS k, c.tag AS t FROM MATCH (a:people)-[:knows]->(b)-[r:knows]->(c) {HUB} AND r.w >= 1",
    # the end node pinned by its key
    f"SELECT a._key AS a, b.n AS n FROM MATCH (a:people)-[:knows]->(b:people) {HUB} AND b._key = 'p1'",
    # LIMIT
    f"SELECT b._key AS k, b.tag AS t FROM MATCH (a:people)-[:knows]->(b) {HUB} LIMIT 3",
    f"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) {HUB} LIMIT 0",
]
DISTINCT = [
    f"SELECT DISTINCT c.tag AS t FROM MATCH (a:people)-[:knows*1..3]->(c) {HUB}",
    f"SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*1..3]->(c) {HUB}",
    f"SELECT DISTINCT c._id AS k FROM MATCH (a:people)-[:knows*1..3]->(c) {HUB}",
    f"SELECT DISTINCT c._key AS k FROM MATCH (a:people)-[:knows*2..2]->(c) {HUB}",
    f"SELECT DISTINCT c.n AS n FROM MATCH (a:people)-[:knows*1..3]-(c) {HUB}",
    f"SELECT DISTINCT b.tag AS t, c.tag AS u FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) {HUB}",
    f"SELECT DISTINCT c.tag AS t FROM MATCH (a:people)-[:knows*1..3]->(c) {HUB} LIMIT 2",
]


def value_path(sql):
    """The same select with an ORDER BY that keeps the walk order (a is the hub on every row).
    DISTINCT orders only by a column of its rows: there the first column, without the LIMIT."""
    head, limit, tail = sql.partition(" LIMIT ")
    if sql.startswith("SELECT DISTINCT "):
        return f"{head} ORDER BY {head.split(' FROM ')[0].split(' AS ')[1].split(',')[0]}"
    return f"{head} ORDER BY a._key{limit}{tail}"


@pytest.mark.parametrize("sql", QUERIES + DISTINCT)
def test_text_rows_equal_the_value_path_byte_for_byte(tdb, sql):
    got = payloads(tdb, sql)
    if sql.startswith("SELECT DISTINCT "):
        ordered = payloads(tdb, value_path(sql))
        if " LIMIT " in sql:
            assert len(got) == len(set(got)) == 2 and set(got) <= set(ordered)
        else:
            assert sorted(got) == sorted(ordered)
    else:
        assert got == payloads(tdb, value_path(sql))
    stmt = tdb.prepare(sql)
    assert [h.payload for h in tdb.query_prepared(stmt, [])] == got


def test_member_texts_are_canonical(tdb):
    rows = payloads(tdb, "SELECT b.n AS n, b.big AS big, b.neg0 AS neg0, b.s AS s, b.obj AS obj, b.arr AS arr "
                         "FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'hub' AND b._key = 'p0'")
    assert len(rows) == 1
    row = json.loads(rows[0])
    assert row["s"] == 'q" b\\ nl\n tab\t ctl\x01 sl/ é'
    assert row["obj"] == {"a": "x", "b": [1, {"z": None}]}
    # compact, members in key order, numbers as the writer gives them
    assert rows[0].startswith('{"arr":[1,"two",[3.5],{}],"big":1e+300,')
    assert ',"n":1.0,"neg0":-0.0,"obj":{"a":"x","b":[1,{"z":null}]},"s":' in rows[0]
    p1 = payloads(tdb, "SELECT b.n AS n, b.big AS big, b.neg0 AS neg0, b.gone AS gone "
                       "FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'hub' AND b._id = 'people/p1'")
    assert [json.loads(r) for r in p1] == [{"n": 0.1, "big": 1e-7, "neg0": -0.0}]  # no member, no column


def test_distinct_keeps_first_seen_order_and_merges_equal_rows(tdb):
    keys = [json.loads(p)["k"] for p in payloads(tdb, DISTINCT[1])]
    assert len(keys) == len(set(keys))
    # people/p1 and pets/p1 share the key p1: one row; their ids stay apart.
    ids = [json.loads(p)["k"] for p in payloads(tdb, DISTINCT[2])]
    assert "people/p1" in ids and "pets/p1" in ids
    assert len(ids) == len(keys) + 1
    walked = [json.loads(p)["k"] for p in payloads(tdb, DISTINCT[1].replace("DISTINCT ", ""))]
    assert keys == list(dict.fromkeys(walked))


def test_union_of_text_rows_merges_equal_rows(tdb):
    one = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'hub'"
    two = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'p0'"
    got = [json.loads(p)["k"] for p in payloads(tdb, f"{one} UNION {two}")]
    arms = [json.loads(p)["k"] for p in payloads(tdb, one) + payloads(tdb, two)]
    assert got == list(dict.fromkeys(arms)) and sorted(got) == ["head", "large", "p0", "p1", "p2", "p3"]


def test_view_over_text_rows_stores_their_values(tdb):
    tdb.execute("CREATE MATERIALIZED VIEW reach AS SELECT b._key AS id, b.n AS n, b.obj AS obj "
                "FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'p3'")
    rows = {h.slug: json.loads(h.payload) for h in tdb.query("SELECT * FROM reach")}
    assert set(rows) == {"reach/p0", "reach/p3"}
    assert rows["reach/p0"]["n"] == 1.0 and rows["reach/p0"]["obj"] == {"a": "x", "b": [1, {"z": None}]}
    assert rows["reach/p3"]["n"] == 3 and "obj" not in rows["reach/p3"]


# A comparison on the end node and the keys of the nodes that pass it.
NUMBER_CONDITIONS = {
    "b.i < 0": "p0", "b.i > 0": "p1", "b.i = -12": "p0", "b.i = 7": "p1", "b.n = 3": "p3", "b.n = 0": "",
    "b.neg0 = 0": "p0 p1", "b.huge > 1": "p0", "b.big > 1": "p0",
}


@pytest.mark.parametrize("cond", NUMBER_CONDITIONS)
def test_node_comparisons_read_every_number_form(tdb, cond):
    sql = f"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = 'hub' AND {cond}"
    assert [json.loads(p)["k"] for p in payloads(tdb, sql)] == in_neighbour_order(NUMBER_CONDITIONS[cond].split(), end=slug)
