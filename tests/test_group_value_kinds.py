"""A DISTINCT row and a group show their value as stored: a whole float stays a float, on every
road, and a view keeps it through a reopen. Keys still compare by value (5 and 5.0 are one
group, shown as its first row stores it)."""
import json

import pytest

from quendal import DB

VALUES = {
    "whole float": 20.0,
    "negative zero": -0.0,
    "huge float": 1e300,
    "2**53 as float": float(2 ** 53),
    "integer": 3,
    "true": True,
    "text": "20",
}

ROADS = {
    "distinct": "SELECT DISTINCT price FROM it",
    "group by": "SELECT price, COUNT(*) AS c FROM it GROUP BY price",
    "match distinct": "SELECT DISTINCT x.price AS price FROM MATCH (x:it)",
    "match group by": "SELECT x.price AS price, COUNT(*) AS c FROM MATCH (x:it) GROUP BY x.price",
    "with stage": "SELECT price, c FROM MATCH (x:it) WITH x.price AS price, COUNT(*) AS c MATCH (y:o)",
    "distinct after with": "SELECT DISTINCT price FROM MATCH (x:it) WITH x.price AS price MATCH (y:o)",
    "union": "SELECT x.price AS price FROM MATCH (x:it) UNION SELECT x.price AS price FROM MATCH (x:it)",
}


def same(a, b):
    """Equal in value and kind, -0.0 told from 0.0."""
    return type(a) is type(b) and json.dumps(a) == json.dumps(b)


def fill(db, first, second):
    db.put("o/1", '{"_collection":"o"}')
    db.put("it/a", json.dumps({"_collection": "it", "price": first}))
    db.put("it/b", json.dumps({"_collection": "it", "price": second}))


def prices(db, sql, prepared=False):
    hits = db.query_prepared(db.prepare(sql), []) if prepared else db.query(sql)
    return [json.loads(h.payload)["price"] for h in hits]


@pytest.mark.parametrize("prepared", [False, True], ids=["query", "prepared"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name", VALUES)
def test_a_value_keeps_its_kind_on_every_road(name, road, prepared):
    v = VALUES[name]
    db = DB()
    fill(db, v, v)
    got = prices(db, ROADS[road], prepared)
    assert len(got) == 1 and same(got[0], v), got


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("first, second", [(20.0, 20), (20, 20.0), (-0.0, 0), (0, -0.0)])
def test_one_group_of_equal_numbers_shows_its_first_rows_value(road, first, second):
    db = DB()
    fill(db, first, second)
    got = prices(db, ROADS[road])
    assert len(got) == 1 and same(got[0], first), got


@pytest.mark.parametrize("first, second", [(20.0, 20), (20, 20.0), (-0.0, 0), (1e300, 1e300), (3, 3)])
def test_a_group_served_from_a_btree_index_shows_its_first_rows_value(first, second):
    db = DB()
    fill(db, first, second)
    db.put("it/c", json.dumps({"_collection": "it", "price": 7.5}))
    db.execute("CREATE INDEX ip ON it USING btree (price)")
    sql = "SELECT price, COUNT(*) AS c FROM it GROUP BY price"
    for _ in range(3):  # the index serves a grouping once the entries have paid for themselves
        rows = [json.loads(h.payload) for h in db.query(sql)]
        assert [r["c"] for r in rows] == [2, 1]
        assert same(rows[0]["price"], first) and same(rows[1]["price"], 7.5), rows


@pytest.mark.parametrize("view", [
    "SELECT DISTINCT _key AS id, price FROM it",
    "SELECT _key AS id, price, COUNT(*) AS c FROM it GROUP BY _key, price",
    "SELECT DISTINCT x._key AS id, x.price AS price FROM MATCH (x:it)",
], ids=["distinct", "group by", "match distinct"])
def test_a_view_stores_the_values_kinds_and_keeps_them_after_reopen(tmp_path, view):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i, v in enumerate(VALUES.values()):
            db.put(f"it/{i}", json.dumps({"_collection": "it", "price": v}))
        db.execute(f"CREATE MATERIALIZED VIEW v AS {view}")
        assert all(map(same, prices(db, "SELECT price FROM v"), VALUES.values()))
    with DB(path) as db:
        assert all(map(same, prices(db, "SELECT price FROM v"), VALUES.values()))
        db.compact()
    with DB.open_read_only(path) as db:
        got = prices(db, "SELECT price FROM v")
        assert len(got) == len(VALUES) and all(map(same, got, VALUES.values())), got
