"""Arithmetic over a member a document lacks (or holds as no number) has no value: a WITH
column is null, a score column is null and an ORDER BY score puts the row last in either
direction, as the aggregates and vector leaves already do, never a number made up by reading
the member as 0."""
import json

import pytest

from quendal import DB

from helpers import rows


@pytest.fixture
def people():
    db = DB()
    db.put("p/x", json.dumps({"_collection": "p", "age": 3}))
    db.put("p/y", json.dumps({"_collection": "p"}))
    db.put("p/z", json.dumps({"_collection": "p", "age": "old"}))
    yield db
    db.close()


@pytest.mark.parametrize("expr, want", [
    ("p.age + 1", 4.0),
    ("2 * p.age", 6.0),
    ("p.age - 1", 2.0),
    ("p.age / 3", 1.0),
    ("p.age * p.age", 9.0),
])
def test_a_with_column_over_a_missing_member_is_null(people, expr, want):
    sql = f"SELECT p._key AS k, d FROM MATCH (p:p) WITH p, {expr} AS d MATCH (p)"
    expected = {"x": want, "y": None, "z": None}
    assert {r["k"]: r["d"] for r in rows(people, sql)} == expected
    assert {json.loads(h.payload)["k"]: json.loads(h.payload)["d"]
            for h in people.query_prepared(people.prepare(sql), [])} == expected


def test_a_sum_over_a_with_column_agrees_with_the_sum_of_the_expression(people):
    staged = rows(people, "SELECT SUM(d) AS s FROM MATCH (p:p) WITH p, p.age + 1 AS d MATCH (p)")
    direct = rows(people, "SELECT SUM(p.age + 1) AS s FROM MATCH (p:p)")
    assert staged == direct == [{"s": 4.0}]


@pytest.fixture
def scored():
    db = DB()
    for key, n in [("a", 5), ("b", None), ("c", 1), ("d", "x")]:
        doc = {"_collection": "d"} if n is None else {"_collection": "d", "n": n}
        db.put(f"d/{key}", json.dumps(doc))
        db.put_vector(f"d/{key}", "emb", [1, 0])
    yield db
    db.close()


@pytest.mark.parametrize("order, ascending", [
    ("VECTOR_L2(emb, [1, 0]) + n ASC", ["c", "a"]),
    ("VECTOR_L2(emb, [1, 0]) + n DESC", ["a", "c"]),
    ("n * 2 ASC", ["c", "a"]),
    ("n * 2 DESC", ["a", "c"]),
    ("VECTOR_DOT(emb, [1, 0]) - n ASC", ["a", "c"]),
])
def test_an_order_by_score_puts_rows_without_a_value_last(scored, order, ascending):
    got = [r["_key"] for r in rows(scored, f"SELECT _key FROM d ORDER BY {order}")]
    assert got[:2] == ascending and sorted(got[2:]) == ["b", "d"]
    top = [r["_key"] for r in rows(scored, f"SELECT _key FROM d ORDER BY {order} LIMIT 1")]
    assert top == ascending[:1]
    prepared = scored.query_prepared(scored.prepare(f"SELECT _key FROM d ORDER BY {order}"), [])
    assert [json.loads(h.payload)["_key"] for h in prepared] == got


def test_a_score_column_over_a_missing_member_is_null(scored):
    got = {r["_key"]: r["s"] for r in rows(scored, "SELECT _key, VECTOR_L2(emb, [1, 0]) + n AS s FROM d")}
    assert got == {"a": 5.0, "b": None, "c": 1.0, "d": None}
