"""Pages and counts over a hub's fan-out: a LIMIT over several hops, DISTINCT under a LIMIT and
a count pinned to one edge stop early or walk from the pinned end, and must give what the
full walk gives (the same rows in the same order, the same counts) on every open."""
import json

import pytest

from helpers import OPENS, node_id, open_road, rows

N = 300
# The hub's last neighbour alone has `w`: a DISTINCT page needs the whole fan-out to find it.
LAST = max(range(N), key=lambda i: node_id(f"t/{i}"))


def fill(db):
    db.put("h/hub", json.dumps({"_collection": "h"}))
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "v": i % 7, **({"w": 1} if i == LAST else {})}))
                 for i in range(N)])
    db.put_many([(f"s/{i}", json.dumps({"_collection": "s", "v": i % 3})) for i in range(20)])
    db.link_many([("h/hub", f"t/{i}", "o") for i in range(N)])
    db.link_many([("h/hub", f"s/{i}", "o") for i in range(20)])
    # Uneven second hops: none from some, two from others, another type from a few.
    db.link_many([(f"t/{i}", f"t/{(i * 7 + 1) % N}", "q") for i in range(N) if i % 5])
    db.link_many([(f"t/{i}", f"s/{i % 20}", "q") for i in range(0, N, 3)])
    db.link_many([(f"t/{i}", f"t/{(i + 1) % N}", "r") for i in range(0, N, 4)])
    db.link_many([(f"s/{i}", "h/hub", "q") for i in range(20)])
    db.link("t/77", "t/77", "o")
    db.link("h/hub", "t/77", "o")  # a second edge to one end
    for i in range(0, N, 50):
        db.remove(f"t/{i + 3}")


@pytest.fixture(scope="module", params=OPENS)
def db(request, tmp_path_factory):
    d = open_road(request.param, tmp_path_factory.mktemp(request.param), fill)
    yield d
    d.close()


HUB = "WHERE a._key = 'hub'"
WALKS = [
    f"SELECT c._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:t) {HUB}",
    f"SELECT b._key, c._key FROM MATCH (a:h)-[:o]->(b)-[:q]->(c) {HUB}",
    f"SELECT c._key, d._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c)-[:q]->(d) {HUB}",
    f"SELECT c._key FROM MATCH (a:h)-[:o]->(b:t)-[]->(c:t) {HUB} AND c.v = 2",
    f"SELECT c._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:t) {HUB} AND b.v = 1",
    f"SELECT b._key, c.v FROM MATCH (a:h)-[:o*1..2]->(b:t)-[:q]->(c:t) {HUB}",
    f"SELECT b._key, c._key FROM MATCH (a:h)<-[:q]-(b:s)-[]-(c) {HUB}",
    f"SELECT c._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:t) {HUB} AND b.v NOT BETWEEN 2 AND 4",
    "SELECT a._key, c._key FROM MATCH (a:t)-[:q]->(b:t)-[:q]->(c:t)",
]


@pytest.mark.parametrize("sql", WALKS)
@pytest.mark.parametrize("limit", [1, 3, 10, 100000])
def test_limit_over_hops_keeps_the_first_walks(db, sql, limit):
    whole = rows(db, sql)
    assert whole
    assert rows(db, f"{sql} LIMIT {limit}") == whole[:limit]


DISTINCTS = [
    (f"SELECT DISTINCT b.v FROM MATCH (a:h)-[:o]->(b:t) {HUB}", "b.v"),
    (f"SELECT DISTINCT c.v FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c) {HUB}", "c.v"),
    (f"SELECT DISTINCT b._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:t) {HUB}", "b._key"),
    (f"SELECT DISTINCT b.v FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:t) {HUB} AND b.v NOT BETWEEN 2 AND 4", "b.v"),
    (f"SELECT DISTINCT c._key FROM MATCH (a:h)-[:o]->(b:t)-[:q]->(c:s) {HUB}", "c._key"),
    (f"SELECT DISTINCT b.w FROM MATCH (a:h)-[:o]->(b:t) {HUB}", "b.w"),
]


@pytest.mark.parametrize("sql,column", DISTINCTS)
@pytest.mark.parametrize("limit", [1, 2, 3, 8, 100000])
def test_distinct_under_limit_keeps_the_first_values(db, sql, column, limit):
    walked = [r.get(column) for r in rows(db, sql.replace("DISTINCT ", ""))]
    first = list(dict.fromkeys(json.dumps(v) for v in walked))
    assert first
    got = [json.dumps(r.get(column)) for r in rows(db, f"{sql} LIMIT {limit}")]
    assert got == first[:limit]


PINNED = [
    "WHERE a._key = 'hub' AND b._key = '77'",
    "WHERE b._key = '77'",
    "WHERE b._key = '78'",
    "WHERE a._key = 'hub' AND b._key = '77' AND b.v = 0",
    "WHERE a._key = 'hub' AND b._key = '77' AND b.v = 1",
    "WHERE a._key = 'hub' AND b._key = '53'",  # removed
    "WHERE a._key = 'nobody' AND b._key = '77'",
    "WHERE b._key = 'nothing'",
]


@pytest.mark.parametrize("where", PINNED)
@pytest.mark.parametrize("pattern", ["(a:h)-[:o]->(b:t)", "(a)-[:o]->(b:t)", "(a:t)-[:q]->(b:t)"])
def test_count_pinned_to_one_edge_counts_the_listing(db, pattern, where):
    listed = rows(db, f"SELECT a._key, b._key FROM MATCH {pattern} {where}")
    assert rows(db, f"SELECT COUNT(*) AS c FROM MATCH {pattern} {where}") == [{"c": len(listed)}]
    keys = [r["b._key"] for r in rows(db, f"SELECT DISTINCT b._key FROM MATCH {pattern} {where}")]
    assert keys == list(dict.fromkeys(r["b._key"] for r in listed))
    assert rows(db, f"SELECT COUNT(DISTINCT b) AS c FROM MATCH {pattern} {where}") == [{"c": len(keys)}]


def test_pinned_counts_on_the_hub():
    from quendal import DB
    db = DB()
    fill(db)
    count = "SELECT COUNT(*) AS c FROM MATCH (a:h)-[:o]->(b:t) WHERE a._key = 'hub' AND b._key = '{}'"
    assert [rows(db, count.format(k))[0]["c"] for k in ("77", "76", "53")] == [2, 1, 0]
