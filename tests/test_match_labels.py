"""Labels and quoted slugs on the later nodes of a MATCH pattern: a label keeps only the
nodes of its collection and a quoted slug only its node, on every road a pattern takes,
while a node without either stays any node. People here know people, cities and a node
of no collection, so a label that filtered nothing would show."""
import json

import pytest

from quendal import DB

from helpers import rows

PEOPLE = ["ann", "bob", "cy"]
CITIES = ["oslo", "rome"]
# knows, with the weight each edge carries: 1 between people, 10 to a city, 100 otherwise
KNOWS = [("people/ann", "people/bob"), ("people/ann", "cities/oslo"), ("people/ann", "misc/x"),
         ("people/bob", "people/cy"), ("people/bob", "cities/rome"), ("people/cy", "people/ann"),
         ("people/cy", "cities/oslo"), ("cities/rome", "people/ann"), ("cities/oslo", "cities/rome")]


def weight(a, b):
    kinds = (a.split("/")[0], b.split("/")[0])
    return {("people", "people"): 1, ("people", "cities"): 10}.get(kinds, 100)


def fill(db):
    for k in PEOPLE:
        db.put(f"people/{k}", json.dumps({"_collection": "people", "name": k.title()}))
    for k in CITIES:
        db.put(f"cities/{k}", json.dumps({"_collection": "cities", "name": k.title()}))
    db.put("misc/x", json.dumps({"name": "X"}))  # in no collection
    for a, b in KNOWS:
        db.link_meta(a, b, "knows", json.dumps({"w": weight(a, b)}))


@pytest.fixture(scope="module", params=["memory", "directory", "paged"])
def ldb(request, tmp_path_factory):
    if request.param == "memory":
        db = DB()
        fill(db)
    else:
        path = str(tmp_path_factory.mktemp("labels"))
        with DB(path) as w:
            fill(w)
            w.compact()
        db = DB(path) if request.param == "directory" else DB.open_paged(path)
    yield db
    db.close()


def column(got):
    """The rows' single values, sorted; a row of several columns stays whole."""
    return sorted(next(iter(r.values())) if len(r) == 1 else json.dumps(r, sort_keys=True) for r in got)


ANN = "WHERE a._key = 'ann'"
# (road, query, its answer as `column` gives it)
ROADS = [
    ("rows", "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:cities)", ["oslo", "oslo", "rome"]),
    ("rows, ordered", "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) ORDER BY b.name DESC",
     ["ann", "bob", "cy"]),
    ("member", f"SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b:cities) {ANN}", ["Oslo"]),
    ("count", "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:cities)", [3]),
    ("count, two hops", "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people)-[:knows]->(c:cities)",
     [3]),
    ("grouped count by the end",
     "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:cities) GROUP BY b._key",
     ['{"k": "oslo", "n": 2}', '{"k": "rome", "n": 1}']),
    ("grouped count by the start",
     "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) GROUP BY a._key",
     ['{"k": "ann", "n": 1}', '{"k": "bob", "n": 1}', '{"k": "cy", "n": 1}']),
    ("edge aggregate", "SELECT SUM(r.w) AS s FROM MATCH (a:people)-[r:knows]->(b:cities)", [30]),
    # a range passes through people and misc/x, and ends only on cities
    ("range", f"SELECT b._key AS k FROM MATCH (a:people)-[:knows*1..2]->(b:cities) {ANN}",
     ["oslo", "rome", "rome"]),
    ("range, distinct", "SELECT DISTINCT b._key AS k FROM MATCH (a:people)-[:knows*1..3]->(b:cities)",
     ["oslo", "rome"]),
    ("range, distinct count", "SELECT COUNT(DISTINCT b._id) AS n FROM MATCH (a:people)-[:knows*1..2]->(b:people)",
     [3]),
    ("undirected", "SELECT b._key AS k FROM MATCH (a:people)-[:knows]-(b:people) WHERE a._key = 'bob'",
     ["ann", "cy"]),
    ("incoming", f"SELECT b._key AS k FROM MATCH (a:people)<-[:knows]-(b:cities) {ANN}", ["rome"]),
    ("further MATCH", f"SELECT c._key AS k FROM MATCH (a:people)-[:knows]->(b:people) {ANN} "
     "WITH b MATCH (b)-[:knows]->(c:cities)", ["rome"]),
    # b is ann's every neighbour; the stage's label keeps bob alone as its start
    ("further MATCH from a labelled start", f"SELECT c._key AS k FROM MATCH (a:people)-[:knows]->(b) {ANN} "
     "WITH b MATCH (b:people)-[:knows]->(c)", ["cy", "rome"]),
    ("union", f"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:cities) {ANN} "
     f"UNION SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) {ANN}", ["bob", "oslo"]),
    ("join", "SELECT b._key AS k, c._key AS c FROM MATCH ('people/ann')-[:knows]->(b:cities), cities AS c",
     ['{"c": "oslo", "k": "oslo"}', '{"c": "rome", "k": "oslo"}']),
    ("pinned end", "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'ann'",
     ["cy"]),
    ("quoted slug", "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->('cities/oslo')", ["ann", "cy"]),
    ("quoted slug, count", "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->('cities/oslo')", [2]),
    ("quoted slug, middle", "SELECT c._key AS k FROM MATCH (a:people)-[:knows]->('people/bob')-[:knows]->(c)",
     ["cy", "rome"]),
    ("quoted slug with its label", "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->('cities/oslo':people)",
     [0]),
    # without a label or slug a node is any node: misc/x and the cities stay
    ("unlabelled", f"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) {ANN}", ["bob", "oslo", "x"]),
    ("unlabelled, count", "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)", [7]),
    ("shortest between labelled ends", "SELECT length(r) AS n FROM MATCH SHORTEST (a:people)-[r*]->(b:cities) "
     "WHERE a._key = 'ann' AND b._key = 'rome'", [2]),
]


@pytest.mark.parametrize("sql, want", [r[1:] for r in ROADS], ids=[r[0] for r in ROADS])
def test_later_labels_and_slugs_filter_on_every_road(ldb, sql, want):
    assert column(rows(ldb, sql)) == want


def test_the_issue_count_of_one_header():
    # The count reached every edge of the type, not those into the header named.
    db = DB()
    target = "headers/x86_64-linux-gnu/bits/types.h"
    headers = [f"headers/h{i}.h" for i in range(6)] + [target]
    db.put_many([(h, json.dumps({"_collection": "headers"})) for h in headers])
    db.link_many([(h, target, "includes_sys") for h in headers[:4]] +
                 [(a, b, "includes_sys") for a in headers[:3] for b in headers[3:6]])
    sql = f"SELECT COUNT(*) AS n FROM MATCH (a:headers)-[:includes_sys]->('{target}')"
    assert rows(db, sql) == [{"n": 4}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:headers)-[:includes_sys]->(b)") == [{"n": 13}]


def test_a_bound_slug_filters_as_a_quoted_one(ldb):
    sql = "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->($1)"
    stmt = ldb.prepare(sql)
    for slug, want in [("cities/oslo", ["ann", "cy"]), ("people/cy", ["bob"]), ("cities/none", [])]:
        assert column(rows(ldb, sql, [slug])) == want
        assert column(json.loads(h.payload) for h in ldb.query_prepared(stmt, [slug])) == want


def test_prepared_queries_keep_the_labels(ldb):
    sql = "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:cities) WHERE a._key = $1"
    stmt = ldb.prepare(sql)
    for start, want in [("ann", ["oslo"]), ("bob", ["rome"]), ("ann", ["oslo"])]:
        assert column(json.loads(h.payload) for h in ldb.query_prepared(stmt, [start])) == want


def test_graph_mode_keeps_the_labelled_ends(ldb):
    (row,) = rows(ldb, f"SELECT graph FROM MATCH (a:people)-[:knows]->(b:cities) {ANN}")
    assert sorted(json.dumps(n, sort_keys=True) for n in row["nodes"]) == sorted(
        json.dumps(n, sort_keys=True) for n in rows(ldb, "SELECT graph FROM MATCH ('people/ann')-[:knows]->('cities/oslo')")[0]["nodes"])
    assert len(row["edges"]) == 1


@pytest.mark.parametrize("sql, detail", [
    ("SELECT b._key FROM MATCH (a:people)-[:knows]->(b:cities)-[:knows]->('cities/rome')",
     "hops: 2, returns: 1, group_by: 0, node filters: (b:cities), ('cities/rome')"),
    ("SELECT b._key FROM MATCH (a:people)-[:knows]->(b)", "hops: 1, returns: 1, group_by: 0"),
    ("SELECT c._key FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)-[:knows]->(c:cities)",
     "hops: 1, returns: 1, group_by: 0, node filters: (c:cities)"),
])
def test_explain_shows_the_node_filters(ldb, sql, detail):
    assert [json.loads(h.payload)["detail"] for h in ldb.explain(sql)] == [detail]


def test_a_view_from_match_keeps_the_labelled_ends(db):
    fill(db)
    assert db.execute("CREATE MATERIALIZED VIEW seen AS SELECT DISTINCT b._key AS id, b.name AS name "
                      "FROM MATCH (a:people)-[:knows]->(b:cities)") == 2
    assert column(rows(db, "SELECT name FROM seen")) == ["Oslo", "Rome"]


def test_edges_inserted_from_match_are_walked_with_their_labels(db):
    fill(db)
    db.execute("MATCH (p:people) WHERE p.name = 'Cy' INSERT (p)-[:visits]->(:cities {_key: 'rome'})")
    db.execute("MATCH (p:people) WHERE p.name = 'Cy' INSERT (p)-[:visits]->(misc/x)")
    assert column(rows(db, "SELECT b._key AS k FROM MATCH (a:people)-[:visits]->(b:cities)")) == ["rome"]
    assert column(rows(db, "SELECT b._key AS k FROM MATCH (a:people)-[:visits]->(b)")) == ["rome", "x"]
